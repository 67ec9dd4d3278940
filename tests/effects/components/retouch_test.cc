#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "effects/components/face_retouch_components.h"
#include "gl_fixture.h"

namespace bellis {
namespace {

using test::MaxDifference;
using test::Picture;

constexpr int kSize = 64;

// Skin with noise, so that smoothing shows.
Picture NoisyFace() {
  std::mt19937 random(3);
  std::uniform_int_distribution<int> noise(-20, 20);
  Picture p = Picture::Filled(kSize, kSize, {0, 0, 0, 255});
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      const int n = noise(random);
      p.at(x, y)[0] = static_cast<uint8_t>(180 + n);
      p.at(x, y)[1] = static_cast<uint8_t>(130 + n);
      p.at(x, y)[2] = static_cast<uint8_t>(110 + n);
    }
  return p;
}

class RetouchTest : public test::GlTest {
 protected:
  std::shared_ptr<algorithm::AlgEngine> alg_ = algorithm::AlgEngine::Create(&engine_);
};

TEST_F(RetouchTest, FaceBuffingChangesOnlyTheFace) {
  const Picture input = NoisyFace();
  auto buffing = MakeRef<FaceBuffingComponent>(&engine_, alg_);
  buffing->SetOverall(0.2f, 0.6f);
  buffing->SetEyeBags(0.4f);
  EXPECT_FLOAT_EQ(buffing->GetValue("u_Pouch"), 0.6f);
  EXPECT_FLOAT_EQ(buffing->GetValue("u_NasolabialFolds"), 0.6f);
  buffing->SetForehead(1.0f);
  buffing->SetBrightenEye(1.0f);
  buffing->SetLipstick(1.0f);
  buffing->SetBlush(1.0f);
  EXPECT_EQ(MaxDifference(RunStep(*buffing, input), input), 0);  // No face.
  // A face in the left half, its neck ending above the bottom quarter.
  buffing->SetFaceRects({{0.0f, 0.0f, 0.5f, 0.5f}});
  const Picture out = RunStep(*buffing, input);
  EXPECT_GT(MaxDifference(out, input, 0, 0, 32, 32), 10);
  EXPECT_EQ(MaxDifference(out, input, 33, 0, kSize, kSize), 0);
  EXPECT_EQ(MaxDifference(out, input, 0, 48, kSize, kSize), 0);
}

TEST_F(RetouchTest, ComposeRunsOnlyWithBothFlagsAndAnIntensity) {
  auto compose = MakeRef<BeautyComposeComponent>(&engine_, alg_);
  compose->SetIntensity(0.5f);
  EXPECT_FALSE(compose->IsEnabled());
  compose->SetFaceBuffingEnabled(true);
  EXPECT_TRUE(compose->IsEnabled());
  compose->SetIntensity(0.0005f);
  EXPECT_FALSE(compose->IsEnabled());
  compose->SetIntensity(1.0f);
  compose->SetComposeEnabled(false);
  EXPECT_FALSE(compose->IsEnabled());
  compose->SetComposeEnabled(true);
  compose->SetFaceRects({{0.5f, 0.5f, 0.5f, 0.5f}});
  const Picture input = Picture::Filled(kSize, kSize, {120, 100, 90, 255});
  const Picture out = RunStep(*compose, input);
  EXPECT_GT(out.at(48, 48)[0], 130);
  EXPECT_EQ(MaxDifference(out, input, 0, 0, kSize, 24), 0);  // The soft edge reaches a little out.
}

TEST_F(RetouchTest, ArWritingDrawsOneLinePerPenStroke) {
  auto writing = MakeRef<ArWritingComponent>(&engine_, alg_);
  writing->SetColor({1, 0, 0, 1});
  writing->AddPoint(1, {8, 8}, true);
  writing->AddPoint(1, {56, 8}, true);
  writing->AddPoint(1, {56, 30}, false);  // Pen up: not drawn, and the next sample starts anew.
  writing->AddPoint(1, {8, 40}, true);
  writing->AddPoint(1, {56, 40}, true);
  writing->AddPoint(2, {32, 50}, true);  // A single point draws nothing.
  EXPECT_EQ(writing->GetLineCount(), 3u);
  const Picture input = Picture::Filled(kSize, kSize, {0, 0, 0, 255});
  const Picture out = RunStep(*writing, input);
  EXPECT_EQ(out.at(32, 8)[0], 255);
  EXPECT_EQ(out.at(32, 40)[0], 255);
  EXPECT_EQ(out.at(56, 20)[0], 0);  // The pen was up between the strokes.
  EXPECT_EQ(out.at(32, 24)[0], 0);
  writing->Clear();
  EXPECT_EQ(MaxDifference(RunStep(*writing, input), input), 0);
}

}  // namespace
}  // namespace bellis
