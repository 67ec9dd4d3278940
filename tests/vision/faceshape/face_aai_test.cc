/*
 * Drives the face-shape warper through a scripted engine and checks the meshes it delivers, the
 * strengths it stores and the statuses it reports. The mesh tests pass placed faces to rig.Frame,
 * in most cases after setting adjustments, and compare vertices or sampled texture in pixels.
 * Frame returns the latest delivery, so tests that compare two frames copy the first mesh out. The
 * last two tests build their own engine and check how the warper subscribes to the face detector,
 * and that it refuses subscribers when there is none.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "faceshape_fixture.h"
#include "standard_face.h"
#include "vision/faceshape/alg_face_aai.h"

namespace bellis::algorithm {
namespace {

using test::FaceShapeRig;
using test::PlacedFace;
using test::Placement;
using test::ScriptedFace;

constexpr float kWidth = 640;
constexpr float kHeight = 480;
// The mesh is a 20 by 20 grid plus four extra vertices, 404 in all. The 19 by 19 cells give two
// triangles each, 722, and eight more make 730, hence 2190 indices.
constexpr int kGridVertices = 20 * 20 + 4;
constexpr int kGridTriangles = 2 * 19 * 19 + 8;

// Positions run from -1 to 1 across the frame and texture coordinates from 0 to 1; both helpers
// convert to the same pixel space so that they can be compared. Position (0, 0) becomes (320,
// 240), and y is not turned over.
Vec2 PositionPixels(const Face3dData& mesh, int i) {
  return {(mesh.positions[2 * i] + 1) / 2 * kWidth, (mesh.positions[2 * i + 1] + 1) / 2 * kHeight};
}
Vec2 TexPixels(const Face3dData& mesh, int i) {
  return {mesh.texcoords[2 * i] * kWidth, mesh.texcoords[2 * i + 1] * kHeight};
}

// Where the mesh takes its texture from for the screen pixel q: the texture coordinates of the
// triangle under q, interpolated. Empty outside the mesh.
std::optional<Vec2> SampleTexture(const Face3dData& mesh, Vec2 q) {
  for (size_t t = 0; t + 2 < mesh.indices.size(); t += 3) {
    const int a = mesh.indices[t], b = mesh.indices[t + 1], c = mesh.indices[t + 2];
    const Vec2 pa = PositionPixels(mesh, a), pb = PositionPixels(mesh, b),
               pc = PositionPixels(mesh, c);
    // Twice the signed area of the triangle. Dividing by it cancels the sign, so either winding
    // works; triangles with almost no area are skipped before the division.
    const float det = (pb.x - pa.x) * (pc.y - pa.y) - (pc.x - pa.x) * (pb.y - pa.y);
    if (std::abs(det) < 1e-9f) continue;
    const float u = ((q.x - pa.x) * (pc.y - pa.y) - (pc.x - pa.x) * (q.y - pa.y)) / det;
    const float v = ((pb.x - pa.x) * (q.y - pa.y) - (q.x - pa.x) * (pb.y - pa.y)) / det;
    // u is the weight of corner b and v that of c, with the rest on a. The tolerance keeps a point
    // on a shared edge from being rejected by both triangles through rounding; the first triangle
    // that accepts it wins.
    if (u < -1e-5f || v < -1e-5f || u + v > 1 + 1e-5f) continue;
    const Vec2 ta = TexPixels(mesh, a), tb = TexPixels(mesh, b), tc = TexPixels(mesh, c);
    return Vec2{ta.x + u * (tb.x - ta.x) + v * (tc.x - ta.x),
                ta.y + u * (tb.y - ta.y) + v * (tc.y - ta.y)};
  }
  return std::nullopt;
}

class FaceAaiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Subscribing is what creates the detector and the warper, so both pointers are read only
    // afterwards. A fatal failure here keeps GoogleTest from running the test body.
    ASSERT_TRUE(rig.Subscribe());
    warper = rig.warper();
    ASSERT_TRUE(warper);
    ASSERT_NE(rig.detector, nullptr);
  }
  FaceShapeRig rig;
  std::shared_ptr<AlgFaceAai> warper;
};

TEST_F(FaceAaiTest, ZeroStrengthsGiveTheIdentityMesh) {
  const auto& meshes = rig.Frame({PlacedFace({{300, 250}, 220, 0.4f})});
  ASSERT_EQ(meshes.size(), 1u);
  const Face3dData& mesh = meshes[0];
  ASSERT_EQ(mesh.positions.size(), 2u * kGridVertices);
  ASSERT_EQ(mesh.texcoords.size(), 2u * kGridVertices);
  EXPECT_EQ(mesh.indices.size(), 3u * kGridTriangles);
  EXPECT_EQ(mesh.frame_width, 640);
  EXPECT_EQ(mesh.frame_height, 480);
  // Identity means that each vertex samples the texture at its own place, even for a rolled face:
  // position 0.5 must pair with texture coordinate 0.75.
  for (int i = 0; i < kGridVertices; ++i) {
    EXPECT_NEAR(mesh.texcoords[2 * i], (mesh.positions[2 * i] + 1) / 2, 1e-5f) << i;
    EXPECT_NEAR(mesh.texcoords[2 * i + 1], (mesh.positions[2 * i + 1] + 1) / 2, 1e-5f) << i;
  }
  for (uint16_t index : mesh.indices) EXPECT_LT(index, kGridVertices);
}

TEST_F(FaceAaiTest, AScaledMovedFaceKeepsItsTextureCoordinates) {
  warper->SetFaceShapeParam(kThinFace, 0.8f);
  warper->SetFaceShapeParam(kBigEye, 0.6f);
  warper->SetFaceShapeParam(kLongFace, -0.5f);
  const Placement a{{260, 230}, 180, 0};
  const Placement b{{350, 260}, 240, 0};  // b = s * a + t
  // s is 240 / 180 = 4/3. The point (350, 230), 90 pixels right of a's centre, therefore maps to
  // (470, 260), 120 pixels right of b's.
  const float s = b.side / a.side;
  const Face3dData mesh_a = rig.Frame({PlacedFace(a)})[0];
  const Face3dData mesh_b = rig.Frame({PlacedFace(b)})[0];
  const auto map = [&](Vec2 p) {
    return Vec2{b.centre.x + s * (p.x - a.centre.x), b.centre.y + s * (p.y - a.centre.y)};
  };
  // An identity mesh would pass the comparisons below too, so the largest texture shift in mesh_a
  // is kept and must exceed one pixel. The loop covers the 400 grid vertices and leaves out the
  // four extra ones.
  float moved = 0;
  for (int i = 0; i < 20 * 20; ++i) {
    const Vec2 pa = map(PositionPixels(mesh_a, i)), pb = PositionPixels(mesh_b, i);
    const Vec2 ta = map(TexPixels(mesh_a, i)), tb = TexPixels(mesh_b, i);
    EXPECT_NEAR(pa.x, pb.x, 0.01f) << i;
    EXPECT_NEAR(pa.y, pb.y, 0.01f) << i;
    EXPECT_NEAR(ta.x, tb.x, 0.02f) << i;
    EXPECT_NEAR(ta.y, tb.y, 0.02f) << i;
    moved = std::max(moved, Vec2::Distance(TexPixels(mesh_a, i), PositionPixels(mesh_a, i)));
  }
  EXPECT_GT(moved, 1.0f);  // the adjustments did warp
}

TEST_F(FaceAaiTest, ARotatedFaceIsWarpedAlongItsOwnAxes) {
  // A long, thin face: the warp pulls along the face's axes, which turn with its roll.
  warper->SetFaceShapeParam(kThinFace, 1.0f);
  warper->SetFaceShapeParam(kLongFace, 1.0f);
  const Placement upright{{320, 240}, 200, 0};
  const Placement turned{{300, 250}, 260, 0.5f};
  const Face3dData mesh_a = rig.Frame({PlacedFace(upright)})[0];
  const Face3dData mesh_b = rig.Frame({PlacedFace(turned)})[0];
  const float s = turned.side / upright.side;
  const float c = std::cos(turned.roll), sn = std::sin(turned.roll);
  double error = 0, size = 0;
  int sampled = 0;
  // Each unit point is placed on both faces, which gives matching pixels qa and qb without relying
  // on matching vertices.
  for (const Vec2& u : test::StandardFaceUnits()) {
    const Vec2 qa = upright(u), qb = turned(u);
    const auto ta = SampleTexture(mesh_a, qa);
    const auto tb = SampleTexture(mesh_b, qb);
    if (!ta || !tb) continue;
    // The displacement at the upright face, turned and scaled like the face.
    const Vec2 da{ta->x - qa.x, ta->y - qa.y};
    // With roll 0.5 the cosine is about 0.878 and the sine about 0.479, and s is 1.3. A shift of
    // (10, 0) on the upright face should thus become about (11.4, 6.2) on the turned one.
    const Vec2 expected{s * (c * da.x - sn * da.y), s * (sn * da.x + c * da.y)};
    const Vec2 db{tb->x - qb.x, tb->y - qb.y};
    error += std::pow(db.x - expected.x, 2) + std::pow(db.y - expected.y, 2);
    size += std::pow(expected.x, 2) + std::pow(expected.y, 2);
    ++sampled;
  }
  ASSERT_GT(sampled, 90);
  // Root mean square shift in pixels: it shows that there is a real warp to measure the relative
  // error against.
  EXPECT_GT(std::sqrt(size / sampled), 1.0);
  EXPECT_LT(std::sqrt(error / size), 0.1);  // 0.3 when the roll is ignored
}

TEST_F(FaceAaiTest, WarpsAtMostFourFacesAndKeepsItsMeshList) {
  std::vector<ScriptedFace> five;
  // Centres lie at x = 70, 190, 310, 430 and 550, all inside the 640 pixel frame.
  for (int i = 0; i < 5; ++i) five.push_back(PlacedFace({{70.0f + 120 * i, 240}, 90, 0}));
  EXPECT_EQ(rig.Frame(five).size(), 4u);
  EXPECT_EQ(warper->meshes().size(), 4u);
  // This refers to the newest entry of rig.meshes, so it must be read before the next Frame call
  // appends another.
  const auto& one = rig.Frame({five[0], five[1], five[2]});
  EXPECT_EQ(one.size(), 3u);
  EXPECT_EQ(rig.Frame({five[0]}).size(), 1u);
  // The list is reused, not shrunk, until no face is left.
  EXPECT_EQ(warper->meshes().size(), 4u);
  // The empty frame must bring a delivery as well: Frame returns the last one, which would
  // otherwise still hold the single mesh from before.
  EXPECT_TRUE(rig.Frame({}).empty());
  EXPECT_TRUE(warper->meshes().empty());
}

TEST_F(FaceAaiTest, FlipYNegatesYawAndRoll) {
  warper->SetFaceShapeParam(kThinFace, 1.0f);
  warper->SetFaceShapeParam(kLongFace, 0.7f);
  ScriptedFace face = PlacedFace({{320, 240}, 200, 0.3f}, {0.2f, 0.1f, 0});
  rig.engine->render_flip_y = true;
  const Face3dData flipped = rig.Frame({face})[0];
  rig.engine->render_flip_y = false;
  const Face3dData plain = rig.Frame({face})[0];
  // Only the pose changes here, the landmarks stay as they were. Equal texture coordinates
  // therefore show that the flip acts by negating the pose's x and z, and the comparison with
  // plain shows that those signs matter.
  face.pose = {-face.pose.x, face.pose.y, -face.pose.z};
  const Face3dData negated = rig.Frame({face})[0];
  EXPECT_EQ(flipped.texcoords, negated.texcoords);
  EXPECT_NE(flipped.texcoords, plain.texcoords);
}

TEST_F(FaceAaiTest, ManualParametersFollowTheTypeTable) {
  const aai_face_shape_beauty_context* context = warper->shape_context();
  ASSERT_NE(context, nullptr);
  const struct {
    int type;
    int adjustment;  // -1: nothing changes
  } cases[] = {{kCanthus1, 19},   {kCutCheek, 0},   {kEyeAngle1, 8},      {kEyeAngle2, 9},
               {kEyeTDAngle, 20}, {kPhiltrum, 15},  {kMouthHigh, 16},     {kHairLine, 17},
               {kSmile, 18},      {kHigherJaw, -1}, {kNoseTipHeight, -1}, {kMouthSize, -1},
               {-1, -1},          {24, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // The context pointer shows the warper's live state, so it is copied before each call. Earlier
    // cases leave their strengths set, and the snapshot keeps them from disturbing later ones.
    const std::vector<float> before(context->strengths, context->strengths + 21);
    const std::vector<uint8_t> enabled_before(context->enabled, context->enabled + 21);
    warper->SetFaceShapeParam(c.type, 0.5f);
    for (int a = 0; a < 21; ++a) {
      if (a == c.adjustment) {
        // The parameter is stored a hundredfold, 0.5 as 50, and setting it also enables the
        // adjustment.
        EXPECT_FLOAT_EQ(context->strengths[a], 50.0f);
        EXPECT_EQ(context->enabled[a], 1);
      } else {
        EXPECT_EQ(context->strengths[a], before[a]) << a;
        EXPECT_EQ(context->enabled[a], enabled_before[a]) << a;
      }
    }
  }
}

TEST_F(FaceAaiTest, SwitchingAutomaticShapingReportsAndClearsAdjustments) {
  // Without its models the estimator never fits; the switching is still reported.
  rig.engine->SetModelPath(kAlgBizAutoFaceShape, "no-such-model-directory");
  const aai_face_shape_beauty_context* context = warper->shape_context();
  warper->SetFaceShapeParam(kThinFace, 0.5f);
  EXPECT_FALSE(warper->IsAutoFaceShapeOn());
  warper->SetAutoFaceShape(true);
  EXPECT_TRUE(warper->IsAutoFaceShapeOn());
  EXPECT_EQ(rig.statuses, std::vector<int32_t>{kAutoFaceShapeSwitchedOn});
  EXPECT_EQ(context->enabled[AAI_SHAPE_THIN_FACE], 0);
  warper->SetFaceShapeParam(kThinFace, 0.5f);  // ignored while automatic
  EXPECT_EQ(context->enabled[AAI_SHAPE_THIN_FACE], 0);
  // Eleven frames are the fewest that show a second report: status 1 comes on the first frame and
  // again ten frames later. The leading 0 is the switch-on status.
  for (int frame = 0; frame < 11; ++frame) rig.Frame({PlacedFace({})});
  EXPECT_EQ(rig.statuses, (std::vector<int32_t>{0, 1, 1}));  // frames 1 and 11
  warper->SetAutoFaceShape(true);                            // already on: nothing
  warper->SetAutoFaceShape(false);
  EXPECT_EQ(rig.statuses.back(), kAutoFaceShapeSwitchedOff);
  // Three statuses so far plus the switch-off make four, so the repeated switch-on added none.
  EXPECT_EQ(rig.statuses.size(), 4u);
  for (int a = 0; a < 21; ++a) EXPECT_EQ(context->enabled[a], 0) << a;
  warper->SetFaceShapeParam(kThinFace, 0.5f);  // the user's again
  EXPECT_EQ(context->enabled[AAI_SHAPE_THIN_FACE], 1);
}

TEST(FaceAaiEngine, SubscribesToFacesWhileItHasSubscribers) {
  FaceShapeRig rig;
  ASSERT_TRUE(rig.Subscribe());
  const auto detector = rig.engine->GetAlgorithm(kAlgBizFaceDetect);
  ASSERT_TRUE(detector);
  EXPECT_FALSE(detector->HasNoFunc());
  EXPECT_EQ(rig.Frame({PlacedFace({})}).size(), 1u);
  // Both of the rig's subscriptions carry its address as owner, so one call drops them, and the
  // warper then gives up its own face subscription.
  rig.engine->UnRegisterFuncByOwner(&rig);
  EXPECT_TRUE(detector->HasNoFunc());
  // Kept alive, it subscribes again with the next subscriber.
  EXPECT_TRUE(rig.warper());
  ASSERT_TRUE(rig.Subscribe());
  EXPECT_FALSE(rig.engine->GetAlgorithm(kAlgBizFaceDetect)->HasNoFunc());
}

TEST(FaceAaiEngine, RefusesSubscribersWithoutAFaceDetector) {
  auto engine = AlgEngine::Create();
  engine->SetFactory(kAlgBizFaceAai, [](AlgEngine* e) -> std::shared_ptr<AlgBizBase> {
    return std::make_shared<AlgFaceAai>(e);
  });
  // Only the address matters, as the owner key of the subscription. No factory is set for the
  // face-detect slot, so the warper has no source of faces.
  int owner = 0;
  EXPECT_FALSE(engine->RegisterFunc(MakeFunc<AlgFace3DFunc>(nullptr, &owner, nullptr)));
}

}  // namespace
}  // namespace bellis::algorithm
