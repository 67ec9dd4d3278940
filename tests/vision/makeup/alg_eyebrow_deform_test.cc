/*
 * Runs the eyebrow warp through a real engine on made-up faces and checks the meshes that reach a
 * subscriber. The fixture copies the style files into a temporary folder, plugs in a face source
 * and registers a callback that stores what it receives. A test then places faces, sets a style
 * path and mode, runs a frame and reads the stored meshes. Texture coordinates are the source in
 * 0..1 of the frame and positions the target in -1..1, so a vertex stays put when its position is
 * twice its texture coordinate minus 1.
 */
#include "vision/makeup/alg_eyebrow_deform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "makeup_fixture.h"
#include "support/files.h"
#include "vision/framework/alg_engine.h"
#include "vision/makeup/makeup_algorithms.h"

namespace bellis::algorithm {
namespace {

using test::FaceSource;
using test::kMakeupDir;
using test::PlacedFace;
using test::Pose;

// Only the address matters: it is the key under which subscriptions are registered and later
// removed together.
int kOwner;

TEST(EyebrowParamFileName, PicksTheFileOfTheMode) {
  // A path ending in .txt is taken as it is, even when its name disagrees with the mode
  // (arched.half.txt with 22). Otherwise the last component's extension gives way to .whole.txt
  // for 22 or .half.txt for 21; the dot in the folder /a.b is not an extension.
  const struct {
    const char* path;
    int32_t mode;
    const char* file;
  } cases[] = {
      {"/a/arched.txt", 22, "/a/arched.txt"},
      {"/a/arched.style", 22, "/a/arched.whole.txt"},
      {"/a/arched.style", 21, "/a/arched.half.txt"},
      {"/a/arched", 21, "/a/arched.half.txt"},
      {"/a.b/arched", 22, "/a.b/arched.whole.txt"},
      {"/a/arched.half.txt", 22, "/a/arched.half.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(EyebrowParamFileName(c.path, c.mode), c.file) << c.path;
}

class EyebrowTest : public testing::Test {
 protected:
  void SetUp() override {
    RegisterMakeupAlgorithms();
    // Tests add and overwrite style files, so they work on a copy and leave the shared folder
    // unchanged.
    std::filesystem::copy(kMakeupDir + "/eyebrow", dir_.path());
    engine_ = AlgEngine::Create();
    source_ = test::PlugFaceSource(*engine_);
    engine_->SetModelPath(kAlgBizEyebrowDeform, kMakeupDir);
    engine_->SetOutRect({0, 0, 640, 480}, true);
    func_ = MakeFunc<AlgEyeBrowDeformFunc>(nullptr, &kOwner, [this](Face3dData* first, int count) {
      ++calls_;
      // Copied so that tests can read the meshes after the frame. The first mesh is read even when
      // the count is 0, which relies on a frame without faces still passing one empty mesh.
      meshes_.assign(first, first + count);
      first_ = *first;
    });
    ASSERT_TRUE(engine_->RegisterFunc(func_));
    deform_ = engine_->GetAlgorithmAs<AlgEyebrowDeform>(kAlgBizEyebrowDeform);
    ASSERT_TRUE(deform_);
  }
  // The callback captures this fixture, so it has to be unregistered before the members it writes
  // to are destroyed.
  void TearDown() override { engine_->UnRegisterFuncByOwner(&kOwner); }

  std::string Style(const std::string& name) const { return dir_.File(name); }
  // Faces and angles are parallel lists, refilled together so that index i means the same face in
  // both.
  void SetFaces(const std::vector<Pose>& poses) {
    FaceSource& source = **source_;
    source.faces.clear();
    source.angles.clear();
    for (const Pose& pose : poses) {
      source.faces.push_back(PlacedFace(pose));
      source.angles.push_back({0, 0, pose.roll});
    }
  }
  // Tests read the results right after this returns, so delivery has to happen inside Process.
  void Frame() {
    engine_->SetCurrentInput(
        MakeRef<AlgInputData>(nullptr, pixel_, SSize{640, 480}, 4, 0, 0, 1.0f, 0, 0, 0));
    engine_->Process(0);
  }

  // Declared first and so destroyed last, after the members that may still use its files.
  nexo::test::TempDir dir_;
  std::shared_ptr<AlgEngine> engine_;
  std::shared_ptr<FaceSource*> source_;
  std::shared_ptr<AlgEyebrowDeform> deform_;
  SharedRef<AlgEyeBrowDeformFunc> func_;
  uint8_t pixel_[640 * 480 * 3] = {};
  // Counts deliveries, not faces: a frame with two faces adds 1.
  int calls_ = 0;
  Face3dData first_;
  std::vector<Face3dData> meshes_;
};

// The (x, y) of vertex v of a two-float list.
Vec2 At(const std::vector<float>& list, int v) { return {list[2 * v], list[2 * v + 1]}; }

TEST_F(EyebrowTest, EveryFaceGetsAWarpMeshOf72VerticesAnd134Triangles) {
  SetFaces({Pose{200, 0.25f, {60, 40}}, Pose{160, -0.4f, {360, 200}}});
  deform_->SetEyebrowParamPath(Style("natural"), kEyebrowModeWhole);
  Frame();
  ASSERT_EQ(calls_, 1);
  ASSERT_EQ(meshes_.size(), 2u);
  EXPECT_EQ(first_.face_count, 2);
  for (const Face3dData& mesh : meshes_) {
    ASSERT_EQ(mesh.positions.size(), 2u * kEyebrowMeshVertices);
    ASSERT_EQ(mesh.texcoords.size(), 2u * kEyebrowMeshVertices);
    ASSERT_EQ(mesh.indices.size(), 3u * kEyebrowMeshTriangles);
    EXPECT_EQ(mesh.indices[0], 67);
    EXPECT_EQ(mesh.indices.back(), 61);
    for (uint16_t index : mesh.indices) ASSERT_LT(index, kEyebrowMeshVertices);
    // The natural style is the standard face's own brows: every target is where the brow is.
    for (int v = 0; v < kEyebrowMeshVertices; ++v) {
      // A source at 0.25 of the frame must give the position 2 * 0.25 - 1 = -0.5; y is not
      // flipped.
      const Vec2 p = At(mesh.positions, v);
      const Vec2 t = At(mesh.texcoords, v);
      EXPECT_NEAR(p.x, 2 * t.x - 1, 1e-4) << v;
      EXPECT_NEAR(p.y, 2 * t.y - 1, 1e-4) << v;
    }
  }
  // Sources are the widened brows in 0..1 of the frame.
  const auto face = PlacedFace(Pose{200, 0.25f, {60, 40}});
  // Sources are stretched 1.2 times in height about this middle line, while x is unchanged: a
  // point 10 pixels above it is sampled 12 pixels above.
  const float cy = (face[153].y + face[159].y) / 2;
  const Vec2 source = At(meshes_[0].texcoords, 2);
  EXPECT_NEAR(source.x, face[152].x / 640, 1e-5);
  EXPECT_NEAR(source.y, (cy + 1.2f * (face[152].y - cy)) / 480, 1e-5);
  EXPECT_NEAR(At(meshes_[0].texcoords, 13).x, face[117].x / 640, 1e-5);
  EXPECT_EQ(At(meshes_[0].texcoords, 64).x, 0);
  EXPECT_EQ(At(meshes_[0].texcoords, 68).y, 1);
  EXPECT_EQ(At(meshes_[0].positions, 68).y, 1);
}

TEST_F(EyebrowTest, AStyleMovesTheBrowsAndNothingElse) {
  SetFaces({Pose{220, 0.0f, {100, 60}}});
  deform_->SetEyebrowParamPath(Style("arched.style"), kEyebrowModeWhole);
  Frame();
  ASSERT_EQ(meshes_.size(), 1u);
  // This refers into the stored meshes, which the next frame replaces, so the rise is taken as a
  // plain number before that.
  const Face3dData& mesh = meshes_[0];
  // Arched: the middle of each brow rises, its ends stay.
  const float rise = At(mesh.texcoords, 3).y - (At(mesh.positions, 3).y + 1) / 2;
  // Y grows downwards, so a target above its source gives a positive rise; 0.003 of 480 rows is
  // about 1.4 pixels.
  EXPECT_GT(rise, 0.003f);
  EXPECT_NEAR((At(mesh.positions, 0).y + 1) / 2, At(mesh.texcoords, 0).y, 1e-4);
  for (int v = 13; v < 32; ++v) {
    EXPECT_NEAR(At(mesh.positions, v).x, 2 * At(mesh.texcoords, v).x - 1, 1e-5) << v;
    EXPECT_NEAR(At(mesh.positions, v).y, 2 * At(mesh.texcoords, v).y - 1, 1e-5) << v;
  }
  // Half as far in the half-strength file.
  deform_->SetEyebrowParamPath(Style("arched.style"), kEyebrowModeHalf);
  Frame();
  const float half = At(meshes_[0].texcoords, 3).y - (At(meshes_[0].positions, 3).y + 1) / 2;
  // For a rise of 0.010 this accepts 0.004 to 0.006.
  EXPECT_NEAR(half, rise / 2, rise / 10);
}

TEST_F(EyebrowTest, TheFileIsReadOnTheFrameAfterAChange) {
  SetFaces({Pose{}});
  // Nothing is shown before a style is read, nor for an empty path.
  Frame();
  EXPECT_EQ(calls_, 0);
  const std::string missing = dir_.File("later");
  deform_->SetEyebrowParamPath(missing, kEyebrowModeHalf);
  // Replaces the path above before it was ever read. Taking up the empty path counts as an update
  // once, and the second call finds nothing new.
  deform_->SetEyebrowParamPath("", kEyebrowModeHalf);
  EXPECT_TRUE(deform_->UpdateEyebrowParams());
  EXPECT_FALSE(deform_->UpdateEyebrowParams());
  Frame();
  EXPECT_EQ(calls_, 0);
  // A missing file is tried again on every frame until it appears.
  deform_->SetEyebrowParamPath(missing, kEyebrowModeHalf);
  Frame();
  EXPECT_EQ(calls_, 0);
  std::filesystem::copy(Style("straight.half.txt"), missing + ".half.txt");
  Frame();
  EXPECT_EQ(calls_, 1);
  const std::vector<float> straight = deform_->GetStylePoints();

  // The same path and mode again do not reread the file.
  std::filesystem::copy(Style("arched.half.txt"), missing + ".half.txt",
                        std::filesystem::copy_options::overwrite_existing);
  deform_->SetEyebrowParamPath(missing, kEyebrowModeHalf);
  deform_->SetEyebrowParamPath(missing, 5);  // Not a mode: the stored one holds.
  Frame();
  EXPECT_EQ(deform_->GetStylePoints(), straight);
  // A change of mode alone does.
  std::filesystem::copy(Style("arched.whole.txt"), missing + ".whole.txt");
  deform_->SetEyebrowParamPath(missing, kEyebrowModeWhole);
  Frame();
  EXPECT_NE(deform_->GetStylePoints(), straight);
  // Six frames ran, but only the last three had a style loaded.
  EXPECT_EQ(calls_, 3);
}

TEST_F(EyebrowTest, AFrameWithoutFacesDeliversOneEmptyMesh) {
  deform_->SetEyebrowParamPath(Style("natural"), kEyebrowModeHalf);
  Frame();
  ASSERT_EQ(calls_, 1);
  EXPECT_TRUE(meshes_.empty());
  EXPECT_EQ(first_.face_count, 0);
  EXPECT_TRUE(first_.positions.empty());
  EXPECT_TRUE(first_.indices.empty());
}

TEST_F(EyebrowTest, RingsOfAFaceAtTheEdgeStayInTheFrame) {
  // The first brow straddles the frame's left and top edges.
  SetFaces({Pose{300, 0, {-93, -90}}});
  deform_->SetEyebrowParamPath(Style("arched"), kEyebrowModeWhole);
  Frame();
  ASSERT_EQ(meshes_.size(), 1u);
  // The last four are the first four plus 32, the same places around the other brow.
  for (int v : {24, 25, 30, 31, 56, 57, 62, 63}) {
    const Vec2 t = At(meshes_[0].texcoords, v);
    EXPECT_GE(t.x, 0);
    EXPECT_LE(t.x, 1);
    EXPECT_GE(t.y, 0);
    EXPECT_LE(t.y, 1);
  }
  // Exactly 0 shows that the vertex was clamped to the corner, not that the ring happened to fit.
  EXPECT_EQ(At(meshes_[0].texcoords, 24).x, 0);
  EXPECT_EQ(At(meshes_[0].texcoords, 24).y, 0);
}

TEST_F(EyebrowTest, DamagedStyleFilesAreRefusedAndTheStyleInUseStays) {
  SetFaces({Pose{}});
  deform_->SetEyebrowParamPath(Style("natural"), kEyebrowModeHalf);
  Frame();
  const std::vector<float> natural = deform_->GetStylePoints();
  ASSERT_EQ(natural.size(), 52u);
  const std::string original = nexo::test::ReadText(Style("arched.half.txt"));
  // The last entry begins with a 400-digit number, too large even for a double.
  std::vector<std::string> broken = {
      "",
      original.substr(0, original.size() / 3),
      original.substr(0, original.rfind("\n", original.size() - 2) + 1),  // 25 triangles.
      original.substr(0, original.size() - 4) + "9999\n",                 // No such triangle.
      original.substr(0, original.size() - 4) + "-1\n",
      std::string(400, '1') + "\n" + original,
  };
  for (size_t i = 0; i < broken.size(); ++i) {
    SCOPED_TRACE(i);
    // A new name each round, because an unchanged path and mode would not be read again.
    const std::string path = dir_.File("broken" + std::to_string(i) + ".txt");
    nexo::test::WriteText(path, broken[i]);
    deform_->SetEyebrowParamPath(path, kEyebrowModeHalf);
    EXPECT_FALSE(deform_->UpdateEyebrowParams());
    EXPECT_EQ(deform_->GetStylePoints(), natural);
    Frame();
    ASSERT_EQ(meshes_.size(), 1u);
    EXPECT_EQ(meshes_[0].positions.size(), 2u * kEyebrowMeshVertices);
  }
  // Mutated files may load or not, but never break a frame.
  std::mt19937 random(123);
  const std::string mutations = "0123456789-. \n";
  for (int round = 0; round < 40; ++round) {
    std::string text = original;
    for (int n = 0; n < 3; ++n)
      text[random() % text.size()] = mutations[random() % mutations.size()];
    const std::string path = dir_.File("mutated" + std::to_string(round) + ".txt");
    nexo::test::WriteText(path, text);
    deform_->SetEyebrowParamPath(path, kEyebrowModeHalf);
    Frame();
    for (const Face3dData& mesh : meshes_) {
      // Positions hold two floats a vertex: with 144 floats, index 71 passes (142) and 72 fails
      // (144).
      for (uint16_t index : mesh.indices) ASSERT_LT(2u * index, mesh.positions.size());
    }
  }
}

TEST_F(EyebrowTest, TheLastSubscriptionTakesTheFaceSubscriptionAlong) {
  engine_->SetKeepAlive(kAlgBizEyebrowDeform, true);
  EXPECT_TRUE(deform_->IsFaceInfoSubscribed());
  auto second = MakeFunc<AlgEyeBrowDeformFunc>(nullptr, &kOwner, [](Face3dData*, int) {});
  ASSERT_TRUE(engine_->RegisterFunc(second));
  engine_->UnRegisterFunc(second);
  EXPECT_TRUE(deform_->IsFaceInfoSubscribed());
  // The face subscription outlives the first removal and ends with this one, after which the
  // engine has no face detection left.
  engine_->UnRegisterFunc(func_);
  EXPECT_FALSE(deform_->IsFaceInfoSubscribed());
  EXPECT_EQ(engine_->GetAlgorithm(kAlgBizFaceDetect), nullptr);
}

TEST_F(EyebrowTest, TheStyleMayChangeWhileFramesRun) {
  SetFaces({Pose{}});
  std::atomic<bool> done{false};
  std::thread setter([this, &done] {
    // The remainders by 2 and 3 together go through all four pairs of style and mode every six
    // rounds.
    for (int round = 0; round < 200; ++round) {
      deform_->SetEyebrowParamPath(Style(round % 2 ? "arched" : "straight"),
                                   round % 3 ? kEyebrowModeHalf : kEyebrowModeWhole);
    }
    done = true;
  });
  while (!done) Frame();
  // The loop above may end without running a frame, so the checks rest on one more frame, run once
  // no further change can come.
  setter.join();
  Frame();
  ASSERT_EQ(meshes_.size(), 1u);
  EXPECT_EQ(meshes_[0].indices.size(), 3u * kEyebrowMeshTriangles);
}

}  // namespace
}  // namespace bellis::algorithm
