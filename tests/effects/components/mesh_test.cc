#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "effects/components/beauty_filter_component.h"
#include "effects/components/face_filter_components.h"
#include "effects/components/face_retouch_components.h"
#include "effects/components/image_component.h"
#include "effects/components/makeup_components.h"
#include "effects/components/render_chain_component.h"
#include "effects/components/shape_components.h"
#include "gl_fixture.h"
#include "support/picture_boxes.h"
#include "vision/body/alg_body_shape.h"
#include "vision/makeup/alg_eyebrow_deform.h"
#include "vision/registry/vision_registry.h"

namespace bellis {
namespace {

using test::MaxDifference;
using test::Picture;

constexpr int kSize = 32;

Picture Ramp() {
  Picture p = Picture::Filled(kSize, kSize, {0, 0, 0, 255});
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      p.at(x, y)[0] = static_cast<uint8_t>(x * 8);
      p.at(x, y)[1] = static_cast<uint8_t>(y * 8);
      p.at(x, y)[2] = 60;
    }
  return p;
}

// A square of pixels [x0, x0 + n) x [y0, y0 + n) as two triangles, showing the picture shifted by
// `shift` texture units to the right.
algorithm::TriangleShapeData Square(int x0, int y0, int n, float shift) {
  algorithm::TriangleShapeData mesh;
  const float px[] = {static_cast<float>(x0), static_cast<float>(x0 + n)};
  const float py[] = {static_cast<float>(y0), static_cast<float>(y0 + n)};
  for (int corner = 0; corner < 4; ++corner) {
    const float x = px[corner & 1] / kSize, y = py[corner >> 1] / kSize;
    mesh.positions.insert(mesh.positions.end(), {x * 2 - 1, y * 2 - 1});
    mesh.texcoords.insert(mesh.texcoords.end(), {x + shift, y});
  }
  mesh.indices = {0, 1, 2, 1, 3, 2};
  return mesh;
}

// Whether pixels outside [x0, x1) x [y0, y1) are unchanged.
bool OnlyInside(const Picture& out, const Picture& in, int x0, int y0, int x1, int y1) {
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      if (x >= x0 && x < x1 && y >= y0 && y < y1) continue;
      for (int c = 0; c < 3; ++c)
        if (out.at(x, y)[c] != in.at(x, y)[c]) return false;
    }
  return true;
}

class MeshTest : public test::GlTest {
 protected:
  std::shared_ptr<algorithm::AlgEngine> alg_ = algorithm::AlgEngine::Create(&engine_);
};

TEST_F(MeshTest, ShapeComponentsChangeOnlyTheirMeshes) {
  const Picture input = Ramp();
  auto face = MakeRef<FaceShapeComponent>(&engine_, alg_);
  EXPECT_FALSE(face->IsEnabled());
  EXPECT_FALSE(face->RenderStep(Upload(input), *Target(kSize, kSize)));  // No mesh.
  auto face_mesh = algorithm::Face3dData::Create(&engine_);
  static_cast<algorithm::TriangleShapeData&>(*face_mesh) = Square(8, 8, 8, 0.125f);
  face->OnFaceMeshes(face_mesh.get(), 1);
  Picture out = RunStep(*face, input);
  EXPECT_TRUE(OnlyInside(out, input, 8, 8, 16, 16));
  EXPECT_NEAR(out.at(10, 10)[0], input.at(14, 10)[0], 2);  // Shifted by 4 pixels.
  EXPECT_TRUE(face->MovedInLastDraw());

  // A mesh that shows the picture where it stands draws the picture as it came, and says so; a
  // vertex a sixteenth of a pixel away counts as a move.
  const struct {
    float shift;  // texture units
    bool moves;
  } still_cases[] = {{0, false}, {0.01f / kSize, false}, {0.07f / kSize, true}};
  for (const auto& c : still_cases) {
    SCOPED_TRACE(c.shift);
    face->SetMeshes({Square(8, 8, 8, c.shift)});
    const Picture drawn = RunStep(*face, input);
    EXPECT_EQ(face->MovedInLastDraw(), c.moves);
    if (!c.moves) {
      EXPECT_EQ(MaxDifference(drawn, input), 0);
    }
  }

  // A triangle that moves nothing is left out, so the pixels under it stay as they came: a sharp
  // checkerboard shown a twentieth of a pixel off, which a blend of neighbours would move by up
  // to 13 levels.
  Picture checker = Picture::Filled(kSize, kSize, {0, 0, 0, 255});
  for (int y = 0; y < kSize; ++y)
    for (int x = (y % 2); x < kSize; x += 2) checker.Fill(x, y, x + 1, y + 1, {255, 255, 255, 255});
  face->SetMeshes({Square(0, 0, kSize, 0.05f / kSize)});
  EXPECT_EQ(MaxDifference(RunStep(*face, checker), checker), 0);
  EXPECT_FALSE(face->MovedInLastDraw());

  // A mesh with an index out of range is not drawn.
  auto broken = Square(8, 8, 8, 0.125f);
  broken.indices[2] = 40;
  face->SetMeshes({broken});
  EXPECT_EQ(MaxDifference(RunStep(*face, input), input), 0);

  auto body = MakeRef<BodyShapeComponent>(&engine_, alg_);
  // Each pass has its own group; the meshes of a group are picked by count and first index.
  body->OnBodyMeshes(0, {Square(0, 0, 4, 0.1f)}, 1, 0);
  body->OnBodyMeshes(3, {Square(0, 0, 4, 0.1f), Square(24, 24, 4, 0.1f)}, 1, 1);
  body->OnBodyMeshes(2, {Square(16, 0, 4, 0.1f)}, 1, 5);  // Out of range: nothing.
  EXPECT_EQ(body->GetMeshCount(2), 0u);
  out = RunStep(*body, input);
  EXPECT_GT(MaxDifference(out, input, 0, 0, 4, 4), 0);
  EXPECT_GT(MaxDifference(out, input, 24, 24, 28, 28), 0);
  Picture masked = out;
  masked.Fill(0, 0, 4, 4, {0, 0, 0, 255});
  masked.Fill(24, 24, 28, 28, {0, 0, 0, 255});
  Picture reference = input;
  reference.Fill(0, 0, 4, 4, {0, 0, 0, 255});
  reference.Fill(24, 24, 28, 28, {0, 0, 0, 255});
  EXPECT_EQ(MaxDifference(masked, reference), 0);

  auto brow = MakeRef<EyeBrowShapeComponent>(&engine_, alg_);
  brow->LoadEyebrowParams("brows");
  EXPECT_EQ(brow->GetEyebrowParamPath(), "brows");
  brow->OnEyebrowMeshes(face_mesh.get(), 1);
  EXPECT_TRUE(OnlyInside(RunStep(*brow, input), input, 8, 8, 16, 16));
}

// A face mesh as the face-shape library makes one: a 3 x 3 grid over pixels [x0, x0 + n)^2 whose
// middle vertex shows the picture `shift` pixels to its right and whose border stays, and four
// vertices beyond the frame's corners joined to the grid's corners, which show the rest of the
// frame where it stands.
SharedRef<algorithm::Face3dData> FramedFace(Engine* engine, int x0, int y0, int n, float shift) {
  auto mesh = algorithm::Face3dData::Create(engine);
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      const float x = (x0 + column * n / 2.0f) / kSize, y = (y0 + row * n / 2.0f) / kSize;
      mesh->positions.insert(mesh->positions.end(), {x * 2 - 1, y * 2 - 1});
      const float moved = row == 1 && column == 1 ? shift / kSize : 0;
      mesh->texcoords.insert(mesh->texcoords.end(), {x + moved, y});
    }
  }
  for (const float y : {-2.0f, 2.0f}) {
    for (const float x : {-2.0f, 2.0f}) {
      mesh->positions.insert(mesh->positions.end(), {x, y});
      mesh->texcoords.insert(mesh->texcoords.end(), {(x + 1) / 2, (y + 1) / 2});
    }
  }
  for (int row = 0; row < 2; ++row) {
    for (int column = 0; column < 2; ++column) {
      const auto e = static_cast<uint16_t>(row * 3 + column);
      mesh->indices.insert(mesh->indices.end(),
                           {e, static_cast<uint16_t>(e + 1), static_cast<uint16_t>(e + 3),
                            static_cast<uint16_t>(e + 1), static_cast<uint16_t>(e + 3),
                            static_cast<uint16_t>(e + 4)});
    }
  }
  // Outer vertices D to D + 3 around the grid's corners 0, 2, 8 and 6.
  constexpr uint16_t d = 9;
  mesh->indices.insert(mesh->indices.end(),
                       {d,     0, 2, d, 2,     d + 1, d + 1, 2, 8, d + 1, 8,     d + 3,
                        d + 3, 8, 6, 6, d + 3, d + 2, d + 2, 6, 0, 0,     d + 2, d});
  return mesh;
}

// Every face in view is shaped: the meshes of one group apply one after the other, each over the
// picture the ones before it left, and only their moving triangles are drawn. Before, each face's
// mesh was drawn whole from the unshaped picture, and the frame around the last face put the
// picture back over every face before it.
TEST_F(MeshTest, EveryMeshOfAGroupShapesThePictureInTurn) {
  const Picture input = Ramp();
  auto face = MakeRef<FaceShapeComponent>(&engine_, alg_);
  std::vector<SharedRef<algorithm::Face3dData>> faces = {FramedFace(&engine_, 2, 2, 12, 3),
                                                         FramedFace(&engine_, 18, 18, 12, 3)};
  std::vector<algorithm::Face3dData> records;
  for (const auto& f : faces) records.push_back(*f);
  face->OnFaceMeshes(records.data(), 2);
  Picture out = RunStep(*face, input);
  EXPECT_TRUE(face->MovedInLastDraw());
  for (const int at : {2, 18}) {
    SCOPED_TRACE(at);
    EXPECT_GE(MaxDifference(out, input, at, at, at + 12, at + 12), 12);
    // The middle vertex shows the picture 3 pixels to its right, so the centre of the pixel below
    // and right of it, a twelfth of the triangle's side away, shows it 2.5 pixels to the right.
    EXPECT_NEAR(out.at(at + 6, at + 6)[0],
                (input.at(at + 8, at + 6)[0] + input.at(at + 9, at + 6)[0]) / 2, 1);
  }
  Picture outside = out;
  Picture reference = input;
  for (Picture* p : {&outside, &reference}) {
    p->Fill(2, 2, 14, 14, {0, 0, 0, 255});
    p->Fill(18, 18, 30, 30, {0, 0, 0, 255});
  }
  EXPECT_EQ(MaxDifference(outside, reference), 0);

  // A mesh that reads where an earlier one drew reads what that one drew: A shows the picture 4
  // pixels to the right over [8, 16), then B the same over [4, 12), partly A's work.
  face->SetMeshes({Square(8, 8, 8, 4.0f / kSize), Square(4, 8, 8, 4.0f / kSize)});
  out = RunStep(*face, input);
  const struct {
    int x;
    int shown;  // The column of the input that lands there.
  } columns[] = {{6, 14}, {10, 18}, {14, 18}, {17, 17}};
  for (const auto& c : columns) {
    SCOPED_TRACE(c.x);
    EXPECT_NEAR(out.at(c.x, 10)[0], input.at(c.shown, 10)[0], 2);
  }

  // The passes of body shaping apply in their group order, each over the one before it.
  auto body = MakeRef<BodyShapeComponent>(&engine_, alg_);
  body->OnBodyMeshes(0, {Square(8, 8, 8, 4.0f / kSize)}, 1, 0);
  body->OnBodyMeshes(2, {Square(4, 8, 8, 4.0f / kSize)}, 1, 0);
  EXPECT_NEAR(RunStep(*body, input).at(6, 10)[0], input.at(14, 10)[0], 2);
}

// The last step to draw of a chain (a beauty filter that changes nothing after it is not drawn)
// draws the picture and its meshes straight into the chain's destination, blended there as the
// chain's picture would be: made apart first. Each road gives the picture of the step alone.
TEST_F(MeshTest, AShapeLastInAChainDrawsIntoItsDestination) {
  const Picture input = Ramp();
  auto face = MakeRef<FaceShapeComponent>(&engine_, alg_);
  face->SetMeshes({Square(8, 8, 8, 4.0f / kSize)});
  face->SetEnabled(true);
  const Picture alone = RunStep(*face, input);
  EXPECT_GE(MaxDifference(alone, input), 12);
  auto chain = RenderChainComponent::Create(&engine_);
  chain->AddStep(face, 43);
  chain->AddStep(MakeRef<BeautyFilterComponent>(&engine_, alg_), 50);
  EXPECT_EQ(MaxDifference(RunStep(*chain, input), alone), 0);
  EXPECT_TRUE(face->DrewInLastRun());
  const BlendFunc replace{GL_ONE, GL_ZERO};
  face->SetOutputBlend(&replace);
  EXPECT_EQ(MaxDifference(RunStep(*face, input), alone), 0);
  face->SetOutputBlend(nullptr);
}

// Fine detail that a mesh moves by a quarter of a pixel across and down is kept: a linear blend
// of the four nearest texels kept 0.63 of a grating of 4 pixels' period, the cubic keeps 0.89.
TEST_F(MeshTest, ShapingKeepsTheFineDetailItMoves) {
  constexpr int kLarge = 64;
  Picture input = Picture::Filled(kLarge, kLarge, {0, 0, 0, 255});
  for (int y = 0; y < kLarge; ++y)
    for (int x = 0; x < kLarge; ++x) {
      const double level = 128 + 50 * std::sin(x * M_PI / 2 + 0.4) * std::sin(y * M_PI / 2 + 0.4);
      for (int c = 0; c < 3; ++c) input.at(x, y)[c] = static_cast<uint8_t>(std::lround(level));
    }
  algorithm::TriangleShapeData mesh;
  for (int corner = 0; corner < 4; ++corner) {
    const float x = (16.0f + 32 * (corner & 1)) / kLarge, y = (16.0f + 32 * (corner >> 1)) / kLarge;
    mesh.positions.insert(mesh.positions.end(), {x * 2 - 1, y * 2 - 1});
    mesh.texcoords.insert(mesh.texcoords.end(), {x + 0.25f / kLarge, y + 0.25f / kLarge});
  }
  mesh.indices = {0, 1, 2, 1, 3, 2};
  auto face = MakeRef<FaceShapeComponent>(&engine_, alg_);
  face->SetMeshes({mesh});
  const Picture out = RunStep(*face, input);
  const nexo::test::DetailBox box{"moved", 20, 20, 44, 44};
  const double kept = nexo::test::FineDetail(out.rgba.data(), kLarge, kLarge, 4, box) /
                      nexo::test::FineDetail(input.rgba.data(), kLarge, kLarge, 4, box);
  EXPECT_GE(kept, 0.8);
  EXPECT_LE(kept, 1.05);
}

TEST_F(MeshTest, ShapeParametersAreScaledAndKept) {
  alg_->SetFactory(algorithm::kAlgBizFaceAai, nullptr);  // Whatever another test registered.
  auto face = MakeRef<FaceShapeComponent>(&engine_, alg_);
  face->SetParamScale(0.5f);
  face->SetShapeParam(3, 0.8f);
  EXPECT_FLOAT_EQ(face->GetPendingParams().at(3), 0.4f);
  EXPECT_EQ(face->TakePendingParams().size(), 1u);
  EXPECT_TRUE(face->GetPendingParams().empty());
  face->SetShapeEnabled(true);  // No face algorithm here: not subscribed, but on.
  EXPECT_TRUE(face->IsEnabled());
  EXPECT_FALSE(face->IsSubscribed());
  auto body = MakeRef<BodyShapeComponent>(&engine_, alg_);
  body->SetShapeParam(6, 0.3f);
  body->SetShapeParam(6, 0.2f);
  EXPECT_FLOAT_EQ(body->GetShapeParams().at(6), 0.2f);
}

// With the product's algorithm families, the parameters set before a component subscribes reach
// the algorithm its subscription makes, and later ones reach it at once; switched off, which
// releases the algorithm, and on again, the body's parameters all reach the new one.
TEST_F(MeshTest, ShapeParametersReachTheirAlgorithms) {
  algorithm::RegisterVisionAlgorithms();
  auto alg = algorithm::AlgEngine::Create(&engine_);
  auto body = MakeRef<BodyShapeComponent>(&engine_, alg);
  body->SetShapeParam(2, 0.4f);
  body->SetShapeEnabled(true);
  const auto shaper = alg->GetAlgorithmAs<algorithm::AlgBodyShape>(algorithm::kAlgBizBodyShape);
  ASSERT_NE(shaper, nullptr);
  EXPECT_FLOAT_EQ(shaper->GetShapeParams().at(2), 0.4f);
  body->SetShapeParam(5, 0.7f);
  EXPECT_FLOAT_EQ(shaper->GetShapeParams().at(5), 0.7f);

  auto brow = MakeRef<EyeBrowShapeComponent>(&engine_, alg);
  brow->mode = 22;
  brow->LoadEyebrowParams(std::string(NEXO_EFFECTS_RESOURCE_DIR) + "/makeup/eyebrow/arched");
  brow->SetDeformActive(true);
  const auto deform =
      alg->GetAlgorithmAs<algorithm::AlgEyebrowDeform>(algorithm::kAlgBizEyebrowDeform);
  ASSERT_NE(deform, nullptr);
  EXPECT_TRUE(deform->UpdateEyebrowParams());
  EXPECT_FALSE(deform->GetStylePoints().empty());
  body->SetShapeEnabled(false);
  brow->SetDeformActive(false);

  body->SetShapeEnabled(true);
  const auto again = alg->GetAlgorithmAs<algorithm::AlgBodyShape>(algorithm::kAlgBizBodyShape);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->GetShapeParams(), (std::map<int, float>{{2, 0.4f}, {5, 0.7f}}));
  body->SetShapeEnabled(false);
}

// A makeup mesh over pixels [x0, x0 + n)^2 with (x, y, z) pixel positions and (u, v, 0) values.
SharedRef<algorithm::Face3dData> MakeupMesh(Engine* engine, int x0, int n, uint32_t gender) {
  auto mesh = algorithm::Face3dData::Create(engine);
  mesh->frame_width = mesh->frame_height = kSize;
  mesh->face_count = 1;
  mesh->gender_bits = gender;
  for (int corner = 0; corner < 4; ++corner) {
    const float x = static_cast<float>(x0 + (corner & 1) * n);
    const float y = static_cast<float>(x0 + (corner >> 1) * n);
    mesh->positions.insert(mesh->positions.end(), {x, y, 0});
    mesh->texcoords.insert(mesh->texcoords.end(),
                           {static_cast<float>(corner & 1), static_cast<float>(corner >> 1), 0});
  }
  mesh->indices = {0, 1, 2, 1, 3, 2};
  return mesh;
}

TEST_F(MeshTest, MakeupPartsDrawOnTheirMeshesWithTheFaceAlpha) {
  const Picture input = Ramp();
  auto makeup = MakeRef<MakeupComponent>(&engine_, alg_);
  EXPECT_EQ(makeup->mode, 21);
  auto lips = SpriteComponent::Create(&engine_);
  lips->SetInputTexture(Upload(Picture::Filled(4, 4, {255, 0, 0, 255})));
  makeup->SetMakeupSprite(0, lips);
  makeup->SetMakeupSprite(11, lips);  // Outside the parts: ignored.
  EXPECT_FALSE(makeup->GetMakeupSprite(11));
  makeup->SetFemaleAlpha(0, 0.5f);
  makeup->SetMaleAlpha(0, 1.0f);
  EXPECT_FALSE(makeup->RenderStep(Upload(input), *Target(kSize, kSize)));  // No mesh yet.

  makeup->OnMakeupMesh(0, MakeupMesh(&engine_, 16, 8, 0).get());
  Picture out = RunStep(*makeup, input);
  EXPECT_TRUE(OnlyInside(out, input, 16, 16, 24, 24));
  EXPECT_NEAR(out.at(20, 20)[0], (255 + input.at(20, 20)[0]) / 2, 2);
  makeup->OnMakeupMesh(0, MakeupMesh(&engine_, 16, 8, 1).get());  // A male face.
  out = RunStep(*makeup, input);
  EXPECT_EQ(out.at(20, 20)[0], 255);
  EXPECT_EQ(out.at(20, 20)[1], 0);

  // The eyeball shows only inside its mask: the left half of its square here.
  auto eyeball = SpriteComponent::Create(&engine_);
  eyeball->SetInputTexture(Upload(Picture::Filled(4, 4, {0, 0, 255, 255})));
  makeup->SetMakeupSprite(0, nullptr);
  makeup->SetMakeupSprite(kMakeupEyeballPart, eyeball);
  auto eye_mesh = MakeupMesh(&engine_, 8, 8, 0);
  makeup->SetFemaleAlpha(kMakeupEyeballPart, 1.0f);
  makeup->OnMakeupMesh(kMakeupEyeballPart, eye_mesh.get());
  EXPECT_EQ(MaxDifference(RunStep(*makeup, input), input), 0);  // No mask.
  std::vector<uint8_t> mask_bytes(kSize * kSize, 0);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < 12; ++x) mask_bytes[y * kSize + x] = 255;
  auto mask = MakeRef<algorithm::Face3dMaskInfo>(&engine_);
  mask->mask = mask_bytes.data();
  mask->width = mask->height = kSize;
  eye_mesh->extra = mask;
  makeup->OnMakeupMesh(kMakeupEyeballPart, eye_mesh.get());
  out = RunStep(*makeup, input);
  EXPECT_TRUE(OnlyInside(out, input, 8, 8, 12, 16));
  EXPECT_EQ(out.at(9, 10)[2], 255);
}

// Where a face mesh folds (over the nose of a face turned aside) its triangles overlap in the
// picture: the makeup is blended there once, as where they do not. A half-transparent picture on
// a square of [8, 24)^2 whose mesh also holds a smaller square [12, 20)^2 over it gives every
// pixel what the square alone gives it, in each blend type, and leaves the rest as it came.
// Before, the smaller square was blended a second time, 31 to 40 levels off in the four types (a
// normal blend of red at half strength went from 127 + r / 2 to 191 + r / 4 there).
TEST_F(MeshTest, MakeupIsBlendedOnceWhereItsMeshFolds) {
  const Picture input = Ramp();
  const auto folded = [this](bool fold) {
    SharedRef<algorithm::Face3dData> mesh = MakeupMesh(&engine_, 8, 16, 0);
    if (!fold) return mesh;
    const SharedRef<algorithm::Face3dData> inner = MakeupMesh(&engine_, 12, 8, 0);
    mesh->positions.insert(mesh->positions.end(), inner->positions.begin(), inner->positions.end());
    mesh->texcoords.insert(mesh->texcoords.end(), inner->texcoords.begin(), inner->texcoords.end());
    for (const uint16_t index : inner->indices) mesh->indices.push_back(index + 4);
    return mesh;
  };
  auto picture = SpriteComponent::Create(&engine_);
  picture->SetInputTexture(Upload(Picture::Filled(4, 4, {255, 0, 0, 128})));
  for (const ImageBlendType blend : {ImageBlendType::kNormal, ImageBlendType::kMultiply,
                                     ImageBlendType::kScreen, ImageBlendType::kAdd}) {
    SCOPED_TRACE(static_cast<int>(blend));
    auto makeup = MakeRef<MakeupComponent>(&engine_, alg_);
    makeup->SetMakeupSprite(0, picture);
    makeup->SetBlendType(0, static_cast<int32_t>(blend));
    makeup->OnMakeupMesh(0, folded(false).get());
    const Picture once = RunStep(*makeup, input);
    makeup->OnMakeupMesh(0, folded(true).get());
    const Picture out = RunStep(*makeup, input);
    EXPECT_TRUE(OnlyInside(out, input, 8, 8, 24, 24));
    EXPECT_EQ(MaxDifference(out, once), 0);
    EXPECT_GT(MaxDifference(once, input), 40);
  }
}

TEST_F(MeshTest, MakeupTypesAndFrameSequences) {
  for (int type = -1; type <= 11; ++type) {
    SCOPED_TRACE(type);
    EXPECT_EQ(MakeupComponent::IsMakeupType(type),
              type >= 0 && type <= 10 && (type < 7 || type > 9));
  }
  auto frames = MakeRef<MakeupEyeballComponent>(&engine_);
  EXPECT_FALSE(frames->HasImages());
  frames->SetImages(2, {"a.png", "b.png"});
  EXPECT_TRUE(frames->HasImages());
  EXPECT_EQ(frames->GetPartBlendType(kMakeupEyeballPart), 2);
  frames->SetPartImages(kMakeupEyeballPart, 3, {"a.png", "b.png"});  // Equal list: no change.
  EXPECT_EQ(frames->GetPartBlendType(kMakeupEyeballPart), 2);
  frames->SetPartAlpha(kMakeupEyeballPart, 1.005f);
  EXPECT_FALSE(frames->IsPartDirty(kMakeupEyeballPart));
  frames->SetPartAlpha(kMakeupEyeballPart, 0.5f);
  EXPECT_TRUE(frames->IsPartDirty(kMakeupEyeballPart));
  frames->SetPartImages(12, 0, {"a.png"});
  frames->ClearPart(kMakeupEyeballPart);
  EXPECT_FALSE(frames->HasImages());
}

// A step that plans its next draw (as a chain does before it converts a YUV picture only where
// its steps reach) changes nothing outside the boxes it planned, and draws from what it planned
// from even when newer meshes or faces come before the draw: those wait for the draw after it.
// Shaping, makeup, face retouching and the mosaic, each planned at one place and given another.
TEST_F(MeshTest, APlannedDrawKeepsToItsPlan) {
  const Picture input = Ramp();
  auto shape = MakeRef<FaceShapeComponent>(&engine_, alg_);
  auto makeup = MakeRef<MakeupComponent>(&engine_, alg_);
  auto lips = SpriteComponent::Create(&engine_);
  lips->SetInputTexture(Upload(Picture::Filled(4, 4, {255, 0, 0, 255})));
  makeup->SetMakeupSprite(0, lips);
  makeup->SetFemaleAlpha(0, 1.0f);
  auto retouch = MakeRef<FaceBuffingComponent>(&engine_, alg_);
  retouch->SetLipstick(1.0f);
  retouch->SetBlush(1.0f);
  auto mosaic = MakeRef<FaceEffectsMosaicingComponent>(&engine_, alg_);
  mosaic->SetIntensity(0.25f);
  // Two places far apart: a square at the first and the last corner, or a face in the left and
  // the right half.
  const auto face = [](bool second) {
    return std::vector<Rect>{{second ? 0.6f : 0.05f, 0.05f, 0.35f, 0.35f}};
  };
  const struct {
    const char* name;
    RenderComponent& step;
    std::function<void(bool second)> place;
  } cases[] = {
      {"shape", *shape,
       [&](bool second) {
         auto mesh = algorithm::Face3dData::Create(&engine_);
         const int at = second ? 20 : 4;
         static_cast<algorithm::TriangleShapeData&>(*mesh) = Square(at, at, 8, 0.1f);
         shape->OnFaceMeshes(mesh.get(), 1);
       }},
      {"makeup", *makeup,
       [&](bool second) {
         makeup->OnMakeupMesh(0, MakeupMesh(&engine_, second ? 20 : 4, 8, 0).get());
       }},
      {"retouch", *retouch, [&](bool second) { retouch->SetFaceRects(face(second)); }},
      {"mosaic", *mosaic, [&](bool second) { mosaic->SetFaceRects(face(second)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.place(false);
    DrawReach reach;
    ASSERT_TRUE(c.step.PlanDraw(SSize{kSize, kSize}, reach));
    ASSERT_FALSE(reach.changes.empty());
    c.place(true);
    const Picture planned = RunStep(c.step, input);
    c.step.ForgetPlan();
    const Picture next = RunStep(c.step, input);
    int inside = 0, outside = 0, differ = 0;
    for (int y = 0; y < kSize; ++y) {
      for (int x = 0; x < kSize; ++x) {
        const bool within = std::any_of(
            reach.changes.begin(), reach.changes.end(),
            [&](const PixelBox& b) { return x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1; });
        const int change = MaxDifference(planned, input, x, y, x + 1, y + 1);
        (within ? inside : outside) = std::max(within ? inside : outside, change);
        if (!within) differ = std::max(differ, MaxDifference(next, input, x, y, x + 1, y + 1));
      }
    }
    EXPECT_GT(inside, 4);
    EXPECT_EQ(outside, 0);
    EXPECT_GT(differ, 4);  // Once the plan is let go the newer place is drawn.
  }
}

}  // namespace
}  // namespace bellis
