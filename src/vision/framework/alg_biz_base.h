// The base of every algorithm of the algorithm engine. The engine makes an algorithm through its
// factory table when the first subscription it serves arrives, calls Init, hands it the frame's
// input (SetInput), runs it (Run) on the thread of AlgEngine::Process, and releases it when its
// last subscription goes unless its BizType is kept alive.
//
// Subscriptions may be added and removed from any thread. A delivery (Deliver) calls the
// subscriptions of one function type in subscription order; it holds the algorithm's delivery
// lock, so a subscription removed on another thread is never called after UnRegisterFunc returns,
// and a callback may itself subscribe or unsubscribe. A callback must not wait for a thread that
// is removing a subscription from the same algorithm.

#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "effects/base/ref.h"
#include "vision/framework/alg_biz_func.h"
#include "vision/framework/alg_clock.h"
#include "vision/framework/alg_input.h"
#include "vision/framework/alg_types.h"

namespace bellis::algorithm {

// The threads of a network whose step runs beside the frames, on a thread of its own. The frames'
// drawing and encoding want the processors, and the hand and body steps run their networks
// beside them at the same time, each on its own thread: a pool's helpers there would take turns
// with those threads and hand work over at every layer, at a cost in processor time that a step's
// own thread does not pay. The step then runs as often as the processor leaves it.
inline constexpr int kBesideFramesNetworkThreads = 1;

class AlgEngine;

class AlgBizBase {
 public:
  using FuncList = std::vector<SharedRef<AlgBizFunc>>;

  explicit AlgBizBase(AlgEngine* engine);
  // Stops the task thread, if any, before the members it may use go.
  virtual ~AlgBizBase();
  AlgBizBase(const AlgBizBase&) = delete;
  AlgBizBase& operator=(const AlgBizBase&) = delete;

  // Sets the enabled flag; true.
  virtual bool Init();
  // IsNeedRun, then DoRun; whether it ran.
  virtual bool Run(const SharedRef<AlgInputData>& input, int flag);
  // Stores the upright width and height (exchanged for input angles 90 and 270).
  virtual void SetInput(const SharedRef<AlgInputData>& input);
  // An enabled subscription exists, the algorithm is enabled and IsFrameToRun holds.
  virtual bool IsNeedRun();
  // The engine's frame interval for the BizType is below 2 or divides the frame count.
  virtual bool IsFrameToRun();
  // The pixel format the algorithm reads (the engine's PixelFormat code).
  virtual uint8_t GetInputFormat() = 0;
  virtual bool IsNeedImageData() = 0;
  // Whether the algorithm reads an input of these planes (AlgInputData::GetYuvPlanes) in place,
  // so that the engine need not convert the frame to packed RGB for it. None does by default.
  virtual bool TakesYuvFrames(const YuvPlanes& /*planes*/) { return false; }
  // Appends the subscription when IsSupportFuncType accepts its type; true when it did.
  virtual bool RegisterFunc(const SharedRef<AlgBizFunc>& func);
  // Removes the subscription; waits for a delivery in progress on another thread.
  virtual void UnRegisterFunc(const SharedRef<AlgBizFunc>& func);
  virtual bool IsSupportFuncType(AlgFuncType type) = 0;
  virtual int GetBizType() = 0;
  virtual void ResetDebugNodes() {}
  virtual void DoRun(const SharedRef<AlgInputData>& /*input*/, int /*flag*/) {}
  // Drops the queued work and joins the task thread, if any. Never from that thread.
  virtual void StopTaskThread();

  bool HasNoFunc() const;
  void SetModelDir(const std::string& dir);
  const std::string& GetModelDir() const { return model_dir_; }
  AlgEngine* GetAlgEngine() const { return engine_; }
  bool IsEnabled() const { return enabled_; }

  // Runs `work` at once unless the engine marks the BizType asynchronous; then posts it to the
  // algorithm's task runner (made on first use), dropping it while an earlier item still waits.
  // True when it ran or was posted; an empty item is logged and refused.
  bool RunTask(std::function<void()> work);
  // True on the algorithm's task thread.
  bool IsOnTaskThread() const;

  // For an algorithm whose heavy step (its network) may run beside the frames: the engine marks
  // its BizType asynchronous for a stream of frames. Frame thread only.
  bool RunsBeside();
  // The threads that the algorithm's networks are loaded with: `alone` while its steps run on the
  // frames' thread, kBesideFramesNetworkThreads while they run beside the frames. Frame thread.
  int NetworkThreads(int alone);
  // Runs `step` through RunTask unless an earlier step is still under way: at once when the
  // BizType is not asynchronous, else on the task thread. A frame that comes while the step is
  // busy is let through unread. True when the step ran or went.
  bool OfferStep(std::function<void()> step);
  // True once for each step finished since the last call; what the step wrote is then visible to
  // the caller, and the step's state is the caller's until the next OfferStep.
  bool TakeFinishedStep();
  bool IsStepBusy() const;
  // Waits until no step is under way (for a switch back to the frame thread, and for tests).
  void WaitForStep() const;

  // How the steps keep up with the frames, by the engine's clock: the steps taken back in the
  // last second, and how late the newest one was, from the frame that offered it to the frame
  // that took it back (0 for a step that ran on its own frame). Any thread.
  struct StepRate {
    int32_t steps_in_last_second = 0;
    int64_t late_us = 0;
  };
  StepRate GetStepRate() const;

  // The subscriptions as they stand, in subscription order.
  std::shared_ptr<const FuncList> GetFuncs() const;
  // True when some subscription has exactly this function type.
  bool HasFuncOfType(AlgFuncType type) const;
  // The first subscription of exactly this type, or empty.
  SharedRef<AlgBizFunc> FindFuncOfType(AlgFuncType type) const;

  // Calls, in subscription order, every subscription of exactly `type` that is an F with `args`.
  template <class F, class... Args>
  void Deliver(AlgFuncType type, Args&&... args) {
    std::lock_guard delivery(delivery_mutex_);
    const auto funcs = GetFuncs();
    for (const auto& func : *funcs) {
      if (func->type != type || func->IsDetached()) continue;
      if (auto* typed = dynamic_cast<F*>(func.get())) typed->Call(args...);
    }
  }

  // Why the algorithm's models are not in use ("the model PATH is missing"), for the application;
  // empty while they are, or before the algorithm looked for them. Any thread.
  std::string GetModelProblem() const;

  // Calls `visit` with every subscription in subscription order, under the same lock as Deliver:
  // for results that go to several function types in one pass.
  template <class Visit>
  void DeliverToEach(Visit&& visit) {
    std::lock_guard delivery(delivery_mutex_);
    const auto funcs = GetFuncs();
    for (const auto& func : *funcs) {
      if (!func->IsDetached()) visit(*func);
    }
  }

 protected:
  // A model file's path as the effects engine's file lookup resolves it; as it stands without an
  // effects engine or a lookup.
  std::string ResolveModelPath(const std::string& path) const;
  // For an algorithm that loads its models when it is switched on: false when a file is missing,
  // said once per engine and path, and kept as the model problem; also when something that is no
  // file (a folder, a link to a device) is in its place, which the problem says. A path known
  // missing is not looked for again until a model folder is set.
  bool ModelFilesPresent(std::initializer_list<std::string> paths) const;
  // The model problem after a load: none when `loaded`, else that `path` cannot be loaded, for
  // `why` (such as the check of its digest) or, without one, because the runtime refused it.
  void NoteModelLoad(bool loaded, const std::string& path, const std::string& why = {}) const;
  void SetModelProblem(std::string problem) const;
  // For an algorithm that must try its models again on every frame: true the first time, per
  // engine, that the models at `path` failed to load, when the caller says so.
  bool FirstModelFailure(const std::string& path) const;
  // For an algorithm that tries its models again on every frame: whether every file is there now.
  // It remembers nothing, so a model that arrives later is still found; a frame without them is
  // spared the runtime's allocations for a load that must fail.
  static bool ModelFilesExist(std::initializer_list<std::string> paths);
  // The engine's clock (the system's without an engine).
  int64_t NowUs() const;

  bool enabled_ = false;
  AlgEngine* const engine_;
  std::string model_dir_;
  int32_t upright_width_ = 0;
  int32_t upright_height_ = 0;
  // Free for subclasses to guard their own state; never held by this base.
  std::mutex mutex_;

 private:
  mutable std::mutex funcs_mutex_;
  std::shared_ptr<const FuncList> funcs_;
  std::recursive_mutex delivery_mutex_;
  mutable std::mutex task_mutex_;
  std::unique_ptr<AlgTaskRunner> task_runner_;
  mutable std::mutex problem_mutex_;
  mutable std::string model_problem_;
  mutable std::mutex step_mutex_;
  mutable std::condition_variable step_done_;
  bool step_busy_ = false;
  bool step_finished_ = false;
  // By the engine's clock, in microseconds: when the step under way, and the one finished, were
  // offered; when each step of the last second was taken back; how late the newest was.
  int64_t step_offered_us_ = 0;
  int64_t finished_offered_us_ = 0;
  mutable std::deque<int64_t> steps_taken_us_;
  int64_t step_late_us_ = 0;
  // Under the step lock.
  void ForgetStepsBefore(int64_t us) const;
};

}  // namespace bellis::algorithm
