/*
 * Runs the makeup algorithm inside an engine whose face detector is replaced by a scripted face
 * source, and checks what reaches each subscription. A test subscribes to makeup types, places
 * faces, runs frames and then reads the meshes its callbacks recorded. Subscribing comes before
 * placing faces, because the pointer to the source stays null until the engine makes that source.
 * One test also adds and removes subscriptions on a second thread while frames run.
 */
#include "vision/makeup/alg_makeup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "makeup_fixture.h"
#include "vision/framework/alg_engine.h"
#include "vision/makeup/makeup_algorithms.h"

namespace bellis::algorithm {
namespace {

using test::FaceSource;
using test::kMakeupDir;
using test::PlacedFace;
using test::Pose;

// Only the address matters: it marks this fixture's subscriptions so that TearDown can drop them
// together.
int kOwner;

// The mesh is copied inside the callback, so later frames leave it alone. The extra is a shared
// reference, so changes to a reused mask show through an old delivery.
struct Delivery {
  MakeupType type;
  Face3dData mesh;
  SharedRef<Face3DExtraInfo> extra;
};

class MakeupTest : public testing::Test {
 protected:
  void SetUp() override {
    RegisterMakeupAlgorithms();
    engine_ = AlgEngine::Create();
    source_ = test::PlugFaceSource(*engine_);
    engine_->SetModelPath(kAlgBizMakeup, kMakeupDir);
    engine_->SetOutRect({0, 0, 640, 480}, true);
  }
  // The callbacks capture this fixture, so they must be gone before its members are destroyed.
  void TearDown() override { engine_->UnRegisterFuncByOwner(&kOwner); }

  SharedRef<AlgMakeupFunc> Subscribe(MakeupType type) {
    auto func = MakeFunc<AlgMakeupFunc>(nullptr, &kOwner, type, [this, type](Face3dData* mesh) {
      deliveries_.push_back({type, *mesh, mesh->extra});
    });
    EXPECT_TRUE(engine_->RegisterFunc(func));
    return func;
  }
  std::shared_ptr<AlgMakeup> Makeup() const {
    return engine_->GetAlgorithmAs<AlgMakeup>(kAlgBizMakeup);
  }
  // Follows a raw pointer that the engine's factory fills in; it does not keep the source alive.
  FaceSource& Source() const { return **source_; }
  void SetFaces(const std::vector<Pose>& poses) {
    Source().faces.clear();
    Source().angles.clear();
    for (const Pose& pose : poses) {
      Source().faces.push_back(PlacedFace(pose));
      Source().angles.push_back({0.1f, 0.2f, pose.roll});
    }
  }
  // Feeds one flat grey picture of four bytes a pixel, whatever the format says. The pixels sit in
  // a member because the input gets only a pointer to them. Deliveries are recorded by the time
  // this returns.
  void Frame(int width = 640, int height = 480, uint8_t format = 4) {
    pixels_.assign(static_cast<size_t>(width) * height * 4, 128);
    engine_->SetCurrentInput(MakeRef<AlgInputData>(nullptr, pixels_.data(), SSize{width, height},
                                                   format, 0, 0, 1.0f, 0, 0, 0));
    engine_->Process(0);
  }
  static int VerticesOfKind(int kind) {
    FaceMeshFitter fitter;
    fitter.Setup(kind, kMakeupDir, test::FileOpener());
    return fitter.GetFaceVertexCount();
  }

  std::shared_ptr<AlgEngine> engine_;
  std::shared_ptr<FaceSource*> source_;
  std::vector<uint8_t> pixels_;
  std::vector<Delivery> deliveries_;
};

TEST_F(MakeupTest, FittersAndTheFaceSubscriptionLiveWithTheirSubscriptions) {
  const auto brow = Subscribe(MakeupType::kBrow);
  const auto brow2 = Subscribe(MakeupType::kBrow);
  const auto mouth = Subscribe(MakeupType::kMouth);
  ASSERT_TRUE(Makeup());
  EXPECT_TRUE(Makeup()->IsFaceInfoSubscribed());
  EXPECT_TRUE(Makeup()->HasFitter(MakeupType::kBrow));
  EXPECT_TRUE(Makeup()->HasFitter(MakeupType::kMouth));
  EXPECT_FALSE(Makeup()->HasFitter(MakeupType::kWhole));
  // A filled pointer shows that subscribing to makeup made the engine create the face source.
  ASSERT_NE(*source_, nullptr);

  engine_->UnRegisterFunc(brow);
  // The second brow subscription still needs the fitter; it goes only with the last one.
  EXPECT_TRUE(Makeup()->HasFitter(MakeupType::kBrow));
  engine_->UnRegisterFunc(brow2);
  EXPECT_FALSE(Makeup()->HasFitter(MakeupType::kBrow));
  EXPECT_TRUE(Makeup()->IsFaceInfoSubscribed());
  engine_->UnRegisterFunc(mouth);
  // Kept alive without subscribers, but no longer asking for faces.
  ASSERT_TRUE(Makeup());
  EXPECT_FALSE(Makeup()->IsFaceInfoSubscribed());
  EXPECT_EQ(engine_->GetAlgorithm(kAlgBizFaceDetect), nullptr);

  // Subscriptions the parts cannot serve are refused.
  auto plain = MakeRef<AlgBizFunc>(nullptr, kFuncMakeup, &kOwner);
  EXPECT_FALSE(engine_->RegisterFunc(plain));
  auto beyond =
      MakeFunc<AlgMakeupFunc>(nullptr, &kOwner, static_cast<MakeupType>(11), [](Face3dData*) {});
  EXPECT_FALSE(engine_->RegisterFunc(beyond));
  // A refused registration must not leave a face subscription behind.
  EXPECT_FALSE(Makeup()->IsFaceInfoSubscribed());
}

TEST_F(MakeupTest, EachSubscriptionGetsItsPartsMeshInOrder) {
  Subscribe(MakeupType::kEyeBall);
  Subscribe(MakeupType::kMouth);
  Subscribe(MakeupType::kBlush);
  Subscribe(MakeupType::kEyeShadow);
  SetFaces({Pose{200, 0.1f, {40, 60}}, Pose{150, -0.3f, {380, 200}}});
  Source().gender_bits = 2;
  engine_->render_flip_y = true;
  Frame();
  ASSERT_EQ(deliveries_.size(), 4u);
  const MakeupType order[] = {MakeupType::kEyeBall, MakeupType::kMouth, MakeupType::kBlush,
                              MakeupType::kEyeShadow};
  // Blush is fitted with the highlight mesh. The -1 marks a type that is delivered without
  // vertices or triangles.
  const int kinds[] = {kMeshKindEyeball, kMeshKindMouth, kMeshKindHighlight, -1};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Face3dData& mesh = deliveries_[i].mesh;
    EXPECT_EQ(deliveries_[i].type, order[i]);
    EXPECT_EQ(mesh.face_count, 2);
    EXPECT_EQ(mesh.gender_bits, 2u);
    EXPECT_EQ(mesh.frame_width, 640);
    EXPECT_EQ(mesh.frame_height, 480);
    ASSERT_EQ(mesh.angles.size(), 2u);
    EXPECT_FLOAT_EQ(mesh.angles[1][2], 0.3f);  // The roll follows the flipped render.
    // Both faces share one mesh, so it holds twice the vertices of a single face.
    const size_t vertices = kinds[i] < 0 ? 0 : 2 * static_cast<size_t>(VerticesOfKind(kinds[i]));
    EXPECT_EQ(mesh.positions.size(), 3 * vertices);
    EXPECT_EQ(mesh.texcoords.size(), 3 * vertices);
    for (uint16_t index : mesh.indices) ASSERT_LT(index, vertices);
    EXPECT_EQ(mesh.indices.empty(), vertices == 0);
  }
  // Eyeball makeup brings its eye mask.
  const auto mask = DynamicRefCast<Face3dMaskInfo>(deliveries_[0].extra);
  ASSERT_TRUE(mask);
  EXPECT_EQ(mask->width, 640);
  EXPECT_EQ(mask->height, 480);
  ASSERT_NE(mask->mask, nullptr);
  // The point is an eye of the first face. It lands near (103.8, 140.3), so the mask byte read is
  // 140 * 640 + 103 = 89703.
  const Vec2 eye = Pose{200, 0.1f, {40, 60}}.Place(0.31f, 0.42f);
  EXPECT_EQ(mask->mask[static_cast<int>(eye.y) * 640 + static_cast<int>(eye.x)], 255);
  EXPECT_EQ(mask->mask[0], 0);
  EXPECT_EQ(mask->lower_threshold, 60);  // A flat grey frame.
  EXPECT_EQ(mask->upper_threshold, 110);
  EXPECT_FALSE(deliveries_[1].extra);
}

TEST_F(MakeupTest, TheIrisRefinedForEyeballMakeupStaysInThePoints) {
  const Pose pose{400, 0, {100, 20}};  // Irises of radius 14, which grow to 15.
  Subscribe(MakeupType::kMouth);
  SetFaces({pose});
  Frame();
  // Taken by value with only the mouth subscribed, so it keeps the unrefined points when the next
  // frame runs.
  const std::vector<Vec3> plain = Makeup()->GetPoints();
  Subscribe(MakeupType::kEyeBall);
  Frame();
  // No dark run in a grey frame: every iris grows to int(1.1 r) / r about its whole-pixel centre.
  const std::vector<Vec3>& refined = Makeup()->GetPoints();
  // The refined centre loses its fraction, as a cast to int does.
  EXPECT_EQ(refined[259].x, static_cast<float>(static_cast<int>(plain[259].x)));
  EXPECT_GT(std::hypot(refined[245].x - refined[259].x, refined[245].y - refined[259].y),
            std::hypot(plain[245].x - plain[259].x, plain[245].y - plain[259].y) + 0.1f);
  // Point 200 belongs to the mouth and must not move with the irises.
  EXPECT_EQ(refined[200].y, plain[200].y);
  // The eyeball mesh carries the refined irises.
  const Face3dData& eyeball = deliveries_.back().mesh;
  // The eyeball contour starts at landmark 240, so vertex 5 is landmark 245; each vertex takes
  // three floats.
  EXPECT_EQ(eyeball.positions[5 * 3], refined[245].x);
}

TEST_F(MakeupTest, FramesWithoutFacesOrWithATinyOutRectStillDeliver) {
  Subscribe(MakeupType::kWhole);
  Frame();
  ASSERT_EQ(deliveries_.size(), 1u);
  EXPECT_EQ(deliveries_[0].mesh.face_count, 0);
  EXPECT_TRUE(deliveries_[0].mesh.positions.empty());
  EXPECT_TRUE(deliveries_[0].mesh.indices.empty());

  SetFaces({Pose{}});
  // This differs from the 640 by 480 picture on purpose: the mesh must report the size and third
  // word that came with the faces.
  Source().frame = {320, 240, 5};
  engine_->SetOutRect({0, 0, 5, 2}, true);
  Frame();
  ASSERT_EQ(deliveries_.size(), 2u);
  EXPECT_EQ(deliveries_[1].mesh.frame_width, 320);
  EXPECT_EQ(deliveries_[1].mesh.frame_height, 240);
  EXPECT_EQ(deliveries_[1].mesh.frame_word, 5u);
  EXPECT_FALSE(deliveries_[1].mesh.positions.empty());
}

TEST_F(MakeupTest, TheMaskFollowsTheFrameSize) {
  Subscribe(MakeupType::kEyeBall);
  SetFaces({Pose{100, 0, {20, 20}}});
  Frame(640, 480);
  auto mask = DynamicRefCast<Face3dMaskInfo>(deliveries_.back().extra);
  ASSERT_TRUE(mask);
  EXPECT_EQ(mask->size_changed, 1);
  mask->size_changed = 0;  // As the component's texture upload does.
  Frame(640, 480);
  // Still 0 after a frame of the same size, so the flag is raised by a change and not by each
  // frame.
  EXPECT_EQ(mask->size_changed, 0);
  Frame(320, 240);
  // Read through the reference from the earlier delivery: the algorithm updates the same mask
  // object. The source still reports 640 by 480, so the new size comes from the picture.
  EXPECT_EQ(mask->size_changed, 1);
  EXPECT_EQ(mask->width, 320);
  EXPECT_EQ(mask->mask, Makeup()->GetMaskBuffer(320, 240));
  EXPECT_EQ(Makeup()->GetMaskBuffer(0, 5), nullptr);

  // A frame that cannot be read as RGB gets an empty mask and the default limits.
  Frame(320, 240, 99);
  mask = DynamicRefCast<Face3dMaskInfo>(deliveries_.back().extra);
  EXPECT_EQ(mask->lower_threshold, 30);
  EXPECT_EQ(mask->upper_threshold, 90);
  // All 76800 bytes are zero although a face is present; the mesh is delivered all the same.
  EXPECT_EQ(std::count(mask->mask, mask->mask + 320 * 240, 0), 320 * 240);
  EXPECT_FALSE(deliveries_.back().mesh.positions.empty());
}

// Parts come and go on another thread while frames run; the sanitizers judge the hand-over.
TEST_F(MakeupTest, PartsMaySubscribeWhileFramesRun) {
  // This subscription stays for the whole test, so makeup keeps a subscriber while the others come
  // and go.
  Subscribe(MakeupType::kWhole);
  SetFaces({Pose{}});
  std::atomic<bool> done{false};
  std::thread parts([this, &done] {
    int other;
    for (int round = 0; round < 60; ++round) {
      // The cycle includes kWhole, which then has two subscriptions for a moment; removing the
      // second must leave the fitter in place.
      const auto type = static_cast<MakeupType>(round % kMakeupTypeCount);
      auto func = MakeFunc<AlgMakeupFunc>(nullptr, &other, type, [](Face3dData*) {});
      engine_->RegisterFunc(func);
      engine_->UnRegisterFunc(func);
    }
    done = true;
  });
  int frames = 0;
  // Runs at least three frames even if the other thread finishes first.
  while (!done || frames < 3) {
    Frame(64, 48);
    ++frames;
  }
  parts.join();
  EXPECT_TRUE(Makeup()->HasFitter(MakeupType::kWhole));
  EXPECT_FALSE(Makeup()->HasFitter(MakeupType::kMouth));
  // The other thread's callbacks record nothing, so each frame adds just the one kWhole delivery.
  EXPECT_EQ(deliveries_.size(), static_cast<size_t>(frames));
}

}  // namespace
}  // namespace bellis::algorithm
