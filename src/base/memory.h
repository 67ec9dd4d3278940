#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

namespace avbase {

struct FreeDeleter {
  void operator()(void* memory) const { std::free(memory); }
};

// Bytes from malloc, the form in which media memory crosses the application interface.
using MallocBytes = std::unique_ptr<uint8_t[], FreeDeleter>;

// The contents are undefined. Null for a size of 0; running out of memory ends the process.
MallocBytes AllocateBytes(size_t size);
MallocBytes DuplicateBytes(std::span<const uint8_t> bytes);

// Copies `length` bytes, which may overlap the destination, and returns `length`. Copies nothing
// and returns 0 if they do not fit or a pointer is null.
size_t CopyBounded(void* destination, size_t destination_size, const void* source, size_t length);

}  // namespace avbase
