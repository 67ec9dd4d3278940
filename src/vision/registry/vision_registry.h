// The one place that knows every family of vision algorithms. An algorithm engine creates an
// algorithm on demand only from the factories registered before it was made, so whoever makes
// engines calls RegisterVisionAlgorithms first. A new family adds its register call here.

#pragma once

namespace bellis::algorithm {

// Registers the factories of every family once per process; later calls change nothing. Any
// thread.
void RegisterVisionAlgorithms();

}  // namespace bellis::algorithm
