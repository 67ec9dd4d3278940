#pragma once

#include <atomic>

namespace rtqos {

// A value that one thread sets and others read, and that says nothing about any other memory.
// It is assigned, copied and read like a plain one.
template <typename T>
class Relaxed {
 public:
  constexpr Relaxed(T value = {}) : value_(value) {}
  Relaxed(const Relaxed& other) : value_(other.load()) {}

  Relaxed& operator=(const Relaxed& other) { return *this = other.load(); }
  Relaxed& operator=(T value) {
    value_.store(value, std::memory_order_relaxed);
    return *this;
  }

  T load() const { return value_.load(std::memory_order_relaxed); }
  operator T() const { return load(); }

 private:
  std::atomic<T> value_;
};

}  // namespace rtqos
