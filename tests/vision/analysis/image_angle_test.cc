#include <gtest/gtest.h>

#include <memory>

#include "frames.h"
#include "vision/analysis/alg_aiimage_angle.h"
#include "vision/analysis/alg_green_screen.h"
#include "vision/analysis/analysis_algorithms.h"
#include "vision/framework/alg_engine.h"

namespace bellis::algorithm {
namespace {

using test::Uniform;

int kOwner;

// The render transform of `quarter_turns` quarter turns (x towards y) after an optional mirror of
// x, about the centre of the unit square.
Mat4 Orientation(int quarter_turns, bool mirrored) {
  float linear[2][2] = {{mirrored ? -1.0f : 1.0f, 0}, {0, 1}};
  for (int i = 0; i < quarter_turns; ++i) {
    // (x, y) -> (-y, x) after what is there.
    const float turned[2][2] = {{-linear[1][0], -linear[1][1]}, {linear[0][0], linear[0][1]}};
    std::copy(&turned[0][0], &turned[0][0] + 4, &linear[0][0]);
  }
  Mat4 m;
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 2; ++c) m.at(r, c) = linear[r][c];
    // The centre stays: t = c - L c.
    m.at(r, 3) = 0.5f - (linear[r][0] * 0.5f + linear[r][1] * 0.5f);
  }
  return m;
}

std::shared_ptr<AlgAiImageAngle> MakeAngle(AlgEngine& engine) {
  RegisterAnalysisAlgorithms();
  return std::dynamic_pointer_cast<AlgAiImageAngle>(engine.CheckBizInit(kAlgBizImageAngle));
}

TEST(AlgAiImageAngle, EveryTurnMirrorAngleAndFlipAgainstTheClosedForm) {
  const auto frame = Uniform(8, 4, {0, 0, 0});
  for (int turns = 0; turns < 4; ++turns) {
    for (bool mirrored : {false, true}) {
      for (int angle : {0, 90, 180, 270}) {
        for (bool flip_y : {false, true}) {
          SCOPED_TRACE(testing::Message() << "turns " << turns << " mirrored " << mirrored
                                          << " angle " << angle << " flipY " << flip_y);
          AlgEngine engine;
          const auto algorithm = MakeAngle(engine);
          ASSERT_NE(algorithm, nullptr);
          engine.render_transform = Orientation(turns, mirrored);
          engine.render_flip_y = flip_y;
          const auto input = frame.Input(angle);
          ASSERT_TRUE(algorithm->Run(input, 0));

          // The decision carries the render flip as a half turn and a flip of the axis; the
          // frame is turned by the rest, the flip being applied where results meet the render.
          const int output = (angle + 90 * turns) % 360;
          const uint64_t axis = mirrored ? kFlipAxisVertical : kFlipAxisNone;
          const auto& data = algorithm->GetTask()->GetData();
          EXPECT_EQ(data->output_angle, (output + (flip_y ? 180 : 0)) % 360);
          EXPECT_EQ(data->flip_axis, (mirrored != flip_y) ? kFlipAxisVertical : kFlipAxisNone);
          EXPECT_EQ(input->GetInputAngle(), angle);
          EXPECT_EQ(input->GetOutputAngle(), output);
          EXPECT_EQ(input->GetFlipAxis(), axis);
          EXPECT_EQ(input->GetBaseOutputAngle(), output);
          EXPECT_EQ(input->GetBaseFlipAxis(), axis);
          EXPECT_EQ(engine.GetCurrentInputData().get(), input.get());
        }
      }
    }
  }
}

TEST(AlgAiImageAngle, OddAnglesAndUnknownTransformsKeepTheLastDecision) {
  AlgEngine engine;
  const auto algorithm = MakeAngle(engine);
  ASSERT_NE(algorithm, nullptr);
  const auto frame = Uniform(8, 4, {0, 0, 0});

  // A quarter turn the other way: the probe lands on (0.6, 0.3).
  engine.render_transform = Orientation(1, false);
  ASSERT_TRUE(algorithm->Run(frame.Input(270), 0));
  const auto& data = algorithm->GetTask()->GetData();
  EXPECT_EQ(data->output_angle, 0);
  EXPECT_EQ(data->flip_axis, 0);

  engine.render_transform = Orientation(2, false);
  algorithm->AnalyzeAngle(45);
  EXPECT_EQ(data->input_angle, 45);
  EXPECT_EQ(data->output_angle, 0);

  Mat4 squash;  // Takes every point to the centre.
  squash.at(0, 0) = 0;
  squash.at(1, 1) = 0;
  squash.at(0, 3) = 0.5f;
  squash.at(1, 3) = 0.5f;
  engine.render_transform = squash;
  const auto input = frame.Input(90);
  ASSERT_TRUE(algorithm->Run(input, 0));
  EXPECT_EQ(data->input_angle, 90);
  EXPECT_EQ(input->GetOutputAngle(), 0);
  EXPECT_EQ(input->GetFlipAxis(), kFlipAxisNone);
  EXPECT_TRUE(algorithm->GetTask()->analysed);
}

TEST(AlgAiImageAngle, RunsFirstThroughTheEngineAndPreparesTheInput) {
  for (int mode : {kAlgInputModeAnalyse, kAlgInputModeKeep}) {
    SCOPED_TRACE(mode);
    RegisterAnalysisAlgorithms();
    AlgEngine engine;
    engine.SetAlgInputMode(mode);
    engine.render_transform = Orientation(1, true);
    int gains = 0;
    ASSERT_TRUE(engine.RegisterFunc(MakeFunc<AlgGreenScreenFunc>(
        nullptr, &kOwner, [&](const SharedRef<GreenScreenAlgData>&) { ++gains; })));
    EXPECT_EQ(engine.GetAlgorithm(kAlgBizImageAngle), nullptr);

    // BGRA in: the green screen asks for image data, so the prepared input is packed RGB.
    const auto frame = test::ToBgra(Uniform(16, 8, {20, 200, 30}));
    const auto input = frame.Input(90);
    engine.SetCurrentInput(input);
    engine.Process(0);
    ASSERT_NE(engine.GetAlgorithm(kAlgBizImageAngle), nullptr);
    EXPECT_TRUE(engine.IsKeepAlive(kAlgBizImageAngle));
    EXPECT_EQ(input->GetPixelFormat(), 4);
    EXPECT_EQ(gains, 1);
    if (mode == kAlgInputModeAnalyse) {
      EXPECT_EQ(input->GetOutputAngle(), 180);  // 90 + 90, mirrored.
      EXPECT_EQ(input->GetFlipAxis(), kFlipAxisVertical);
    } else {
      EXPECT_EQ(input->GetOutputAngle(), 90);
      EXPECT_EQ(input->GetFlipAxis(), kFlipAxisNone);
    }
    engine.UnRegisterFuncByOwner(&kOwner);
    EXPECT_EQ(engine.GetAlgorithm(kAlgBizGreenScreen), nullptr);
    EXPECT_NE(engine.GetAlgorithm(kAlgBizImageAngle), nullptr);
  }
}

}  // namespace
}  // namespace bellis::algorithm
