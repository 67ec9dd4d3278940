#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "core/app_hooks.h"

namespace engine {

// Hands the renderer's snapshots to a plain function, which any thread may set meanwhile.
class SnapshotCallback final : public avcore::ISnapshotCallback {
 public:
  using Function = void (*)(std::shared_ptr<wend::VideoFrame> image, void* context);

  void SetCallback(Function function, void* context) {
    const std::lock_guard lock(mutex_);
    function_ = function;
    context_ = context;
  }

  void OnSnapshot(std::shared_ptr<wend::VideoFrame> image) override {
    std::unique_lock lock(mutex_);
    const Function function = function_;
    void* const context = context_;
    lock.unlock();
    if (function) function(std::move(image), context);
  }

 private:
  std::mutex mutex_;
  Function function_ = nullptr;
  void* context_ = nullptr;
};

}  // namespace engine
