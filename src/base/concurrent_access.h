#pragma once

namespace rtc {

// Marks a scope that its callers promise never to enter from two threads at once. It checks
// nothing and costs nothing; the thread sanitizer holds them to it.
class [[maybe_unused]] ConcurrentAccessScope {};

}  // namespace rtc
