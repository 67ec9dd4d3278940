/*
 * Maps private anonymous pages for big buffers and keeps a process-wide total of their bytes,
 * raised only once a mapping has succeeded.
 */
#include "os/page_memory.h"

#include <sys/mman.h>

#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace os {
namespace {

// Relaxed order is enough: the total is a figure to report, and no other data is published through
// it.
std::atomic<size_t> mapped_bytes{0};

}  // namespace

void* MapPages(size_t bytes) {
  if (bytes == 0) return nullptr;
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return nullptr;
  mapped_bytes.fetch_add(bytes, std::memory_order_relaxed);
  return pages;
}

void UnmapPages(void* pages, size_t bytes) {
  if (pages == nullptr || bytes == 0) return;
  munmap(pages, bytes);
  mapped_bytes.fetch_sub(bytes, std::memory_order_relaxed);
}

size_t MappedPageBytes() { return mapped_bytes.load(std::memory_order_relaxed); }

void ReturnFreeHeapPages() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace os
