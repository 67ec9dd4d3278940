/*
 * Takes fresh readings of this process from /proc and the C library's allocator and keeps nothing
 * between calls, so a caller finds growth by comparing two readings.
 */
#include "e2e/process_usage.h"

#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace nexo::test {

std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);  // Empty if it has just ended.
    if (name != "main_queue" && name.find("disk$") == std::string::npos) names.insert(name);
  }
  return names;
}

int DescriptorCount() {
  // Includes the descriptor that the iterator itself holds open, one extra in each reading.
  return static_cast<int>(
      std::ranges::distance(std::filesystem::directory_iterator("/proc/self/fd")));
}

double ResidentMegabytes() {
  double total_pages = 0;
  double resident_pages = 0;
  std::ifstream("/proc/self/statm") >> total_pages >> resident_pages;
  return resident_pages * getpagesize() / 1e6;
}

double HeapMegabytes() {
  const struct mallinfo2 heap = mallinfo2();
  // Large blocks that were mapped on their own are missing from the first figure.
  return static_cast<double>(heap.uordblks + heap.hblkhd) / 1e6;
}

}  // namespace nexo::test
