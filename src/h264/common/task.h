// The unit of work of the encoder's worker pool, and the list that holds tasks and workers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

namespace h264 {

// Told once for each dispatched task: that it has run (on the worker's thread) or that it never
// will (on the thread that released the pool).
class IZuziTaskSink {
 public:
  virtual ~IZuziTaskSink() = default;
  virtual void OnTaskDone() = 0;
  virtual void OnTaskCancelled() = 0;
};

// Owned by whoever dispatches it, who keeps it and its sink alive until the sink has been told.
class IZuziTask {
 public:
  explicit IZuziTask(IZuziTaskSink* sink) : sink_(sink) {}
  virtual ~IZuziTask() = default;

  // Runs on a worker's thread, which ignores the result.
  virtual int32_t RunTask() = 0;

  // May be null.
  IZuziTaskSink* sink() const { return sink_; }

 private:
  IZuziTaskSink* const sink_;
};

// An ordered list of non-null pointers that it does not own. It allocates on the first push and
// then only to grow past 50 entries. Not locked.
template <typename T>
class PointerList {
 public:
  // False for null and when the list cannot grow.
  bool PushBack(T* item) {
    if (!item) return false;
    try {
      items_.reserve(kFirstCapacity);
      items_.push_back(item);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  bool PushBackIfAbsent(T* item) {
    return std::find(begin(), end(), item) == end() && PushBack(item);
  }

  // Null when the list is empty.
  T* PopFront() {
    T* const front = GetIndexNode(0);
    if (front) items_.erase(items_.begin());
    return front;
  }

  // Null past the end.
  T* GetIndexNode(int index) const {
    return index >= 0 && index < size() ? items_[index] : nullptr;
  }

  void Remove(T* item) { std::erase(items_, item); }
  int size() const { return static_cast<int>(items_.size()); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  static constexpr size_t kFirstCapacity = 50;
  std::vector<T*> items_;
};

using CZuziTaskList = PointerList<IZuziTask>;

}  // namespace h264
