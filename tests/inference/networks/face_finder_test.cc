// The face finder on photographs from Debian's packages, with the converted public networks.

#include "inference/networks/face_finder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "inference/aai/face/aai_face.h"
#include "inference/networks/face_backend.h"
#include "inference/networks/face_layout.h"
#include "support/photographs.h"
#include "support/public_face_detector.h"
#include "support/public_networks.h"
#include "support/yuv_views.h"

namespace nexo::networks {
namespace {

using nexo::test::Photograph;
using nexo::test::ReadPhotograph;

// Points placed by hand on the astronaut's portrait, in pixels (centres at whole numbers): the
// iris centres, the tip of the nose and the corners of the mouth, the picture's left first.
struct HandPoint {
  const char* name;
  int landmark;  // of the 106
  float x, y;
};
constexpr HandPoint kPortraitPoints[] = {
    {"right eye", 104, 203.5f, 101.0f},        {"left eye", 105, 246.5f, 103.0f},
    {"nose tip", 46, 222.8f, 126.3f},          {"right mouth corner", 84, 203.0f, 140.0f},
    {"left mouth corner", 90, 243.5f, 141.0f},
};
constexpr float kEyeDistance = 43.0f;

// Lines traced by hand on the portrait's jaw, brows, eye lids and lips, in pixels (centres at
// whole numbers), each with the landmarks that lie on it in the order they run along it (the
// picture's left first, or as the 106's numbering runs round a closed line), and the line beside
// it that its landmarks must not be nearer to: the other lid of the eye. (The lips are too thin
// here, four pixels, for the mesh's lip lines, which lie a pixel or two inside their edges, to
// tell the outer edge from the teeth's.) The mesh's outline runs a few pixels inside the chin's
// edge and above the thin brows'.
struct HandLine {
  const char* name;
  std::vector<std::pair<float, float>> trace;
  std::vector<int> landmarks;
  std::vector<std::string> beside;
};
const std::vector<HandLine>& PortraitLines() {
  static const std::vector<HandLine> lines = {
      {"jaw",
       {{182.0f, 134.5f},
        {184.5f, 149.5f},
        {188.3f, 159.5f},
        {197.0f, 169.5f},
        {209.5f, 177.0f},
        {224.5f, 180.0f},
        {239.5f, 174.5f},
        {252.0f, 164.5f},
        {259.5f, 154.5f},
        {264.5f, 144.5f},
        {268.3f, 132.0f}},
       {6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26},
       {}},
      {"right brow",
       {{189.2f, 89.1f},
        {194.5f, 87.8f},
        {199.5f, 87.3f},
        {204.5f, 87.9f},
        {209.3f, 88.9f},
        {212.6f, 90.0f}},
       {33, 34, 35, 36, 37},
       {}},
      {"left brow",
       {{238.2f, 92.1f}, {245.4f, 91.1f}, {251.5f, 90.9f}, {257.5f, 91.5f}, {262.5f, 93.7f}},
       {38, 39, 40, 41, 42},
       {}},
      {"right upper lid",
       {{191.9f, 98.5f},
        {194.8f, 96.7f},
        {199.8f, 96.0f},
        {204.8f, 96.4f},
        {208.4f, 97.8f},
        {211.9f, 100.6f}},
       {52, 53, 72, 54, 55},
       {"right lower lid"}},
      {"right lower lid",
       {{191.9f, 98.5f}, {196.2f, 101.0f}, {201.9f, 103.1f}, {206.9f, 102.8f}, {211.9f, 100.6f}},
       {52, 57, 73, 56, 55},
       {"right upper lid"}},
      {"left upper lid",
       {{235.4f, 103.3f},
        {238.2f, 100.1f},
        {245.4f, 99.0f},
        {251.1f, 99.4f},
        {256.1f, 100.8f},
        {258.9f, 102.9f}},
       {58, 59, 75, 60, 61},
       {"left lower lid"}},
      {"left lower lid",
       {{235.4f, 103.3f},
        {240.4f, 105.4f},
        {246.1f, 106.1f},
        {251.8f, 105.4f},
        {257.5f, 104.0f},
        {258.9f, 102.9f}},
       {58, 63, 76, 62, 61},
       {"left upper lid"}},
      {"upper lip",
       {{202.5f, 140.0f},
        {205.5f, 138.3f},
        {215.5f, 136.7f},
        {224.5f, 136.5f},
        {233.5f, 137.0f},
        {241.5f, 138.5f},
        {242.5f, 140.0f}},
       {84, 85, 86, 87, 88, 89, 90},
       {}},
      {"lower lip",
       {{242.5f, 140.0f},
        {237.5f, 147.5f},
        {228.5f, 151.5f},
        {220.5f, 152.0f},
        {210.5f, 149.0f},
        {202.5f, 140.0f}},
       {90, 91, 92, 93, 94, 95, 84},
       {}},
      {"upper teeth edge",
       {{203.0f, 140.0f},
        {207.5f, 141.0f},
        {219.5f, 142.0f},
        {233.5f, 141.5f},
        {239.5f, 140.5f},
        {242.0f, 140.0f}},
       {96, 97, 98, 99, 100},
       {}},
      {"lower teeth edge",
       {{242.0f, 140.0f},
        {237.5f, 143.5f},
        {230.5f, 146.0f},
        {220.5f, 147.0f},
        {210.5f, 145.0f},
        {203.0f, 140.0f}},
       {100, 101, 102, 103, 96},
       {}},
  };
  return lines;
}

// The distance of (x, y) from a traced line and how far along the line its nearest point lies.
std::pair<float, float> FromLine(const std::vector<std::pair<float, float>>& trace, float x,
                                 float y) {
  float best = INFINITY, along = 0.0f, walked = 0.0f;
  for (size_t i = 1; i < trace.size(); ++i) {
    const auto [ax, ay] = trace[i - 1];
    const auto [bx, by] = trace[i];
    const float dx = bx - ax, dy = by - ay, length = std::hypot(dx, dy);
    const float t = std::clamp(((x - ax) * dx + (y - ay) * dy) / (length * length), 0.0f, 1.0f);
    const float d = std::hypot(ax + t * dx - x, ay + t * dy - y);
    if (d < best) best = d, along = walked + t * length;
    walked += length;
  }
  return {best, along};
}

const HandLine& LineNamed(const std::string& name) {
  for (const HandLine& line : PortraitLines()) {
    if (line.name == name) return line;
  }
  return PortraitLines().front();
}

class FaceFinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const FaceFinderOptions options = Options();
    if (options.detector_path.empty() || options.landmark_path.empty()) return;
    std::string error;
    ASSERT_TRUE(finder_.load(options, &error)) << error;
  }

  // The short-range detector and the mesh network.
  static FaceFinderOptions Options() {
    FaceFinderOptions options;
    options.detector_path = nexo::testing::publicNetworkPath("face_detection_short_range");
    options.landmark_path = nexo::testing::publicNetworkPath("face_landmark");
    return options;
  }

  static FrameView View(const Photograph& p) {
    return FrameView::packed(PixelOrder::kRgb, p.rgb.data(), p.width, p.height, p.width * 3);
  }

  // The frames of one whole round of the search's looks on `frame`, from a reset finder.
  static size_t SearchFrames(const FaceFinder& finder, const FrameView& frame) {
    return 1 + (finder.lookRound(frame) - 1) * FaceFinderOptions{}.search_interval;
  }

  // The first face whose mesh's nose tip lies within `reach` of (x, y).
  static std::vector<FoundFace>::const_iterator NoseNear(const std::vector<FoundFace>& faces,
                                                         float x, float y, float reach) {
    return std::find_if(faces.begin(), faces.end(), [&](const FoundFace& face) {
      return std::hypot(face.mesh[1].x - x, face.mesh[1].y - y) <= reach;
    });
  }

  // A face found whole: its mesh's nose tip and chin, its height from brow to chin and its turn.
  struct WholeFace {
    float nose_x = 0, nose_y = 0, chin = 0, height = 0, roll = 0;
  };
  static constexpr int kNoseTip = 1, kBrow = 10, kChin = 152;

  // The face whose nose tip lies within 10 pixels of (x, y) on `frame`, within one round of the
  // search from a reset finder; a height of 0 when it is not found.
  static WholeFace FindWhole(FaceFinder& finder, const FrameView& frame, float x, float y) {
    std::vector<FoundFace> faces;
    for (size_t i = 0, frames = SearchFrames(finder, frame); i < frames; ++i) {
      if (!finder.process(frame, &faces)) return {};
      const auto face = NoseNear(faces, x, y, 10);
      if (face == faces.end()) continue;
      const MeshPoint& chin = face->mesh[kChin];
      const MeshPoint& brow = face->mesh[kBrow];
      return {face->mesh[kNoseTip].x, face->mesh[kNoseTip].y, chin.y,
              std::hypot(chin.x - brow.x, chin.y - brow.y), face->roll};
    }
    return {};
  }

  // `whole` found afresh on `frame` (a reset finder, one round of the search), its nose tip within
  // a quarter of its height of where it was, and then held on 5 frames more. The faces of the
  // frame on which it was found are left in `found`.
  static void FindAgainAndFollow(FaceFinder& finder, const FrameView& frame, const WholeFace& whole,
                                 FoundFace* found) {
    finder.reset();
    std::vector<FoundFace> faces;
    const float reach = whole.height / 4;
    auto face = faces.cend();
    for (size_t i = 0, frames = SearchFrames(finder, frame); i < frames && face == faces.cend();
         ++i) {
      ASSERT_TRUE(finder.process(frame, &faces));
      face = NoseNear(faces, whole.nose_x, whole.nose_y, reach);
    }
    ASSERT_NE(face, faces.cend());
    *found = *face;
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(finder.process(frame, &faces));
      EXPECT_NE(NoseNear(faces, whole.nose_x, whole.nose_y, reach), faces.end())
          << "frame " << i << " after";
    }
  }

  // The face whose nose tip lies near (x, y) of `photo`, found whole with `options`, then found
  // afresh and followed (FindAgainAndFollow) on the photograph cut at the bottom by `share` of the
  // face's height above its chin, its chin placed past the cut edge.
  static void FindCutByTheBottomEdge(const Photograph& photo, const FaceFinderOptions& options,
                                     float x, float y, float share) {
    ASSERT_GT(photo.width, 0);
    FaceFinder finder;
    std::string error;
    ASSERT_TRUE(finder.load(options, &error)) << error;
    const WholeFace whole = FindWhole(finder, View(photo), x, y);
    ASSERT_GT(whole.height, 0);
    const int rows = static_cast<int>(std::lround(whole.chin - share * whole.height));
    const Photograph cut = nexo::test::Cut(photo, 0, 0, photo.width, rows);
    FoundFace found;
    ASSERT_NO_FATAL_FAILURE(FindAgainAndFollow(finder, View(cut), whole, &found));
    EXPECT_GT(found.mesh[kChin].y, static_cast<float>(rows));
  }

  FaceFinder finder_;
};

TEST_F(FaceFinderTest, FindsThePortraitsFaceAndPlacesItsLandmarks) {
  const Photograph portrait = ReadPhotograph("astronaut.png");
  ASSERT_GT(portrait.width, 0);
  std::vector<Detection> detections;
  ASSERT_TRUE(finder_.detect(View(portrait), &detections));
  // The detector at its published threshold may also take the helmet she holds (it scores about
  // 0.5 there, above or below as a camera's noise of 3 levels turns it); the mesh network's
  // presence refuses that, so one face is counted below, of what `process` finds.
  ASSERT_FALSE(detections.empty());
  const Detection& best = *std::ranges::max_element(detections, {}, &Detection::score);
  // The detector's box and eyes, in the portrait's pixels.
  EXPECT_NEAR(best.cx, 226.5f, 6.0f);
  EXPECT_NEAR(best.cy, 129.5f, 6.0f);
  EXPECT_NEAR(best.width, 95.0f, 10.0f);
  EXPECT_NEAR(best.keypoints[0].x, 204.0f, 4.0f);
  EXPECT_NEAR(best.keypoints[0].y, 103.0f, 4.0f);
  EXPECT_GT(best.score, 0.85f);
  for (const Detection& d : detections) {
    if (&d != &best) {
      EXPECT_LT(d.score, 0.6f) << "at (" << d.cx << ", " << d.cy << ")";
    }
  }

  std::vector<FoundFace> faces;
  ASSERT_TRUE(finder_.process(View(portrait), &faces));
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_GT(faces[0].presence, 0.9f);
  const auto points = landmarks106(faces[0].mesh);
  for (const HandPoint& p : kPortraitPoints) {
    const float error = std::hypot(points[2 * p.landmark] - p.x, points[2 * p.landmark + 1] - p.y);
    EXPECT_LE(error, 0.05f * kEyeDistance)
        << p.name << ": " << error << " px at (" << points[2 * p.landmark] << ", "
        << points[2 * p.landmark + 1] << ")";
  }
  // Beside the five points, the contours: every landmark of the jaw, brows, lids and lips lies
  // within a tenth of the eye distance of its traced line, in the line's order, and a lid's nearer
  // to it than to the other lid. Neighbours along a line lie a fifth of the eye distance apart and
  // an eye's two lids a tenth to a sixth, so a landmark taken from a neighbour's mesh point runs
  // against the order and one taken from the other lid lies nearer that one (swapping landmarks
  // 72 and 73, the lids' middles, or the brow's mesh points 63 and 105 in the layout fails here).
  for (const HandLine& line : PortraitLines()) {
    SCOPED_TRACE(line.name);
    float last = -INFINITY;
    for (const int i : line.landmarks) {
      const float x = points[2 * i], y = points[2 * i + 1];
      const auto [distance, along] = FromLine(line.trace, x, y);
      EXPECT_LE(distance, 0.1f * kEyeDistance)
          << "landmark " << i << " at (" << x << ", " << y << ")";
      EXPECT_GE(along, last) << "landmark " << i << " runs against the line";
      last = along;
      for (const std::string& name : line.beside) {
        const HandLine& other = LineNamed(name);
        if (std::count(other.landmarks.begin(), other.landmarks.end(), i) != 0) continue;
        EXPECT_LT(distance, FromLine(other.trace, x, y).first)
            << "landmark " << i << " lies nearer the " << name;
      }
    }
  }
  // She faces the camera, the head barely turned.
  EXPECT_LT(std::abs(faces[0].yaw), 0.25f);
  EXPECT_LT(std::abs(faces[0].roll), 0.15f);
}

TEST_F(FaceFinderTest, FindsNoFaceWhereNoHumanFaceIs) {
  for (const char* name : {"coffee.png", "chelsea.png"}) {
    SCOPED_TRACE(name);
    const Photograph photo = ReadPhotograph(name);
    ASSERT_GT(photo.width, 0);
    std::vector<FoundFace> faces;
    finder_.reset();
    ASSERT_TRUE(finder_.process(View(photo), &faces));
    EXPECT_TRUE(faces.empty());
    EXPECT_TRUE(finder_.detectedLastFrame());
    // The search goes on every third frame.
    ASSERT_TRUE(finder_.process(View(photo), &faces));
    EXPECT_FALSE(finder_.detectedLastFrame());
    ASSERT_TRUE(finder_.process(View(photo), &faces));
    EXPECT_FALSE(finder_.detectedLastFrame());
    ASSERT_TRUE(finder_.process(View(photo), &faces));
    EXPECT_TRUE(finder_.detectedLastFrame());
    EXPECT_TRUE(faces.empty());
  }
  // The cameraman is found, grey as he is.
  const Photograph camera = ReadPhotograph("camera.png");
  std::vector<FoundFace> faces;
  finder_.reset();
  ASSERT_TRUE(finder_.process(View(camera), &faces));
  EXPECT_EQ(faces.size(), 1u);
}

// The detector takes the faces of a calf, a macaque and meerkats for people's, and the mesh network
// reads them as faces on some readings and not on others while their regions settle. The least
// presence that a face just detected must show on every reading was chosen on other pictures and
// counted on others again (scripts/false_finds.py --faces): that count, not these three, is what
// the chosen value promises. On each of these, a camera's noise of one to three levels moves the
// least reading far (over 30 draws of the noise at each level: the calf's from 0.17 to 0.60, the
// macaque's from 0.64 to 0.75, the meerkats' from 0.05 to 0.76; as taken 0.32, 0.69 and 0.15), so
// a gate is asked only of the faces whose readings lie far from it whatever the noise: the chosen
// value refuses the calf, and the networks' own 0.5 takes the macaque. The macaque's readings lie
// on either side of the chosen value, the calf's of 0.5 and the meerkats' of both: what those
// gates make of them is not asked.
TEST_F(FaceFinderTest, TakesNoAnimalsFaceForAPersons) {
  FaceFinderOptions options = Options();
  options.new_face_presence = 0.5f;
  FaceFinder published;
  std::string error;
  ASSERT_TRUE(published.load(options, &error)) << error;
  enum class Verdict { kRefused, kTaken, kNotAsked };
  const struct {
    const char* name;
    Verdict chosen;     // by the finder's own least presence
    Verdict published;  // by the networks' 0.5
  } animals[] = {{"calf.png", Verdict::kRefused, Verdict::kNotAsked},
                 {"macaque.png", Verdict::kNotAsked, Verdict::kTaken},
                 {"meerkats.png", Verdict::kNotAsked, Verdict::kNotAsked}};
  const auto judge = [](Verdict verdict, const std::vector<FoundFace>& faces) {
    if (verdict == Verdict::kRefused) {
      EXPECT_TRUE(faces.empty());
    } else if (verdict == Verdict::kTaken) {
      EXPECT_EQ(faces.size(), 1u);
    }
  };
  for (const nexo::test::PhotoNoise& noise : nexo::test::kPhotoNoises) {
    for (const auto& animal : animals) {
      SCOPED_TRACE(std::string(animal.name) + " " + noise.name);
      const Photograph photo = nexo::test::Noisy(ReadPhotograph(animal.name), noise.levels, 5);
      ASSERT_GT(photo.width, 0);
      std::vector<Detection> detections;
      ASSERT_TRUE(finder_.detect(View(photo), &detections));
      EXPECT_FALSE(detections.empty());
      std::vector<FoundFace> faces;
      finder_.reset();
      ASSERT_TRUE(finder_.process(View(photo), &faces));
      EXPECT_TRUE(finder_.detectedLastFrame());
      judge(animal.chosen, faces);
      ASSERT_TRUE(published.process(View(photo), &faces));
      judge(animal.published, faces);
      published.reset();
    }
  }
}

// The portrait at its own size in a 1280 x 720 frame, its face a twelfth of the frame's width: too
// small for the short-range detector, found by the full-range one.
TEST_F(FaceFinderTest, FindsASmallFaceWithTheFullRangeDetector) {
  const Photograph p = ReadPhotograph("astronaut.png");
  const int w = 1280, h = 720, dx = 700, dy = 150;
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3, 128);
  for (int y = 0; y < p.height && y + dy < h; ++y) {
    std::copy_n(&p.rgb[static_cast<size_t>(y) * p.width * 3], static_cast<size_t>(p.width) * 3,
                &rgb[(static_cast<size_t>(y + dy) * w + dx) * 3]);
  }
  const FrameView view = FrameView::packed(PixelOrder::kRgb, rgb.data(), w, h, w * 3);
  std::vector<FoundFace> faces;
  ASSERT_TRUE(finder_.process(view, &faces));
  EXPECT_TRUE(faces.empty());

  FaceFinderOptions options;
  options.detector_path = nexo::testing::publicNetworkPath("face_detection_short_range");
  options.far_detector_path = nexo::testing::publicNetworkPath("face_detection_full_range");
  options.landmark_path = nexo::testing::publicNetworkPath("face_landmark");
  FaceFinder far;
  std::string error;
  ASSERT_TRUE(far.load(options, &error)) << error;
  ASSERT_TRUE(far.process(view, &faces));
  ASSERT_EQ(faces.size(), 1u);
  const auto points = landmarks106(faces[0].mesh);
  for (const HandPoint& hp : kPortraitPoints) {
    const float ex = hp.x + dx, ey = hp.y + dy;
    EXPECT_LE(std::hypot(points[2 * hp.landmark] - ex, points[2 * hp.landmark + 1] - ey),
              0.05f * kEyeDistance)
        << hp.name;
  }
}

// The portrait twice in one 1280 x 720 frame: her face near the camera (186 pixels wide) and,
// beside it, as far again (93 pixels).
struct NearAndFar {
  static constexpr int kWidth = 1280, kHeight = 720;
  std::vector<uint8_t> rgb = std::vector<uint8_t>(static_cast<size_t>(kWidth) * kHeight * 3, 128);
  // Where the nose tips lie.
  static constexpr float kNearX = 2 * 222.8f - 200, kNearY = 2 * 126.3f;
  static constexpr float kFarX = 222.8f + 760, kFarY = 126.3f + 200;
  explicit NearAndFar(const Photograph& portrait, bool far = true) {
    Paste(nexo::test::Cut(nexo::test::Enlarged(portrait, 2), 200, 0, 700, 600), 0, 0);
    if (far) Paste(portrait, 760, 200);
  }
  void Paste(const Photograph& q, int dx, int dy) {
    for (int y = 0; y < q.height && y + dy < kHeight; ++y) {
      std::copy_n(&q.rgb[static_cast<size_t>(y) * q.width * 3],
                  static_cast<size_t>(std::min(q.width, kWidth - dx)) * 3,
                  &rgb[(static_cast<size_t>(y + dy) * kWidth + dx) * 3]);
    }
  }
  FrameView View() const {
    return FrameView::packed(PixelOrder::kRgb, rgb.data(), kWidth, kHeight, kWidth * 3);
  }
};

FaceFinderOptions BothDetectors() {
  FaceFinderOptions options;
  options.detector_path = nexo::testing::publicNetworkPath("face_detection_short_range");
  options.far_detector_path = nexo::testing::publicNetworkPath("face_detection_full_range");
  options.landmark_path = nexo::testing::publicNetworkPath("face_landmark");
  return options;
}

// Whether one of `faces` has its nose tip (landmark 46) within 5 % of its eye distance of (x, y).
bool HasNoseAt(const std::vector<FoundFace>& faces, float x, float y, float eye_distance) {
  return std::any_of(faces.begin(), faces.end(), [&](const FoundFace& face) {
    const auto points = landmarks106(face.mesh);
    return std::hypot(points[2 * 46] - x, points[2 * 46 + 1] - y) <= 0.05f * eye_distance;
  });
}

// A face near the camera and one farther away are found together: the full-range detector is
// asked beside the short-range one, which finds only the near face. Before, it was asked only when
// the short-range one found none, and the farther face of a group was never found.
TEST_F(FaceFinderTest, FindsANearFaceAndAFartherOneTogether) {
  const Photograph portrait = ReadPhotograph("astronaut.png");
  ASSERT_GT(portrait.width, 0);
  const NearAndFar frame(portrait);
  FaceFinder both;
  std::string error;
  ASSERT_TRUE(both.load(BothDetectors(), &error)) << error;
  std::vector<FoundFace> faces;
  ASSERT_TRUE(both.process(frame.View(), &faces));
  ASSERT_EQ(faces.size(), 2u);
  EXPECT_TRUE(HasNoseAt(faces, NearAndFar::kNearX, NearAndFar::kNearY, 2 * kEyeDistance));
  EXPECT_TRUE(HasNoseAt(faces, NearAndFar::kFarX, NearAndFar::kFarY, kEyeDistance));
}

// Portraits of `side` pixels in a row across a grey 1280 x 720 frame, their faces a quarter of
// that wide: 65 pixels at 256, a twentieth of the frame's width, which the full-range detector,
// letterboxed, scores at about a third against its threshold of 0.6 (it sees faces down to some
// 15 of its input's 192 pixels, 100 of the frame's).
struct SmallFaces {
  static constexpr int kWidth = 1280, kHeight = 720;
  std::vector<uint8_t> rgb = std::vector<uint8_t>(static_cast<size_t>(kWidth) * kHeight * 3, 128);
  std::vector<std::pair<float, float>> noses;
  // With `noise_levels`, every byte of the composed frame is moved by up to that many levels.
  SmallFaces(const Photograph& portrait, int side, size_t count, int noise_levels = 0) {
    const Photograph small =
        nexo::test::Framed(portrait, portrait.width / 2.0f - 0.5f, portrait.height / 2.0f - 0.5f,
                           static_cast<float>(portrait.width), side);
    const float scale = static_cast<float>(side) / static_cast<float>(portrait.width);
    const int n = static_cast<int>(count);
    const int top = (kHeight - side) / 2, gap = (kWidth - n * side) / (n + 1);
    for (int i = 0; i < n; ++i) {
      const int left = gap + i * (side + gap);
      for (int y = 0; y < side; ++y) {
        std::copy_n(&small.rgb[static_cast<size_t>(y) * side * 3], static_cast<size_t>(side) * 3,
                    &rgb[(static_cast<size_t>(y + top) * kWidth + left) * 3]);
      }
      noses.emplace_back(left + scale * (kPortraitPoints[2].x + 0.5f) - 0.5f,
                         top + scale * (kPortraitPoints[2].y + 0.5f) - 0.5f);
    }
    if (noise_levels > 0) {
      rgb = nexo::test::Noisy({kWidth, kHeight, std::move(rgb)}, noise_levels, 7).rgb;
    }
  }
  FrameView View() const {
    return FrameView::packed(PixelOrder::kRgb, rgb.data(), kWidth, kHeight, kWidth * 3);
  }
};

// A face too small for both detectors letterboxed is found while the full-range one looks at the
// squares of its close search in turn: within one round of them on a still frame, each face with
// its nose tip in place. Before, such a face was never found, alone or with others beside it.
TEST_F(FaceFinderTest, FindsFacesTooSmallForTheLetterboxInTheSquaresOfTheFrame) {
  const Photograph portrait = ReadPhotograph("astronaut.png");
  ASSERT_GT(portrait.width, 0);
  struct Case {
    int side;
    size_t count;  // at most four, as many as are followed
  };
  for (const auto& [noise, c] : {std::pair{nexo::test::kPhotoNoises[0], Case{256, 1}},
                                 {nexo::test::kPhotoNoises[0], {160, 1}},
                                 {nexo::test::kPhotoNoises[0], {256, 4}},
                                 {nexo::test::kPhotoNoises[1], {160, 1}}}) {
    SCOPED_TRACE(std::to_string(c.count) + " of side " + std::to_string(c.side) + ", " +
                 noise.name);
    const SmallFaces frame(portrait, c.side, c.count, noise.levels);
    FaceFinderOptions options = BothDetectors();
    options.held_interval = 3;
    FaceFinder finder;
    std::string error;
    ASSERT_TRUE(finder.load(options, &error)) << error;
    const size_t squares = finder.closeSquares(frame.View()).size();
    EXPECT_GT(squares, 0u);
    std::vector<FoundFace> faces;
    for (size_t i = 0; i < 3 * c.count * squares && faces.size() < c.count; ++i) {
      ASSERT_TRUE(finder.process(frame.View(), &faces));
    }
    ASSERT_EQ(faces.size(), c.count);
    const float eyes =
        kEyeDistance * static_cast<float>(c.side) / static_cast<float>(portrait.width);
    for (const auto& [x, y] : frame.noses) {
      EXPECT_TRUE(HasNoseAt(faces, x, y, eyes)) << x << ", " << y;
    }
  }
}

// A face turned far in the picture's plane is found afresh, either way, within a round of the
// detectors' looks, its mesh upright on it (its roll the turn). The detectors see a face turned so
// far but place its eyes at one point or across it, so that its region, turned by them, cut it
// aslant: before the turned looks the footballer's face was not found at 80 and 90 degrees either
// way, the cameraman's at 90 clockwise.
TEST_F(FaceFinderTest, FindsAFaceTurnedFarInThePicturesPlaneEitherWay) {
  FaceFinder finder;
  std::string error;
  ASSERT_TRUE(finder.load(BothDetectors(), &error)) << error;
  const struct {
    const char* photograph;
    float nose_x, nose_y, height;  // of the face upright
    float degrees;                 // clockwise
  } cases[] = {{"footballer.png", 249, 118, 36, -90},
               {"footballer.png", 249, 118, 36, -80},
               {"footballer.png", 249, 118, 36, 80},
               {"footballer.png", 249, 118, 36, 90},
               {"camera.png", 251, 170, 67, 90},
               // An upright look found him at 80 degrees with his eyes placed at some 50, which
               // a turned look's detection, his eyes near level in it, now replaces.
               {"camera.png", 251, 170, 67, 80}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.photograph) + " turned " + std::to_string(c.degrees));
    const Photograph photo = ReadPhotograph(c.photograph);
    ASSERT_GT(photo.width, 0);
    const Photograph turned = nexo::test::Turned(photo, c.nose_x, c.nose_y, c.degrees);
    const FrameView frame = View(turned);
    const float x = static_cast<float>(turned.width - 1) / 2;
    const float y = static_cast<float>(turned.height - 1) / 2;
    finder.reset();
    const size_t frames = SearchFrames(finder, frame);
    std::vector<FoundFace> faces;
    const FoundFace* found = nullptr;
    for (size_t i = 0; i < frames && found == nullptr; ++i) {
      ASSERT_TRUE(finder.process(frame, &faces));
      for (const FoundFace& face : faces) {
        if (std::hypot(face.mesh[1].x - x, face.mesh[1].y - y) <= c.height / 4) found = &face;
      }
    }
    ASSERT_NE(found, nullptr);
    EXPECT_NEAR(found->roll * 180 / M_PI, c.degrees, 15);
  }
}

// A face that two looks of one search box differently is taken once, from the box of which the
// mesh network is surer. The painted portrait, his face framed some 170 to 280 pixels tall in a
// grey frame: the letterbox boxed his face and a turned look a larger square about his brow, the
// mesh network was sure of both (1.00, and 0.81 with its nose on his brow), and both were taken and
// followed as two faces, the second drawing a mouth on his forehead for some frames.
TEST_F(FaceFinderTest, TakesAFaceThatTwoLooksBoxDifferentlyOnce) {
  const Photograph portrait = ReadPhotograph("louis.png");
  ASSERT_GT(portrait.width, 0);
  FaceFinder finder;
  std::string error;
  ASSERT_TRUE(finder.load(BothDetectors(), &error)) << error;
  const float cx = static_cast<float>(portrait.width) / 2;
  const float cy = static_cast<float>(portrait.height) / 2;
  constexpr float kNoseX = 131, kNoseY = 116, kHeight = 80;  // of his face, in the portrait
  const struct {
    float side;  // of the portrait's square framed
    int size;    // of the frame
  } cases[] = {{450, 1000}, {450, 1200}, {504, 1512}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.side) + " framed in " + std::to_string(c.size));
    const Photograph framed = nexo::test::Framed(portrait, cx, cy, c.side, c.size);
    const FrameView frame = View(framed);
    const float scale = static_cast<float>(c.size) / c.side;
    const float nose_x = (kNoseX - cx) * scale + static_cast<float>(c.size) / 2;
    const float nose_y = (kNoseY - cy) * scale + static_cast<float>(c.size) / 2;
    finder.reset();
    std::vector<FoundFace> faces;
    bool found = false;
    for (size_t i = 0, frames = SearchFrames(finder, frame); i < frames; ++i) {
      ASSERT_TRUE(finder.process(frame, &faces));
      EXPECT_LE(faces.size(), 1u) << "frame " << i;
      if (faces.empty()) continue;
      found = true;
      EXPECT_NE(NoseNear(faces, nose_x, nose_y, kHeight * scale / 4), faces.end())
          << "frame " << i << ": nose at " << faces[0].mesh[kNoseTip].x << ", "
          << faces[0].mesh[kNoseTip].y;
    }
    EXPECT_TRUE(found);
  }
}

// A face whose jaw the frame's bottom edge cuts off is found afresh within a round of the
// detectors' looks, its mesh placing the chin below the edge, about where the whole face has it,
// and it is followed on the frames after. The laughing man of the band, cut a little below his
// nose (30 % of his face's height above his chin): before, the detectors found him there but the
// mesh network, reading black below the edge, was not sure of a face.
TEST_F(FaceFinderTest, FindsAFaceThatTheFramesEdgeCutsAndFollowsIt) {
  const Photograph photo = ReadPhotograph("mariachi.png");
  ASSERT_GT(photo.width, 0);
  // The face found whole: its nose tip, brow-to-chin height and chin, in pixels.
  constexpr float kNoseX = 842, kNoseY = 381, kHeight = 162, kChinY = 436;
  constexpr int kChin = 152;  // of the mesh
  const int rows = static_cast<int>(std::lround(kChinY - 0.3f * kHeight));
  const Photograph cut = nexo::test::Cut(photo, 0, 0, photo.width, rows);
  const FrameView frame = View(cut);
  FaceFinder finder;
  std::string error;
  ASSERT_TRUE(finder.load(BothDetectors(), &error)) << error;
  const size_t frames = SearchFrames(finder, frame);
  const auto on_him = [&](const std::vector<FoundFace>& faces) {
    return std::find_if(faces.begin(), faces.end(), [&](const FoundFace& face) {
      return std::hypot(face.mesh[1].x - kNoseX, face.mesh[1].y - kNoseY) <= kHeight / 4;
    });
  };
  std::vector<FoundFace> faces;
  size_t frame_found = frames;
  for (size_t i = 0; i < frames && frame_found == frames; ++i) {
    ASSERT_TRUE(finder.process(frame, &faces));
    if (on_him(faces) != faces.end()) frame_found = i;
  }
  ASSERT_LT(frame_found, frames);
  const FoundFace& found = *on_him(faces);
  EXPECT_GT(found.mesh[kChin].y, static_cast<float>(rows));
  EXPECT_NEAR(found.mesh[kChin].y, kChinY, kHeight / 4);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(finder.process(frame, &faces));
    EXPECT_NE(on_him(faces), faces.end()) << "frame " << i << " after";
  }
}

// On a frame shorter than the close search's squares, a face whose jaw the frame's bottom edge
// cuts off deep is found afresh within a round of the detectors' looks: the squares that reach
// past the frame's top and bottom are looked at again with the frame mirrored there, as the
// letterbox is. The laughing man of the band cut through his mouth (35 % of his face's height
// above his chin, a frame of 1024 x 380): before, the squares met black below the edge and no
// look of the round gave a detection that the mesh network settled on him from.
TEST_F(FaceFinderTest, FindsAFaceCutDeepByTheFramesBottomEdgeInTheMirroredSquares) {
  const Photograph photo = ReadPhotograph("mariachi.png");
  ASSERT_GT(photo.width, 0);
  // The face found whole: its nose tip, brow-to-chin height and chin, in pixels.
  constexpr float kNoseX = 842, kNoseY = 381, kHeight = 162, kChinY = 436;
  const int rows = static_cast<int>(std::lround(kChinY - 0.35f * kHeight));
  const Photograph cut = nexo::test::Cut(photo, 0, 0, photo.width, rows);
  const FrameView frame = View(cut);
  FaceFinder finder;
  std::string error;
  ASSERT_TRUE(finder.load(BothDetectors(), &error)) << error;
  // The squares of the close search on this frame are taller than it.
  const std::vector<Region> squares = finder.closeSquares(frame);
  ASSERT_FALSE(squares.empty());
  EXPECT_GT(squares[0].side, static_cast<float>(rows));
  const size_t frames = SearchFrames(finder, frame);
  const auto on_him = [&](const std::vector<FoundFace>& faces) {
    return std::any_of(faces.begin(), faces.end(), [&](const FoundFace& face) {
      return std::hypot(face.mesh[1].x - kNoseX, face.mesh[1].y - kNoseY) <= kHeight / 4;
    });
  };
  std::vector<FoundFace> faces;
  bool found = false;
  for (size_t i = 0; i < frames && !found; ++i) {
    ASSERT_TRUE(finder.process(frame, &faces));
    found = on_him(faces);
  }
  ASSERT_TRUE(found);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(finder.process(frame, &faces));
    EXPECT_TRUE(on_him(faces)) << "frame " << i << " after";
  }
}

// A face low in a short, wide frame (a strip), its jaw cut off by the frame's bottom edge, is found
// within a round of the detectors' looks and followed on the frames after: the letterbox shrinks it
// by the frame's width and the close search's squares are taller than the frame, so that no look
// saw it large enough until the squares as tall as the frame had theirs. Each mariachi face is
// found whole first; the strip is the rows above the line the cut leaves, as many as `rows`. In the
// strip of 132 rows the letterbox mirrored into its borders also boxes the first face, with its
// reflection, about a point below his mouth, at a lower score than the strip's square gives him:
// taken from that box, the mesh network was unsure of him and he was not found (so too in the
// strip of 130 rows with noise of 3 levels on some seeds).
TEST_F(FaceFinderTest, FindsAFaceCutByTheBottomEdgeOfAShortWideFrame) {
  struct Case {
    int shrink;  // the photograph made this many times smaller
    int width;   // the strip widened to this many columns with white at its right, or 0
    float x, y;  // the face's nose tip on the photograph as read
    int rows;
    float cut;  // of the face's height, from its chin up
  };
  const Case cases[] = {
      {2, 0, 842, 382, 130, 0.25f},    // 512 x 130, the face 81 pixels tall
      {2, 0, 842, 382, 132, 0.25f},    // 512 x 132
      {2, 0, 647, 312, 130, 0.30f},    // 512 x 130, the face 34 pixels tall
      {1, 2048, 647, 312, 160, 0.25f}  // 2048 x 160, the face 71 pixels tall
  };
  FaceFinder finder;
  std::string error;
  ASSERT_TRUE(finder.load(BothDetectors(), &error)) << error;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "face at (" << c.x << ", " << c.y << ") shrunk "
                                      << c.shrink << ", cut " << c.cut);
    Photograph photo = ReadPhotograph("mariachi.png");
    ASSERT_GT(photo.width, 0);
    if (c.shrink > 1) photo = nexo::test::Shrunk(photo, c.shrink);
    const WholeFace whole = FindWhole(finder, View(photo), c.x / c.shrink, c.y / c.shrink);
    ASSERT_GT(whole.height, 0.0f);
    const int end = static_cast<int>(std::lround(whole.chin - c.cut * whole.height));
    const int top = end - c.rows;
    ASSERT_GE(top, 0);
    Photograph strip = nexo::test::Cut(photo, 0, top, photo.width, c.rows);
    if (c.width > 0) strip = nexo::test::OnWhite(strip, c.width, strip.height, 0, 0);
    // The close search's squares are taller than the strip.
    const FrameView frame = View(strip);
    const std::vector<Region> squares = finder.closeSquares(frame);
    EXPECT_TRUE(squares.empty() || squares[0].side > static_cast<float>(c.rows));
    WholeFace in_strip = whole;
    in_strip.nose_y -= static_cast<float>(top);
    FoundFace found;
    FindAgainAndFollow(finder, frame, in_strip, &found);
  }
}

// A face whose jaw the frame's bottom edge cuts off deep, on a frame wider than tall, is found
// afresh within a round of the detectors' looks and followed on the frames after: the squares
// centred on the frame's bottom edge, the frame mirrored past it, see what is left of the face
// about their middle. The face is found whole first; the frame is then the photograph's rows above
// the line the cut leaves. Before, no look of the round put a detection on the band's man at the
// far left cut by half his face's height, to below his nose (a frame of 1024 x 160). Also under
// two draws of a camera's noise on which a box of his upper face was taken first and followed,
// the mesh's nose 27 pixels above his own, while the square's box of his face, scored higher, was
// refused as a new face on its first reading (0.52 and 0.61): that box's face takes its place.
TEST_F(FaceFinderTest, FindsAFaceCutDeepByTheBottomEdgeInTheSquaresCentredOnIt) {
  constexpr float kNoseX = 142, kNoseY = 165;  // his nose tip, found whole
  constexpr float kCut = 0.5f;                 // of his face's height, from his chin up
  struct Draw {
    int levels;  // of noise on every byte, 0 for the photograph as taken
    uint32_t seed;
  };
  // Each draw judged on its own: a draw that fails leaves the others to run.
  const auto find_cut = [&](const Draw draw) {
    FaceFinder finder;
    std::string error;
    ASSERT_TRUE(finder.load(BothDetectors(), &error)) << error;
    const Photograph photo =
        nexo::test::Noisy(ReadPhotograph("mariachi.png"), draw.levels, draw.seed);
    ASSERT_GT(photo.width, 0);
    const WholeFace whole = FindWhole(finder, View(photo), kNoseX, kNoseY);
    ASSERT_GT(whole.height, 0.0f);
    const int rows = static_cast<int>(std::lround(whole.chin - kCut * whole.height));
    const Photograph cut = nexo::test::Cut(photo, 0, 0, photo.width, rows);
    ASSERT_GT(cut.width, cut.height);
    FoundFace found;
    ASSERT_NO_FATAL_FAILURE(FindAgainAndFollow(finder, View(cut), whole, &found));
    EXPECT_GT(found.mesh[kChin].y, static_cast<float>(rows));
  };
  for (const Draw draw : {Draw{0, 0}, Draw{2, 4}, Draw{3, 4}}) {
    SCOPED_TRACE(::testing::Message() << "noise " << draw.levels << ", draw " << draw.seed);
    find_cut(draw);
  }
}

// A square centred on the frame's bottom edge takes the place of an earlier look's detection of a
// face only with a box that goes on past that edge, where it sees the face better than a look at
// which the frame ends there. The macaque's face lies whole in a frame wider than tall: over a
// round of the looks the letterbox's box of it stays, though the square's box of it scores higher
// (0.91 against 0.83); taken from that box, the mesh network read it as a face.
TEST_F(FaceFinderTest, KeepsTheLetterboxsBoxOfAFaceThatTheBottomEdgeDoesNotCut) {
  FaceFinder finder;
  std::string error;
  ASSERT_TRUE(finder.load(BothDetectors(), &error)) << error;
  const Photograph photo = ReadPhotograph("macaque.png");
  ASSERT_GT(photo.width, photo.height);
  const FrameView frame = View(photo);
  std::vector<Detection> found;
  ASSERT_TRUE(finder.detect(frame, &found));
  ASSERT_FALSE(found.empty());
  const Detection first = *std::ranges::max_element(found, {}, &Detection::score);
  ASSERT_LT(first.cy + first.height / 2, static_cast<float>(photo.height) - 0.5f);
  for (size_t look = 1; look < finder.lookRound(frame); ++look) {
    SCOPED_TRACE(::testing::Message() << "detection " << look);
    ASSERT_TRUE(finder.detect(frame, &found));
    const auto same = std::ranges::find_if(
        found, [&](const Detection& d) { return intersectionOverUnion(d, first) > 0.3f; });
    ASSERT_NE(same, found.end());
    EXPECT_EQ(same->cx, first.cx);
    EXPECT_EQ(same->cy, first.cy);
    EXPECT_EQ(same->width, first.width);
  }
}

// A face that the frame's left or right edge cuts through its eye is found afresh within a round
// of the detectors' looks and followed on the frames after: the mesh network, reading black past
// the edge, was not sure of a face cut so deep (a detection fell on each), and is with the frame
// mirrored past it. Each woman is found whole first; the frame's edge then cuts 40 % of her face's
// width (the mesh's extent across) off its side.
TEST_F(FaceFinderTest, FindsAFaceThatTheFramesSideEdgeCutsAndFollowsIt) {
  struct Case {
    const char* photo;
    bool left;  // cut by the left edge, else by the right
  };
  constexpr Case kCases[] = {
      {"standing_woman.png", false}, {"seated_woman.png", false}, {"pointing.png", true}};
  constexpr float kCut = 0.4f;
  constexpr int kNoseTip = 1, kBrow = 10, kChin = 152;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.photo);
    const Photograph photo = ReadPhotograph(c.photo);
    ASSERT_GT(photo.width, 0);
    FaceFinder finder;
    std::string error;
    ASSERT_TRUE(finder.load(BothDetectors(), &error)) << error;
    const auto round = [&](const FrameView& frame) { return SearchFrames(finder, frame); };
    std::vector<FoundFace> faces;
    for (size_t i = 0; i < round(View(photo)) && faces.empty(); ++i) {
      ASSERT_TRUE(finder.process(View(photo), &faces));
    }
    ASSERT_EQ(faces.size(), 1u);
    const auto& whole = faces[0].mesh;
    const auto [least, most] =
        std::minmax_element(whole.begin(), whole.end(),
                            [](const MeshPoint& a, const MeshPoint& b) { return a.x < b.x; });
    const float width = most->x - least->x;
    const float height =
        std::hypot(whole[kChin].x - whole[kBrow].x, whole[kChin].y - whole[kBrow].y);
    // Frame column i covers [i - 0.5, i + 0.5]; the cut's first or last column ends at the line.
    const int first = c.left ? static_cast<int>(std::lround(least->x + kCut * width + 0.5f)) : 0;
    const int end =
        c.left ? photo.width : static_cast<int>(std::lround(most->x - kCut * width + 0.5f));
    const float nose_x = whole[kNoseTip].x - static_cast<float>(first);
    const float nose_y = whole[kNoseTip].y;
    const Photograph cut = nexo::test::Cut(photo, first, 0, end - first, photo.height);
    const FrameView frame = View(cut);
    finder.reset();
    const auto on_her = [&](const std::vector<FoundFace>& found) {
      return std::any_of(found.begin(), found.end(), [&](const FoundFace& face) {
        return std::hypot(face.mesh[kNoseTip].x - nose_x, face.mesh[kNoseTip].y - nose_y) <=
               height / 4;
      });
    };
    const size_t frames = round(frame);
    size_t frame_found = frames;
    for (size_t i = 0; i < frames && frame_found == frames; ++i) {
      ASSERT_TRUE(finder.process(frame, &faces));
      if (on_her(faces)) frame_found = i;
    }
    ASSERT_LT(frame_found, frames);
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(finder.process(frame, &faces));
      EXPECT_TRUE(on_her(faces)) << "frame " << i << " after";
    }
  }
}

// A face whose jaw the frame's bottom edge cuts off is taken when the mesh network is sure of it
// on the region of its detection and on the region its mesh settles on, though not on a region
// between: each reading takes in another share of the frame mirrored past the edge. The man
// holding the basketball, his jaw cut by a quarter of his face's height: before, the mesh network
// read him at 0.99, 0.93, 0.66, 0.81 and 0.94 from his detection on, and he was not taken, being
// not sure enough on the third reading. Whole, he is found as before; and the mesh followed from
// his last region stays on him on the frames after.
TEST_F(FaceFinderTest, TakesACutFaceSureOnItsDetectionAndOnTheRegionItSettlesOn) {
  const Photograph photo = ReadPhotograph("basketball1.png");
  ASSERT_GT(photo.width, 0);
  constexpr int kNoseTip = 1, kBrow = 10, kChin = 152;
  FaceFinder finder;
  std::string error;
  ASSERT_TRUE(finder.load(BothDetectors(), &error)) << error;
  const auto round = [&](const FrameView& frame) { return SearchFrames(finder, frame); };
  std::vector<FoundFace> faces;
  for (size_t i = 0; i < round(View(photo)) && faces.empty(); ++i) {
    ASSERT_TRUE(finder.process(View(photo), &faces));
  }
  ASSERT_EQ(faces.size(), 1u);
  const auto& whole = faces[0].mesh;
  const float nose_x = whole[kNoseTip].x, nose_y = whole[kNoseTip].y;
  const float height = std::hypot(whole[kChin].x - whole[kBrow].x, whole[kChin].y - whole[kBrow].y);
  const int rows = static_cast<int>(std::lround(whole[kChin].y - 0.25f * height));
  const Photograph cut = nexo::test::Cut(photo, 0, 0, photo.width, rows);
  const FrameView frame = View(cut);
  const auto on_him = [&](const std::vector<FoundFace>& found) {
    return std::any_of(found.begin(), found.end(), [&](const FoundFace& face) {
      return std::hypot(face.mesh[kNoseTip].x - nose_x, face.mesh[kNoseTip].y - nose_y) <=
             height / 4;
    });
  };
  finder.reset();
  const size_t frames = round(frame);
  bool found = false;
  for (size_t i = 0; i < frames && !found; ++i) {
    ASSERT_TRUE(finder.process(frame, &faces));
    found = on_him(faces);
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(faces.size(), 1u);
  EXPECT_GT(faces[0].mesh[kChin].y, static_cast<float>(rows));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(finder.process(frame, &faces));
    EXPECT_TRUE(on_him(faces)) << "frame " << i << " after";
  }
}

// A face whose jaw the frame's bottom edge cuts off, and whose detections place its eyes along a
// wrong turn, is read upright too, and taken where the mesh network is sure of it so. The man
// holding the camera, his jaw cut by a quarter of his face's height: before, every detection on
// him had his face turned by 34 to 169 degrees where, whole, it is turned by 5, the mesh network
// read him at 0.04 or below from each, and he was not found. His face is found at his own turn,
// and followed on the frames after.
TEST_F(FaceFinderTest, ReadsACutFaceUprightWhereItsDetectionTurnsItWrongly) {
  const Photograph photo = ReadPhotograph("camera.png");
  ASSERT_GT(photo.width, 0);
  FaceFinder finder;
  std::string error;
  ASSERT_TRUE(finder.load(BothDetectors(), &error)) << error;
  const WholeFace him = FindWhole(finder, View(photo), 251, 170);  // his nose tip, found whole
  ASSERT_GT(him.height, 0);
  const int rows = static_cast<int>(std::lround(him.chin - 0.25f * him.height));
  const Photograph cut = nexo::test::Cut(photo, 0, 0, photo.width, rows);
  FoundFace found;
  ASSERT_NO_FATAL_FAILURE(FindAgainAndFollow(finder, View(cut), him, &found));
  constexpr float kDegree = static_cast<float>(M_PI) / 180;
  EXPECT_LT(std::abs(std::remainder(found.roll - him.roll, 2 * static_cast<float>(M_PI))),
            15 * kDegree);
  EXPECT_GT(found.mesh[kChin].y, static_cast<float>(rows));
}

// A face whose jaw the frame's bottom edge cuts off, whose detection boxes what is left of it in
// view, is read from a larger region reaching past that edge too, and taken where the mesh network
// is sure of it so. The seated woman at three times her size, her jaw cut by 40 % of her face's
// height: before, the mesh network was unsure of her on her detection's region (and on it read
// upright), and she was not found. Her face is found, its chin placed past the edge, and followed
// on the frames after.
TEST_F(FaceFinderTest, ReadsACutFaceFromALargerRegionWhereItsDetectionIsUnsure) {
  // Her nose tip, found whole.
  FindCutByTheBottomEdge(nexo::test::Enlarged(ReadPhotograph("seated_woman.png"), 3),
                         BothDetectors(), 181, 96, 0.4f);
}

// A face whose jaw the frame's bottom edge cuts off, of which the mesh network is sure on its
// detection's region but unsure on the smaller region its mesh settles on, is read from that
// region grown past the edge too, and taken where the network is sure of it so. The man holding
// the basketball, his jaw cut by 21 % of his face's height: before, the network read him at 0.98
// from his detection, then at 0.68 and 0.47 from regions of 48 pixels where his whole face's is 59,
// and he was not found. His face is found, its chin placed past the edge, and followed on the
// frames after.
TEST_F(FaceFinderTest, ReadsACutFaceLargerWhereItsRegionSettlesUnsure) {
  // His nose tip, found whole.
  FindCutByTheBottomEdge(ReadPhotograph("basketball1.png"), BothDetectors(), 98, 115, 0.21f);
}

// A face that the frame's bottom edge cuts deep leaves the detectors only part of it to see, and
// they score it by that part: a box that reaches past that edge is kept down to the detector's
// threshold times the share of the box in view. The man holding the basketball, his jaw cut by 35 %
// of his face's height: before, every box of him scored under the detectors' thresholds and he was
// not found, on the photograph as taken and with noise of one to three levels on every byte. He is
// found, his chin placed past the edge, and followed on the frames after.
TEST_F(FaceFinderTest, FindsAFaceCutByTheBottomEdgeWhoseBoxScoresUnderTheThreshold) {
  constexpr float kNoseX = 98, kNoseY = 115;  // his nose tip, found whole
  constexpr float kCut = 0.35f;               // of his face's height, from his chin up
  struct Draw {
    int levels;  // of noise on every byte, 0 for the photograph as taken
    uint32_t seed;
  };
  for (const Draw draw :
       {Draw{0, 0}, Draw{1, 12}, Draw{1, 23}, Draw{2, 13}, Draw{2, 24}, Draw{3, 14}, Draw{3, 25}}) {
    SCOPED_TRACE(::testing::Message() << "noise " << draw.levels << ", draw " << draw.seed);
    FindCutByTheBottomEdge(
        nexo::test::Noisy(ReadPhotograph("basketball1.png"), draw.levels, draw.seed),
        BothDetectors(), kNoseX, kNoseY, kCut);
  }
}

// A face that comes into view cut by the frame's bottom edge is held frame by frame while it stays
// there, not only found: the cameraman, his jaw cut by 24 % of his face's height, found on a still
// clip with a camera's noise and then followed over 30 frames more, in 12 draws of noise (levels 1
// to 3, 8 seeds each). Before, he was followed from the region his whole mesh gave, and with it
// from the points that the mesh network places past the edge: that region turned and grew from
// frame to frame with what it took in there, and he was lost on 88 of the 720 frames. He is now
// followed from the region that lies against his eyes as the region he was taken from lay. The
// network's presence on him still dips under its threshold on a frame now and then under noise of
// 2 and 3 levels (15 of the frames; 6 of 1,440 over seeds 40 to 55), as it can on a face in view,
// and he is found again a few frames later: so the frames lost are counted over every draw.
TEST_F(FaceFinderTest, HoldsAFaceCutByTheBottomEdgeOverTheFramesWhileItStaysInView) {
  const Photograph photo = ReadPhotograph("camera.png");
  ASSERT_GT(photo.width, 0);
  FaceFinder finder;
  std::string error;
  ASSERT_TRUE(finder.load(BothDetectors(), &error)) << error;
  const WholeFace whole = FindWhole(finder, View(photo), 251, 170);  // his nose tip, found whole
  ASSERT_GT(whole.height, 0);
  const int rows = static_cast<int>(std::lround(whole.chin - 0.24f * whole.height));
  const Photograph cut = nexo::test::Cut(photo, 0, 0, photo.width, rows);
  const float reach = whole.height / 4;
  constexpr int kHeldFrames = 30;
  int frames = 0, lost = 0;
  for (int levels = 1; levels <= 3; ++levels) {
    for (uint32_t seed = 20; seed < 24; ++seed) {
      SCOPED_TRACE(::testing::Message() << "noise " << levels << ", draw " << seed);
      finder.reset();
      std::vector<FoundFace> faces;
      uint32_t at = 0;
      const auto next = [&] {
        const Photograph noisy = nexo::test::Noisy(cut, levels, seed * 1000 + at++);
        return finder.process(View(noisy), &faces);
      };
      bool found = false;
      for (size_t i = 0, search = SearchFrames(finder, View(cut)); i < search && !found; ++i) {
        ASSERT_TRUE(next());
        found = NoseNear(faces, whole.nose_x, whole.nose_y, reach) != faces.end();
      }
      ASSERT_TRUE(found);
      for (int i = 0; i < kHeldFrames; ++i, ++frames) {
        ASSERT_TRUE(next());
        lost += NoseNear(faces, whole.nose_x, whole.nose_y, reach) == faces.end() ? 1 : 0;
      }
    }
  }
  EXPECT_LT(lost, frames / 20) << "lost on " << lost << " of " << frames << " frames";
}

// A face taken cut by the frame's bottom edge that then sinks further past it is held while its
// nose stays in view: the cameraman, his jaw cut by 24 % of his face's height, found on a still
// clip, then placed lower frame by frame over 20 frames more (by 12 % and by 20 % of his face's
// height in all), in 12 draws of a camera's noise (levels 1 to 3, 4 seeds each). Before, on two
// draws he was taken from his detection's region, larger than his face's, where his region shrank
// as it settled and the network was sure of him on that first reading alone; held against his
// eyes there, the network grew less sure of him as he sank, his mesh's eyes drew apart and his
// nose drifted off his own, and over 24 draws (8 seeds) he was lost on 10 and 29 of the 504 frames
// of each pace (now 1 and 2). The frames lost are counted over every draw, as on the face that
// stays where it is.
TEST_F(FaceFinderTest, HoldsAFaceCutByTheBottomEdgeWhileItSinksFurtherPastIt) {
  const Photograph photo = ReadPhotograph("camera.png");
  ASSERT_GT(photo.width, 0);
  FaceFinder finder;
  std::string error;
  ASSERT_TRUE(finder.load(BothDetectors(), &error)) << error;
  const WholeFace whole = FindWhole(finder, View(photo), 251, 170);  // his nose tip, found whole
  ASSERT_GT(whole.height, 0);
  const int rows = static_cast<int>(std::lround(whole.chin - 0.24f * whole.height));
  const float reach = whole.height / 4;
  constexpr int kSinkingFrames = 20;
  for (const float sunk : {0.12f, 0.20f}) {  // of his face's height over the frames
    int frames = 0, lost = 0;
    for (int levels = 1; levels <= 3; ++levels) {
      for (uint32_t seed = 20; seed < 24; ++seed) {
        SCOPED_TRACE(::testing::Message()
                     << "sunk " << sunk << ", noise " << levels << ", draw " << seed);
        finder.reset();
        std::vector<FoundFace> faces;
        uint32_t at = 0;
        const auto next = [&](int shift) {
          const Photograph placed = nexo::test::OnWhite(photo, photo.width, rows, 0, shift);
          const Photograph noisy = nexo::test::Noisy(placed, levels, seed * 1000 + at++);
          return finder.process(View(noisy), &faces);
        };
        bool found = false;
        const Photograph still = nexo::test::OnWhite(photo, photo.width, rows, 0, 0);
        for (size_t i = 0, search = SearchFrames(finder, View(still)); i < search && !found; ++i) {
          ASSERT_TRUE(next(0));
          found = NoseNear(faces, whole.nose_x, whole.nose_y, reach) != faces.end();
        }
        ASSERT_TRUE(found);
        for (int t = 0; t <= kSinkingFrames; ++t, ++frames) {
          const int shift = static_cast<int>(std::lround(sunk * whole.height * t / kSinkingFrames));
          ASSERT_TRUE(next(shift));
          lost += NoseNear(faces, whole.nose_x, whole.nose_y + static_cast<float>(shift), reach) ==
                          faces.end()
                      ? 1
                      : 0;
        }
      }
    }
    EXPECT_LT(lost, frames / 50) << "sunk " << sunk << ": lost on " << lost << " of " << frames
                                 << " frames";
  }
}

// A face whose jaw the frame's bottom edge cuts off above its nose tip, of which the mesh network
// is unsure with the frame mirrored past that edge (the mirror brings his nose back where his mouth
// lies), is read with black there too, and taken where the network is sure of it so. The band's
// laughing man, his jaw cut by 41 % of his face's height: before, the network read him from the
// box scored 0.69 that the round kept at 0.82, 0.04, 0.83, 0.78 and 0.56 while its region settled,
// and he was not found. His face is found, its chin placed past the edge, and followed on the
// frames after.
TEST_F(FaceFinderTest, ReadsAFaceCutAboveItsNoseWithBlackPastTheEdgeWhereMirroredItIsUnsure) {
  // His nose tip, found whole.
  FindCutByTheBottomEdge(ReadPhotograph("mariachi.png"), BothDetectors(), 842, 381, 0.41f);
}

// A face whose jaw the frame's bottom edge cuts off, beside whole faces that the search finds
// first, is found on the frame on which they are: the search takes the rest of its round of looks
// there. Before, the faces found first were followed from then on and the detectors ran only every
// `held_interval`-th frame, one look at a time, so that the look that sees the cut face did not
// come round for hundreds of frames. The band's guitarist in the middle, his jaw cut by a quarter
// of his face's height, beside the two men at the band's left, whole. The frames after are detected
// on as before: by the mesh network alone until the `held_interval`-th.
TEST_F(FaceFinderTest, FindsACutFaceBesideWholeOnesThatTheSearchFoundFirst) {
  const Photograph photo = ReadPhotograph("mariachi.png");
  ASSERT_GT(photo.width, 0);
  constexpr int kBrow = 10, kChin = 152;
  constexpr float kGuitaristX = 647, kGuitaristY = 312;  // his nose tip, found whole
  FaceFinder finder;
  std::string error;
  ASSERT_TRUE(finder.load(BothDetectors(), &error)) << error;
  const auto round = [&](const FrameView& frame) { return SearchFrames(finder, frame); };
  // The guitarist found whole: his chin and brow-to-chin height.
  std::vector<FoundFace> faces;
  float chin = 0, height = 0;
  for (size_t i = 0; i < round(View(photo)) && height == 0; ++i) {
    ASSERT_TRUE(finder.process(View(photo), &faces));
    const auto him = NoseNear(faces, kGuitaristX, kGuitaristY, 10);
    if (him == faces.end()) continue;
    chin = him->mesh[kChin].y;
    height = std::hypot(him->mesh[kChin].x - him->mesh[kBrow].x,
                        him->mesh[kChin].y - him->mesh[kBrow].y);
  }
  ASSERT_GT(height, 0);
  const int rows = static_cast<int>(std::lround(chin - 0.25f * height));
  const Photograph cut = nexo::test::Cut(photo, 0, 0, photo.width, rows);
  const FrameView frame = View(cut);
  finder.reset();
  const size_t frames = round(frame);
  size_t first = frames, found = frames;
  for (size_t i = 0; i < frames && found == frames; ++i) {
    ASSERT_TRUE(finder.process(frame, &faces));
    if (!faces.empty() && first == frames) first = i;
    if (NoseNear(faces, kGuitaristX, kGuitaristY, height / 4) != faces.end()) found = i;
  }
  ASSERT_LT(found, frames) << "faces first found on frame " << first;
  EXPECT_EQ(found, first);
  EXPECT_GE(faces.size(), 3u);
  const int interval = FaceFinderOptions{}.held_interval;
  for (int i = 1; i <= interval; ++i) {
    ASSERT_TRUE(finder.process(frame, &faces));
    EXPECT_NE(NoseNear(faces, kGuitaristX, kGuitaristY, height / 4), faces.end()) << "frame " << i;
    EXPECT_EQ(finder.detectedLastFrame(), i == interval) << "frame " << i << " after";
  }
}

// While a face is followed, one that comes into view beside it is found within `held_interval`
// frames. Before, the detectors ran only while no face was held or when one was lost, so the
// second person of a call was never found.
TEST_F(FaceFinderTest, AFaceThatComesIntoViewBesideAFollowedOneIsFound) {
  const Photograph portrait = ReadPhotograph("astronaut.png");
  ASSERT_GT(portrait.width, 0);
  const NearAndFar alone(portrait, false), joined(portrait);
  FaceFinderOptions options = BothDetectors();
  options.held_interval = 5;
  FaceFinder finder;
  std::string error;
  ASSERT_TRUE(finder.load(options, &error)) << error;
  std::vector<FoundFace> faces;
  std::string counts;
  for (int frame = 0; frame < 12; ++frame) {
    ASSERT_TRUE(finder.process((frame < 3 ? alone : joined).View(), &faces));
    counts += std::to_string(faces.size());
  }
  // The second face is found on the fifth frame after the last detection (the first frame).
  EXPECT_EQ(counts, "111112222222");
  EXPECT_TRUE(HasNoseAt(faces, NearAndFar::kFarX, NearAndFar::kFarY, kEyeDistance));
}

// The portrait in every pixel order the engine hands over gives the same landmarks.
TEST_F(FaceFinderTest, ReadsEveryPixelOrderAlike) {
  const Photograph p = ReadPhotograph("astronaut.png");
  const int w = p.width, h = p.height;
  std::vector<uint8_t> bgra(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
    const uint8_t* s = &p.rgb[3 * i];
    uint8_t* d = &bgra[4 * i];
    d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = 255;
  }
  const nexo::test::YuvPicture yuv = nexo::test::ToYuv(p);
  const nexo::test::YuvViews planes = nexo::test::ViewsOf(yuv);
  const FrameView views[] = {View(p),
                             FrameView::packed(PixelOrder::kBgra, bgra.data(), w, h, w * 4),
                             planes.nv12, planes.i420};
  std::vector<std::array<float, 2 * kLandmarks106>> found;
  for (const FrameView& view : views) {
    finder_.reset();
    std::vector<FoundFace> faces;
    ASSERT_TRUE(finder_.process(view, &faces));
    ASSERT_EQ(faces.size(), 1u);
    found.push_back(landmarks106(faces[0].mesh));
  }
  for (size_t k = 1; k < found.size(); ++k) {
    float worst = 0;
    for (int i = 0; i < kLandmarks106; ++i) {
      worst = std::max(worst, std::hypot(found[k][2 * i] - found[0][2 * i],
                                         found[k][2 * i + 1] - found[0][2 * i + 1]));
    }
    EXPECT_LT(worst, 0.05f * kEyeDistance) << "order " << k;
  }
}

// A clip of the portrait's face moved and scaled frame by frame on a 640 x 360 frame: the face
// is found on the first frame and followed by its mesh on the others, its landmarks where the
// move puts them; held still, they stay within a pixel.
TEST_F(FaceFinderTest, FollowsTheFaceThroughAClipAndHoldsStillWhenItIs) {
  const Photograph p = ReadPhotograph("astronaut.png");
  const int w = 640, h = 360;
  // Frame pixel (x, y) shows portrait point ((x - dx) / s + 226, (y - dy) / s + 128).
  const auto frame = [&](float dx, float dy, float s) {
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3, 0);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const float sx = (x - dx) / s + 226.0f, sy = (y - dy) / s + 128.0f;
        const int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
        if (x0 < 0 || y0 < 0 || x0 + 1 >= p.width || y0 + 1 >= p.height) continue;
        const float ax = sx - x0, ay = sy - y0;
        for (int c = 0; c < 3; ++c) {
          const auto at = [&](int xx, int yy) {
            return p.rgb[(static_cast<size_t>(yy) * p.width + xx) * 3 + c];
          };
          const float top = at(x0, y0) + ax * (at(x0 + 1, y0) - at(x0, y0));
          const float bottom = at(x0, y0 + 1) + ax * (at(x0 + 1, y0 + 1) - at(x0, y0 + 1));
          rgb[(static_cast<size_t>(y) * w + x) * 3 + c] =
              static_cast<uint8_t>(std::lround(top + ay * (bottom - top)));
        }
      }
    }
    return rgb;
  };
  struct Step {
    float dx, dy, s;
  };
  std::vector<Step> clip;
  for (int i = 0; i < 8; ++i) clip.push_back({250.0f + 8 * i, 170.0f - 3 * i, 0.9f + 0.03f * i});
  for (int i = 0; i < 5; ++i) clip.push_back(clip.back());  // held still
  std::vector<std::array<float, 2 * kLandmarks106>> tracked;
  int detections = 0;
  for (size_t k = 0; k < clip.size(); ++k) {
    SCOPED_TRACE(k);
    const std::vector<uint8_t> rgb = frame(clip[k].dx, clip[k].dy, clip[k].s);
    std::vector<FoundFace> faces;
    ASSERT_TRUE(
        finder_.process(FrameView::packed(PixelOrder::kRgb, rgb.data(), w, h, w * 3), &faces));
    ASSERT_EQ(faces.size(), 1u);
    detections += finder_.detectedLastFrame();
    const auto points = landmarks106(faces[0].mesh);
    for (const HandPoint& hp : kPortraitPoints) {
      const float ex = (hp.x - 226.0f) * clip[k].s + clip[k].dx;
      const float ey = (hp.y - 128.0f) * clip[k].s + clip[k].dy;
      EXPECT_LE(std::hypot(points[2 * hp.landmark] - ex, points[2 * hp.landmark + 1] - ey),
                0.08f * kEyeDistance * clip[k].s)
          << hp.name;
    }
    tracked.push_back(points);
  }
  EXPECT_EQ(detections, 1);
  // Still from frame 7 on: after one frame to settle, every landmark within a pixel.
  for (size_t k = 9; k < tracked.size(); ++k) {
    for (int i = 0; i < kLandmarks106; ++i) {
      EXPECT_LE(std::hypot(tracked[k][2 * i] - tracked[8][2 * i],
                           tracked[k][2 * i + 1] - tracked[8][2 * i + 1]),
                1.0f)
          << "frame " << k << " landmark " << i;
    }
  }
}

// The portrait coming nearer the camera, 1 % a frame for 20 frames, then held: its eye distance
// on the zoom's last frame is where it settles once held. Before, the steadying of a barely moving
// face held the size back, reading it 0.8 % short along the zoom and catching up over the frames
// after it stopped.
TEST_F(FaceFinderTest, FollowsAZoomWithoutLag) {
  const Photograph p = ReadPhotograph("astronaut.png");
  ASSERT_GT(p.width, 0);
  constexpr int kStill = 3, kZoom = 20, kHeld = 6;
  std::vector<float> eyes;
  for (int k = 0; k < kStill + kZoom + kHeld; ++k) {
    const float grown = std::pow(1.01f, static_cast<float>(std::clamp(k - kStill + 1, 0, kZoom)));
    const Photograph frame = nexo::test::Framed(p, 226, 128, 300 / grown, 480);
    std::vector<FoundFace> faces;
    ASSERT_TRUE(finder_.process(View(frame), &faces));
    ASSERT_EQ(faces.size(), 1u) << "frame " << k;
    const auto points = landmarks106(faces[0].mesh);
    eyes.push_back(
        std::hypot(points[2 * 105] - points[2 * 104], points[2 * 105 + 1] - points[2 * 104 + 1]));
  }
  EXPECT_EQ(finder_.detectedLastFrame(), false);
  const float zoomed = eyes[kStill + kZoom - 1], held = eyes.back();
  EXPECT_NEAR(zoomed / held, 1.0f, 0.004f)
      << zoomed << " px on the zoom's last frame, " << held << " px held";
  EXPECT_NEAR(held / eyes[0], std::pow(1.01f, static_cast<float>(kZoom)), 0.01f);
}

// A still photograph, its face found on the first frame and followed on seven more: the mesh
// stays where the first frame put it, by the finder's own measure of a still face (its points
// moved on average by less than 3 % of its eye distance), also for the cameraman, whose face is
// turned far aside (the mesh reads his yaw as 49 degrees) and whose region, were it taken from
// the detector's box alone, would take some frames to settle while his landmarks drift (by 3.6
// pixels on average, his eye distance 22 pixels). Each landmark's own offset is not the
// measure: the settled region of the first frame and the followed one of the next lie a pixel
// apart, and a level of camera noise moves the far end of his jaw line by 2.5 pixels (and points
// within his face by 1.5) for that pixel, where the picture as taken moved none by more than 0.5.
TEST_F(FaceFinderTest, AStillFaceHoldsItsLandmarksFromTheFrameItIsFound) {
  // The finder's share of the eye distance within which a mesh is still.
  constexpr float kStillShare = 0.03f;
  constexpr int kRightEyeOuter = 33, kLeftEyeOuter = 263;  // mesh points
  for (const char* name : {"camera.png", "astronaut.png"}) {
    SCOPED_TRACE(name);
    const Photograph p = ReadPhotograph(name);
    ASSERT_GT(p.width, 0);
    finder_.reset();
    std::array<MeshPoint, kMeshPoints> first{};
    float eyes = 0, worst = 0;
    for (int frame = 0; frame < 8; ++frame) {
      std::vector<FoundFace> faces;
      ASSERT_TRUE(finder_.process(View(p), &faces));
      ASSERT_EQ(faces.size(), 1u) << frame;
      EXPECT_EQ(finder_.detectedLastFrame(), frame == 0);
      const auto& mesh = faces[0].mesh;
      if (frame == 0) {
        first = mesh;
        eyes = std::hypot(mesh[kLeftEyeOuter].x - mesh[kRightEyeOuter].x,
                          mesh[kLeftEyeOuter].y - mesh[kRightEyeOuter].y);
      }
      double moved = 0;
      for (size_t i = 0; i < mesh.size(); ++i) {
        moved += std::hypot(mesh[i].x - first[i].x, mesh[i].y - first[i].y);
      }
      worst = std::max(worst, static_cast<float>(moved / static_cast<double>(mesh.size())));
    }
    EXPECT_LT(worst, kStillShare * eyes) << "the mesh moved " << worst << " px on average";
  }
}

// A face that jumps about the distance of its eyes between two frames of the stop-motion clip
// (frame 0 to 1, 7 to 8) leaves its mesh behind: followed from its last landmarks, the mesh
// settles beside the face, sure of a face all the same, and on frame 8 reads his eyes shut (he
// looks down, eyes open). The next scheduled detection sets it right: the face is read again from
// its detection, in its place, not kept wrong (frame 8) nor beside a second copy (frame 1).
TEST_F(FaceFinderTest, AFaceItsMeshLostAfterAJumpIsTakenAgainFromItsDetection) {
  const struct {
    int before, after;  // frames of the clip
    int interval;       // held_interval
  } cases[] = {{0, 1, 1}, {7, 8, 1}, {7, 8, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + " to " + std::to_string(c.after) + " every " +
                 std::to_string(c.interval));
    const Photograph before = ReadPhotograph("stop_motion/" + std::to_string(c.before) + ".png");
    const Photograph after = ReadPhotograph("stop_motion/" + std::to_string(c.after) + ".png");
    ASSERT_GT(before.width, 0);
    ASSERT_GT(after.width, 0);
    FaceFinderOptions options;
    options.detector_path = nexo::testing::publicNetworkPath("face_detection_short_range");
    options.landmark_path = nexo::testing::publicNetworkPath("face_landmark");
    options.held_interval = c.interval;
    FaceFinder finder;
    std::string error;
    ASSERT_TRUE(finder.load(options, &error)) << error;
    std::vector<FoundFace> faces;
    ASSERT_TRUE(finder.process(View(before), &faces));
    ASSERT_EQ(faces.size(), 1u);
    // The jumped frame, held until the scheduled detection.
    for (int frame = 0; frame < c.interval; ++frame)
      ASSERT_TRUE(finder.process(View(after), &faces));
    EXPECT_TRUE(finder.detectedLastFrame());
    EXPECT_EQ(faces.size(), 1u);
    if (faces.empty()) continue;
    std::vector<Detection> detections;
    ASSERT_TRUE(finder.detect(View(after), &detections));
    ASSERT_EQ(detections.size(), 1u);
    const Detection& d = detections[0];
    const float eyes =
        std::hypot(d.keypoints[1].x - d.keypoints[0].x, d.keypoints[1].y - d.keypoints[0].y);
    const auto points = landmarks106(faces[0].mesh);
    for (int e = 0; e < 2; ++e) {
      EXPECT_LE(std::hypot(points[2 * (104 + e)] - d.keypoints[e].x,
                           points[2 * (104 + e) + 1] - d.keypoints[e].y),
                0.35f * eyes)
          << "eye " << e;
    }
    // Both eyes read open: the pupils' values, which carry the detector's eye-open bit, not 0.
    aai_face_record record{};
    FaceBackend::fill(faces[0], false, false, &record);
    EXPECT_GT(record.scores_106[104], 0.0f);
    EXPECT_GT(record.scores_106[105], 0.0f);
  }
}

// One frame through the face detector with the public networks behind it: its result, and in
// `faces` the records it filled.
int32_t DetectThroughTheNetworks(const aai_matrix& image, std::vector<aai_face_record>* faces) {
  const nexo::test::PublicFaceDetector detector;
  EXPECT_NE(detector.context(), nullptr) << detector.error();
  if (detector.context() == nullptr) return -1;
  aai_face_info* list = aai_face_create_detector_info();
  const int32_t status = aai_face_detector_process(list, &image, detector.context());
  faces->assign(list->faces, list->faces + list->count);
  aai_face_destroy_detector_info(&list);
  return status;
}

// The face detector over the public networks takes I420 images in place, as it takes its own
// networks' (the effects engine hands it NV12 frames so, their chroma split): the portrait's 106
// landmarks through I420 lie within a small share of the eyes' distance of those through the same
// frame converted whole to RGB, and where they were placed by hand.
TEST_F(FaceFinderTest, TheDetectorTakesI420FramesInPlace) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  const Photograph p = ReadPhotograph("astronaut.png");
  ASSERT_GT(p.width, 0);
  const nexo::test::YuvPicture yuv = nexo::test::ToYuv(p);
  const Photograph converted = nexo::test::ToRgb(yuv);
  aai_matrix rgb = nexo::test::RgbImage(converted);
  aai_matrix i420{};
  ASSERT_EQ(aai_image_init(&i420, p.width, p.height, AAI_FORMAT_I420), 0);
  i420.data = const_cast<uint8_t*>(yuv.y.data());
  i420.u_data = const_cast<uint8_t*>(yuv.u.data());
  i420.v_data = const_cast<uint8_t*>(yuv.v.data());
  i420.stride = static_cast<uint64_t>(p.width);
  i420.u_stride = i420.v_stride = static_cast<uint64_t>(yuv.chroma_width());
  aai_matrix broken = i420;
  broken.u_data = nullptr;

  std::vector<aai_face_record> faces;
  for (const aai_matrix* image : {&rgb, &i420, &broken}) {
    std::vector<aai_face_record> found;
    const int32_t status = DetectThroughTheNetworks(*image, &found);
    if (image == &broken) {
      EXPECT_NE(status, 0);
    } else {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(found.size(), 1u);
      if (found.size() == 1) faces.push_back(found[0]);
    }
  }
  ASSERT_EQ(faces.size(), 2u);
  float worst = 0.0f;
  for (int i = 0; i < kLandmarks106; ++i) {
    worst = std::max(worst,
                     std::hypot(faces[1].points_106[2 * i] - faces[0].points_106[2 * i],
                                faces[1].points_106[2 * i + 1] - faces[0].points_106[2 * i + 1]));
  }
  std::printf("I420: landmarks at most %.2f px (%.1f %% of the eyes' distance) from RGB's\n", worst,
              100 * worst / kEyeDistance);
  EXPECT_LE(worst, 0.02f * kEyeDistance);
  for (const HandPoint& point : kPortraitPoints) {
    const float* found = &faces[1].points_106[2 * point.landmark];
    EXPECT_LE(std::hypot(found[0] - point.x, found[1] - point.y), 0.05f * kEyeDistance)
        << point.name;
  }
}

// The records' 106 values are the landmarks' visibilities, which the automatic face shape adds up
// to take only a fully visible face (more than 105): the portrait, her mouth shut and her eyes
// open, is fully visible; the laughing mariachi's open mouth leaves landmark 84's value at 0, his
// eyes, narrowed in laughter (0.36 and 0.15 of their width open), keep those of the pupils.
TEST_F(FaceFinderTest, TheRecordsValuesAreTheLandmarksVisibilities) {
  if (nexo::testing::publicNetworkPath("face_landmark").empty()) return;
  const struct {
    const char* photograph;
    bool mouth_open;
  } cases[] = {{"astronaut.png", false}, {"mariachi.png", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.photograph);
    const Photograph p = ReadPhotograph(c.photograph);
    ASSERT_GT(p.width, 0);
    const aai_matrix image = nexo::test::RgbImage(p);
    std::vector<aai_face_record> faces;
    EXPECT_EQ(DetectThroughTheNetworks(image, &faces), 0);
    ASSERT_EQ(faces.size(), 1u);
    const aai_face_record& face = faces[0];
    float sum = 0;
    for (int i = 0; i < kLandmarks106; ++i) sum += face.scores_106[i];
    std::printf("%s: the 106 values add up to %.3f\n", c.photograph, sum);
    EXPECT_GT(face.scores_106[0], 0.99f);
    EXPECT_EQ(face.scores_106[84], c.mouth_open ? 0.0f : face.scores_106[0]);
    EXPECT_EQ(face.scores_106[104], face.scores_106[0]);
    EXPECT_EQ(face.scores_106[105], face.scores_106[0]);
    EXPECT_EQ(sum > 105.0f, !c.mouth_open);
  }
}

// The portrait followed across a jump between two frames that the finder sees: moved by about
// its eye distance, and turned a little, as a face moves between the frames that a network busy
// beside the frames reads. Read once from the region its last landmarks give, the mesh settled
// beside the face, sure of a face all the same (on faces seen afresh the landmarks lay 12 to 36
// pixels from their places, the eye distance 43), and the lips an effect paints followed it there;
// read again from the region of its own landmarks until that region stands still, as a face just
// found is, it lies on the face. No detection runs on the second frame.
TEST_F(FaceFinderTest, AFaceThatJumpedBetweenTwoFramesIsFollowedOntoItsPlace) {
  const Photograph p = ReadPhotograph("astronaut.png");
  ASSERT_GT(p.width, 0);
  const float mx = static_cast<float>(p.width - 1) / 2, my = static_cast<float>(p.height - 1) / 2;
  const float nose_x = nexo::test::kPortraitFace.nose_x, nose_y = nexo::test::kPortraitFace.nose_y;
  // How far the picture moves under the frame (the face moves the other way), and its turn.
  const struct {
    float dx, dy, degrees;
  } jumps[] = {{40, 20, 0}, {30, 15, 12}, {-30, 20, -15}, {45, 0, 10}, {-40, -20, 15}};
  for (const nexo::test::PhotoNoise& noise : nexo::test::kPhotoNoises) {
    for (const auto& jump : jumps) {
      SCOPED_TRACE(std::string(noise.name) + " " + std::to_string(jump.dx) + ", " +
                   std::to_string(jump.dy) + " turned " + std::to_string(jump.degrees));
      FaceFinderOptions options = Options();
      options.held_interval = 0;
      FaceFinder finder;
      std::string error;
      ASSERT_TRUE(finder.load(options, &error)) << error;
      std::vector<FoundFace> faces;
      const Photograph before = nexo::test::Noisy(Turned(p, nose_x, nose_y, 0), noise.levels, 1);
      ASSERT_TRUE(finder.process(View(before), &faces));
      ASSERT_EQ(faces.size(), 1u);
      const float cx = nose_x + jump.dx, cy = nose_y + jump.dy;
      const Photograph after = nexo::test::Noisy(Turned(p, cx, cy, jump.degrees), noise.levels, 2);
      ASSERT_TRUE(finder.process(View(after), &faces));
      EXPECT_FALSE(finder.detectedLastFrame());
      ASSERT_EQ(faces.size(), 1u);
      const float a = jump.degrees * std::numbers::pi_v<float> / 180, c = std::cos(a),
                  s = std::sin(a);
      const auto points = landmarks106(faces[0].mesh);
      for (const HandPoint& hp : kPortraitPoints) {
        const float x = hp.x - cx, y = hp.y - cy;
        EXPECT_LE(std::hypot(points[2 * hp.landmark] - (mx + c * x - s * y),
                             points[2 * hp.landmark + 1] - (my + s * x + c * y)),
                  0.08f * kEyeDistance)
            << hp.name;
      }
    }
  }
}

// Farther still, two to four eye distances, the portrait's mesh read again from the region of its
// own landmarks is mostly unsure of a face, what it was read from lying beside the face: the face
// is then taken as lost and looked for at once, and found on that frame in its place. Held instead
// where its last sure reading put it, or its first, its nose lay 58 to 88 pixels from the face's
// on every one of these jumps. Under noise some rereadings stay sure beside the face (7 of the 45
// here), which following cannot tell from a face in its place: two thirds found in place hold.
TEST_F(FaceFinderTest, AFaceThatJumpedTooFarToFollowIsFoundAgainAtOnce) {
  const Photograph p = ReadPhotograph("astronaut.png");
  ASSERT_GT(p.width, 0);
  const float mx = static_cast<float>(p.width - 1) / 2, my = static_cast<float>(p.height - 1) / 2;
  const float nose_x = nexo::test::kPortraitFace.nose_x, nose_y = nexo::test::kPortraitFace.nose_y;
  // Where the face's nose lies before and after the jump, from the frame's middle.
  const struct {
    float x0, y0, x1, y1;
  } jumps[] = {{0, 0, 80, 60}, {80, 30, 160, 60}, {80, 60, 160, 120}};
  int jumped = 0, in_place = 0;
  for (int levels = 1; levels <= 3; ++levels) {
    for (uint32_t seed = 3; seed <= 7; ++seed) {
      for (const auto& jump : jumps) {
        FaceFinderOptions options = Options();
        options.held_interval = 0;
        FaceFinder finder;
        std::string error;
        ASSERT_TRUE(finder.load(options, &error)) << error;
        std::vector<FoundFace> faces;
        const Photograph before =
            nexo::test::Noisy(Turned(p, nose_x - jump.x0, nose_y - jump.y0, 0), levels, 2 * seed);
        ASSERT_TRUE(finder.process(View(before), &faces));
        ASSERT_EQ(faces.size(), 1u);
        const Photograph after = nexo::test::Noisy(Turned(p, nose_x - jump.x1, nose_y - jump.y1, 0),
                                                   levels, 2 * seed + 1);
        ASSERT_TRUE(finder.process(View(after), &faces));
        ++jumped;
        if (faces.size() == 1 &&
            std::hypot(faces[0].mesh[kNoseTip].x - (mx + jump.x1),
                       faces[0].mesh[kNoseTip].y - (my + jump.y1)) <= 0.25f * kEyeDistance) {
          ++in_place;
        }
      }
    }
  }
  std::printf("found in place after %d of %d jumps\n", in_place, jumped);
  EXPECT_GE(3 * in_place, 2 * jumped);
}

// The same jump onto the frame's edge, the face cut by it: whatever the finder holds after the
// jump lies on the face, none beside it where the face was or where its last mesh pointed.
TEST_F(FaceFinderTest, AFaceThatJumpedOntoTheFramesEdgeIsHeldOnlyWhereItIs) {
  const Photograph p = ReadPhotograph("astronaut.png");
  ASSERT_GT(p.width, 0);
  const float mx = static_cast<float>(p.width - 1) / 2, my = static_cast<float>(p.height - 1) / 2;
  const float nose_x = nexo::test::kPortraitFace.nose_x, nose_y = nexo::test::kPortraitFace.nose_y;
  // Where the face's nose lies after the jump, from the frame's middle: 40 to 60 pixels from an
  // edge or a corner.
  const struct {
    float x, y;
  } jumps[] = {{mx - 55, 30}, {mx - 40, -20}, {-20, my - 50}, {-(mx - 55), -(my - 55)}};
  int jumped = 0, held = 0;
  for (int levels = 1; levels <= 3; ++levels) {
    for (uint32_t seed = 3; seed <= 5; ++seed) {
      for (const auto& jump : jumps) {
        SCOPED_TRACE(::testing::Message() << "noise " << levels << " seed " << seed << " to "
                                          << jump.x << ", " << jump.y);
        FaceFinderOptions options = Options();
        options.held_interval = 0;
        FaceFinder finder;
        std::string error;
        ASSERT_TRUE(finder.load(options, &error)) << error;
        std::vector<FoundFace> faces;
        const Photograph before = nexo::test::Noisy(Turned(p, nose_x, nose_y, 0), levels, 2 * seed);
        ASSERT_TRUE(finder.process(View(before), &faces));
        ASSERT_EQ(faces.size(), 1u);
        const Photograph after =
            nexo::test::Noisy(Turned(p, nose_x - jump.x, nose_y - jump.y, 0), levels, 2 * seed + 1);
        ASSERT_TRUE(finder.process(View(after), &faces));
        ++jumped;
        held += static_cast<int>(faces.size());
        for (const FoundFace& face : faces) {
          EXPECT_LE(std::hypot(face.mesh[kNoseTip].x - (mx + jump.x),
                               face.mesh[kNoseTip].y - (my + jump.y)),
                    0.25f * kEyeDistance);
        }
      }
    }
  }
  std::printf("%d faces held after %d jumps onto the edge\n", held, jumped);
}

// A small face on a still picture stays held: followed from the region of its landmarks, which
// lies a few hundredths of its side from the region its last reading came from, the mesh network
// can be unsure of so few pixels (the laughing mariachi, his landmarks 17 pixels high in a frame
// of 96: sure of him from one region, unsure from the other), and the face was lost and detected
// again on every other frame, or not found at all on some, its mesh jumping between the readings.
// Over the picture as it is and twelve draws of camera noise of one to three levels, each followed
// for 19 frames after the face is found: before, the face was missing on 75 of the 133 frames of
// the seven draws on which it was found, and detected again on 45; now on 8 and 5, all on one draw
// whose region grows from frame to frame until the network is unsure of it on both regions.
TEST_F(FaceFinderTest, ASmallFaceOnAStillPictureStaysHeld) {
  const Photograph frame = nexo::test::FaceFrame(nexo::test::kMariachiFace, 96, 17);
  ASSERT_GT(frame.width, 0);
  FaceFinderOptions options = Options();
  options.held_interval = 0;  // the detector runs again only for a face lost
  int followed = 0, lost = 0, detected = 0, found = 0;
  for (int draw = 0; draw <= 12; ++draw) {
    const Photograph still = draw == 0 ? frame : nexo::test::Noisy(frame, (draw + 2) / 3, draw);
    FaceFinder finder;
    std::string error;
    ASSERT_TRUE(finder.load(options, &error)) << error;
    std::vector<FoundFace> faces;
    for (size_t k = 0, frames = SearchFrames(finder, View(still)); k < frames && faces.empty();
         ++k) {
      ASSERT_TRUE(finder.process(View(still), &faces));
    }
    if (faces.empty()) continue;  // too small for the detector on this draw
    ++found;
    for (int k = 0; k < 19; ++k) {
      ASSERT_TRUE(finder.process(View(still), &faces));
      ++followed;
      lost += faces.empty();
      detected += finder.detectedLastFrame();
    }
  }
  ASSERT_GE(found, 4) << "draws on which the face was found, of 13";
  EXPECT_LE(lost * 10, followed) << lost << " frames without the face, of " << followed;
  EXPECT_LE(detected * 10, followed) << detected << " frames detected on again, of " << followed;
}

}  // namespace
}  // namespace nexo::networks
