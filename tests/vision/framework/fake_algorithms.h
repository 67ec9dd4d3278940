// Algorithms and subscriptions of our own for the framework's tests: they record what the engine
// does with them in a shared journal.

#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vision/framework/alg_biz_base.h"
#include "vision/framework/alg_engine.h"

namespace bellis::algorithm::test {

class Journal {
 public:
  void Add(const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }
  size_t Count(const std::string& line) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A subscription of any function type; its callback gets the BizType of the algorithm that
// delivered.
class TestFunc : public AlgBizFunc {
 public:
  TestFunc(AlgFuncType type, void* owner, std::function<void(int)> callback)
      : AlgBizFunc(type, owner), callback_(std::move(callback)) {}
  void Call(int biz_type) const {
    if (callback_) callback_(biz_type);
  }

 private:
  std::function<void(int)> callback_;
};

inline SharedRef<TestFunc> MakeTestFunc(AlgFuncType type, void* owner, const std::string& name,
                                        std::function<void(int)> callback = nullptr) {
  auto func = MakeRef<TestFunc>(nullptr, type, owner, std::move(callback));
  func->name = name;
  return func;
}

// A subscription that writes "<name>:<biz type>" into the journal.
inline SharedRef<TestFunc> JournalFunc(Journal& journal, AlgFuncType type, void* owner,
                                       const std::string& name) {
  return MakeTestFunc(type, owner, name, [&journal, name](int biz_type) {
    journal.Add(name + ":" + std::to_string(biz_type));
  });
}

// Serves the function types of `mask`; each run writes "run:<type>" and delivers to every
// subscription, type by type in bit order.
class FakeAlg : public AlgBizBase {
 public:
  FakeAlg(AlgEngine* engine, int biz_type, AlgFuncType mask, Journal& journal)
      : AlgBizBase(engine), biz_type_(biz_type), mask_(mask), journal_(journal) {
    journal_.Add("create:" + std::to_string(biz_type_));
  }
  ~FakeAlg() override { journal_.Add("destroy:" + std::to_string(biz_type_)); }

  uint8_t GetInputFormat() override { return 4; }
  bool IsNeedImageData() override { return need_image_data; }
  // As the detectors over the public networks: video-range planes only.
  bool TakesYuvFrames(const YuvPlanes& planes) override { return takes_yuv && !planes.full_range; }
  bool IsSupportFuncType(AlgFuncType type) override { return (type & ~mask_) == 0; }
  int GetBizType() override { return biz_type_; }
  void DoRun(const SharedRef<AlgInputData>& input, int /*flag*/) override {
    journal_.Add("run:" + std::to_string(biz_type_));
    last_input = input;
    Deliver();
  }
  void Deliver() {
    for (int bit = 0; bit < 32; ++bit) {
      const AlgFuncType type = AlgFuncType{1} << bit;
      if ((mask_ & type) != 0) AlgBizBase::Deliver<TestFunc>(type, biz_type_);
    }
  }
  int32_t UprightWidth() const { return upright_width_; }
  int32_t UprightHeight() const { return upright_height_; }

  bool need_image_data = false;
  bool takes_yuv = false;
  SharedRef<AlgInputData> last_input;

 protected:
  const int biz_type_;
  const AlgFuncType mask_;
  Journal& journal_;
};

// The image angle: runs on every frame it is asked to, whatever the subscriptions, and prepares
// the input for the others.
class FakeImageAngle : public FakeAlg {
 public:
  FakeImageAngle(AlgEngine* engine, Journal& journal)
      : FakeAlg(engine, kAlgBizImageAngle, kFuncImageAngle, journal) {
    engine->SetKeepAlive(kAlgBizImageAngle, true);
  }
  bool IsNeedRun() override { return enabled_ && IsFrameToRun(); }
  void DoRun(const SharedRef<AlgInputData>& /*input*/, int /*flag*/) override {
    journal_.Add("angle");
    engine_->PrepareInput();
  }
};

// Like the face-mesh algorithm: it feeds on the face detector through a subscription of its own,
// made with its own first subscription and removed with its last and in its destructor.
class DependentAlg : public FakeAlg {
 public:
  DependentAlg(AlgEngine* engine, Journal& journal)
      : FakeAlg(engine, kAlgBizFaceAai, kFuncFace3D | kFuncAutoFaceShape, journal) {}
  ~DependentAlg() override { engine_->UnRegisterFuncByOwner(this); }

  bool RegisterFunc(const SharedRef<AlgBizFunc>& func) override {
    const bool first = HasNoFunc();
    if (!AlgBizBase::RegisterFunc(func)) return false;
    if (first) engine_->RegisterFunc(JournalFunc(journal_, kFuncFaceInfo, this, "faces"));
    return true;
  }
  void UnRegisterFunc(const SharedRef<AlgBizFunc>& func) override {
    AlgBizBase::UnRegisterFunc(func);
    if (HasNoFunc()) engine_->UnRegisterFuncByOwner(this);
  }
};

// The function bits that belong to each BizType, written out rather than derived.
inline AlgFuncType MaskOf(int biz_type) {
  switch (biz_type) {
    case 0:
      return 0x1 | 0x2 | 0x4 | 0x8000;
    case 2:
      return 0x8 | 0x800000;
    case 3:
      return 0x10;
    case 1:
    case 4:
    case 15:
    case 23:
      return 0;  // Their own bits go elsewhere.
    default:
      return AlgFuncType{1} << biz_type;
  }
}

// Plugs a FakeAlg into every BizType of `engine` (the image angle included).
inline void PlugFakes(AlgEngine& engine, Journal& journal) {
  for (int type = 0; type < kAlgBizTypeCount; ++type) {
    if (type == kAlgBizImageAngle) {
      engine.SetFactory(
          type, [&journal](AlgEngine* e) { return std::make_shared<FakeImageAngle>(e, journal); });
    } else {
      engine.SetFactory(type, [&journal, type](AlgEngine* e) {
        return std::make_shared<FakeAlg>(e, type, MaskOf(type), journal);
      });
    }
  }
}

// A task runner the test drives by hand.
class ManualRunner : public AlgTaskRunner {
 public:
  void Post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  size_t GetPendingCount() const override {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }
  bool IsCurrent() const override { return running_ == std::this_thread::get_id(); }
  // Runs what is queued now, on the calling thread.
  int RunAll() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    running_ = std::this_thread::get_id();
    for (auto& task : tasks) task();
    running_ = std::thread::id();
    return static_cast<int>(tasks.size());
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::function<void()>> tasks_;
  std::atomic<std::thread::id> running_{};
};

}  // namespace bellis::algorithm::test
