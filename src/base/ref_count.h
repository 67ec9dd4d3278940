#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <utility>

// Intrusive reference counts. References may be taken and dropped on any thread.
namespace rtc {

// Holds one reference to an object with AddRef() and Release().
template <typename T>
class RefPtr {
 public:
  RefPtr() = default;
  RefPtr(std::nullptr_t) {}
  // Takes a reference of its own.
  explicit RefPtr(T* object) : object_(object) {
    if (object_ != nullptr) object_->AddRef();
  }
  RefPtr(const RefPtr& other) : RefPtr(other.object_) {}
  RefPtr(RefPtr&& other) noexcept : object_(other.Detach()) {}
  template <typename U>
  requires std::convertible_to<U*, T*> RefPtr(RefPtr<U> other) : object_(other.Detach()) {}
  ~RefPtr() {
    if (object_ != nullptr) object_->Release();
  }

  RefPtr& operator=(RefPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }

  T* get() const { return object_; }
  T& operator*() const { return *object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  bool operator==(const RefPtr&) const = default;

  void reset() { *this = nullptr; }
  // Hands the reference to the caller, who must Release() it.
  [[nodiscard]] T* Detach() { return std::exchange(object_, nullptr); }

 private:
  T* object_ = nullptr;
};

// Adds a count, starting at 0, to any class. AddRef() and Release() return the new count.
template <typename T>
class RefCountedObject final : public T {
 public:
  template <typename... Args>
  explicit RefCountedObject(Args&&... args) : T(std::forward<Args>(args)...) {}

  int32_t AddRef() const { return ++count_; }
  // Not inlined, or the compiler takes each release for the last and warns of later uses.
  [[gnu::noinline]] int32_t Release() const {
    const int32_t count = --count_;
    if (count == 0) delete this;
    return count;
  }
  bool HasOneRef() const { return count_ == 1; }

 private:
  mutable std::atomic<int32_t> count_{0};
};

template <typename T, typename... Args>
RefPtr<RefCountedObject<T>> MakeRefCounted(Args&&... args) {
  return RefPtr(new RefCountedObject<T>(std::forward<Args>(args)...));
}

}  // namespace rtc

namespace avbase {

// Base of buffers, packets and messages that are passed around by reference. By itself it counts
// nothing, so such an object may also live on the stack; MakeCounted() makes one that counts.
class ReferCountInterface {
 public:
  virtual void AddRef() const {}
  // Returns whether other references remain.
  virtual bool Release() const { return false; }
  virtual ~ReferCountInterface() = default;
};

template <typename T>
class ReferCountedObject final : public T {
 public:
  template <typename... Args>
  explicit ReferCountedObject(Args&&... args) : T(std::forward<Args>(args)...) {}

  void AddRef() const override { ++count_; }
  [[gnu::noinline]] bool Release() const override {
    if (--count_ != 0) return true;
    delete this;
    return false;
  }

 private:
  mutable std::atomic<int32_t> count_{0};
};

template <typename T, typename... Args>
rtc::RefPtr<T> MakeCounted(Args&&... args) {
  return rtc::RefPtr<T>(new ReferCountedObject<T>(std::forward<Args>(args)...));
}

}  // namespace avbase
