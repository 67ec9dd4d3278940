/*
 * Gives a descriptor a single owner that can be moved but not copied, with -1 standing for none.
 */
#pragma once

#include <unistd.h>

#include <utility>

namespace os {

// Owns a descriptor and closes it.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
  FileDescriptor(FileDescriptor&& other) noexcept : descriptor_(other.Release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    // Release empties the source before Reset closes the old descriptor, so moving an object onto
    // itself closes nothing and keeps its descriptor.
    Reset(other.Release());
    return *this;
  }
  ~FileDescriptor() { Reset(); }

  int get() const { return descriptor_; }
  bool valid() const { return descriptor_ >= 0; }

  int Release() { return std::exchange(descriptor_, -1); }
  void Reset(int descriptor = -1) {
    if (valid()) close(descriptor_);
    descriptor_ = descriptor;
  }

 private:
  int descriptor_ = -1;
};

}  // namespace os
