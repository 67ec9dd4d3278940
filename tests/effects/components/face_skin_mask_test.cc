#include "effects/components/face_skin_mask.h"

#include <gtest/gtest.h>

#include <vector>

#include "effects/components/sprite_component.h"
#include "gl_fixture.h"
#include "vision/faceshape/standard_face.h"

namespace bellis {
namespace {

using algorithm::test::Placement;
using algorithm::test::StandardFaceUnits;

// The standard face, 200 units a side, centred in a 400 x 300 picture, as fractions of it.
FaceLandmarks Face(float roll = 0.0f) {
  const Placement where{{200, 150}, 200, roll};
  FaceLandmarks face;
  for (const Vec2& u : StandardFaceUnits()) {
    const Vec2 p = where(u);
    face.push_back({p.x / 400, p.y / 300});
  }
  return face;
}

// The value of a 400 x 300 mask of Face(roll) at a point in face units.
int ValueAt(const std::vector<uint8_t>& mask, float roll, Vec2 units) {
  const Vec2 p = Placement{{200, 150}, 200, roll}(units);
  return static_cast<int>(mask[static_cast<size_t>(p.y) * 400 + static_cast<size_t>(p.x)]);
}

TEST(FaceSkinMask, CoversTheSkinWithoutEyesBrowsMouthOrWhatLiesOutside) {
  for (const float roll : {0.0f, 0.4f}) {
    SCOPED_TRACE(roll);
    const std::vector<uint8_t> mask = DrawFaceSkinMask({Face(roll)}, 400, 300);
    const auto at = [&](Vec2 units) { return ValueAt(mask, roll, units); };
    EXPECT_EQ(at({-0.25f, 0.08f}), 255);  // the cheeks
    EXPECT_EQ(at({0.25f, 0.08f}), 255);
    EXPECT_EQ(at({0.0f, -0.21f}), 255);  // the forehead, above the brows
    EXPECT_EQ(at({-0.17f, -0.08f}), 0);  // the eyes
    EXPECT_EQ(at({0.17f, -0.08f}), 0);
    EXPECT_EQ(at({-0.18f, -0.16f}), 0);  // the brows
    EXPECT_EQ(at({0.0f, 0.24f}), 0);     // the mouth
    EXPECT_EQ(at({0.0f, -0.45f}), 0);    // the hair, well above the brows
    EXPECT_EQ(at({-0.47f, 0.0f}), 0);    // past the contour
    EXPECT_EQ(at({0.0f, 0.5f}), 0);      // below the chin
    // The edge is soft: between the cheek and the contour the mask passes through middle values.
    int soft = 0;
    for (float x = -0.42f; x < -0.25f; x += 0.005f)
      soft += at({x, 0.0f}) > 0 && at({x, 0.0f}) < 255;
    EXPECT_GT(soft, 2);
  }
  // No face, no skin; a face without its landmarks is passed over.
  const std::vector<uint8_t> none = DrawFaceSkinMask({FaceLandmarks(10)}, 40, 30);
  EXPECT_EQ(none, std::vector<uint8_t>(40 * 30, 0));
  EXPECT_TRUE(DrawFaceSkinMask({Face()}, 0, 30).empty());
}

// A beard's part: the chin, the jaw and the upper lip, below the foot of the nose across the face
// however it is turned, and nothing above it or past the contour.
TEST(FaceSkinMask, BeardZoneLiesBelowTheNoseWithinTheContour) {
  for (const float roll : {0.0f, 0.4f}) {
    SCOPED_TRACE(roll);
    const std::vector<uint8_t> zone = DrawBeardZone({Face(roll)}, 400, 300);
    const auto at = [&](Vec2 units) { return ValueAt(zone, roll, units); };
    EXPECT_EQ(at({0.0f, 0.36f}), 255);   // the chin
    EXPECT_EQ(at({-0.2f, 0.25f}), 255);  // the jaw beside the mouth
    EXPECT_EQ(at({0.2f, 0.25f}), 255);
    EXPECT_GT(at({0.0f, 0.16f}), 0);    // the upper lip
    EXPECT_EQ(at({-0.25f, 0.08f}), 0);  // the cheeks, beside the nose
    EXPECT_EQ(at({0.25f, 0.08f}), 0);
    EXPECT_EQ(at({0.0f, -0.21f}), 0);  // the forehead
    EXPECT_EQ(at({0.0f, 0.5f}), 0);    // below the chin
    EXPECT_EQ(at({-0.47f, 0.2f}), 0);  // past the contour
  }
  EXPECT_EQ(DrawBeardZone({FaceLandmarks(10)}, 40, 30), std::vector<uint8_t>(40 * 30, 0));
}

// The standard face of Face(), moved `dx` pixels right, as the detector gives it: landmarks in
// pixels of a 400 x 300 frame.
class OneFace : public algorithm::TFaceInfos {
 public:
  explicit OneFace(float dx) {
    for (const Vec2& p : Face()) {
      points_.push_back(p.x * 400 + dx);
      points_.push_back(p.y * 300);
    }
    frame = {400, 300};
  }
  Rect GetFaceRect(int, bool) const override { return {}; }
  const float* GetLandmarks(int) const override { return points_.data(); }
  const float* GetLandmarkValues(int) const override { return nullptr; }
  const float* GetFirstExtensionPoints(int) const override { return nullptr; }
  const float* GetSecondExtensionPoints(int) const override { return nullptr; }
  const float* GetLastTwoPoints(int) const override { return nullptr; }
  Vec3 GetEulerAngles(int) const override { return {}; }
  int GetFaceCount() const override { return 1; }
  bool CheckAction(int) const override { return false; }
  int32_t GetFaceActions(int) const override { return 0; }
  std::vector<int32_t> GetAllFaceActions() const override { return {}; }

 private:
  std::vector<float> points_;
};

class FaceSkinMaskSent : public test::GlTest {};

// The mask sent while the faces hold still is the one drawn for them; once they move, or go, it
// follows them: never the mask of faces that have moved on.
TEST_F(FaceSkinMaskSent, FollowsTheFacesAndOnlyThem) {
  FaceSkinMask skin;
  auto step = SpriteComponent::Create(&engine_);
  const SSize picture{400, 300};
  const auto send = [&](PixelBox& reach) {
    return skin.Send(*step, engine_.GetGLDevice(), picture, &reach);
  };
  const OneFace here(0), moved(40);
  PixelBox first, again, after, back;
  skin.OnFaceInfos(&here);
  ASSERT_TRUE(send(first));
  EXPECT_FALSE(first.IsEmpty());
  EXPECT_TRUE(send(again));
  EXPECT_EQ(again, first);
  EXPECT_NE(step->GetUniformTexture("u_faceMask"), nullptr);
  skin.OnFaceInfos(&moved);
  ASSERT_TRUE(send(after));
  // 40 pixels are ten of the mask's: its reach moves as far, give or take the mask's pixel.
  EXPECT_NEAR(after.x0 - first.x0, 40, FaceSkinMask::kScale);
  EXPECT_NEAR(after.x1 - first.x1, 40, FaceSkinMask::kScale);
  EXPECT_EQ(after.y0, first.y0);
  EXPECT_EQ(after.y1, first.y1);
  skin.OnFaceInfos(&here);
  ASSERT_TRUE(send(back));
  EXPECT_EQ(back, first);
  skin.OnFaceInfos(nullptr);
  EXPECT_FALSE(send(back));
  EXPECT_TRUE(back.IsEmpty());
}

// Without faces a pass can be given a mask of nothing, of the very size and format of a face's, so
// that its program reads the same kind of texture with or without faces.
TEST_F(FaceSkinMaskSent, AnEmptyMaskIsOfAFacesSizeAndFormat) {
  FaceSkinMask skin;
  auto step = SpriteComponent::Create(&engine_);
  const SSize picture{401, 300};
  const OneFace face(0);
  skin.OnFaceInfos(&face);
  ASSERT_TRUE(skin.Send(*step, engine_.GetGLDevice(), picture));
  const SharedRef<RHITexture2D> found = step->GetUniformTexture("u_faceMask");
  ASSERT_TRUE(skin.SendEmpty(*step, engine_.GetGLDevice(), picture));
  const SharedRef<RHITexture2D> empty = step->GetUniformTexture("u_faceMask");
  ASSERT_NE(empty, nullptr);
  ASSERT_NE(empty, found);
  EXPECT_EQ(empty->GetSize(), found->GetSize());
  EXPECT_EQ(empty->GetSize(), (SSize{101, 75}));
  EXPECT_EQ(empty->GetFormat(), found->GetFormat());
  auto target = Target(101, 75);
  auto copy = SpriteComponent::Create(&engine_);
  ASSERT_TRUE(copy->RenderStep(empty, *target));
  const test::Picture drawn = Read(*target);
  for (size_t i = 0; i < drawn.rgba.size(); i += 4) {
    ASSERT_EQ(drawn.rgba[i] + drawn.rgba[i + 1], 0) << i / 4;
  }
  EXPECT_FALSE(skin.SendEmpty(*step, engine_.GetGLDevice(), SSize{}));
}

}  // namespace
}  // namespace bellis
