#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace avbase {

// An undo list: whatever it still holds when it ends is called, in the order added. An operation
// adds the undo of each step it completes and calls Clear() once all have succeeded.
class CallbackList {
 public:
  CallbackList() = default;
  CallbackList(const CallbackList&) = delete;
  CallbackList& operator=(const CallbackList&) = delete;
  ~CallbackList() {
    for (const auto& callback : callbacks_) callback();
  }

  void Add(std::function<void()> callback) { callbacks_.push_back(std::move(callback)); }
  void Clear() { callbacks_.clear(); }

 private:
  std::vector<std::function<void()>> callbacks_;
};

}  // namespace avbase
