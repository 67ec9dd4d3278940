#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "effects/base/log.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/network_files.h"
#include "vision/detectors/alg_aisegment.h"
#include "vision/detectors/detector_algorithms.h"
#include "vision/framework/alg_engine.h"

namespace bellis::algorithm {
namespace {

int kOwner;
const std::string kStandins = std::string(NEXO_STANDIN_MODEL_DIR) + "/bokeh";

// A red disc on green, the colours the segmentation stand-ins key on.
struct Picture {
  int width = 96, height = 160;
  float cx = 40, cy = 90, radius = 28;
  std::vector<uint8_t> bytes;
  Picture() : bytes(static_cast<size_t>(width) * height * 3) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        uint8_t* p = &bytes[(static_cast<size_t>(y) * width + x) * 3];
        const bool inside = Inside(x, y);
        p[0] = inside ? 230 : 40, p[1] = inside ? 30 : 160, p[2] = inside ? 40 : 60;
      }
    }
  }
  bool Inside(int x, int y) const {
    const float dx = x + 0.5f - cx, dy = y + 0.5f - cy;
    return dx * dx + dy * dy <= radius * radius;
  }
  SharedRef<AlgInputData> Input(int output_angle = 0, uint8_t format = 4) const {
    return SharedRef<AlgInputData>(new AlgInputData(bytes.data(), {width, height, 0}, format, 0, 0,
                                                    0, output_angle, kFlipAxisNone, 0));
  }
};

// What a subscriber saw of one record: a copy of its bytes, and the record itself.
struct Seen {
  std::vector<uint8_t> mask;
  SSize size;
  bool flip_vertically = false;
  SharedRef<SegmentData> record;
};

class Segment : public testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterDetectorAlgorithms(); }

  // Subscribes, which makes the algorithm with the models of `dir`.
  std::shared_ptr<AlgAISegment> Start(const std::string& dir = kStandins) {
    engine_.SetModelPath(kAlgBizAiSegment, dir);
    func_ = MakeFunc<AlgAiSegmentFunc>(nullptr, &kOwner, [this](const SharedRef<SegmentData>& d) {
      Seen s;
      if (!d) return seen_.push_back(std::move(s));  // No mask for this frame.
      s.mask.assign(d->mask,
                    d->mask + static_cast<size_t>(d->mask_size.width) * d->mask_size.height);
      s.size = d->mask_size;
      s.flip_vertically = d->flip_vertically;
      s.record = d;
      seen_.push_back(std::move(s));
    });
    EXPECT_TRUE(engine_.RegisterFunc(func_));
    return engine_.GetAlgorithmAs<AlgAISegment>(kAlgBizAiSegment);
  }

  void Run(const SharedRef<AlgInputData>& input) {
    engine_.SetCurrentInput(input);
    engine_.Process(0);
  }

  AlgEngine engine_;
  SharedRef<AlgAiSegmentFunc> func_;
  std::vector<Seen> seen_;
  const Picture picture_;
};

double IoU(const std::vector<uint8_t>& mask, const Picture& p) {
  int both = 0, either = 0;
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      const bool a = mask[y * p.width + x] > 127, b = p.Inside(x, y);
      both += a && b;
      either += a || b;
    }
  }
  return static_cast<double>(both) / either;
}

TEST_F(Segment, DeliversThePersonMaskOfTheFrame) {
  ASSERT_NE(Start(), nullptr);
  engine_.SetOutRect({0, 0, 96, 160}, false);
  Run(picture_.Input());
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].size, (SSize{96, 160, 0}));
  EXPECT_GE(IoU(seen_[0].mask, picture_), 0.9);
  EXPECT_EQ(seen_[0].record->region_size, seen_[0].size);
}

TEST_F(Segment, CropsToTheOutputRectangleAndPadsTheForeground) {
  const auto algorithm = Start();
  ASSERT_NE(algorithm, nullptr);
  Run(picture_.Input());
  ASSERT_EQ(seen_.size(), 1u);
  const std::vector<uint8_t> whole = seen_[0].mask;

  engine_.SetOutRect({10, 20, 60, 100}, false);
  Run(picture_.Input());
  ASSERT_EQ(seen_.size(), 2u);
  ASSERT_EQ(seen_[1].size, (SSize{60, 100, 0}));
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 60; ++x) {
      ASSERT_EQ(seen_[1].mask[y * 60 + x], whole[(y + 20) * 96 + x + 10]) << x << ", " << y;
    }
  }

  // Two 3 x 3 maximum filters over the crop, outside it counting as nothing.
  std::vector<uint8_t> grown = seen_[1].mask;
  for (int step = 0; step < 2; ++step) {
    const std::vector<uint8_t> before = grown;
    for (int y = 0; y < 100; ++y) {
      for (int x = 0; x < 60; ++x) {
        uint8_t m = 0;
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            const int u = x + dx, v = y + dy;
            if (u >= 0 && u < 60 && v >= 0 && v < 100) m = std::max(m, before[v * 60 + u]);
          }
        }
        grown[y * 60 + x] = m;
      }
    }
  }
  algorithm->SetForegroundPadding(2);
  Run(picture_.Input());
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(seen_[2].mask, grown);
}

TEST_F(Segment, AHeldRecordIsNeverOverwrittenAndOutlivesTheAlgorithm) {
  const auto algorithm = Start();
  ASSERT_NE(algorithm, nullptr);
  Run(picture_.Input());
  ASSERT_EQ(seen_.size(), 1u);
  SharedRef<SegmentData> held = seen_[0].record;
  held->IncInUseCount();
  const std::vector<uint8_t> bytes = seen_[0].mask;
  std::vector<uint8_t> moved = picture_.bytes;
  std::fill(moved.begin(), moved.end(), 0);  // no person at all
  const SharedRef<AlgInputData> empty(
      new AlgInputData(moved.data(), {96, 160, 0}, 4, 0, 0, 0, 0, kFlipAxisNone, 0));
  Run(empty);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_NE(seen_[1].record.get(), held.get());
  EXPECT_EQ(algorithm->TaskCount(), 2u);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), held->mask));

  // The last subscription goes: the algorithm goes, and the record keeps its bytes.
  seen_.clear();
  engine_.UnRegisterFuncByOwner(&kOwner);
  func_ = nullptr;
  Run(picture_.Input());
  EXPECT_EQ(engine_.GetAlgorithm(kAlgBizAiSegment), nullptr);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), held->mask));
  held->DecInUseCount();
}

TEST_F(Segment, PerformanceModeChoosesTheModel) {
  // Only the fast model is there: modes other than 1 ask for the large one and find nothing.
  nexo::test::TempDir dir;
  nexo::test::CopyNetwork(kStandins + "/bokeh_b.tavro", dir.File("bokeh_b.tavro"));
  for (const int mode : {0, 1, 2, 3}) {
    SCOPED_TRACE(mode);
    AlgEngine engine;
    engine.segment_performance_mode = mode;
    engine.SetModelPath(kAlgBizAiSegment, dir.path());
    ASSERT_TRUE(engine.RegisterFunc(
        MakeFunc<AlgAiSegmentFunc>(nullptr, &kOwner, [](const SharedRef<SegmentData>&) {})));
    const auto algorithm = engine.GetAlgorithmAs<AlgAISegment>(kAlgBizAiSegment);
    ASSERT_NE(algorithm, nullptr);
    EXPECT_EQ(algorithm->HasContext(), mode == 1);
  }
}

// The mode and the power-saving switch take hold on the frame after they change, not only when
// set before the algorithm is made.
TEST_F(Segment, PerformanceModeSetLaterTakesHoldOnTheNextFrame) {
  const std::shared_ptr<AlgAISegment> algorithm = Start();
  ASSERT_NE(algorithm, nullptr);
  ASSERT_TRUE(algorithm->HasContext());
  EXPECT_EQ(algorithm->ContextModel(), 1);
  const struct {
    int mode;
    bool power_saving;
    int model;
    bool skips;
  } steps[] = {{1, false, 0, false}, {3, false, 1, true}, {0, true, 1, true}, {0, false, 1, false}};
  for (const auto& step : steps) {
    SCOPED_TRACE(testing::Message() << step.mode << " " << step.power_saving);
    seen_.clear();
    engine_.segment_performance_mode = step.mode;
    engine_.power_saving = step.power_saving;
    Run(picture_.Input());
    ASSERT_TRUE(algorithm->HasContext());
    EXPECT_EQ(algorithm->ContextModel(), step.model);
    EXPECT_EQ(algorithm->ContextSkips(), step.skips);
    EXPECT_EQ(seen_.size(), 1u);
  }

  // A mode whose model is missing leaves no context; going back to one that is there makes one.
  nexo::test::TempDir dir;
  nexo::test::CopyNetwork(kStandins + "/bokeh_b.tavro", dir.File("bokeh_b.tavro"));
  AlgEngine engine;
  engine.SetModelPath(kAlgBizAiSegment, dir.path());
  ASSERT_TRUE(engine.RegisterFunc(
      MakeFunc<AlgAiSegmentFunc>(nullptr, &kOwner, [](const SharedRef<SegmentData>&) {})));
  const auto fast_only = engine.GetAlgorithmAs<AlgAISegment>(kAlgBizAiSegment);
  ASSERT_NE(fast_only, nullptr);
  EXPECT_FALSE(fast_only->HasContext());
  for (const int mode : {1, 2, 1}) {
    engine.segment_performance_mode = mode;
    engine.SetCurrentInput(picture_.Input());
    engine.Process(0);
    EXPECT_EQ(fast_only->HasContext(), mode == 1) << mode;
  }
}

// The mask lies where the frame's points do: one of a frame given an angle is found on the
// picture turned upright by the input angle and turned back by the output angle, so that with
// the two alike it lies over the person of the frame as it came (within 1% of the disc's
// overlap), and its drawing is flipped only by the render's own flip. Before, a frame turned a
// half had its upright mask flipped top to bottom, and one turned a quarter its mask across the
// frame's sides: the mask lay beside the person.
TEST_F(Segment, TheMaskOfATurnedFrameLiesOnThePersonAndFlipsOnlyWithTheRender) {
  ASSERT_NE(Start(), nullptr);
  const double upright = [&] {
    Run(picture_.Input());
    return IoU(seen_.back().mask, picture_);
  }();
  ASSERT_GT(upright, 0.9);
  // The picture given turned a quarter, half and three quarters counter-clockwise, with the
  // clockwise angle that brings it upright.
  for (const int angle : {90, 180, 270}) {
    SCOPED_TRACE(angle);
    const bool sideways = angle != 180;
    const int w = sideways ? picture_.height : picture_.width;
    const int h = sideways ? picture_.width : picture_.height;
    std::vector<uint8_t> bytes(static_cast<size_t>(w) * h * 3);
    std::vector<uint8_t> inside(static_cast<size_t>(w) * h);
    for (int y = 0; y < picture_.height; ++y) {
      for (int x = 0; x < picture_.width; ++x) {
        const int tx = angle == 90    ? y
                       : angle == 180 ? picture_.width - 1 - x
                                      : picture_.height - 1 - y;
        const int ty = angle == 90    ? picture_.width - 1 - x
                       : angle == 180 ? picture_.height - 1 - y
                                      : x;
        std::copy_n(&picture_.bytes[(static_cast<size_t>(y) * picture_.width + x) * 3], 3,
                    &bytes[(static_cast<size_t>(ty) * w + tx) * 3]);
        inside[static_cast<size_t>(ty) * w + tx] = picture_.Inside(x, y) ? 1 : 0;
      }
    }
    engine_.SetOutRect({0, 0, static_cast<float>(w), static_cast<float>(h)}, false);
    Run(SharedRef<AlgInputData>(
        new AlgInputData(bytes.data(), {w, h, 0}, 4, 0, angle, 0, angle, kFlipAxisNone, 0)));
    ASSERT_EQ(seen_.back().size.width, w);
    ASSERT_EQ(seen_.back().size.height, h);
    int both = 0, either = 0;
    for (size_t k = 0; k < inside.size(); ++k) {
      const bool a = seen_.back().mask[k] > 127, b = inside[k] != 0;
      both += a && b;
      either += a || b;
    }
    EXPECT_NEAR(static_cast<double>(both) / either, upright, 0.01);
    EXPECT_FALSE(seen_.back().flip_vertically);
  }
  for (const bool render_flip_y : {false, true}) {
    for (const int output_angle : {0, 180}) {
      SCOPED_TRACE(testing::Message() << output_angle << " " << render_flip_y);
      engine_.render_flip_y = render_flip_y;
      Run(picture_.Input(output_angle));
      EXPECT_EQ(seen_.back().flip_vertically, render_flip_y);
    }
  }
}

// A frame of another pixel format is not read, and delivers no mask: the last frame's mask is not
// drawn on it.
TEST_F(Segment, SkipsOtherPixelFormatsAndRunsNothingWithoutAModel) {
  ASSERT_NE(Start(), nullptr);
  Run(picture_.Input());
  Run(picture_.Input(0, /*format=*/99));
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_TRUE(seen_[0].record);
  EXPECT_FALSE(seen_[1].record);

  AlgEngine engine;
  nexo::test::TempDir empty;
  engine.SetModelPath(kAlgBizAiSegment, empty.path());
  int delivered = 0;
  ASSERT_TRUE(engine.RegisterFunc(MakeFunc<AlgAiSegmentFunc>(
      nullptr, &kOwner, [&delivered](const SharedRef<SegmentData>&) { ++delivered; })));
  engine.SetCurrentInput(picture_.Input());
  engine.Process(0);
  EXPECT_EQ(delivered, 0);
}

// A model found missing is said once and not looked for again each time the effect is switched
// on, until a model folder is set: then a model that has arrived there is loaded.
TEST_F(Segment, AMissingModelIsSaidOnceUntilAModelFolderIsSet) {
  nexo::test::TempDir folder;
  std::vector<std::string> warnings;
  SetLogSink([&warnings](LogLevel, const std::string& line) {
    if (line.find("is missing") != std::string::npos) warnings.push_back(line);
  });
  int delivered = 0;
  const auto func = MakeFunc<AlgAiSegmentFunc>(
      nullptr, &kOwner, [&delivered](const SharedRef<SegmentData>&) { ++delivered; });
  engine_.SetModelPath(kAlgBizAiSegment, folder.path());
  const auto switch_on_and_run = [&] {
    const bool made = engine_.RegisterFunc(func);
    Run(picture_.Input());
    engine_.UnRegisterFunc(func);  // Switched off: the algorithm goes.
    return made && engine_.GetAlgorithm(kAlgBizAiSegment) == nullptr;
  };
  const nexo::test::LogCapture runtime_log(rtc::LS_ERROR);
  for (int round = 0; round < 3; ++round) ASSERT_TRUE(switch_on_and_run());
  // The network runtime was never asked to open what is not there.
  EXPECT_FALSE(runtime_log.Contains("Create interpreter failed"));
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_EQ(delivered, 0);

  nexo::test::CopyNetwork(kStandins + "/bokeh_l.tavro", folder.File("bokeh_l.tavro"));
  switch_on_and_run();
  EXPECT_EQ(delivered, 0) << "looked for again before a model folder was set";
  engine_.SetModelPath(kAlgBizAiSegment, folder.path());
  switch_on_and_run();
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(warnings.size(), 1u);
  SetLogSink({});
}

// The model's problem says why its file was refused: a digest missing or not matched is not the
// runtime refusing what it read.
TEST_F(Segment, AModelFileRefusedByItsDigestSaysWhy) {
  const struct {
    const char* name;
    bool keep_digest;
    const char* why;
  } cases[] = {
      {"the digest missing", false, "it has no digest beside it: "},
      {"a byte changed", true, "its bytes do not match its digest in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AlgEngine engine;
    nexo::test::TempDir folder;
    for (const std::string name : {"bokeh_b.tavro", "bokeh_l.tavro"}) {
      std::vector<uint8_t> bytes = nexo::test::ReadBytes(kStandins + "/" + name);
      ASSERT_FALSE(bytes.empty());
      if (c.keep_digest) {
        std::filesystem::copy_file(kStandins + "/" + name + ".sha256",
                                   folder.File(name + ".sha256"));
        bytes[bytes.size() / 2] ^= 0xff;
      }
      nexo::test::WriteBytes(folder.File(name), bytes);
    }
    engine.SetModelPath(kAlgBizAiSegment, folder.path());
    int delivered = 0;
    ASSERT_TRUE(engine.RegisterFunc(MakeFunc<AlgAiSegmentFunc>(
        nullptr, &kOwner,
        [&delivered](const SharedRef<SegmentData>& d) { delivered += d != nullptr; })));
    engine.SetCurrentInput(picture_.Input());
    engine.Process(0);
    EXPECT_EQ(delivered, 0);
    const auto segment = engine.GetAlgorithmAs<AlgAISegment>(kAlgBizAiSegment);
    ASSERT_NE(segment, nullptr);
    EXPECT_FALSE(segment->HasContext());
    const std::string problem = segment->GetModelProblem();
    EXPECT_NE(problem.find(" cannot be loaded: " + std::string(c.why)), std::string::npos)
        << problem;
    EXPECT_EQ(problem.find("the runtime refused it"), std::string::npos) << problem;
  }
}

}  // namespace
}  // namespace bellis::algorithm
