/*
 * Checks how the fitter turns face landmarks into positions, texture coordinates and triangles,
 * and how it copes with damaged resource files. Most tests set up a fitter for one mesh kind,
 * place the standard face in known poses and compare the result with values worked out from the
 * landmarks and the loaded element set. In each face's vertices the contour points come first and
 * the patches of eight points last. The tests on damaged files work in a temporary copy of the
 * makeup folder and expect an empty mesh or one whose triangles stay within its vertices.
 */
#include "vision/makeup/face_mesh_fitter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "makeup_fixture.h"
#include "support/files.h"

namespace bellis::algorithm {
namespace {

using test::FileOpener;
using test::kMakeupDir;
using test::PlacedFace;
using test::Pose;

constexpr float kPi = 3.14159265f;

// Positions and texture coordinates both take three floats a vertex, so vertex i starts at 3 * i
// in either list.
struct Mesh {
  std::vector<float> positions, texcoords;
  std::vector<uint16_t> indices;
};

// Puts the points of all faces one after another and adds one angle triple a face, in the same
// order, since Fit receives flat points and a face count.
Mesh FitFaces(const FaceMeshFitter& fitter, const std::vector<Pose>& poses, bool flipped = false) {
  std::vector<Vec3> points;
  std::vector<std::vector<float>> angles;
  for (const Pose& pose : poses) {
    const auto face = PlacedFace(pose);
    points.insert(points.end(), face.begin(), face.end());
    angles.push_back({0.1f, -0.2f, pose.roll});
  }
  Mesh mesh;
  fitter.Fit(points, angles, mesh.positions, mesh.texcoords, mesh.indices,
             static_cast<int32_t>(poses.size()), flipped);
  return mesh;
}

// The contour vertices of one face in emission order: the landmark each stands for.
std::vector<int> ContourLandmarks(const MakeupElementSet& set, int kind, bool flipped) {
  // Ranges come in pairs and exclude their end: 150,163 stands for the 13 landmarks 150 to 162.
  // The patches are left out, so the result is shorter than a face's vertex list whenever the set
  // has any.
  std::vector<int> out;
  for (int e = 0; e < set.contour_count; ++e) {
    const auto& r = set.contours[e];
    for (size_t i = 0; i + 1 < r.size(); i += 2) {
      for (int n = 0; n < r[i + 1] - r[i]; ++n) {
        // Flipped eyeballs are walked backwards within each range: 240,243 would give 242, 241,
        // 240. Other kinds keep their order when flipped.
        out.push_back(kind == kMeshKindEyeball && flipped ? r[i + 1] - 1 - n : r[i] + n);
      }
    }
    // Rings follow the contour element they belong to.
    if ((kind == kMeshKindWhole || kind == kMeshKindEyebrow) && e < 2)
      out.insert(out.end(), 51, -1);
  }
  return out;
}

TEST(FaceMeshFitter, TurnedAndScaledStandardFacesKeepTheirContourTexture) {
  const std::vector<float>& std_face = test::StandardFace();
  // Two values for each of 280 points; the landmark numbers below index into this list.
  ASSERT_EQ(std_face.size(), 560u);
  for (int kind = 0; kind < kMeshKindCount; ++kind) {
    for (bool flipped : {false, true}) {
      SCOPED_TRACE("kind " + std::to_string(kind) + (flipped ? " flipped" : ""));
      FaceMeshFitter fitter;
      ASSERT_TRUE(fitter.Setup(kind, kMakeupDir, FileOpener()));
      ASSERT_TRUE(fitter.HasMesh());
      const MakeupElementSet& set = *fitter.GetSelectedSet();
      const size_t v = static_cast<size_t>(fitter.GetFaceVertexCount());
      // The default pose has no roll, and its texture coordinates are the reference for both posed
      // faces.
      const Mesh upright = FitFaces(fitter, {Pose{}}, flipped);
      const Pose turned{340, 0.6f, {400, 20}};
      const Pose small{90, -kPi / 2, {30, 300}};
      const Mesh two = FitFaces(fitter, {turned, small}, flipped);
      ASSERT_EQ(upright.positions.size(), 3 * v);
      ASSERT_EQ(two.positions.size(), 6 * v);
      ASSERT_EQ(two.texcoords.size(), 6 * v);
      ASSERT_EQ(two.indices.size(), 2 * set.triangles.size());
      for (size_t i = 0; i < set.triangles.size(); ++i) {
        ASSERT_EQ(two.indices[i], set.triangles[i]);
        // The second face repeats the triangles with every number raised by one face's vertex
        // count. This comparison holds while both faces fit into 16-bit numbers; wrapping has its
        // own test.
        ASSERT_EQ(two.indices[set.triangles.size() + i], set.triangles[i] + v);
      }
      const std::vector<int> landmarks = ContourLandmarks(set, kind, flipped);
      for (int face = 0; face < 2; ++face) {
        const Pose& pose = face == 0 ? turned : small;
        for (size_t i = 0; i < landmarks.size(); ++i) {
          if (landmarks[i] < 0) continue;
          // Skips the vertices of the earlier face, then i vertices of this one, at three floats
          // each.
          const size_t at = (face * v + i) * 3;
          // The texture is where the point lies on the standard face, whatever the pose ...
          EXPECT_EQ(two.texcoords[at], upright.texcoords[i * 3]);
          EXPECT_EQ(two.texcoords[at + 1], upright.texcoords[i * 3 + 1]);
          // ... and the position where the pose put it.
          const int k = landmarks[i];
          const Vec2 placed = pose.Place(std_face[2 * k], std_face[2 * k + 1]);
          EXPECT_NEAR(two.positions[at], placed.x, 1e-3);
          EXPECT_NEAR(two.positions[at + 1], placed.y, 1e-3);
        }
      }
    }
  }
}

TEST(FaceMeshFitter, ContourTextureFollowsTheElementOriginAndScale) {
  FaceMeshFitter fitter;
  fitter.Setup(kMeshKindMouth, kMakeupDir, FileOpener());
  const MakeupElementSet& set = *fitter.GetSelectedSet();
  const Mesh mesh = FitFaces(fitter, {Pose{}});
  const std::vector<float>& s = test::StandardFace();
  const Vec2 o = set.texture_origins[0];
  const Vec2 w = set.texture_scales[0];
  // The mouth contour is landmarks 176 to 239, so landmark 176 is vertex 0 and landmark 239 is
  // vertex 63.
  for (int k = 176; k < 240; ++k) {
    const size_t at = static_cast<size_t>(k - 176) * 3;
    // The distance from the element's origin is stretched by 1027 over its scale, so a scale of
    // 1027 would leave the distance as it is.
    EXPECT_FLOAT_EQ(mesh.texcoords[at], (s[2 * k] - o.x) * 1027.0f / w.x);
    EXPECT_FLOAT_EQ(mesh.texcoords[at + 1], (s[2 * k + 1] - o.y) * 1027.0f / w.y);
  }
}

TEST(FaceMeshFitter, MouthVerticesTakeTheLowestLipScore) {
  FaceMeshFitter fitter;
  fitter.Setup(kMeshKindMouth, kMakeupDir, FileOpener());
  // All basic landmarks start at 0.9, so a lower z in the mesh can only come from the two scores
  // changed below.
  auto face = PlacedFace(Pose{}, 0.9f);
  face[85].z = 0.2f;  // Rows 0-5 and 17-22.
  face[93].z = 0.4f;  // Rows 39-43 and 54-57.
  std::vector<float> positions, texcoords;
  std::vector<uint16_t> indices;
  fitter.Fit(face, {{0, 0, 0}}, positions, texcoords, indices, 1, false);
  // The score of a vertex is the third float of its position.
  const auto z = [&positions](int v) { return positions[v * 3 + 2]; };
  EXPECT_FLOAT_EQ(z(0), 0.2f);
  EXPECT_FLOAT_EQ(z(22), 0.2f);
  EXPECT_FLOAT_EQ(z(40), 0.4f);
  EXPECT_FLOAT_EQ(z(57), 0.4f);
  // Row 8 lies in neither group and keeps the common score.
  EXPECT_FLOAT_EQ(z(8), 0.9f);
  EXPECT_FLOAT_EQ(z(64), 1.0f);  // The first patch point.
}

TEST(FaceMeshFitter, AQuarterTurnLeansTheEyePatchesOntoTheNose) {
  FaceMeshFitter fitter;
  fitter.Setup(kMeshKindWhole, kMakeupDir, FileOpener());
  const MakeupElementSet& set = *fitter.GetSelectedSet();
  const Pose pose{200, kPi / 2, {50, 50}};
  const Mesh mesh = FitFaces(fitter, {pose});
  const auto face = PlacedFace(pose);
  // Patches close a face's vertices at eight points each. With two of them and v vertices, the
  // first starts at v - 16, and the checks below read vertices v - 13 and v - 6.
  const size_t first_patch = static_cast<size_t>(fitter.GetFaceVertexCount()) - 8 * set.patch_count;
  // cos(pi/2) is not exactly 0 in floats, hence the tolerance.
  EXPECT_NEAR(mesh.positions[(first_patch + 3) * 3], face[44].x, 1e-3);
  EXPECT_NEAR(mesh.positions[(first_patch + 3) * 3 + 1], face[44].y, 1e-3);
  EXPECT_NEAR(mesh.positions[(first_patch + 8 + 2) * 3], face[44].x, 1e-3);
  EXPECT_NEAR(mesh.positions[(first_patch + 8 + 2) * 3 + 1], face[44].y, 1e-3);
}

TEST(FaceMeshFitter, RefusesLandmarkCountsAndFacesItCannotServe) {
  FaceMeshFitter fitter;
  fitter.Setup(kMeshKindWhole, kMakeupDir, FileOpener());
  // The lists start with one stale entry each, to show that a refused call empties them.
  std::vector<float> positions{1}, texcoords{1};
  std::vector<uint16_t> indices{1};
  testing::internal::CaptureStderr();
  fitter.Fit(std::vector<Vec3>(246), {{0, 0, 0}}, positions, texcoords, indices, 1, false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid input landmarks!\n");
  EXPECT_TRUE(positions.empty() && texcoords.empty() && indices.empty());
  // A face count of zero gives empty lists even with a full set of landmarks.
  fitter.Fit(PlacedFace(Pose{}), {{0, 0, 0}}, positions, texcoords, indices, 0, false);
  EXPECT_TRUE(positions.empty() && texcoords.empty() && indices.empty());
  // The eyeball kind needs the irises beyond 240.
  auto face = PlacedFace(Pose{});
  face.resize(240);
  FaceMeshFitter eyeball;
  eyeball.Setup(kMeshKindEyeball, kMakeupDir, FileOpener());
  eyeball.Fit(face, {{0, 0, 0}}, positions, texcoords, indices, 1, false);
  EXPECT_TRUE(positions.empty());
  // The highlight kind does not.
  FaceMeshFitter highlight;
  highlight.Setup(kMeshKindHighlight, kMakeupDir, FileOpener());
  highlight.Fit(face, {{0, 0, 0}}, positions, texcoords, indices, 1, false);
  // The filled lists are passed on to the loop below, where the first unknown kind has to empty
  // them.
  EXPECT_EQ(positions.size(), 3u * highlight.GetFaceVertexCount());
  // Kinds beyond the five fit nothing.
  for (int kind : {7, 8, 9, -1}) {
    FaceMeshFitter other;
    // Setup succeeds for these kinds too, so only HasMesh tells whether there is anything to fit.
    EXPECT_TRUE(other.Setup(kind, kMakeupDir, FileOpener()));
    EXPECT_FALSE(other.HasMesh());
    other.Fit(PlacedFace(Pose{}), {{0, 0, 0}}, positions, texcoords, indices, 1, false);
    EXPECT_TRUE(positions.empty() && indices.empty());
  }
}

TEST(FaceMeshFitter, TriangleNumbersOfLaterFacesWrapAt65536) {
  FaceMeshFitter fitter;
  fitter.Setup(kMeshKindWhole, kMakeupDir, FileOpener());
  const uint32_t v = static_cast<uint32_t>(fitter.GetFaceVertexCount());
  // Enough faces to start the last one past 65536. With v = 300 this gives 218 + 2 = 220 faces;
  // the last begins at 219 * 300 = 65700, which is stored as 164.
  const int faces = static_cast<int>(65536 / v) + 2;
  const Mesh mesh = FitFaces(fitter, std::vector<Pose>(faces, Pose{}));
  const auto& triangles = fitter.GetSelectedSet()->triangles;
  const size_t last = static_cast<size_t>(faces - 1) * triangles.size();
  for (size_t i = 0; i < triangles.size(); ++i) {
    ASSERT_EQ(mesh.indices[last + i],
              static_cast<uint16_t>((v * (faces - 1) + triangles[i]) % 65536));
  }
}

TEST(PolygonOps, AreaCentroidScaleAndBox) {
  const std::vector<Vec2> square = {{0, 0}, {2, 0}, {2, 2}, {0, 2}};
  EXPECT_FLOAT_EQ(PolygonArea(square), 4);
  // The area is signed: the same square walked the other way round gives the negative value.
  EXPECT_FLOAT_EQ(PolygonArea({{0, 0}, {0, 2}, {2, 2}, {2, 0}}), -4);
  EXPECT_FLOAT_EQ(PolygonArea({}), 0);
  const Vec2 c = PolygonCentroid({{1, 1}, {4, 1}, {4, 3}, {1, 3}});
  EXPECT_FLOAT_EQ(c.x, 2.5f);
  EXPECT_FLOAT_EQ(c.y, 2);
  // A polygon without area scales about (-1, -1).
  std::vector<Vec2> out;
  // Each coordinate is scaled by its own factor from -1: x becomes -1 + 2 * 2 = 3 and y becomes -1
  // + 2 * 3 = 5; for the second point y is -1 + 4 * 3 = 11.
  ScalePolygon({{1, 1}, {3, 3}}, out, 2, 3);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0].x, 3);
  EXPECT_FLOAT_EQ(out[0].y, 5);
  EXPECT_FLOAT_EQ(out[1].y, 11);
  out.clear();
  ScalePolygon({}, out, 2, 2);
  EXPECT_TRUE(out.empty());
  // Two points are too few for a box and leave the list empty.
  PointsBoundingBox({{5, 1}, {2, 7}}, 2, out);
  EXPECT_TRUE(out.empty());
  // The count limits the points read, so (9, 9) has no effect on the larger corner.
  PointsBoundingBox({{5, 1}, {2, 7}, {3, -1}, {9, 9}}, 3, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0].x, 2);
  EXPECT_FLOAT_EQ(out[0].y, -1);
  EXPECT_FLOAT_EQ(out[1].x, 5);
  EXPECT_FLOAT_EQ(out[1].y, 7);
}

// A copy of the generated makeup folder that a test may damage.
class DamagedMeshFiles : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy(kMakeupDir, dir_.path(), std::filesystem::copy_options::recursive);
  }
  std::string Folder() const { return dir_.path().string(); }
  // Names are simply appended to the folder, so they have to begin with a slash.
  std::string Path(const std::string& name) const { return Folder() + name; }
  std::string Read(const std::string& name) const { return nexo::test::ReadText(Path(name)); }
  void Write(const std::string& name, const std::string& text) const {
    nexo::test::WriteText(Path(name), text);
  }
  // Every kind's mesh is well formed or empty, and fitting it stays within its vertices.
  void ExpectSoundMeshes() const {
    // A damaged file may leave a kind with a mesh or without one; both pass. Setup must return
    // true either way.
    for (int kind = 0; kind < kMeshKindCount; ++kind) {
      FaceMeshFitter fitter;
      ASSERT_TRUE(fitter.Setup(kind, Folder(), FileOpener()));
      for (const bool flipped : {false, true}) {
        // Two faces, so that the raised triangle numbers of the second are checked as well.
        const Mesh mesh = FitFaces(fitter, {Pose{}, Pose{150, 1.0f, {300, 100}}}, flipped);
        ASSERT_EQ(mesh.positions.size(), mesh.texcoords.size());
        const size_t vertices = mesh.positions.size() / 3;
        // With no vertices any index fails here, so an empty mesh must have no triangles either.
        for (uint16_t index : mesh.indices) ASSERT_LT(index, vertices);
      }
    }
  }

  nexo::test::TempDir dir_;
};

TEST_F(DamagedMeshFiles, ABrokenKindFitsEmptyMeshesAndTheOthersKeepTheirPlace) {
  const std::string element = "/res/resource_std/highlight.txt";
  const std::string original = Read(element);
  // The text has five lines: scales, contour ranges, patch ranges, patch rectangles and texture
  // origins. A line gives its item count, then the items separated by colons; 0: is an empty list.
  // Each case spoils one thing, such as the end 281, which would reach landmark 280 when the last
  // one is 279.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"range beyond the landmarks", "1:1027,1027\n1:0,281\n0:\n0:\n1:0,0\n"},
      {"range backwards", "1:1027,1027\n1:30,20\n0:\n0:\n1:0,0\n"},
      {"negative start", "1:1027,1027\n1:-5,20\n0:\n0:\n1:0,0\n"},
      {"odd range list", "1:1027,1027\n1:0,20,30\n0:\n0:\n1:0,0\n"},
      {"count beyond the items", "1:1027,1027\n9999999:0,20\n0:\n0:\n1:0,0\n"},
      {"negative count", "1:1027,1027\n-1:0,20\n0:\n0:\n1:0,0\n"},
      {"no scale for the element", "0:\n1:0,20\n0:\n0:\n1:0,0\n"},
      {"zero scale", "1:0,1027\n1:0,20\n0:\n0:\n1:0,0\n"},
      {"no origin", "1:1027,1027\n1:0,20\n0:\n0:\n0:\n"},
      {"short rectangle", "1:1027,1027\n1:0,20\n1:0,20\n1:0,0,1\n1:0,0\n"},
      {"no rectangle", "1:1027,1027\n1:0,20\n1:0,20\n0:\n1:0,0\n"},
      {"line too long", "1:1027,1027\n1:0,20" + std::string(300, '0') + "\n0:\n0:\n1:0,0\n"},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Write(element, c.text);
    FaceMeshFitter highlight;
    highlight.Setup(kMeshKindHighlight, Folder(), FileOpener());
    EXPECT_FALSE(highlight.HasMesh());
    const Mesh mesh = FitFaces(highlight, {Pose{}});
    EXPECT_TRUE(mesh.positions.empty() && mesh.indices.empty());
    // The kinds after it are still themselves.
    FaceMeshFitter eyeball;
    eyeball.Setup(kMeshKindEyeball, Folder(), FileOpener());
    ASSERT_TRUE(eyeball.HasMesh());
    // Landmark 240 opens the eyeball contour, so this kind still gets its own set and not that of
    // a neighbour.
    EXPECT_EQ(eyeball.GetSelectedSet()->contours.front().front(), 240);
  }
  Write(element, original);
  FaceMeshFitter restored;
  restored.Setup(kMeshKindHighlight, Folder(), FileOpener());
  // With the original text back the mesh returns, so the failures above came from the damage
  // alone.
  EXPECT_TRUE(restored.HasMesh());

  // A triangle that names a vertex the mesh does not have, and a missing triangle list.
  const std::string triangles = "/mask/stdface_element_highlight.txt";
  // The list gives a triangle count and then three vertex numbers for each triangle.
  Write(triangles, "1\n0 1 9999\n");
  FaceMeshFitter bad_triangle;
  bad_triangle.Setup(kMeshKindHighlight, Folder(), FileOpener());
  EXPECT_FALSE(bad_triangle.HasMesh());
  // A negative number needs its own case: converted to the 16-bit index type, -1 would become
  // 65535.
  Write(triangles, "1\n0 1 -1\n");
  bad_triangle.Setup(kMeshKindHighlight, Folder(), FileOpener());
  EXPECT_FALSE(bad_triangle.HasMesh());
  std::filesystem::remove(Path(triangles));
  FaceMeshFitter missing;
  missing.Setup(kMeshKindHighlight, Folder(), FileOpener());
  EXPECT_FALSE(missing.HasMesh());
  // The same fitter is set up again for another kind, which must succeed despite the failure
  // before.
  missing.Setup(kMeshKindMouth, Folder(), FileOpener());
  ASSERT_TRUE(missing.HasMesh());
  EXPECT_EQ(missing.GetSelectedSet()->contours.front().front(), 176);

  // A standard face too short for the landmarks leaves every kind empty.
  Write("/mask/stdface_normalized_280.txt", "3\n0.1 0.2\n0.3 0.4\n0.5 0.6\n");
  // All kinds take their landmarks from this one file, so three points are too few for each of
  // them, whereas a bad element file empties just its own kind.
  for (int kind = 0; kind < kMeshKindCount; ++kind) {
    FaceMeshFitter fitter;
    fitter.Setup(kind, Folder(), FileOpener());
    EXPECT_FALSE(fitter.HasMesh());
  }
}

TEST_F(DamagedMeshFiles, TruncatedAndMutatedFilesNeverBreakTheFitter) {
  const std::vector<std::string> files = {
      "/mask/stdface_normalized_280.txt",  "/mask/stdface_element_whole.txt",
      "/mask/stdface_element_eyeball.txt", "/res/resource_std/whole.txt",
      "/res/resource_std/eyeball.txt",     "/res/resource_std/eye_brow.txt",
      "/res/resource_std/mouth.txt",
  };
  // The fixed seed repeats the same damage on each run, so a failure can be reproduced.
  std::mt19937 random(18);
  // Mostly digits and separators that the formats use, so that many damaged files still parse and
  // reach the later checks.
  const std::string mutations = "0123456789-:,. \n9e";
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    const std::string original = Read(name);
    for (const double fraction : {0.0, 0.01, 0.3, 0.77, 0.999}) {
      // The cast rounds down: of 200 bytes, 0.01 keeps 2 and 0.999 keeps 199, while 0.0 leaves an
      // empty file.
      Write(name, original.substr(0, static_cast<size_t>(original.size() * fraction)));
      ExpectSoundMeshes();
    }
    for (int round = 0; round < 6; ++round) {
      // Each round starts from the original, so at most four characters differ at a time.
      std::string text = original;
      for (int n = 0; n < 4; ++n) {
        text[random() % text.size()] = mutations[random() % mutations.size()];
      }
      Write(name, text);
      ExpectSoundMeshes();
    }
    // Put back before the next name, so that only one file is damaged at once.
    Write(name, original);
  }
}

TEST_F(DamagedMeshFiles, EyeRingsSurroundOnlyTheTwoEyes) {
  // Three contour elements of 13, 13 and 9 points, one patch.
  Write("/res/resource_std/eye_brow.txt",
        "3:1027,1027:1027,1027:1027,1027\n3:150,163:163,176:43,52\n1:150,163\n"
        "1:0,0,1,1\n3:0,0:0,0:0,0\n");
  Write("/mask/stdface_element_eye_brow.txt", "1\n0 1 2\n");
  FaceMeshFitter fitter;
  fitter.Setup(kMeshKindEyebrow, Folder(), FileOpener());
  ASSERT_TRUE(fitter.HasMesh());
  // The first two contour elements are each followed by a ring of 51, the third is not, and the
  // patch adds 8: 145 vertices, or 435 floats.
  const int expected = 13 + 51 + 13 + 51 + 9 + 8;
  EXPECT_EQ(fitter.GetFaceVertexCount(), expected);
  const Mesh mesh = FitFaces(fitter, {Pose{}});
  EXPECT_EQ(mesh.positions.size(), 3u * expected);
}

}  // namespace
}  // namespace bellis::algorithm
