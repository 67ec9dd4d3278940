#include "vision/framework/alg_engine.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "effects/scene/engine.h"
#include "platform/pixel_buffer.h"
#include "support/wait.h"
#include "vision/framework/fake_algorithms.h"

namespace bellis::algorithm {
namespace {

using test::DependentAlg;
using test::FakeAlg;
using test::Journal;
using test::JournalFunc;
using test::MakeTestFunc;
using test::ManualRunner;
using test::PlugFakes;
using Lines = std::vector<std::string>;

int kOwner;  // Any address serves as an owner.
int kOtherOwner;

SharedRef<AlgInput> Frame() {
  static const uint8_t pixels[4 * 4 * 3] = {};
  return SharedRef<AlgInput>(
      new AlgInputData(pixels, {4, 2, 0}, 4, 0, 0, 0.0f, 0, kFlipAxisNone, 0));
}

bool Holds(const AlgEngine& engine, int biz_type, const SharedRef<AlgBizFunc>& func) {
  const auto algorithm = engine.GetAlgorithm(biz_type);
  if (!algorithm) return false;
  const auto funcs = algorithm->GetFuncs();
  return std::find(funcs->begin(), funcs->end(), func) != funcs->end();
}

TEST(AlgFuncRouting, EachFunctionBitReachesItsAlgorithm) {
  const struct {
    AlgFuncType type;
    int biz_type;
  } cases[] = {
      {0x1, 0},        {0x2, 0},        {0x4, 0},       {0x8, 2},
      {0x10, 3},       {0x20, 5},       {0x40, 6},      {0x80, 7},
      {0x100, 8},      {0x200, 9},      {0x400, 10},    {0x800, 11},
      {0x1000, 12},    {0x2000, 13},    {0x4000, 14},   {0x8000, 0},
      {0x10000, 16},   {0x20000, 17},   {0x40000, 18},  {0x80000, 19},
      {0x100000, 20},  {0x200000, 21},  {0x400000, 22}, {0x800000, 2},
      {0x1000000, 24}, {0x2000000, 25}, {0x8001, 0},    {0x400000 | 0x800000, 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Journal journal;
    AlgEngine engine;
    PlugFakes(engine, journal);
    const auto func = JournalFunc(journal, c.type, &kOwner, "f");
    if (c.type == (0x400000 | 0x800000)) {
      // Two bits of two algorithms: the lowest picks the algorithm, which refuses the other bit.
      EXPECT_FALSE(engine.RegisterFunc(func));
      EXPECT_EQ(engine.GetAlgorithm(22), nullptr);
      continue;
    }
    EXPECT_TRUE(engine.RegisterFunc(func));
    EXPECT_TRUE(Holds(engine, c.biz_type, func));
    EXPECT_EQ(journal.Take(), Lines({"create:" + std::to_string(c.biz_type)}));
  }
}

TEST(AlgFuncRouting, BitsBeyondTheAlgorithmsAndMissingFactoriesAreRefused) {
  Journal journal;
  AlgEngine engine;
  PlugFakes(engine, journal);
  EXPECT_FALSE(engine.RegisterFunc(JournalFunc(journal, 0x4000000, &kOwner, "f")));
  EXPECT_FALSE(engine.RegisterFunc(JournalFunc(journal, 0x80000000u, &kOwner, "f")));
  engine.SetFactory(13, nullptr);
  EXPECT_FALSE(engine.RegisterFunc(JournalFunc(journal, 0x2000, &kOwner, "f")));
  engine.SetFactory(14, [](AlgEngine*) { return nullptr; });
  EXPECT_FALSE(engine.RegisterFunc(JournalFunc(journal, 0x4000, &kOwner, "f")));
  EXPECT_TRUE(journal.Take().empty());
}

TEST(AlgFuncRouting, EnginesStartWithTheDefaultFactories) {
  Journal journal;
  AlgEngine::SetDefaultFactory(
      17, [&journal](AlgEngine* e) { return std::make_shared<FakeAlg>(e, 17, 0x20000, journal); });
  AlgEngine engine;
  AlgEngine::SetDefaultFactory(17, nullptr);
  EXPECT_TRUE(engine.RegisterFunc(JournalFunc(journal, 0x20000, &kOwner, "f")));
  EXPECT_NE(engine.GetAlgorithm(17), nullptr);
  AlgEngine later;
  EXPECT_FALSE(later.RegisterFunc(JournalFunc(journal, 0x20000, &kOwner, "f")));
}

TEST(AlgEngineLifecycle, FirstSubscriptionCreatesAndLastReleases) {
  Journal journal;
  AlgEngine engine;
  PlugFakes(engine, journal);
  engine.SetModelPath(13, "/models/pose");
  const auto a = JournalFunc(journal, 0x2000, &kOwner, "a");
  const auto b = JournalFunc(journal, 0x2000, &kOwner, "b");
  const auto c = JournalFunc(journal, 0x2000, &kOtherOwner, "a");
  ASSERT_TRUE(engine.RegisterFunc(a));
  ASSERT_TRUE(engine.RegisterFunc(b));
  ASSERT_TRUE(engine.RegisterFunc(c));
  EXPECT_EQ(journal.Take(), Lines({"create:13"}));
  EXPECT_EQ(engine.GetAlgorithm(13)->GetModelDir(), "/models/pose");

  engine.UnRegisterFuncByName("a", &kOwner);  // Only this owner's "a".
  EXPECT_FALSE(Holds(engine, 13, a));
  EXPECT_TRUE(Holds(engine, 13, b));
  EXPECT_TRUE(Holds(engine, 13, c));
  engine.UnRegisterFuncByOwner(&kOwner);
  EXPECT_TRUE(Holds(engine, 13, c));
  EXPECT_TRUE(journal.Take().empty());
  engine.UnRegisterFuncByName("a", &kOtherOwner);
  EXPECT_EQ(engine.GetAlgorithm(13), nullptr);
  EXPECT_EQ(journal.Take(), Lines({"destroy:13"}));

  // Kept alive: it stays without subscriptions and serves the next one.
  engine.SetKeepAlive(13, true);
  ASSERT_TRUE(engine.RegisterFunc(a));
  engine.UnRegisterFuncByOwner(&kOwner);
  EXPECT_NE(engine.GetAlgorithm(13), nullptr);
  ASSERT_TRUE(engine.RegisterFunc(b));
  EXPECT_EQ(journal.Take(), Lines({"create:13"}));
}

TEST(AlgEngineLifecycle, AlgorithmsSubscribeAndUnsubscribeThroughTheEngineFromInside) {
  Journal journal;
  {
    AlgEngine engine;
    PlugFakes(engine, journal);
    engine.SetFactory(
        2, [&journal](AlgEngine* e) { return std::make_shared<DependentAlg>(e, journal); });
    const auto mesh = JournalFunc(journal, 0x8, &kOwner, "mesh");
    const auto shape = JournalFunc(journal, 0x800000, &kOwner, "shape");
    ASSERT_TRUE(engine.RegisterFunc(mesh));
    ASSERT_TRUE(engine.RegisterFunc(shape));
    // Its own first subscription brought in the face detector, once.
    EXPECT_EQ(journal.Take(), Lines({"create:2", "create:0"}));

    engine.SetCurrentInput(Frame());
    engine.Process(0);
    EXPECT_EQ(journal.Take(),
              Lines({"create:24", "angle", "run:0", "faces:0", "run:2", "mesh:2", "shape:2"}));

    engine.UnRegisterFuncByName("mesh", &kOwner);
    EXPECT_NE(engine.GetAlgorithm(0), nullptr);
    engine.UnRegisterFuncByName("shape", &kOwner);
    EXPECT_EQ(engine.GetAlgorithm(2), nullptr);
    EXPECT_EQ(engine.GetAlgorithm(0), nullptr);
    Lines gone = journal.Take();
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(gone, Lines({"destroy:0", "destroy:2"}));

    // Alive at the engine's end: its destructor unsubscribes through the dying engine.
    ASSERT_TRUE(engine.RegisterFunc(mesh));
    journal.Take();
  }
  const Lines end = journal.Take();
  EXPECT_EQ(std::count(end.begin(), end.end(), "destroy:2"), 1);
  EXPECT_EQ(std::count(end.begin(), end.end(), "destroy:0"), 1);
  EXPECT_EQ(std::count(end.begin(), end.end(), "destroy:24"), 1);
}

TEST(AlgEngineProcess, RunsTheImageAngleFirstThenBizTypeOrderAndDeliversInSubscriptionOrder) {
  Journal journal;
  Engine effects(false);  // With its statistics hooks around every run.
  AlgEngine engine(&effects);
  PlugFakes(engine, journal);
  // Nothing subscribed: nothing runs, not even the image angle, and the input is dropped.
  engine.SetCurrentInput(Frame());
  engine.Process(0);
  EXPECT_TRUE(journal.Take().empty());
  EXPECT_FALSE(engine.GetCurrentInput());

  ASSERT_TRUE(engine.RegisterFunc(JournalFunc(journal, 0x2000, &kOwner, "body")));
  ASSERT_TRUE(engine.RegisterFunc(JournalFunc(journal, 0x8000, &kOwner, "z")));
  ASSERT_TRUE(engine.RegisterFunc(JournalFunc(journal, 0x400, &kOwner, "mask")));
  ASSERT_TRUE(engine.RegisterFunc(JournalFunc(journal, 0x8000, &kOwner, "a")));
  ASSERT_TRUE(engine.RegisterFunc(JournalFunc(journal, 0x1, &kOwner, "info")));
  ASSERT_TRUE(engine.RegisterFunc(JournalFunc(journal, 0x8000, &kOwner, "m")));
  journal.Take();

  const SharedRef<AlgInput> frame = Frame();
  engine.SetCurrentInput(frame);
  engine.Process(0);
  EXPECT_EQ(journal.Take(), Lines({"create:24", "angle", "run:0", "info:0", "z:0", "a:0", "m:0",
                                   "run:10", "mask:10", "run:13", "body:13"}));
  // Every algorithm saw the prepared frame; the engine let it go afterwards.
  EXPECT_EQ(engine.GetAlgorithmAs<FakeAlg>(13)->last_input.get(), frame.get());
  EXPECT_EQ(engine.GetAlgorithmAs<FakeAlg>(13)->UprightWidth(), 4);
  EXPECT_FALSE(engine.GetCurrentInput());

  // A disabled subscription does not make its algorithm run.
  engine.UnRegisterFuncByOwner(&kOwner);
  auto idle = JournalFunc(journal, 0x2000, &kOwner, "idle");
  idle->enabled = false;
  ASSERT_TRUE(engine.RegisterFunc(idle));
  journal.Take();
  engine.Process(0);
  EXPECT_TRUE(journal.Take().empty());
}

TEST(AlgEngineProcess, FrameIntervalsAndTheImageAngleAsPreparer) {
  Journal journal;
  AlgEngine engine;
  PlugFakes(engine, journal);
  engine.SetFactory(kAlgBizImageAngle, nullptr);  // The engine prepares the input itself then.
  ASSERT_TRUE(engine.RegisterFunc(JournalFunc(journal, 0x2000, &kOwner, "body")));
  engine.SetFrameInterval(13, 3);
  engine.GetAlgorithmAs<FakeAlg>(13)->need_image_data = true;
  journal.Take();
  for (int frame = 1; frame <= 7; ++frame) {
    static const uint8_t bgra[2 * 2 * 4] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    auto input = MakeRef<AlgInputData>(nullptr, bgra, SSize{2, 2, 0}, 2, 0, 90, 0.0f, 0, 0, 0);
    engine.SetCurrentInput(SharedRef<AlgInput>(input));
    engine.Process(0);
    const bool due = frame % 3 == 0;
    EXPECT_EQ(journal.Take(), due ? Lines({"run:13", "body:13"}) : Lines{}) << frame;
    if (due) {
      EXPECT_EQ(input->GetPixelFormat(), 4);  // Converted for the one that reads pixels.
    }
  }
}

// An NV12 or I420 frame is converted to packed RGB only when an algorithm that reads pixels cannot
// read its planes in place; those that can find the planes as they came, converted or not.
TEST(AlgEngineProcess, YuvFramesAreConvertedOnlyForAnAlgorithmThatCannotReadThem) {
  Journal journal;
  AlgEngine engine;
  PlugFakes(engine, journal);
  ASSERT_TRUE(engine.RegisterFunc(JournalFunc(journal, 0x2000, &kOwner, "body")));
  ASSERT_TRUE(engine.RegisterFunc(JournalFunc(journal, 0x4000, &kOwner, "hand")));
  const auto body = engine.GetAlgorithmAs<FakeAlg>(13);
  const auto hand = engine.GetAlgorithmAs<FakeAlg>(14);
  ASSERT_TRUE(body && hand);
  body->need_image_data = hand->need_image_data = true;
  body->takes_yuv = true;
  // 6 x 4 pixels in one block: luma rows of 8 bytes, then the chroma rows.
  std::vector<uint8_t> block(8 * 4 + 8 * 2, 128);
  const auto raw = [&](PixelFormat format) {
    return MakeRef<AlgInputData>(nullptr, block.data(), SSize{6, 4, 0},
                                 static_cast<uint8_t>(format), 8, 0, 0.0f, 0, 0, 0);
  };
  const auto buffer = [](platform::PixelFormat format) {
    return MakeRef<AlgInputDataPixelBuffer>(nullptr, platform::PixelBuffer::Create(format, 6, 4), 0,
                                            0, 0);
  };
  const struct {
    const char* name;
    SharedRef<AlgInputData> input;
    bool hand_reads_planes;
    bool converted;
  } cases[] = {
      {"NV12, the hand reads packed RGB", raw(PixelFormat::kNv12), false, true},
      {"NV12, both read the planes", raw(PixelFormat::kNv12), true, false},
      {"I420 bytes", raw(PixelFormat::kI420), true, false},
      {"an NV12 buffer", buffer(platform::PixelFormat::kNv12VideoRange), true, false},
      {"an I420 buffer", buffer(platform::PixelFormat::kI420), true, false},
      {"a full-range NV12 buffer", buffer(platform::PixelFormat::kNv12FullRange), true, true},
      {"a BGRA buffer", buffer(platform::PixelFormat::kBgra), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hand->takes_yuv = c.hand_reads_planes;
    const uint8_t format = c.input->GetPixelFormat();
    engine.SetCurrentInput(SharedRef<AlgInput>(c.input));
    engine.Process(0);
    EXPECT_EQ(c.input->GetPixelFormat(), c.converted ? 4 : format);
    YuvPlanes planes;
    if (format == static_cast<uint8_t>(PixelFormat::kBgra8)) {
      EXPECT_FALSE(c.input->GetYuvPlanes(&planes));
      continue;
    }
    // The planes stay those of the frame as it came.
    ASSERT_TRUE(c.input->GetYuvPlanes(&planes));
    EXPECT_EQ(static_cast<uint8_t>(planes.format), format);
    const bool planar = planes.format == PixelFormat::kI420;
    for (int p = 0; p < (planar ? 3 : 2); ++p) {
      EXPECT_NE(planes.planes[p], nullptr) << p;
      EXPECT_GE(planes.strides[p], p == 0 || !planar ? 6 : 3) << p;
    }
    if (c.input.get() == cases[0].input.get()) {
      EXPECT_EQ(planes.planes[1], block.data() + 8 * 4);
      EXPECT_EQ(planes.strides[1], 8);
    }
  }
}

// Each frame's input carries its frame's number, and so does the copy that a step beside the
// frames holds; the people posted for a frame are handed out for frames near it of the same size.
TEST(AlgEngineProcess, NumbersTheFramesAndHandsOutPeopleSeenOnlyNearTheirFrame) {
  Journal journal;
  AlgEngine engine;
  PlugFakes(engine, journal);
  ASSERT_TRUE(engine.RegisterFunc(JournalFunc(journal, 0x2000, &kOwner, "body")));
  for (const int64_t number : {1, 2}) {
    const SharedRef<AlgInput> input = Frame();
    engine.SetCurrentInput(input);
    engine.Process(0);
    auto* data = dynamic_cast<AlgInputData*>(input.get());
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->GetFrameNumber(), number);
    EXPECT_EQ(data->HeldForLater()->GetFrameNumber(), number);
  }

  EXPECT_EQ(engine.PeopleSeenNear(5, {4, 2, 0}, 2), nullptr);
  AlgEngine::PeopleSeen seen;
  seen.frame = 5;
  seen.size = {4, 2, 0};
  seen.values_per_person = 3;
  seen.values = {1, 2, 3};
  engine.PostPeopleSeen(seen);
  const struct {
    int64_t frame;
    SSize size;
    bool handed;
  } cases[] = {
      {5, {4, 2, 0}, true},  {7, {4, 2, 0}, true},  {3, {4, 2, 0}, true},   {8, {4, 2, 0}, false},
      {2, {4, 2, 0}, false}, {5, {2, 4, 0}, false}, {-1, {4, 2, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    const auto people = engine.PeopleSeenNear(c.frame, c.size, 2);
    ASSERT_EQ(people != nullptr, c.handed);
    if (people) {
      EXPECT_EQ(people->values, seen.values);
    }
  }
}

TEST(AlgEngineProcess, CallbacksMayUnsubscribeDuringTheirDelivery) {
  Journal journal;
  AlgEngine engine;
  PlugFakes(engine, journal);
  const auto second = JournalFunc(journal, 0x8000, &kOtherOwner, "second");
  auto first = MakeTestFunc(0x8000, &kOwner, "first", [&](int) {
    journal.Add("first");
    engine.UnRegisterFuncByOwner(&kOtherOwner);  // Not called after this.
  });
  // The last subscription of the body detector removes itself, which releases the detector.
  auto body = MakeTestFunc(0x2000, &kOwner, "body", [&](int) {
    journal.Add("body");
    engine.UnRegisterFuncByName("body", &kOwner);
  });
  ASSERT_TRUE(engine.RegisterFunc(first));
  ASSERT_TRUE(engine.RegisterFunc(second));
  ASSERT_TRUE(engine.RegisterFunc(body));
  ASSERT_TRUE(engine.RegisterFunc(JournalFunc(journal, 0x4000, &kOwner, "hand")));
  journal.Take();
  engine.SetCurrentInput(Frame());
  engine.Process(0);
  EXPECT_EQ(journal.Take(), Lines({"create:24", "angle", "run:0", "first", "run:13", "body",
                                   "run:14", "hand:14", "destroy:13"}));
  EXPECT_EQ(engine.GetAlgorithm(13), nullptr);
}

// Asynchronous algorithms post their work; a new item is dropped while one waits.
class AsyncAlg : public FakeAlg {
 public:
  AsyncAlg(AlgEngine* engine, int biz_type, Journal& journal)
      : FakeAlg(engine, biz_type, AlgFuncType{1} << biz_type, journal) {
    engine->SetAsync(biz_type, true);
  }
  ~AsyncAlg() override { StopTaskThread(); }
  void DoRun(const SharedRef<AlgInputData>& /*input*/, int /*flag*/) override {
    const int frame = static_cast<int>(engine_->GetFrameCount());
    const bool queued = RunTask([this, frame] {
      journal_.Add("work:" + std::to_string(frame));
      Deliver();
    });
    journal_.Add(queued ? "queued" : "dropped");
  }
};

TEST(AlgEngineAsync, DropsANewItemWhileOneIsQueued) {
  Journal journal;
  AlgEngine engine;
  PlugFakes(engine, journal);
  ManualRunner* runner = nullptr;
  engine.SetTaskRunnerFactory([&runner](const std::string&) {
    auto made = std::make_unique<ManualRunner>();
    runner = made.get();
    return made;
  });
  engine.SetFactory(
      12, [&journal](AlgEngine* e) { return std::make_shared<AsyncAlg>(e, 12, journal); });
  ASSERT_TRUE(engine.RegisterFunc(JournalFunc(journal, 0x1000, &kOwner, "filter")));
  journal.Take();
  for (int frame = 0; frame < 3; ++frame) {
    engine.SetCurrentInput(Frame());
    engine.Process(0);
  }
  EXPECT_EQ(journal.Take(),
            Lines({"create:24", "angle", "queued", "angle", "dropped", "angle", "dropped"}));
  ASSERT_NE(runner, nullptr);
  EXPECT_EQ(runner->RunAll(), 1);
  EXPECT_EQ(journal.Take(), Lines({"work:1", "filter:12"}));
  engine.Process(0);
  EXPECT_EQ(journal.Take(), Lines({"angle", "queued"}));
  // Synchronous again: the item runs at once.
  engine.SetAsync(12, false);
  engine.Process(0);
  EXPECT_EQ(journal.Take(), Lines({"angle", "work:5", "filter:12", "queued"}));
}

TEST(AlgEngineAsync, DeliversOnItsThreadAndCanBeReleasedFromThere) {
  Journal journal;
  AlgEngine engine;
  PlugFakes(engine, journal);
  engine.SetFactory(
      23, [&journal](AlgEngine* e) { return std::make_shared<AsyncAlg>(e, 23, journal); });
  // Under the auto face shape's own BizType rather than the face algorithm: a fake serving 23.
  const auto main_thread = std::this_thread::get_id();
  std::atomic<bool> other_thread{false};
  std::atomic<int> calls{0};
  auto func = MakeTestFunc(0x800000, &kOwner, "shape", [&](int) {
    other_thread = std::this_thread::get_id() != main_thread;
    // The last subscription leaves from the algorithm's own thread.
    engine.UnRegisterFuncByOwner(&kOwner);
    ++calls;
  });
  ASSERT_NE(engine.CheckBizInit(23), nullptr);
  ASSERT_TRUE(engine.GetAlgorithm(23)->RegisterFunc(func));
  journal.Take();
  engine.SetCurrentInput(Frame());
  engine.Process(0);
  ASSERT_TRUE(nexo::test::WaitUntil([&] { return calls.load() == 1; }));
  EXPECT_TRUE(other_thread);
  ASSERT_TRUE(nexo::test::WaitUntil([&] { return engine.GetAlgorithm(23) == nullptr; }));
  // Disposed of on the next frame, on this thread.
  engine.Process(0);
  EXPECT_EQ(journal.Count("destroy:23"), 1u);
}

// A detector's heavy step beside the frames: offered on each frame, taken back on a later one; a
// frame that comes while the step is busy is let through without one.
class StepAlg : public FakeAlg {
 public:
  StepAlg(AlgEngine* engine, int biz_type, Journal& journal, std::function<void()> step = nullptr)
      : FakeAlg(engine, biz_type, AlgFuncType{1} << biz_type, journal), step_(std::move(step)) {}
  ~StepAlg() override { StopTaskThread(); }
  void DoRun(const SharedRef<AlgInputData>& /*input*/, int /*flag*/) override {
    const int frame = static_cast<int>(engine_->GetFrameCount());
    if (TakeFinishedStep()) journal_.Add("took:" + std::to_string(found_));
    const bool offered = OfferStep([this, frame] {
      if (step_) step_();
      found_ = frame;
    });
    journal_.Add(offered ? "offered" : "busy");
    if (!RunsBeside() && TakeFinishedStep()) journal_.Add("took:" + std::to_string(found_));
  }

 private:
  const std::function<void()> step_;
  int found_ = 0;  // the step's, until it is taken
};

TEST(AlgEngineAsync, AStepBesideTheFramesLetsFramesThroughWhileBusy) {
  Journal journal;
  AlgEngine engine;
  PlugFakes(engine, journal);
  ManualRunner* runner = nullptr;
  engine.SetTaskRunnerFactory([&runner](const std::string&) {
    auto made = std::make_unique<ManualRunner>();
    runner = made.get();
    return made;
  });
  engine.SetFactory(13,
                    [&journal](AlgEngine* e) { return std::make_shared<StepAlg>(e, 13, journal); });
  ASSERT_TRUE(engine.RegisterFunc(JournalFunc(journal, 0x2000, &kOwner, "body")));
  journal.Take();
  // Synchronous, each frame takes its own step's result.
  engine.Process(0);
  EXPECT_EQ(journal.Take(), Lines({"create:24", "angle", "offered", "took:1"}));
  engine.SetAsync(13, true);
  for (int frame = 2; frame <= 4; ++frame) engine.Process(0);
  EXPECT_EQ(journal.Take(), Lines({"angle", "offered", "angle", "busy", "angle", "busy"}));
  ASSERT_NE(runner, nullptr);
  EXPECT_EQ(runner->RunAll(), 1);
  EXPECT_FALSE(engine.GetAlgorithm(13)->IsStepBusy());
  // The result of frame 2 on frame 5, which offers itself.
  engine.Process(0);
  EXPECT_EQ(journal.Take(), Lines({"angle", "took:2", "offered"}));
  engine.Process(0);
  EXPECT_EQ(journal.Take(), Lines({"angle", "busy"}));
}

// A clock the test sets.
class SetClock : public AlgClock {
 public:
  int64_t NowUs() const override { return now_us.load(); }
  std::atomic<int64_t> now_us{0};
};

// Frames every 33 ms; the step beside them takes three frames to finish. No frame waits for it:
// each offers a step or goes by, and each step's result is taken by the first frame after it
// finished. The rate counts the results taken in the last second, and the lateness is that of the
// newest, from the frame it read to the frame that took it.
TEST(AlgEngineAsync, AStepsRateAndLatenessFollowTheFramesClock) {
  Journal journal;
  AlgEngine engine;
  PlugFakes(engine, journal);
  const auto clock = std::make_shared<SetClock>();
  engine.SetClock(clock);
  ManualRunner* runner = nullptr;
  engine.SetTaskRunnerFactory([&runner](const std::string&) {
    auto made = std::make_unique<ManualRunner>();
    runner = made.get();
    return made;
  });
  engine.SetFactory(13,
                    [&journal](AlgEngine* e) { return std::make_shared<StepAlg>(e, 13, journal); });
  engine.SetAsync(13, true);
  ASSERT_TRUE(engine.RegisterFunc(JournalFunc(journal, 0x2000, &kOwner, "body")));
  const std::shared_ptr<AlgBizBase> body = engine.GetAlgorithm(13);
  EXPECT_EQ(body->GetStepRate().steps_in_last_second, 0);
  journal.Take();
  constexpr int64_t kFrameUs = 33'000;
  constexpr int kFramesAStep = 3;
  int offered = 0, busy = 0, took = 0;
  for (int frame = 1; frame <= 60; ++frame) {
    clock->now_us = frame * kFrameUs;
    engine.Process(0);
    for (const std::string& line : journal.Take()) {
      offered += line == "offered";
      busy += line == "busy";
      took += line.starts_with("took:");
    }
    // The step offered on a frame finishes on the second frame after it.
    if (frame % kFramesAStep == 0) {
      ASSERT_NE(runner, nullptr);
      EXPECT_EQ(runner->RunAll(), 1) << frame;
    }
  }
  // Every frame went by: a third offered a step, the others found it busy.
  EXPECT_EQ(offered + busy, 60);
  EXPECT_EQ(offered, 20);
  EXPECT_EQ(took, 19);
  // Taken on frames 4, 7, ..., 58; the newest was offered on frame 55. The last second, after the
  // 990 ms of frame 30, holds those of frames 31 to 58.
  const AlgBizBase::StepRate rate = body->GetStepRate();
  EXPECT_EQ(rate.steps_in_last_second, 10);
  EXPECT_EQ(rate.late_us, kFramesAStep * kFrameUs);
  // A second later with no frame, none is counted; the lateness stays that of the newest.
  clock->now_us = 61 * kFrameUs + 1'000'000;
  EXPECT_EQ(body->GetStepRate().steps_in_last_second, 0);
  EXPECT_EQ(body->GetStepRate().late_us, kFramesAStep * kFrameUs);
}

// The calling thread's niceness.
int Niceness() {
  errno = 0;
  const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  return errno == 0 ? value : -100;
}

// A step on its own thread gives way to the frames: it runs at a niceness 10 above theirs (the
// system's lowest priority being niceness 19).
TEST(AlgEngineAsync, AStepOnItsOwnThreadRunsBelowTheFrames) {
  Journal journal;
  std::atomic<int> step_niceness{-100};
  AlgEngine engine;
  PlugFakes(engine, journal);
  engine.SetFactory(13, [&](AlgEngine* e) {
    return std::make_shared<StepAlg>(e, 13, journal, [&] { step_niceness = Niceness(); });
  });
  engine.SetAsync(13, true);
  ASSERT_TRUE(engine.RegisterFunc(JournalFunc(journal, 0x2000, &kOwner, "body")));
  engine.Process(0);
  engine.GetAlgorithm(13)->WaitForStep();
  EXPECT_EQ(step_niceness.load(), std::min(Niceness() + 10, 19));
}

// On a thread of its own: the frames go on while a step blocks, and an engine released with a step
// under way waits for it.
TEST(AlgEngineAsync, AStepOnItsOwnThreadIsJoinedByItsEngine) {
  Journal journal;
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int steps = 0;
  const auto step = [&] {
    std::unique_lock lock(mutex);
    ++steps;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  };
  for (const bool release_first : {true, false}) {
    SCOPED_TRACE(release_first);
    {
      AlgEngine engine;
      PlugFakes(engine, journal);
      engine.SetFactory(13, [&](AlgEngine* e) {
        e->SetAsync(13, true);
        return std::make_shared<StepAlg>(e, 13, journal, step);
      });
      ASSERT_TRUE(engine.RegisterFunc(JournalFunc(journal, 0x2000, &kOwner, "body")));
      for (int frame = 0; frame < 3; ++frame) engine.Process(0);
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return steps == 1; });
      }
      if (release_first) {
        {
          std::lock_guard lock(mutex);
          open = true;
        }
        changed.notify_all();
        engine.GetAlgorithm(13)->WaitForStep();
        engine.Process(0);
        EXPECT_EQ(journal.Count("took:1"), 1u);
      } else {
        // The release must not wait forever: the step is let go from here while it is joined.
        std::thread opener([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          std::lock_guard lock(mutex);
          open = true;
          changed.notify_all();
        });
        engine.UnRegisterFuncByOwner(&kOwner);
        EXPECT_EQ(engine.GetAlgorithm(13), nullptr);
        opener.join();
      }
    }
    EXPECT_EQ(journal.Count("busy"), 2u);
    journal.Take();
    std::lock_guard lock(mutex);
    open = false;
    steps = 0;
  }
}

TEST(AlgEngineAsync, RegistersFromManyThreadsAtOnce) {
  Journal journal;
  AlgEngine engine;
  PlugFakes(engine, journal);
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  static int owners[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&engine, &journal, t] {
      for (int round = 0; round < kRounds; ++round) {
        const AlgFuncType type = round % 2 == 0 ? 0x2000 : 0x4000;
        auto func = JournalFunc(journal, type, &owners[t], "f");
        EXPECT_TRUE(engine.RegisterFunc(func));
        engine.UnRegisterFuncByOwner(&owners[t]);
      }
    });
  }
  for (int frame = 0; frame < kRounds; ++frame) {
    engine.SetCurrentInput(Frame());
    engine.Process(0);
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(engine.GetAlgorithm(13), nullptr);
  EXPECT_EQ(engine.GetAlgorithm(14), nullptr);
}

TEST(AlgEngineSettings, ModesRectsAndMapping) {
  AlgEngine engine;
  engine.SetAlgInputMode(2);
  engine.SetAlgInputMode(1);  // Ignored.
  EXPECT_EQ(engine.GetAlgInputMode(), 2);
  engine.SetOutRect({1, 2, 3, 4}, true);
  EXPECT_EQ(engine.GetOutRect(), (Rect{1, 2, 3, 4}));
  EXPECT_TRUE(engine.IsUserOutRect());
  EXPECT_EQ(engine.GetModelPath(3), "");
  EXPECT_FALSE(engine.GetRenderMapping().enabled);
  static const uint8_t pixels[3] = {};
  engine.SetCurrentInput(SharedRef<AlgInput>(
      new AlgInputData(pixels, {1, 1, 0}, 4, 0, 0, 0.5f, 0, 0, kPositionToRenderScaled)));
  const RenderMapping mapping = engine.GetRenderMapping();
  EXPECT_TRUE(mapping.enabled);
  EXPECT_EQ(mapping.scale_x, 0.5f);
  EXPECT_EQ(mapping.scale_y, 0.5f);
  engine.SetCurrentInput(nullptr);  // The end of a frame leaves it.
  EXPECT_TRUE(engine.GetRenderMapping().enabled);
  engine.SetCurrentInput(SharedRef<AlgInput>(
      new AlgInputData(pixels, {1, 1, 0}, 4, 0, 0, 0.0f, 0, 0, kPositionToRenderScaled)));
  EXPECT_TRUE(engine.GetRenderMapping().enabled);
  EXPECT_EQ(engine.GetRenderMapping().scale_x, 0.5f);
  engine.SetCurrentInput(
      SharedRef<AlgInput>(new AlgInputData(pixels, {1, 1, 0}, 4, 0, 0, 0.0f, 0, 0, 0)));
  EXPECT_FALSE(engine.GetRenderMapping().enabled);
}

}  // namespace
}  // namespace bellis::algorithm
