/*
 * Keeps one algorithm's subscriptions, decides per frame whether it runs, and carries its work on
 * the calling thread or on a task thread made at first use. The subscription list is replaced, not
 * edited, so a delivery walks its own snapshot while others subscribe. A heavy step goes out
 * through OfferStep and RunTask and comes back through TakeFinishedStep, with one step under way
 * at a time. Separate locks guard the subscriptions, deliveries, task runner, step state and model
 * problem. The model helpers check files and hold the text that says why a model is not in use.
 */
#include "vision/framework/alg_biz_base.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "base/string_format.h"
#include "effects/base/file_util.h"
#include "effects/base/log.h"
#include "effects/scene/engine.h"
#include "vision/framework/alg_engine.h"

namespace bellis::algorithm {
namespace {

// The span over which GetStepRate counts the steps.
constexpr int64_t kStepRateWindowUs = 1'000'000;

}  // namespace

// The list starts empty, not null, so readers of a snapshot can walk it without a check.
AlgBizBase::AlgBizBase(AlgEngine* engine)
    : engine_(engine), funcs_(std::make_shared<const FuncList>()) {}

// Within a destructor this call reaches this class's StopTaskThread, not an override. A subclass's
// members are gone by then, so a subclass whose work uses them must stop the thread in its own
// destructor.
AlgBizBase::~AlgBizBase() { StopTaskThread(); }

bool AlgBizBase::Init() {
  // The flag starts false, so IsNeedRun refuses every frame until Init has run.
  enabled_ = true;
  return true;
}

bool AlgBizBase::Run(const SharedRef<AlgInputData>& input, int flag) {
  if (!IsNeedRun()) return false;
  DoRun(input, flag);
  return true;
}

void AlgBizBase::SetInput(const SharedRef<AlgInputData>& input) {
  if (!input) return;
  const SSize size = input->GetSize();
  const int32_t angle = input->GetInputAngle();
  const bool turned = IsSideways(angle);
  // A 1280 x 720 input at angle 90 is stored as 720 wide and 1280 high.
  upright_width_ = turned ? size.height : size.width;
  upright_height_ = turned ? size.width : size.height;
}

bool AlgBizBase::IsNeedRun() {
  const auto funcs = GetFuncs();
  const bool subscribed = std::any_of(funcs->begin(), funcs->end(),
                                      [](const SharedRef<AlgBizFunc>& f) { return f->enabled; });
  return subscribed && enabled_ && IsFrameToRun();
}

bool AlgBizBase::IsFrameToRun() {
  if (engine_ == nullptr) return true;
  const int interval = engine_->GetFrameInterval(GetBizType());
  // With interval 3 the frame counts 0, 3 and 6 run. Testing for below 2 first also keeps a zero
  // interval out of the remainder.
  return interval < 2 || engine_->GetFrameCount() % interval == 0;
}

bool AlgBizBase::RegisterFunc(const SharedRef<AlgBizFunc>& func) {
  if (!func || !IsSupportFuncType(func->type)) return false;
  std::lock_guard lock(funcs_mutex_);
  // The copy leaves snapshots already handed out by GetFuncs unchanged. Duplicates are not
  // filtered: a func registered twice is called twice per delivery.
  auto next = std::make_shared<FuncList>(*funcs_);
  next->push_back(func);
  func->SetDetached(false);
  funcs_ = std::move(next);
  return true;
}

void AlgBizBase::UnRegisterFunc(const SharedRef<AlgBizFunc>& func) {
  if (!func) return;
  // A delivery on another thread finishes first; one on this thread skips the func from now on.
  std::lock_guard delivery(delivery_mutex_);
  // Deliver also takes the delivery lock before this one, through GetFuncs; the opposite order
  // here could deadlock.
  std::lock_guard lock(funcs_mutex_);
  auto next = std::make_shared<FuncList>();
  next->reserve(funcs_->size());
  bool found = false;
  for (const auto& existing : *funcs_) {
    // Matched by identity, so every entry of a func registered twice goes at once.
    if (existing.get() == func.get()) {
      found = true;
    } else {
      next->push_back(existing);
    }
  }
  if (!found) return;
  // The delivery lock is recursive, so a callback can get here while its delivery still walks the
  // old list; this mark is what makes that walk skip the func.
  func->SetDetached(true);
  funcs_ = std::move(next);
}

void AlgBizBase::StopTaskThread() {
  std::unique_ptr<AlgTaskRunner> runner;
  {
    std::lock_guard lock(task_mutex_);
    // Taken out under the lock but destroyed after it: running work may call IsOnTaskThread or
    // RunTask, which need this lock, and the join would then never end.
    runner = std::move(task_runner_);
  }
  if (runner && runner->IsCurrent()) {
    // Joining from its own thread is impossible; the engine never asks for it, a subclass might.
    BELLIS_LOGE("AlgBizBase::StopTaskThread called on the task thread of type %d", GetBizType());
    std::lock_guard lock(task_mutex_);
    task_runner_ = std::move(runner);
    return;
  }
  runner.reset();
  // A step dropped before it started is under way no longer.
  {
    std::lock_guard lock(step_mutex_);
    step_busy_ = false;
  }
  step_done_.notify_all();
}

bool AlgBizBase::HasNoFunc() const { return GetFuncs()->empty(); }

void AlgBizBase::SetModelDir(const std::string& dir) { model_dir_ = dir; }

bool AlgBizBase::RunTask(std::function<void()> work) {
  if (!work) {
    BELLIS_LOGE("AlgBizBase::RunTask: empty work item (type %d)", GetBizType());
    return false;
  }
  if (engine_ == nullptr || !engine_->IsAsync(GetBizType())) {
    work();
    return true;
  }
  // The runner is made without the lock: the engine takes its own lock to make it.
  bool has_runner;
  {
    std::lock_guard lock(task_mutex_);
    has_runner = static_cast<bool>(task_runner_);
  }
  // A spare made by a racing caller is destroyed on return, after the lock is released.
  std::unique_ptr<AlgTaskRunner> made;
  if (!has_runner) {
    made = engine_->MakeTaskRunner("alg_task_" + std::to_string(GetBizType()));
    if (!made) return false;
  }
  {
    std::lock_guard lock(task_mutex_);
    if (!task_runner_) task_runner_ = std::move(made);
    // Work is dropped, not queued up, while an item still waits, so a slow algorithm does not
    // build a backlog.
    if (task_runner_->GetPendingCount() > 0) return false;
    task_runner_->Post(std::move(work));
  }
  return true;
}

bool AlgBizBase::RunsBeside() { return engine_ != nullptr && engine_->IsAsync(GetBizType()); }

int AlgBizBase::NetworkThreads(int alone) {
  return RunsBeside() ? kBesideFramesNetworkThreads : alone;
}

int64_t AlgBizBase::NowUs() const {
  return (engine_ != nullptr ? engine_->GetClock() : SystemAlgClock())->NowUs();
}

bool AlgBizBase::OfferStep(std::function<void()> step) {
  const int64_t now_us = NowUs();
  {
    std::lock_guard lock(step_mutex_);
    if (step_busy_ || !step) return false;
    // Set before RunTask, because a synchronous step finishes inside that call and clears the flag
    // itself; setting it afterwards would leave it busy for good.
    step_busy_ = true;
    step_offered_us_ = now_us;
  }
  // The step lock is already released here, since the work may run at once on this thread and
  // takes that lock when it ends.
  const bool went = RunTask([this, step = std::move(step)] {
    step();
    {
      std::lock_guard lock(step_mutex_);
      step_busy_ = false;
      step_finished_ = true;
      // Copied because the next OfferStep may overwrite the offer time before this step is taken
      // back.
      finished_offered_us_ = step_offered_us_;
    }
    step_done_.notify_all();
  });
  if (!went) {
    std::lock_guard lock(step_mutex_);
    // Refused work never reaches the lines that clear the flag, so without this every later offer
    // would be turned down.
    step_busy_ = false;
  }
  return went;
}

bool AlgBizBase::TakeFinishedStep() {
  std::lock_guard lock(step_mutex_);
  if (!std::exchange(step_finished_, false)) return false;
  const int64_t now_us = NowUs();
  // Offered at 1,000,000 and taken at 1,040,000 gives 40,000 us late; a clock reading below the
  // offer time gives 0.
  step_late_us_ = std::max<int64_t>(0, now_us - finished_offered_us_);
  steps_taken_us_.push_back(now_us);
  ForgetStepsBefore(now_us - kStepRateWindowUs);
  return true;
}

// Times are appended as steps are taken, so the oldest is in front. At 5,000,000 us the limit is
// 4,000,000, and a step taken exactly then is dropped.
void AlgBizBase::ForgetStepsBefore(int64_t us) const {
  while (!steps_taken_us_.empty() && steps_taken_us_.front() <= us) steps_taken_us_.pop_front();
}

AlgBizBase::StepRate AlgBizBase::GetStepRate() const {
  const int64_t now_us = NowUs();
  std::lock_guard lock(step_mutex_);
  // Pruned on reading too, so the count falls to 0 once steps stop coming; the lateness keeps its
  // last value.
  ForgetStepsBefore(now_us - kStepRateWindowUs);
  return {static_cast<int32_t>(steps_taken_us_.size()), step_late_us_};
}

bool AlgBizBase::IsStepBusy() const {
  std::lock_guard lock(step_mutex_);
  return step_busy_;
}

void AlgBizBase::WaitForStep() const {
  std::unique_lock lock(step_mutex_);
  // Must not be called from within a step: the flag clears only after the step returns.
  step_done_.wait(lock, [this] { return !step_busy_; });
}

bool AlgBizBase::IsOnTaskThread() const {
  std::lock_guard lock(task_mutex_);
  return task_runner_ && task_runner_->IsCurrent();
}

std::shared_ptr<const AlgBizBase::FuncList> AlgBizBase::GetFuncs() const {
  std::lock_guard lock(funcs_mutex_);
  return funcs_;
}

bool AlgBizBase::HasFuncOfType(AlgFuncType type) const {
  return static_cast<bool>(FindFuncOfType(type));
}

SharedRef<AlgBizFunc> AlgBizBase::FindFuncOfType(AlgFuncType type) const {
  const auto funcs = GetFuncs();
  for (const auto& func : *funcs) {
    if (func->type == type) return func;
  }
  return nullptr;
}

std::string AlgBizBase::ResolveModelPath(const std::string& path) const {
  Engine* effects = engine_ != nullptr ? engine_->GetEngine() : nullptr;
  if (effects == nullptr || !effects->GetFileUtil()) return path;
  return effects->GetFileUtil()->GetFullPath(path);
}

std::string AlgBizBase::GetModelProblem() const {
  std::lock_guard lock(problem_mutex_);
  return model_problem_;
}

void AlgBizBase::SetModelProblem(std::string problem) const {
  // It names model files and quotes what their loading met, which may be the file's own bytes.
  problem = rtc::ShownText(problem);
  std::lock_guard lock(problem_mutex_);
  model_problem_ = std::move(problem);
}

void AlgBizBase::NoteModelLoad(bool loaded, const std::string& path, const std::string& why) const {
  SetModelProblem(loaded ? std::string()
                         : "the model " + path + " cannot be loaded: " +
                               (why.empty() ? std::string("the runtime refused it") : why));
}

bool AlgBizBase::ModelFilesPresent(std::initializer_list<std::string> paths) const {
  for (const std::string& path : paths) {
    const std::string missing = "the model " + path + " is missing";
    if (engine_ != nullptr && engine_->IsModelKnownMissing(path)) {
      SetModelProblem(missing);
      return false;
    }
    std::error_code error;
    // The error-code form does not throw. A status that cannot be determined counts as not
    // existing and ends up reported as missing.
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (std::filesystem::is_regular_file(status)) continue;
    // Something in the model's place that is no file is no missing model: it is refused.
    if (std::filesystem::exists(status)) {
      // This case is not noted with the engine, so the path is examined again on the next call.
      SetModelProblem("the model " + path +
                      (std::filesystem::is_directory(status) ? " is a folder, not a model file"
                                                             : " is not a regular file"));
      return false;
    }
    SetModelProblem(missing);
    if (engine_ == nullptr || engine_->NoteModelMissing(path)) {
      BELLIS_LOGW("model %s is missing; not looked for again until a model folder is set",
                  path.c_str());
    }
    return false;
  }
  // Success leaves an earlier problem text in place; NoteModelLoad clears it after a good load.
  return true;
}

bool AlgBizBase::ModelFilesExist(std::initializer_list<std::string> paths) {
  return std::ranges::all_of(paths, [](const std::string& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
  });
}

bool AlgBizBase::FirstModelFailure(const std::string& path) const {
  return engine_ == nullptr || engine_->NoteModelMissing(path);
}

}  // namespace bellis::algorithm
