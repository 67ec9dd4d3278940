/*
 * Checks the results that algorithms hand on, from their bookkeeping to the pixels of their
 * textures. FormulaFaces supplies points that follow from their index, so the face converters can
 * be compared with a closed formula. PointsAlg holds a few points that the base class turns, maps
 * and draws through its overrides, and the tests then read them back from the object or from the
 * debug nodes. The mask test needs a GL device before its records can make textures, and reads
 * those back with ReadRed.
 */
#include "vision/framework/alg_result.h"

#include <GLES3/gl3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "effects/rhi/rhi_device.h"
#include "effects/scene/engine.h"
#include "effects/scene/node.h"
#include "vision/framework/alg_engine.h"
#include "vision/framework/alg_point_detect_base.h"
#include "vision/framework/debug_draw.h"
#include "vision/framework/face_infos.h"

namespace bellis::algorithm {
namespace {

TEST(AlgResult, InUseCounterNeitherWrapsNorGoesNegative) {
  auto record = SegmentData::Create(nullptr);
  EXPECT_FALSE(record->IsInUse());
  record->DecInUseCount();
  EXPECT_EQ(record->GetInUseCount(), 0);
  // The count stops at 255, so the last 45 of the 300 increments are lost and 255 decrements bring
  // it to zero. Had it wrapped at 256, it would read 44 here, and a wrap to exactly 0 would make a
  // held record look free.
  for (int i = 0; i < 300; ++i) record->IncInUseCount();
  EXPECT_EQ(record->GetInUseCount(), 255);  // Held, not handed back to the producer.
  for (int i = 0; i < 254; ++i) record->DecInUseCount();
  EXPECT_TRUE(record->IsInUse());
  record->DecInUseCount();
  EXPECT_FALSE(record->IsInUse());
}

TEST(MeshResults, CopiesOwnTheirListsAndStartAFreshCount) {
  auto source = MakeRef<TriangleShapeData>(nullptr);
  source->positions = {1, 2, 3};
  source->texcoords = {0.5f};
  source->indices = {0, 1, 2};
  // Copying the record must not copy its reference count, since source and copy are released
  // independently of each other.
  SharedRef<TriangleShapeData> copy(new TriangleShapeData(*source));
  EXPECT_EQ(copy->GetRefCount(), 1);
  EXPECT_EQ(source->GetRefCount(), 1);
  copy->positions[0] = 9;
  copy->indices.push_back(3);
  EXPECT_EQ(source->positions, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(source->indices.size(), 3u);

  std::vector<TriangleShapeData> meshes(2, *source);  // As the body shape hands them over.
  EXPECT_EQ(meshes[1].texcoords, source->texcoords);

  auto face = Face3dData::Create(nullptr);
  EXPECT_FALSE(face->extra);
  // dynamic_cast turns a null pointer into null, so a reader can ask for the type of `extra`
  // without testing it first.
  EXPECT_EQ(dynamic_cast<Face3dMaskInfo*>(face->extra.get()), nullptr);
  face->extra = MakeRef<Face3dMaskInfo>(nullptr);
  EXPECT_NE(dynamic_cast<Face3dMaskInfo*>(face->extra.get()), nullptr);
}

// Face f's point k lies at (10 + 3k + 100f, 20 + 2k + 50f); landmark k has the value k / 100.
class FormulaFaces : public TFaceInfos {
 public:
  explicit FormulaFaces(int faces) : faces_(faces) {
    for (int f = 0; f < faces; ++f) {
      // Coordinates lie flat as x, y pairs in one list per face, which lets the getters below
      // return pointers into the middle of it. The lists are not touched after construction, so
      // those pointers hold as long as the object does.
      std::vector<float> points;
      for (int k = 0; k < kExtendedPointCount; ++k) {
        points.push_back(X(f, k));
        points.push_back(Y(f, k));
      }
      points_.push_back(points);
      std::vector<float> values;
      for (int k = 0; k < kLandmarkCount; ++k) values.push_back(k / 100.0f);
      values_.push_back(values);
    }
  }
  static float X(int f, int k) { return 10.0f + 3.0f * k + 100.0f * f; }
  static float Y(int f, int k) { return 20.0f + 2.0f * k + 50.0f * f; }

  Rect GetFaceRect(int index, bool converted) const override {
    // The rectangle carries its own arguments, index in x and the flag in y, so a test can tell
    // what the converter passed on.
    return {static_cast<float>(index), converted ? 1.0f : 0.0f, 5, 6};
  }
  const float* GetLandmarks(int i) const override { return points_[i].data(); }
  const float* GetLandmarkValues(int i) const override { return values_[i].data(); }
  // Offsets count floats, two to a point: 212 is point 106, right after the landmarks, 480 is
  // point 240 and 556 is point 278, which leaves two of the 280 points for the last getter.
  const float* GetFirstExtensionPoints(int i) const override { return points_[i].data() + 212; }
  const float* GetSecondExtensionPoints(int i) const override { return points_[i].data() + 480; }
  const float* GetLastTwoPoints(int i) const override { return points_[i].data() + 556; }
  Vec3 GetEulerAngles(int) const override { return {}; }
  int GetFaceCount() const override { return faces_; }
  bool CheckAction(int) const override { return false; }
  int32_t GetFaceActions(int) const override { return 0; }
  std::vector<int32_t> GetAllFaceActions() const override { return {}; }

 private:
  int faces_;
  std::vector<std::vector<float>> points_;
  std::vector<std::vector<float>> values_;
};

// Normalizing subtracts the corner of the out rect and divides by its size; the signed form then
// stretches 0..1 to -1..1. Point 2 of face 1 lies at (116, 74), which gives (111 / 400, 66 / 300)
// = (0.2775, 0.22), or (-0.445, -0.56) signed.
TEST(FaceInfoConverters, MatchTheClosedFormula) {
  AlgEngine engine;
  const Rect out{5, 8, 400, 300};
  engine.SetOutRect(out, false);
  FormulaFaces faces(2);
  faces.engine = &engine;
  for (const bool extended : {false, true}) {
    for (const bool is_signed : {false, true}) {
      SCOPED_TRACE(testing::Message() << extended << is_signed);
      const std::vector<float> points = extended ? ToNormalized280Points(&faces, is_signed)
                                                 : ToNormalized106Points(&faces, is_signed);
      const int per_face = extended ? 280 : 106;
      ASSERT_EQ(points.size(), static_cast<size_t>(2 * per_face * 2));
      for (int f = 0; f < 2; ++f) {
        for (int k = 0; k < per_face; ++k) {
          double x = (FormulaFaces::X(f, k) - 5.0) / 400.0;
          double y = (FormulaFaces::Y(f, k) - 8.0) / 300.0;
          if (is_signed) x = 2 * x - 1, y = 2 * y - 1;
          // Faces follow one another without a gap, so face 1 begins at float 212 with 106 points
          // and at float 560 with 280.
          const size_t at = 2 * (static_cast<size_t>(f) * per_face + k);
          ASSERT_NEAR(points[at], x, 1e-5) << f << " " << k;
          ASSERT_NEAR(points[at + 1], y, 1e-5) << f << " " << k;
        }
      }
    }
  }
  // These points are moved by the corner of the out rect but not divided by its size. Their z is
  // the landmark's value for the first 106 points (0.5 for point 50) and 1 for the extension
  // points, which have no value of their own.
  const std::vector<Vec3> vec3 = To280Vec3Points(&faces);
  ASSERT_EQ(vec3.size(), 560u);
  for (int f = 0; f < 2; ++f) {
    for (int k = 0; k < 280; ++k) {
      const Vec3& p = vec3[f * 280 + k];
      ASSERT_NEAR(p.x, FormulaFaces::X(f, k) - 5.0, 1e-4);
      ASSERT_NEAR(p.y, FormulaFaces::Y(f, k) - 8.0, 1e-4);
      ASSERT_NEAR(p.z, k < 106 ? k / 100.0 : 1.0, 1e-6);
    }
  }
  const std::vector<Rect> rects = ToFaceRects(&faces, true);
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_EQ(rects[1], (Rect{1, 1, 5, 6}));
  EXPECT_EQ(ToFaceRects(&faces, false)[1].y, 0.0f);

  FormulaFaces none(0);
  none.engine = &engine;
  EXPECT_TRUE(ToNormalized280Points(&none, false).empty());
  // The out rect comes from the engine, so faces without one cannot be normalized and yield an
  // empty list, as do a null pointer and a result without faces.
  faces.engine = nullptr;
  EXPECT_TRUE(ToNormalized106Points(&faces, false).empty());
  EXPECT_TRUE(To280Vec3Points(nullptr).empty());
}

// One detection of a few points in one group; records what the base asks of it.
class PointsAlg : public AlgPointDetectBase {
 public:
  PointsAlg(AlgEngine* engine, std::vector<Vec2> points)
      : AlgPointDetectBase(engine), points(std::move(points)) {}
  uint8_t GetInputFormat() override { return 4; }
  bool IsNeedImageData() override { return false; }
  // Accepts types with no bit outside 0x2000, which is bit 13 and so agrees with the BizType
  // below.
  bool IsSupportFuncType(AlgFuncType type) override { return (type & ~0x2000u) == 0; }
  int GetBizType() override { return 13; }
  std::vector<float> GetNormalizedPoints(bool /*is_signed*/) override {
    std::vector<float> flat;
    for (const Vec2& p : points) flat.insert(flat.end(), {p.x, p.y});
    return flat;
  }
  std::vector<std::vector<Vec2>> GetDebugLines(bool /*is_signed*/) override {
    // Returns the whole point list `lines` times over, so a test sets the number of polylines
    // through that one field.
    return std::vector<std::vector<Vec2>>(lines, points);
  }
  int GetDetectCount() override { return 1; }
  std::span<const int32_t> GetPointGroups() override {
    // The span refers to a member, so it stays valid after the return; the size is written anew on
    // each call because tests may change `points`.
    groups[0] = static_cast<int32_t>(points.size());
    return groups;
  }
  int32_t groups[1] = {};
  void RotatePointBack(int, int, int index, const Vec2& pivot, const Vec2& offset,
                       float radians) override {
    // The turn about the pivot comes first and the offset second; the other way round, the offset
    // would be turned as well.
    const Vec2 p = RotatePoint(points[index], pivot, radians);
    points[index] = {p.x + offset.x, p.y + offset.y};
    ++rotated;
  }
  void MapPointToRender(int, int, int index, bool flip_y, const RenderMapping& mapping,
                        SSize render_size) override {
    Vec2& p = points[index];
    p.x = p.x * mapping.scale_x - mapping.offset_x;
    // The flip mirrors the scaled y within the render height, and the offset is subtracted
    // afterwards. Subtracting it before the flip would move the point the opposite way.
    const float y = p.y * mapping.scale_y;
    p.y = (flip_y ? render_size.height - y : y) - mapping.offset_y;
  }

  std::vector<Vec2> points;
  int rotated = 0;
  int lines = 0;
};

TEST(AlgPointDetectBase, ConvertsPointsBackToTheScreen) {
  const struct {
    int output_angle;
    bool flip_y;
    bool mapped;
    Vec2 want;  // Where (3, 5) of the upright picture lands.
    SSize render;
  } cases[] = {
      // No rotation: the render size is the upright size (a 40 x 20 frame, output angle 0).
      {0, false, false, {3, 5}, {40, 20, 0}},
      // Output angle 90 on a 40 x 20 frame: upright 20 x 40, rotated back by 270 degrees about
      // (10, 20), then shifted by ((h - w) / 2, (h - w) / 2) = (10, 10): (x, y) -> (y, 40 - x).
      {90, false, false, {5, 37}, {20, 40, 0}},
      // Output angle 270: back by 90 degrees, shift (-10, -10): (x, y) -> (20 - y, x).
      {270, false, false, {15, 3}, {20, 40, 0}},
      // Output angle 180: about the centre (20, 10), no shift: (x, y) -> (40 - x, 20 - y).
      {180, false, false, {37, 15}, {40, 20, 0}},
      // Mapped by scale (2, 0.5) and offset (1, 2): render size (80, 10).
      {0, false, true, {5, 0.5f}, {80, 10, 0}},
      // The same with flip-Y: y' = 10 - 2.5 - 2.
      {0, true, true, {5, 5.5f}, {80, 10, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.output_angle << c.flip_y << c.mapped);
    AlgEngine engine;
    engine.render_flip_y = c.flip_y;
    engine.scale_to_render = c.mapped;
    // Scale and offset are set in every case, so those without `mapped` also show that the engine
    // leaves them out of account until scale_to_render is on.
    engine.render_scale_x = 2;
    engine.render_scale_y = 0.5f;
    engine.render_offset_x = 1;
    engine.render_offset_y = 2;
    PointsAlg alg(&engine, {{3, 5}});
    // The input has no pixels: converting points takes just its size and angles.
    auto input = MakeRef<AlgInputData>(nullptr, nullptr, SSize{40, 20, 0}, 4, 0, 0, 0.0f,
                                       c.output_angle, 0, 0);
    alg.ConvertPoints(input);
    // With a single point the counter tells whether the base turned it at all; at output angle 0
    // it must skip the turn.
    EXPECT_EQ(alg.rotated, c.output_angle == 0 ? 0 : 1);
    EXPECT_NEAR(alg.points[0].x, c.want.x, 1e-4);
    EXPECT_NEAR(alg.points[0].y, c.want.y, 1e-4);
    EXPECT_EQ(alg.GetRenderSize().width, c.render.width);
    EXPECT_EQ(alg.GetRenderSize().height, c.render.height);
  }
}

TEST(AlgPointDetectBase, DrawsAndClearsDebugGeometryUnderTheDebugNode) {
  Engine effects(false);
  AlgEngine engine(&effects);
  EXPECT_EQ(engine.GetDebugParentNode(), nullptr);  // The scene has no child yet.
  auto root = MakeRef<Node>(&effects);
  // The debug parent is looked up below the scene's child, so this node has to be there before the
  // first drawing.
  effects.GetScene()->AddChild(root);
  EXPECT_FALSE(engine.HasDebugDrawings());

  PointsAlg alg(&engine, {{-0.5f, 0.5f}, {0.25f, 0}});
  alg.DrawDebugPoints("debugPoints", 4, 0xff00ff00);
  // `lines` is 0 until here. Two polylines give two nodes, the name with _0 and _1 appended, each
  // with both points.
  alg.lines = 2;
  alg.DrawDebugLines("debugLines", true, 0xff00ffff);
  EXPECT_TRUE(engine.HasDebugDrawings());
  const SharedRef<Node> parent = root->GetChildByName("DebugNode_Parent");
  ASSERT_TRUE(parent);
  auto points = parent->GetChildByName("debugPoints")->GetComponent<DebugPointsComponent>();
  ASSERT_TRUE(points);
  EXPECT_EQ(points->GetPoints(), (std::vector<float>{-0.5f, 0.5f, 0.25f, 0}));
  EXPECT_EQ(points->GetColor(), 0xff00ff00u);
  auto line1 = parent->GetChildByName("debugLines_1")->GetComponent<DebugLinesComponent>();
  ASSERT_TRUE(line1);
  EXPECT_EQ(line1->GetLines().size(), 2u);

  // One polyline fewer: the second node is emptied, not left on screen.
  alg.lines = 1;
  alg.DrawDebugLines("debugLines", true, 0xff00ffff);
  // `line1` was fetched before the second drawing, so this also shows that the node's component is
  // reused and emptied, not replaced.
  EXPECT_TRUE(line1->GetLines().empty());

  alg.ResetDebugNodes();
  EXPECT_TRUE(points->GetPoints().empty());
  // The node can still be found after the reset, which clears the geometry and keeps the nodes for
  // the next drawing.
  auto line0 = parent->GetChildByName("debugLines_0")->GetComponent<DebugLinesComponent>();
  EXPECT_TRUE(line0->GetLines().empty());
}

// Reads a single-channel texture back through a render target; rows bottom first.
std::vector<uint8_t> ReadRed(GLDevice* device, const SharedRef<RHITexture2D>& texture) {
  auto target = MakeRef<GLRenderTarget>(nullptr, device);
  target->SetTexture(texture);
  const SSize size = texture->GetSize();
  std::vector<uint8_t> rgba(static_cast<size_t>(size.width) * size.height * 4);
  // A failed read gives an empty list, which matches none of the expected masks.
  if (!target->ReadPixels(rgba.data(), size.width * 4, PixelFormat::kRgba8)) return {};
  std::vector<uint8_t> red;
  // The read-back delivers four bytes a pixel, of which the single-channel texture fills just the
  // first.
  for (size_t i = 0; i < rgba.size(); i += 4) red.push_back(rgba[i]);
  return red;
}

TEST(MaskTextures, AreMadeForNewSizesAndRefilledForNewMasks) {
  Engine effects(false);
  ASSERT_TRUE(effects.InitRHI(true));
  GLDevice* device = effects.GetGLDevice();
  {
    auto record = SegmentData::Create(&effects);
    uint8_t mask[3 * 2] = {0, 255, 10, 20, 30, 40};  // An odd width tests the row alignment.
    // The record keeps this pointer and makes no copy, so later writes to the array reach the next
    // upload, and the array must outlive the uploads.
    record->mask = mask;
    record->mask_size = {3, 2, 0};
    const auto first = record->GetMaskTexture();
    ASSERT_TRUE(first);
    EXPECT_FALSE(record->size_changed);
    EXPECT_EQ(first->GetSize(), (SSize{3, 2, 0}));
    // Bytes return in the order they went in, so the mask's first row is the bottom row of the
    // texture. Under OpenGL's default unpack alignment of 4, the second row would be read from
    // byte 4 and not from byte 3.
    EXPECT_EQ(ReadRed(device, first), (std::vector<uint8_t>{0, 255, 10, 20, 30, 40}));

    mask[0] = 77;
    // The call after the one that made the texture still uploads, here the new 77, and leaves
    // mask_updated false. From then on a change to the bytes alone goes unnoticed.
    EXPECT_EQ(ReadRed(device, record->GetMaskTexture()),
              (std::vector<uint8_t>{77, 255, 10, 20, 30, 40}));
    EXPECT_FALSE(record->mask_updated);
    mask[0] = 1;  // Not flagged as updated: the texture keeps the old mask.
    EXPECT_EQ(ReadRed(device, record->GetMaskTexture())[0], 77);

    uint8_t taller[2 * 3] = {5, 6, 7, 8, 9, 10};
    record->mask = taller;
    record->mask_size = {2, 3, 0};
    // Pointer, size and this flag change together. The new texture arrives filled although
    // mask_updated stays unset.
    record->size_changed = true;
    const auto second = record->GetMaskTexture();
    // `first` is still held, so the new texture cannot have been given the old one's address and
    // the comparison is meaningful.
    EXPECT_NE(second.get(), first.get());
    EXPECT_EQ(ReadRed(device, second), (std::vector<uint8_t>{5, 6, 7, 8, 9, 10}));

    auto eyes = MakeRef<Face3dMaskInfo>(&effects);
    EXPECT_FALSE(eyes->GetMaskTexture());  // No mask yet.
    uint8_t eye_mask[4] = {255, 0, 0, 255};
    eyes->mask = eye_mask;
    eyes->width = 2;
    eyes->height = 2;
    const auto eye_texture = eyes->GetMaskTexture();
    ASSERT_TRUE(eye_texture);
    EXPECT_EQ(eyes->size_changed, 0);
    eye_mask[1] = 128;  // Refilled on every call.
    // This record has no update flag to set: the same texture object comes back with fresh
    // contents, as the read through the older reference shows.
    EXPECT_EQ(eyes->GetMaskTexture().get(), eye_texture.get());
    EXPECT_EQ(ReadRed(device, eye_texture), (std::vector<uint8_t>{255, 128, 0, 255}));
  }
  // OpenGL holds an error until it is asked for, so one query at the end covers the uploads and
  // read-backs above. The block has closed by then, so its references to records and textures are
  // already gone.
  EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});
}

}  // namespace
}  // namespace bellis::algorithm
