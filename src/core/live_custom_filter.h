// Adapters from the plugins' hooks to the application's plain functions and its opaque context.
//
// The functions may be set on any thread while a plugin calls in. No lock is held during a call,
// so the application may call back into the pusher; a call that began just before
// `ResetUserDataPtr` still completes.

#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/app_hooks.h"
#include "core/result_codes.h"

namespace avcore {

// The three functions of a filter or a detector, and their context.
template <typename CreateFunction, typename ProcessFunction>
class HookFunctions {
 public:
  using DestroyFunction = void (*)(void* context);

  // Returns `kErrInvalidParam` and changes nothing if a function is missing. Nothing is forwarded
  // while the context is null.
  int SetCallbacks(void* context, CreateFunction create, ProcessFunction process,
                   DestroyFunction destroy) {
    if (!create || !process || !destroy) return kErrInvalidParam;
    const std::lock_guard lock(mutex_);
    bound_ = {context, create, process, destroy};
    return kOk;
  }

 protected:
  // All three functions are set whenever the context is.
  struct Bound {
    void* context = nullptr;
    CreateFunction create = nullptr;
    ProcessFunction process = nullptr;
    DestroyFunction destroy = nullptr;
  };

  Bound bound() const {
    const std::lock_guard lock(mutex_);
    return bound_;
  }

  void ClearContext() {
    const std::lock_guard lock(mutex_);
    bound_.context = nullptr;
  }

 private:
  mutable std::mutex mutex_;
  Bound bound_;
};

using FilterCreateFunction = void (*)(void* context, void* gl_context);
using FilterProcessFunction = int (*)(int texture, int width, int height, void* extra,
                                      void* context);
// Whether the process function would at this moment return its texture with nothing drawn.
using FilterPassesFunction = bool (*)(void* context);
// How much of its work the filter should give up; see CustomBeautyFilter::SetShedding.
using FilterShedFunction = void (*)(int level, void* context);

class CustomFilter final : public CustomBeautyFilter,
                           public HookFunctions<FilterCreateFunction, FilterProcessFunction> {
 public:
  // Ends all forwarding; `Process` then returns its input.
  void ResetUserDataPtr();
  // Without a query, a bound filter is taken to draw every time.
  void SetPassesQuery(FilterPassesFunction passes) { passes_ = passes; }
  // Without one, the filter is not told.
  void SetShedListener(FilterShedFunction shed) { shed_ = shed; }

  void Create(void* gl_context) override;
  int Process(int texture, int width, int height, void* extra) override;
  void Destroy() override;
  // While nothing is bound, or the query says so.
  bool PassesThrough() const override;
  void SetShedding(int level) override;

 private:
  std::atomic<FilterPassesFunction> passes_ = nullptr;
  std::atomic<FilterShedFunction> shed_ = nullptr;
};

using DetectorCreateFunction = void (*)(void* context);
using DetectorProcessFunction = intptr_t (*)(uint8_t* data, int width, int height, int rotation,
                                             int format, void* extra, void* context);
// Whether the process function would at this moment look at the picture.
using DetectorWatchesFunction = bool (*)(void* context);

class CustomDetector final : public ICustomDetector,
                             public HookFunctions<DetectorCreateFunction, DetectorProcessFunction> {
 public:
  // Ends all forwarding; `Process` then returns 0.
  void ResetUserDataPtr();
  // Without a query, a bound detector is taken to look at every picture.
  void SetWatchesQuery(DetectorWatchesFunction watches) { watches_ = watches; }

  void Create() override;
  intptr_t Process(uint8_t* data, int width, int height, int rotation, int format,
                   void* extra) override;
  void Destroy() override;
  // While something is bound and the query, if any, says so.
  bool Watches() const override;

 private:
  std::atomic<DetectorWatchesFunction> watches_ = nullptr;
};

class AudioDataObserverCallback final : public AudioDataObserver {
 public:
  using Function = void (*)(void* data, int samples_per_channel, int bytes_per_sample, int channels,
                            int sample_rate, void* context);

  // A null `callback` ends the forwarding; a null `context` does not.
  void SetCallback(Function callback, void* context);

  void OnAudioData(void* data, int samples_per_channel, int bytes_per_sample, int channels,
                   int sample_rate) override;

 private:
  std::mutex mutex_;
  Function callback_ = nullptr;
  void* context_ = nullptr;
};

}  // namespace avcore
