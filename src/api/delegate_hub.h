#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include "base/logging.h"
#include "core/plugin_msg.h"
#include "nexo/delegates.h"

namespace engine {
class NativeLivePusher;
}

namespace nexo::api {

// Holds the application's delegates weakly and turns the engine's callbacks into calls on them.
// Any thread may set one.
class DelegateHub {
 public:
  // Whether this thread is inside a filter, detector or audio sample delegate. The engine may be
  // waiting for such a thread, which therefore must not wait for the engine.
  static bool InPipelineCallback();

  // Installs the filter, detector, audio sample and snapshot functions. The hub must outlive
  // `engine`.
  void Attach(engine::NativeLivePusher& engine);

  template <typename Delegate>
  void Set(std::weak_ptr<Delegate> delegate) {
    const std::lock_guard lock(mutex_);
    std::get<std::weak_ptr<Delegate>>(delegates_) = std::move(delegate);
  }
  // Forgets all but the filter and the detector, which still have things to release.
  void DropListeners();
  void DropAll();

  // Calls the method if its delegate is there. An exception goes no further than the log.
  template <typename Delegate, typename... Params, typename... Args>
  void Notify(void (Delegate::*method)(Params...), Args&&... args) {
    With<Delegate>([&](Delegate& delegate) { (delegate.*method)(std::forward<Args>(args)...); });
  }

  // Makes the call that belongs to an event of the engine, if one does.
  void Dispatch(int32_t code, const avcore::LivePusherCallbackData& data);

 private:
  template <typename Delegate>
  bool Has() {
    const std::lock_guard lock(mutex_);
    return !std::get<std::weak_ptr<Delegate>>(delegates_).expired();
  }

  template <typename Delegate, typename Call>
  void With(Call call) {
    std::unique_lock lock(mutex_);
    const auto delegate = std::get<std::weak_ptr<Delegate>>(delegates_).lock();
    lock.unlock();
    try {
      if (delegate) call(*delegate);
    } catch (const std::exception& exception) {
      NEXO_LOG(LS_ERROR) << "a delegate threw: " << exception.what();
    }
  }

  void AttachFilter();
  void AttachDetector();

  engine::NativeLivePusher* engine_ = nullptr;
  std::mutex mutex_;  // Never held during a call.
  std::tuple<std::weak_ptr<NexoLivePusherErrorDelegate>, std::weak_ptr<NexoLivePusherInfoDelegate>,
             std::weak_ptr<NexoLivePusherNetworkDelegate>, std::weak_ptr<NexoLivePusherBGMDelegate>,
             std::weak_ptr<NexoLivePusherSnapshotDelegate>,
             std::weak_ptr<NexoLivePusherCustomFilterDelegate>,
             std::weak_ptr<NexoLivePusherCustomDetectorDelegate>,
             std::weak_ptr<NexoLivePusherAudioSampleDelegate>>
      delegates_;
};

}  // namespace nexo::api
