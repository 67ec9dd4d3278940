// Intrusive reference counting for every object of the effects engine. An object is made by a
// factory, bound to its engine with SetEngine before any other use, and held through SharedRef.
// The count is atomic, so references may be taken and dropped on any thread; the object itself
// is used on the thread that drives its engine unless its own header says otherwise.

#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace bellis {

class Engine;

class Ref {
 public:
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  virtual ~Ref() = default;

  // Stores the owning engine and calls OnEngineAttached. The engine must outlive the object.
  void SetEngine(Engine* engine) {
    engine_ = engine;
    OnEngineAttached();
  }
  Engine* GetEngine() const { return engine_; }

  void Retain() const { count_.fetch_add(1, std::memory_order_relaxed); }
  // Deletes the object when the last reference goes.
  void Release() const {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  int GetRefCount() const { return count_.load(std::memory_order_acquire); }

 protected:
  // Called by SetEngine once the engine is known; empty here.
  virtual void OnEngineAttached() {}

 private:
  mutable std::atomic<int> count_{0};
  Engine* engine_ = nullptr;
};

// Holds one reference to a Ref (or to nothing). Copying takes a reference, destruction drops it.
template <class T>
class SharedRef {
 public:
  SharedRef() = default;
  SharedRef(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  // Takes a reference of its own; the caller keeps whatever it had.
  explicit SharedRef(T* object) : object_(object) { Acquire(); }
  SharedRef(const SharedRef& other) : object_(other.object_) { Acquire(); }
  SharedRef(SharedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  template <class U>
  SharedRef(const SharedRef<U>& other) : object_(other.get()) {  // NOLINT
    Acquire();
  }
  ~SharedRef() { reset(); }

  SharedRef& operator=(SharedRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }

  void reset() {
    if (object_ != nullptr) std::exchange(object_, nullptr)->Release();
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }

  template <class U>
  bool operator==(const SharedRef<U>& other) const {
    return object_ == other.get();
  }
  bool operator==(std::nullptr_t) const { return object_ == nullptr; }

 private:
  void Acquire() {
    if (object_ != nullptr) object_->Retain();
  }

  T* object_ = nullptr;
};

// The usual factory: constructs, binds to `engine` (which may be null for objects that need
// none) and hands out the first reference.
template <class T, class... Args>
SharedRef<T> MakeRef(Engine* engine, Args&&... args) {
  SharedRef<T> object(new T(std::forward<Args>(args)...));
  object->SetEngine(engine);
  return object;
}

template <class T, class U>
SharedRef<T> StaticRefCast(const SharedRef<U>& from) {
  return SharedRef<T>(static_cast<T*>(from.get()));
}

template <class T, class U>
SharedRef<T> DynamicRefCast(const SharedRef<U>& from) {
  return SharedRef<T>(dynamic_cast<T*>(from.get()));
}

}  // namespace bellis
