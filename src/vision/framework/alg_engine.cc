/*
 * Keeps one slot for each BizType and moves algorithms through it: CheckBizInit builds and
 * publishes one, RegisterFunc finds a taker for a subscription, and the UnRegister calls empty the
 * slots left without subscriptions. Process drives a frame: it lets the image angle prepare the
 * input, runs the other algorithms and drops the input. All tables sit behind one non-recursive
 * mutex, so the code copies what it needs under the lock and does building, running and destroying
 * after letting go. Since a slot can change in between, callers check again with IsInSlot before
 * they rely on an algorithm from a copy. Every release goes through Dispose or the destructor,
 * which stop the task thread before they drop the reference.
 */
#include "vision/framework/alg_engine.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "effects/base/log.h"
#include "effects/scene/engine.h"
#include "effects/scene/node.h"
#include "effects/stats/biz_stat_helper.h"
#include "os/page_memory.h"

namespace bellis::algorithm {
namespace {

constexpr const char* kDebugParentName = "DebugNode_Parent";

// A local static is built on first use, so a registration function that runs during static
// initialisation finds the mutex ready. The table below relies on the same.
std::mutex& DefaultFactoriesMutex() {
  static std::mutex mutex;
  return mutex;
}

// Hands out the table itself, so callers hold DefaultFactoriesMutex for as long as they use the
// reference.
AlgFactoryTable& DefaultFactories() {
  static AlgFactoryTable table;
  return table;
}

// BizTypes arrive as plain ints and index fixed arrays; the count itself is already out of range.
bool IsValidType(int biz_type) { return biz_type >= 0 && biz_type < kAlgBizTypeCount; }

}  // namespace

void AlgEngine::SetDefaultFactory(int biz_type, AlgFactory factory) {
  if (!IsValidType(biz_type)) return;
  std::lock_guard lock(DefaultFactoriesMutex());
  DefaultFactories()[biz_type] = std::move(factory);
}

AlgFactoryTable AlgEngine::GetDefaultFactories() {
  std::lock_guard lock(DefaultFactoriesMutex());
  return DefaultFactories();
}

// Copies the default table, so a later SetDefaultFactory does not reach an engine that already
// exists.
AlgEngine::AlgEngine(Engine* engine)
    : engine_(engine),
      factories_(GetDefaultFactories()),
      clock_(SystemAlgClock()),
      runner_factory_(ThreadAlgTaskRunnerFactory()) {}

std::shared_ptr<AlgEngine> AlgEngine::Create(Engine* engine) {
  return std::make_shared<AlgEngine>(engine);
}

// Empties the slots from the highest BizType down, pass after pass, until a whole pass finds
// nothing. Each algorithm is moved out under the lock but destroyed outside it, because its
// destructor may call UnRegisterFunc, which takes the same mutex.
AlgEngine::~AlgEngine() {
  // Destructors may unsubscribe from, and so release, other algorithms: repeat until all are gone.
  for (bool any = true; any;) {
    any = false;
    for (int type = kAlgBizTypeCount - 1; type >= 0; --type) {
      std::shared_ptr<AlgBizBase> algorithm;
      {
        std::lock_guard lock(mutex_);
        algorithm = std::move(algorithms_[type]);
      }
      if (!algorithm) continue;
      any = true;
      // Stopped explicitly, as someone else may still hold a reference, and then the reset below
      // would not run the destructor.
      algorithm->StopTaskThread();
      algorithm.reset();
    }
  }
  // Drained after the slots: a callback that was still running during the loop may have released
  // its own algorithm into this list.
  std::vector<std::shared_ptr<AlgBizBase>> retired;
  {
    std::lock_guard lock(mutex_);
    retired.swap(retired_);
  }
  for (auto& algorithm : retired) algorithm->StopTaskThread();
  retired.clear();
}

// Takes effect at the next creation; an algorithm already in the slot stays.
void AlgEngine::SetFactory(int biz_type, AlgFactory factory) {
  if (!IsValidType(biz_type)) return;
  std::lock_guard lock(mutex_);
  factories_[biz_type] = std::move(factory);
}

// The copied references keep each algorithm alive while the caller works without the lock, even
// when its slot is emptied meanwhile.
AlgEngine::Algorithms AlgEngine::Snapshot() const {
  std::lock_guard lock(mutex_);
  return algorithms_;
}

// The image angle does not count because Process creates it by itself, so its slot may be filled
// without any subscription.
bool AlgEngine::HasFrameAlgorithms() const {
  std::lock_guard lock(mutex_);
  for (int type = 0; type < kAlgBizTypeCount; ++type) {
    if (type != kAlgBizImageAngle && algorithms_[type]) return true;
  }
  return false;
}

// Compares addresses only. The caller must hold a reference to the algorithm, or a new one could
// have been made at the same address.
bool AlgEngine::IsInSlot(const AlgBizBase* algorithm) const {
  std::lock_guard lock(mutex_);
  for (const auto& held : algorithms_) {
    if (held.get() == algorithm) return true;
  }
  return false;
}

std::shared_ptr<AlgBizBase> AlgEngine::GetAlgorithm(int biz_type) const {
  if (!IsValidType(biz_type)) return nullptr;
  std::lock_guard lock(mutex_);
  return algorithms_[biz_type];
}

// Looks in the slot under the lock, builds and initialises without it, then looks again before
// publishing. Two threads may therefore both build one, but only the first to publish keeps its
// slot and the other gets that one back.
std::shared_ptr<AlgBizBase> AlgEngine::CheckBizInit(int biz_type) {
  if (!IsValidType(biz_type)) return nullptr;
  AlgFactory factory;
  std::string model_path;
  {
    std::lock_guard lock(mutex_);
    if (algorithms_[biz_type]) return algorithms_[biz_type];
    factory = factories_[biz_type];
    model_path = model_paths_[biz_type];
  }
  if (!factory) return nullptr;
  // The constructor and Init may call back into this engine; no lock is held here.
  std::shared_ptr<AlgBizBase> algorithm = factory(this);
  if (!algorithm) return nullptr;
  // Set before Init, so that Init can already load from this folder.
  if (!model_path.empty()) algorithm->SetModelDir(model_path);
  BizStatHelper* stats = engine_ != nullptr ? engine_->GetBizStatHelper().get() : nullptr;
  if (stats != nullptr) stats->OnAlgInitBegin(biz_type);
  const bool ok = algorithm->Init();
  if (stats != nullptr) stats->OnAlgInitEnd(biz_type, ok);
  if (!ok) {
    BELLIS_LOGW("AlgEngine::CheckBizInit: the algorithm of type %d failed to initialise", biz_type);
    // It never had a slot, so disposing of it here is all the cleaning up a failure needs.
    Dispose(std::move(algorithm));
    return nullptr;
  }
  std::shared_ptr<AlgBizBase> existing;
  {
    std::lock_guard lock(mutex_);
    if (algorithms_[biz_type]) {
      existing = algorithms_[biz_type];
    } else {
      algorithms_[biz_type] = algorithm;
    }
  }
  if (existing) {
    // Another thread made one meanwhile; that one stays.
    Dispose(std::move(algorithm));
    return existing;
  }
  return algorithm;
}

// Makes the serving algorithm, then offers the subscription to each algorithm until one takes it.
// An acceptance counts only if the taker is still in its slot afterwards.
bool AlgEngine::RegisterFunc(const SharedRef<AlgBizFunc>& func) {
  if (!func) return false;
  DisposeRetired();
  // With a negative result nothing is created, but the algorithms that already exist are still
  // offered the subscription.
  const int biz_type = FuncTypeToBizType(func->type);
  // An algorithm may be released by another thread between its creation and the acceptance;
  // then it is made and offered again.
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const auto created = biz_type >= 0 ? CheckBizInit(biz_type) : nullptr;
    bool lost = false;
    for (const auto& algorithm : Snapshot()) {
      if (!algorithm || !algorithm->RegisterFunc(func)) continue;
      // From here on the taker cannot be released as unused, since ReleaseIfUnused asks for its
      // subscriptions under the lock that guards the slot.
      if (IsInSlot(algorithm.get())) return true;
      // The taker left its slot before it accepted and would not run again, so the subscription is
      // taken back and offered anew.
      algorithm->UnRegisterFunc(func);
      lost = true;
      break;
    }
    // Nobody accepted, but the algorithm made for this function type has gone from its slot and
    // may have been absent from the copy, so the refusal proves nothing yet.
    if (!lost && created && !IsInSlot(created.get())) lost = true;
    if (!lost) break;
  }
  // An algorithm made for a subscription that nobody took goes again.
  if (biz_type >= 0) ReleaseIfUnused(GetAlgorithm(biz_type));
  return false;
}

// Both must match: a subscription of the same name under another owner stays.
void AlgEngine::UnRegisterFuncByName(const std::string& name, void* owner) {
  const Algorithms algorithms = Snapshot();
  for (const auto& algorithm : algorithms) {
    if (!algorithm) continue;
    const auto funcs = algorithm->GetFuncs();
    for (const auto& func : *funcs) {
      if (func->owner == owner && func->name == name) algorithm->UnRegisterFunc(func);
    }
  }
  // Release is a second pass over the same copy, after all unsubscribing is done. It also takes
  // algorithms that had no subscription to begin with, unless they are kept alive.
  for (const auto& algorithm : algorithms) ReleaseIfUnused(algorithm);
}

void AlgEngine::UnRegisterFuncByOwner(void* owner) {
  const Algorithms algorithms = Snapshot();
  for (const auto& algorithm : algorithms) {
    if (!algorithm) continue;
    const auto funcs = algorithm->GetFuncs();
    for (const auto& func : *funcs) {
      if (func->owner == owner) algorithm->UnRegisterFunc(func);
    }
  }
  for (const auto& algorithm : algorithms) ReleaseIfUnused(algorithm);
}

// The caller need not know who holds the subscription, so every algorithm is asked to remove it.
void AlgEngine::UnRegisterFunc(const SharedRef<AlgBizFunc>& func) {
  if (!func) return;
  const Algorithms algorithms = Snapshot();
  for (const auto& algorithm : algorithms) {
    if (algorithm) algorithm->UnRegisterFunc(func);
  }
  for (const auto& algorithm : algorithms) ReleaseIfUnused(algorithm);
}

// The check for subscriptions and the emptying of the slot happen under one lock, so no other
// thread can empty or refill the slot between them. HasNoFunc must therefore not call back into
// this engine. Disposal waits until the lock is gone, because Dispose takes it again; when nothing
// was taken it gets null and returns.
void AlgEngine::ReleaseIfUnused(const std::shared_ptr<AlgBizBase>& algorithm) {
  if (!algorithm) return;
  std::shared_ptr<AlgBizBase> taken;
  {
    std::lock_guard lock(mutex_);
    for (int type = 0; type < kAlgBizTypeCount; ++type) {
      if (algorithms_[type] != algorithm) continue;
      if (!keep_alive_[type] && algorithm->HasNoFunc()) taken = std::move(algorithms_[type]);
      break;
    }
  }
  Dispose(std::move(taken));
}

// Ends the engine's share in an algorithm that is no longer in a slot. Call it without the lock,
// which it takes itself.
void AlgEngine::Dispose(std::shared_ptr<AlgBizBase> algorithm) {
  if (!algorithm) return;
  if (algorithm->IsOnTaskThread()) {
    // Released by its own callback: its thread cannot join itself, so it goes later.
    std::lock_guard lock(mutex_);
    retired_.push_back(std::move(algorithm));
    return;
  }
  algorithm->StopTaskThread();
  // The destructor may unsubscribe through this engine; others may still hold the algorithm.
  algorithm.reset();
  std::lock_guard lock(mutex_);
  // Starts the wait after which Process gives free heap pages back.
  released_at_frame_ = frame_count_;
}

// The list is swapped out first, since Dispose locks the mutex and may append to the member list
// again.
void AlgEngine::DisposeRetired() {
  std::vector<std::shared_ptr<AlgBizBase>> retired;
  {
    std::lock_guard lock(mutex_);
    if (retired_.empty()) return;
    retired.swap(retired_);
  }
  // Dispose puts back the ones whose own thread this is.
  for (auto& algorithm : retired) Dispose(std::move(algorithm));
}

// Counts the frame even when nothing is due. Otherwise the order matters: the angle first, then a
// prepared input, then the algorithms by BizType, and the input is dropped last.
void AlgEngine::Process(int flag) {
  DisposeRetired();
  const int64_t start_us = GetClock()->NowUs();
  bool return_heap_pages = false;
  {
    std::lock_guard lock(mutex_);
    ++frame_count_;
    // A frame after the one that released an algorithm, by when the render chain has let go of
    // its share too.
    if (released_at_frame_ >= 0 && frame_count_ > released_at_frame_ + 1) {
      // For a release at count 10, frame 11 fails the test (11 > 11) and frame 12 passes it.
      // Resetting to -1 makes this happen once; another release during the wait moves the mark on.
      released_at_frame_ = -1;
      return_heap_pages = true;
    }
  }
  // A released algorithm freed its sessions, masks and textures at once: what the heap keeps of
  // them goes back to the system, so that switching effects on and off does not grow the process.
  if (return_heap_pages) os::ReturnFreeHeapPages();
  const Algorithms algorithms = Snapshot();
  // One algorithm that wants the frame is enough, so the loop stops at the first. The image angle
  // alone never makes a frame due.
  bool due = false;
  for (int type = 0; type < kAlgBizTypeCount && !due; ++type) {
    if (type != kAlgBizImageAngle && algorithms[type]) due = algorithms[type]->IsNeedRun();
  }
  if (!due) {
    for (const auto& algorithm : algorithms) {
      if (algorithm) algorithm->ResetDebugNodes();
    }
    SetCurrentInput(nullptr);
    return;
  }

  BizStatHelper* stats = engine_ != nullptr ? engine_->GetBizStatHelper().get() : nullptr;
  // The image angle writes the angles into the input and prepares it for the others; without it
  // the input is prepared as it came.
  bool prepared = false;
  // Creates the image angle when missing. It may be absent from the copy taken above, which does
  // no harm as the loop below skips its type.
  if (const auto angle = CheckBizInit(kAlgBizImageAngle)) {
    if (stats != nullptr) stats->OnAlgRunBegin(kAlgBizImageAngle);
    prepared = angle->Run(GetCurrentInputData(), flag);
    if (stats != nullptr) stats->OnAlgRunEnd(kAlgBizImageAngle);
  }
  if (!prepared) PrepareInput();

  // Read once after the preparation, so all algorithms of this frame get the same input. It may be
  // null, and they are run all the same.
  const SharedRef<AlgInputData> input = GetCurrentInputData();
  if (input) input->SetFrameNumber(GetFrameCount());
  for (int type = 0; type < kAlgBizTypeCount; ++type) {
    const auto& algorithm = algorithms[type];
    // One released by an earlier callback of this frame no longer runs.
    if (type == kAlgBizImageAngle || !algorithm || !IsInSlot(algorithm.get())) continue;
    if (stats != nullptr) stats->OnAlgRunBegin(type);
    // The end is reported only for a run that returned true, though the beginning always is.
    if (algorithm->Run(input, flag) && stats != nullptr) stats->OnAlgRunEnd(type);
  }
  if (stats != nullptr) stats->OnAlgProcessEnd(start_us);
  SetCurrentInput(nullptr);
}

void AlgEngine::SetCurrentInput(const SharedRef<AlgInput>& input) {
  SharedRef<AlgInput> previous;
  {
    std::lock_guard lock(mutex_);
    // The old input is moved out so that its last reference, if this was it, goes after the lock
    // is released.
    previous = std::exchange(current_input_, input);
  }
  // An input says whether its detections map to the render area; a scale above 0 comes with it.
  const auto* data = dynamic_cast<const AlgInputData*>(input.get());
  // A null input, as at the end of Process, leaves the mapping as the last real input set it.
  if (data == nullptr) return;
  scale_to_render = data->GetPositionToRender() == kPositionToRenderScaled;
  // A scale of 0.5 sets both render scales to 0.5; a later scaled input with scale 0 keeps them
  // there.
  if (scale_to_render && data->GetScaleToRender() > 0) {
    render_scale_x = data->GetScaleToRender();
    render_scale_y = data->GetScaleToRender();
  }
}

SharedRef<AlgInput> AlgEngine::GetCurrentInput() const {
  std::lock_guard lock(mutex_);
  return current_input_;
}

SharedRef<AlgInputData> AlgEngine::GetCurrentInputData() const {
  return DynamicRefCast<AlgInputData>(GetCurrentInput());
}

// Converts at most once, and before SetInput, so that algorithms which need pixels find them when
// they receive the input. A null input skips the conversion but is still handed on.
void AlgEngine::PrepareInput() {
  const SharedRef<AlgInputData> input = GetCurrentInputData();
  const Algorithms algorithms = Snapshot();
  if (input) {
    // An NV12 or I420 frame is converted only for an algorithm that cannot read it in place.
    YuvPlanes planes;
    const bool yuv = input->GetYuvPlanes(&planes);
    bool needs_pixels = false;
    for (const auto& algorithm : algorithms) {
      if (algorithm && algorithm->IsNeedImageData() &&
          !(yuv && algorithm->TakesYuvFrames(planes))) {
        needs_pixels = true;
      }
    }
    if (needs_pixels) input->EnsureRgb();
  }
  for (const auto& algorithm : algorithms) {
    if (algorithm) algorithm->SetInput(input);
  }
}

// Clearing the flag releases nothing by itself; an idle algorithm goes at the next unsubscription.
void AlgEngine::SetKeepAlive(int biz_type, bool keep_alive) {
  if (!IsValidType(biz_type)) return;
  std::lock_guard lock(mutex_);
  keep_alive_[biz_type] = keep_alive;
}

bool AlgEngine::IsKeepAlive(int biz_type) const {
  if (!IsValidType(biz_type)) return false;
  std::lock_guard lock(mutex_);
  return keep_alive_[biz_type];
}

void AlgEngine::SetAsync(int biz_type, bool async) {
  if (!IsValidType(biz_type)) return;
  std::lock_guard lock(mutex_);
  async_[biz_type] = async;
}

bool AlgEngine::IsAsync(int biz_type) const {
  if (!IsValidType(biz_type)) return false;
  std::lock_guard lock(mutex_);
  return async_[biz_type];
}

void AlgEngine::SetFrameInterval(int biz_type, int interval) {
  if (!IsValidType(biz_type)) return;
  std::lock_guard lock(mutex_);
  frame_interval_[biz_type] = interval;
}

int AlgEngine::GetFrameInterval(int biz_type) const {
  if (!IsValidType(biz_type)) return 0;
  std::lock_guard lock(mutex_);
  return frame_interval_[biz_type];
}

int64_t AlgEngine::GetFrameCount() const {
  std::lock_guard lock(mutex_);
  return frame_count_;
}

// The record is built before locking and never changed afterwards, so a reader may go on using its
// own while a newer one replaces it here.
void AlgEngine::PostPeopleSeen(PeopleSeen seen) {
  auto posted = std::make_shared<const PeopleSeen>(std::move(seen));
  std::lock_guard lock(mutex_);
  people_seen_ = std::move(posted);
}

std::shared_ptr<const AlgEngine::PeopleSeen> AlgEngine::PeopleSeenNear(int64_t frame, SSize size,
                                                                       int64_t frames) const {
  std::shared_ptr<const PeopleSeen> seen;
  {
    std::lock_guard lock(mutex_);
    seen = people_seen_;
  }
  // With `frames` 3 and people seen on frame 100, frames 97 to 103 match and 104 does not.
  // Negative numbers are refused because -1 marks a record without a frame: two of them would
  // otherwise look 0 frames apart.
  if (seen == nullptr || frame < 0 || seen->frame < 0 || seen->size.width != size.width ||
      seen->size.height != size.height || std::abs(frame - seen->frame) > frames) {
    return nullptr;
  }
  return seen;
}

// An algorithm already in its slot is not told; CheckBizInit passes the path to the next one it
// creates. Missing models are kept by path and not by BizType, so the whole set is cleared.
void AlgEngine::SetModelPath(int biz_type, const std::string& path) {
  if (!IsValidType(biz_type)) return;
  std::lock_guard lock(mutex_);
  model_paths_[biz_type] = path;
  missing_models_.clear();
}

// Looking up and adding are one step under the lock, so of two threads that note the same path
// only one gets true.
bool AlgEngine::NoteModelMissing(const std::string& path) {
  std::lock_guard lock(mutex_);
  return missing_models_.insert(path).second;
}

bool AlgEngine::IsModelKnownMissing(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return missing_models_.contains(path);
}

std::string AlgEngine::GetModelPath(int biz_type) const {
  if (!IsValidType(biz_type)) return {};
  std::lock_guard lock(mutex_);
  return model_paths_[biz_type];
}

void AlgEngine::SetInputTextureSize(SSize size) {
  std::lock_guard lock(mutex_);
  // The third member is stored as 0 whatever the caller passed.
  input_texture_size_ = {size.width, size.height, 0};
}

SSize AlgEngine::GetInputTextureSize() const {
  std::lock_guard lock(mutex_);
  return input_texture_size_;
}

void AlgEngine::SetOutRect(const Rect& rect, bool user_rect) {
  std::lock_guard lock(mutex_);
  out_rect_ = rect;
  user_out_rect_ = user_rect;
}

Rect AlgEngine::GetOutRect() const {
  std::lock_guard lock(mutex_);
  return out_rect_;
}

bool AlgEngine::IsUserOutRect() const {
  std::lock_guard lock(mutex_);
  return user_out_rect_;
}

void AlgEngine::SetAlgInputMode(int mode) {
  if (mode == kAlgInputModeIgnored) return;
  std::lock_guard lock(mutex_);
  alg_input_mode_ = mode;
}

int32_t AlgEngine::GetAlgInputMode() const {
  std::lock_guard lock(mutex_);
  return alg_input_mode_;
}

// Reads the plain settings without the lock, so it relies on their being written between frames.
RenderMapping AlgEngine::GetRenderMapping() const {
  return {scale_to_render, render_offset_x, render_offset_y, render_scale_x, render_scale_y};
}

// Looks the node up before making one, so repeated calls share a single parent under the scene's
// first child.
SharedRef<Node> AlgEngine::GetDebugParentNode(bool create) {
  if (engine_ == nullptr || !engine_->GetScene()) return nullptr;
  const SharedRef<Node> root = engine_->GetScene()->GetFirstChild();
  if (!root) return nullptr;
  if (auto parent = root->GetChildByName(kDebugParentName)) return parent;
  if (!create) return nullptr;
  auto parent = MakeRef<Node>(engine_);
  parent->SetName(kDebugParentName);
  root->AddChild(parent);
  return parent;
}

// Only looks and never creates the parent, unlike GetDebugParentNode by default.
bool AlgEngine::HasDebugDrawings() const {
  if (engine_ == nullptr || !engine_->GetScene()) return false;
  const SharedRef<Node> root = engine_->GetScene()->GetFirstChild();
  if (!root) return false;
  // Asked on every frame, which must not allocate the name.
  static const std::string kName(kDebugParentName);
  const SharedRef<Node> parent = root->GetChildByName(kName);
  return parent && !parent->GetChildren().empty();
}

// Null brings back the system clock, so GetClock has one to return and Process can use it
// unchecked.
void AlgEngine::SetClock(std::shared_ptr<AlgClock> clock) {
  std::lock_guard lock(mutex_);
  clock_ = clock ? std::move(clock) : SystemAlgClock();
}

std::shared_ptr<AlgClock> AlgEngine::GetClock() const {
  std::lock_guard lock(mutex_);
  return clock_;
}

// Null brings back the thread runners. Runners made earlier are not replaced.
void AlgEngine::SetTaskRunnerFactory(AlgTaskRunnerFactory factory) {
  std::lock_guard lock(mutex_);
  runner_factory_ = factory ? std::move(factory) : ThreadAlgTaskRunnerFactory();
}

// The factory is copied and called outside the lock, as it is code from outside that may start a
// thread or use this engine.
std::unique_ptr<AlgTaskRunner> AlgEngine::MakeTaskRunner(const std::string& name) const {
  AlgTaskRunnerFactory factory;
  {
    std::lock_guard lock(mutex_);
    factory = runner_factory_;
  }
  return factory ? factory(name) : nullptr;
}

}  // namespace bellis::algorithm
