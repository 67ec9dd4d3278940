// What this process holds of the system's resources, for finding leaks.

#pragma once

#include <set>
#include <string>

namespace nexo::test {

// Without two kinds that serve the process and may start at any time: the library's main queue, and
// the workers of Mesa's shader cache.
std::multiset<std::string> ThreadNames();
int DescriptorCount();
double ResidentMegabytes();
// Allocated and not yet freed. Unlike resident memory, it falls again after a backlog.
double HeapMegabytes();

}  // namespace nexo::test
