// The body-pose runtime on photographs, through its exported C functions, with the public body
// networks in place of the heat-map models.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "inference/networks/pose_finder.h"
#include "inference/pose/action.h"
#include "inference/pose/keypoint_decoding.h"
#include "inference/pose/pose_context.h"
#include "inference/pose/pose_public_networks.h"
#include "nexo/effects/body_pose.h"
#include "support/photographs.h"
#include "support/public_networks.h"
#include "support/yuv_views.h"

namespace pose::test {
namespace {

// A heat-map model path that does not exist, in a folder beside the public networks' folder;
// empty, the test failed, when the build has not the networks.
std::string AbsentModel() {
  const std::string detector = nexo::testing::publicNetworkPath("pose_detection");
  if (detector.empty() || nexo::testing::publicNetworkPath("pose_landmark_full").empty()) return "";
  return detector.substr(0, detector.find_last_of('/')) + "/../pose/absent.tavro";
}

struct Joint {
  const char* name;
  int part;
  float x, y;
};

// Placed by hand on footballer.png (548 x 342): the person's right is the picture's left. His
// ears are under his hair.
constexpr Joint kFootballer[] = {
    {"nose", 0, 242, 118},         {"right shoulder", 2, 180, 122}, {"right elbow", 3, 132, 114},
    {"right wrist", 4, 98, 100},   {"left shoulder", 5, 280, 124},  {"left elbow", 6, 318, 150},
    {"left wrist", 7, 347, 163},   {"right hip", 8, 240, 237},      {"right knee", 9, 227, 280},
    {"right ankle", 10, 283, 317}, {"left hip", 11, 287, 230},      {"left knee", 12, 357, 250},
    {"left ankle", 13, 420, 265},  {"right eye", 14, 235, 108},     {"left eye", 15, 250, 107},
};

// The hand-placed torso: the shoulders' midpoint to the hips' midpoint.
float TorsoLength(const Joint* joints) {
  const float neck_x = (joints[1].x + joints[4].x) / 2, neck_y = (joints[1].y + joints[4].y) / 2;
  const float hips_x = (joints[7].x + joints[10].x) / 2, hips_y = (joints[7].y + joints[10].y) / 2;
  return std::hypot(hips_x - neck_x, hips_y - neck_y);
}

// A person of a result (identity, then the parts) with the head, shoulders and hips within a
// quarter of the torso of the footballer's hand-placed points moved by (dx, dy).
void ExpectHeadAndTrunkOnHim(const int* person, int dx, int dy, int index) {
  const float limit = TorsoLength(kFootballer) / 4;
  for (const Joint& joint : kFootballer) {
    const bool trunk = joint.part == 0 || joint.part == 2 || joint.part == 5 || joint.part == 8 ||
                       joint.part == 11 || joint.part >= 14;
    if (!trunk) continue;
    const int* found = &person[1 + kValuesPerPart * joint.part];
    EXPECT_LE(std::hypot(found[0] - (joint.x + dx), found[1] - (joint.y + dy)), limit)
        << "person " << index << ", " << joint.name;
  }
}

class Context {
 public:
  Context(const std::string& models, int multi_person, int skipping)
      : handle_(pose_create_context(models.c_str(), models.c_str(), nullptr, 1, multi_person,
                                    skipping)) {}
  ~Context() { pose_destroy_context(handle_); }
  void* get() const { return handle_; }

 private:
  void* handle_;
};

// One frame step; the result array.
std::vector<int> Feed(const Context& context, const std::vector<uint8_t>& rgb, int width,
                      int height) {
  std::vector<int> result(NEXO_POSE_RESULT_INTS, -7);
  EXPECT_EQ(
      pose_feed_frame(context.get(), rgb.data(), width, height, 0, result.data(), 0, 0, false), 0);
  return result;
}

// A grey frame of `width` x `height` with `photo` pasted at (x, y), inside it.
std::vector<uint8_t> OnGrey(const nexo::test::Photograph& photo, int x, int y, int width,
                            int height) {
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3, 120);
  for (int row = 0; row < photo.height; ++row) {
    std::copy_n(&photo.rgb[static_cast<size_t>(row) * photo.width * 3], photo.width * 3,
                &rgb[(static_cast<size_t>(y + row) * width + x) * 3]);
  }
  return rgb;
}

// A camera's noise on every frame of a clip: each byte moved by up to `levels` either way, at
// random from `seed`, a new draw on each frame. No levels leave the frames as they are.
struct CameraNoise {
  int levels = 0;
  uint32_t seed = 0;
};

// The count of exercise `sport` after each frame of a clip of `frames` frames of `width` x
// `height` that shows `first` for `run` frames, then `second` for as many, and so on, from a
// reset count, with `noise` on each frame; cut short where a frame fails or shows no one.
std::vector<int> ExerciseCounts(const std::string& models, int multi_person, int sport,
                                const std::vector<uint8_t>& first,
                                const std::vector<uint8_t>& second, int run, int frames, int width,
                                int height, CameraNoise noise = {}) {
  Context context(models, multi_person, 0);
  EXPECT_NE(context.get(), nullptr);
  std::mt19937 random(noise.seed);
  std::uniform_int_distribution<int> level(-noise.levels, noise.levels);
  std::vector<uint8_t> noisy;
  std::vector<int> counts;
  for (int frame = 0; frame < frames && context.get() != nullptr; ++frame) {
    const std::vector<uint8_t>* shown = frame % (2 * run) < run ? &first : &second;
    if (noise.levels > 0) {
      noisy = *shown;
      for (uint8_t& byte : noisy)
        byte = static_cast<uint8_t>(std::clamp(byte + level(random), 0, 255));
      shown = &noisy;
    }
    const std::vector<uint8_t>& rgb = *shown;
    std::vector<int> result(NEXO_POSE_RESULT_INTS, -7);
    const int fed = pose_feed_frame(context.get(), rgb.data(), width, height, 0, result.data(), 1,
                                    sport, frame == 0);
    EXPECT_EQ(fed, 0) << frame;
    EXPECT_EQ(result[0], 1) << frame;
    if (fed != 0 || result[0] != 1) break;
    counts.push_back(result[2 + kIntsPerPerson]);
  }
  return counts;
}

TEST(PosePhotographs, FindsTheFootballersJointsWhereTheyWerePlacedByHand) {
  const std::string models = AbsentModel();
  if (models.empty()) return;
  const nexo::test::Photograph photo = nexo::test::ReadPhotograph("footballer.png");
  ASSERT_GT(photo.width, 0);
  Context context(models, 0, 0);
  ASSERT_NE(context.get(), nullptr);
  const std::vector<int> result = Feed(context, photo.rgb, photo.width, photo.height);
  ASSERT_EQ(result[0], 1);
  const float limit = TorsoLength(kFootballer) / 4;
  for (const Joint& joint : kFootballer) {
    const int* found = &result[2 + kValuesPerPart * joint.part];
    const float error = std::hypot(found[0] - joint.x, found[1] - joint.y);
    std::printf("%-15s found (%4d, %4d) score %3d, placed (%3.0f, %3.0f): %5.1f px of %4.1f\n",
                joint.name, found[0], found[1], found[2], joint.x, joint.y, error, limit);
    EXPECT_GT(found[2], 0) << joint.name;
    EXPECT_LE(error, limit) << joint.name;
  }
  // The neck lies between the shoulders.
  const int* neck = &result[2 + kValuesPerPart];
  EXPECT_NEAR(neck[0], (result[2 + 3 * 2] + result[2 + 3 * 5]) / 2.0, 1.0);
  // Arms out and a leg stretched to the ball: none of the static poses, and no count.
  EXPECT_EQ(result[1 + kIntsPerPerson], -1);
  EXPECT_EQ(result[2 + kIntsPerPerson], 0);
}

TEST(PosePhotographs, FindsNoPersonWhereThereIsNone) {
  const std::string models = AbsentModel();
  if (models.empty()) return;
  for (const char* name : {"coffee.png", "chelsea.png"}) {
    SCOPED_TRACE(name);
    const nexo::test::Photograph photo = nexo::test::ReadPhotograph(name);
    ASSERT_GT(photo.width, 0);
    Context context(models, 1, 0);
    ASSERT_NE(context.get(), nullptr);
    const std::vector<int> result = Feed(context, photo.rgb, photo.width, photo.height);
    EXPECT_EQ(result[0], 0);
  }
}

// Two footballers, one above the other, in multi-person mode: each is found in a region of his
// own. The regions reach into each other's picture, where each had black borders alone, and the
// limbs that come near the other copy suffer (up to 49 pixels off, the lower copy's left ankle
// lost), so the head, shoulders and hips are what is held to the hand-placed points here.
TEST(PosePhotographs, FindsTwoPeopleInOnePicture) {
  const std::string models = AbsentModel();
  if (models.empty()) return;
  const nexo::test::Photograph photo = nexo::test::ReadPhotograph("footballer.png");
  ASSERT_GT(photo.width, 0);
  std::vector<uint8_t> rgb = photo.rgb;
  rgb.insert(rgb.end(), photo.rgb.begin(), photo.rgb.end());
  Context context(models, 1, 0);
  ASSERT_NE(context.get(), nullptr);
  const std::vector<int> result = Feed(context, rgb, photo.width, 2 * photo.height);
  ASSERT_EQ(result[0], 2);
  std::vector<int> tops;
  for (int p = 0; p < 2; ++p) {
    const int* person = &result[1 + kIntsPerPerson * p];
    EXPECT_EQ(person[0], p);
    // Which copy: by the nose.
    const int top = person[2] < photo.height ? 0 : photo.height;
    tops.push_back(top);
    ExpectHeadAndTrunkOnHim(person, 0, top, p);
  }
  EXPECT_NE(tops[0], tops[1]);
}

// Two copies of him side by side (1096 x 342), each about 70 pixels tall when the whole picture
// is letterboxed into the detector's input, where the left one scores 0.31, below the
// threshold: the close search's squares of half the picture's width see each whole, and within
// one round of its squares both are found and followed, each once, head, shoulders and hips on
// the hand-placed points of his copy.
TEST(PosePhotographs, FindsTwoSmallPeopleSideBySide) {
  const std::string models = AbsentModel();
  if (models.empty()) return;
  const nexo::test::Photograph photo = nexo::test::ReadPhotograph("footballer.png");
  ASSERT_GT(photo.width, 0);
  const int width = 2 * photo.width;
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * photo.height * 3);
  for (int y = 0; y < photo.height; ++y) {
    for (int copy = 0; copy < 2; ++copy) {
      std::copy_n(&photo.rgb[static_cast<size_t>(y) * photo.width * 3], photo.width * 3,
                  &rgb[(static_cast<size_t>(y) * width + copy * photo.width) * 3]);
    }
  }
  Context context(models, 1, 0);
  ASSERT_NE(context.get(), nullptr);
  const size_t squares =
      nexo::networks::PoseFinder::closeSearch({0, 0, width, photo.height}).size();
  std::vector<int> result;
  for (size_t frame = 0; frame <= squares; ++frame)
    result = Feed(context, rgb, width, photo.height);
  ASSERT_EQ(result[0], 2);
  std::vector<int> lefts;
  for (int p = 0; p < 2; ++p) {
    const int* person = &result[1 + kIntsPerPerson * p];
    const int left = person[1] < photo.width ? 0 : photo.width;  // which copy, by the nose
    lefts.push_back(left);
    ExpectHeadAndTrunkOnHim(person, left, 0, p);
  }
  EXPECT_NE(lefts[0], lefts[1]);
}

// A followed person who leaves the picture is let go, and found again when he comes back. Only
// the landmark network follows him, so he is let go on the frame where it no longer sees a body
// in his region: on the coffee picture as taken that is its first frame, with a camera's noise
// of a level some frames later (up to four measured), which is the network's belief on those
// bytes. What holds is that he is let go while he is away, and that once let go no one is taken
// on the coffee, where the detector finds no one.
TEST(PosePhotographs, APersonLostIsLookedForAgain) {
  const std::string models = AbsentModel();
  if (models.empty()) return;
  const nexo::test::Photograph footballer = nexo::test::ReadPhotograph("footballer.png");
  const nexo::test::Photograph coffee = nexo::test::ReadPhotograph("coffee.png");
  ASSERT_GT(footballer.width, 0);
  ASSERT_EQ(coffee.width, 600);
  ASSERT_EQ(coffee.height, 400);
  const std::vector<uint8_t> with_him = OnGrey(footballer, 0, 20, 600, 400);
  Context context(models, 0, 0);
  ASSERT_NE(context.get(), nullptr);
  constexpr int kAway = 8;
  std::vector<const std::vector<uint8_t>*> frames = {&with_him, &with_him};
  frames.insert(frames.end(), kAway, &coffee.rgb);
  frames.insert(frames.end(), 2, &with_him);
  std::vector<int> counts;
  for (const auto* frame : frames) counts.push_back(Feed(context, *frame, 600, 400)[0]);
  ASSERT_EQ(counts.size(), 2 + kAway + 2u);
  EXPECT_EQ(counts[0], 1);
  EXPECT_EQ(counts[1], 1);
  for (int f = 2; f < 2 + kAway; ++f) {
    EXPECT_LE(counts[f], counts[f - 1]) << "frame " << f << ": someone taken on the coffee";
  }
  EXPECT_EQ(counts[1 + kAway], 0) << "still held on the last frame away";
  EXPECT_EQ(counts[2 + kAway], 1);
  EXPECT_EQ(counts[3 + kAway], 1);
}

// The photograph moved across a larger grey frame, a few pixels a frame, as a camera that pans:
// the tracker keeps one identity, and the body follows the picture. Joint by joint the tracker's
// dead zone (0.3 of the box's smaller side) holds a joint still until the picture has moved that
// far, so the body's mean position is what follows within a quarter of the torso.
TEST(PosePhotographs, AClipOfAMovingPhotographKeepsOneIdentity) {
  const std::string models = AbsentModel();
  if (models.empty()) return;
  const nexo::test::Photograph photo = nexo::test::ReadPhotograph("footballer.png");
  ASSERT_GT(photo.width, 0);
  constexpr int kWidth = 720, kHeight = 480, kFrames = 12;
  Context context(models, 0, 1);
  ASSERT_NE(context.get(), nullptr);
  const float limit = TorsoLength(kFootballer) / 4;
  float worst = 0;
  for (int frame = 0; frame < kFrames; ++frame) {
    SCOPED_TRACE(frame);
    const int left = 10 * frame, top = 4 + 6 * frame;
    const std::vector<int> result =
        Feed(context, OnGrey(photo, left, top, kWidth, kHeight), kWidth, kHeight);
    ASSERT_EQ(result[0], 1);
    EXPECT_EQ(result[1], 0);
    float dx = 0, dy = 0;
    int seen = 0;
    for (const Joint& joint : kFootballer) {
      const int* found = &result[2 + kValuesPerPart * joint.part];
      if (found[2] <= 0) continue;
      dx += found[0] - (joint.x + left);
      dy += found[1] - (joint.y + top);
      ++seen;
    }
    ASSERT_GE(seen, 12);
    const float off = std::hypot(dx / seen, dy / seen);
    worst = std::max(worst, off);
    EXPECT_LE(off, limit);
  }
  std::printf("the body's mean %.1f px at most from the moved hand-placed joints\n", worst);
}

// Rope skipping counts the jumps of the neck: a clip of the photograph lifted 64 pixels and set
// down again, its highest point once every 10 frames, six times. (The tracker holds a joint still
// until it has moved 0.3 of the smaller side of the body's box, about 30 pixels here, so smaller
// hops of this picture are not seen.) A jump is counted when its top is the sixth of the last 10
// frames, on the last frame of each period, so the clip's last jump is counted on its last frame.
// The static pose is not asked for while counting.
TEST(PosePhotographs, RopeSkippingCountsTheJumpsOfAClipOfAPhotograph) {
  const std::string models = AbsentModel();
  if (models.empty()) return;
  const nexo::test::Photograph photo = nexo::test::ReadPhotograph("footballer.png");
  ASSERT_GT(photo.width, 0);
  constexpr int kWidth = 600, kHeight = 440, kRopeSkipping = 1, kPeriod = 10, kJumps = 6;
  constexpr int kLift[kPeriod] = {0, 0, 0, 20, 40, 64, 40, 20, 0, 0};
  Context context(models, 0, 0);
  ASSERT_NE(context.get(), nullptr);
  std::vector<int> counts;
  for (int frame = 0; frame < kPeriod * kJumps; ++frame) {
    const int top = 80 - kLift[frame % kPeriod];
    const std::vector<uint8_t> rgb = OnGrey(photo, 20, top, kWidth, kHeight);
    std::vector<int> result(NEXO_POSE_RESULT_INTS, -7);
    ASSERT_EQ(pose_feed_frame(context.get(), rgb.data(), kWidth, kHeight, 0, result.data(), 1,
                              kRopeSkipping, frame == 0),
              0);
    ASSERT_EQ(result[0], 1) << frame;
    counts.push_back(result[2 + kIntsPerPerson]);
    EXPECT_EQ(result[1 + kIntsPerPerson], -1) << frame;
  }
  for (int frame = 0; frame < kPeriod * kJumps; ++frame) {
    EXPECT_EQ(counts[frame], (frame + 1) / kPeriod) << frame;
  }
}

// The soldier at the left of the row stands at attention, arms at his sides and legs straight:
// the pose "Normal" (1), from the network's joints (measured: arm angles -76 to -87 degrees, the
// pose's -60 to -90; legs -83 to -89, its -70 to -90). No photograph here shows a person with his
// arms raised; the limb angles are the picture's, so the same photograph upside down, as an
// editor's vertical flip (the GIMP manual shows it so), is a body whose wrists lie above his
// shoulders: the pose "HandsUp" (2) (measured: arm angles 71 to 85, the pose's 30 to 90 for the
// upper arms and 60 and 50 to 90 for the forearms and whole arms).
TEST(PosePhotographs, ASoldierAtAttentionStandsInThePoseNormalAndUpsideDownInHandsUp) {
  const std::string models = AbsentModel();
  if (models.empty()) return;
  const nexo::test::Photograph photo = nexo::test::ReadPhotograph("soldiers.png");
  ASSERT_EQ(photo.width, 320);
  const nexo::test::Photograph soldier = nexo::test::Cut(photo, 30, 20, 80, 220);
  constexpr int kNormal = 1, kHandsUp = 2;
  const struct {
    const char* name;
    nexo::test::Photograph picture;
    int pose;
  } cases[] = {{"upright", soldier, kNormal},
               {"upside down", nexo::test::FlippedVertically(soldier), kHandsUp}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context context(models, 0, 0);
    ASSERT_NE(context.get(), nullptr);
    const std::vector<int> result = Feed(context, c.picture.rgb, 80, 220);
    ASSERT_EQ(result[0], 1);
    EXPECT_EQ(result[1 + kIntsPerPerson], c.pose);
  }
}

// The soldier upside down and then, on the next frame of the same size, lying flat: the region
// turned for the upside-down body still holds a person for the landmark network, which reads
// the lying body through it as it guesses (its hips 24 to 37 pixels from the lying body's, more
// than a tenth of the region's side), while the detector frames him anew in the same place. The
// detector's region finds the followed one again, so his joints are read through it, once: one
// person, lying (neck to ankles within 5 degrees of level), in either mode.
TEST(PosePhotographs, ABodyThatTurnsInItsRegionIsOnePerson) {
  const std::string models = AbsentModel();
  if (models.empty()) return;
  const nexo::test::Photograph photo = nexo::test::ReadPhotograph("soldiers.png");
  ASSERT_EQ(photo.width, 320);
  constexpr int kSide = 300;
  const nexo::test::Photograph soldier(
      {200, 300, OnGrey(nexo::test::Cut(photo, 30, 20, 80, 220), 60, 40, 200, 300)});
  const nexo::test::Photograph upside_down =
      nexo::test::TurnedOnGrey(nexo::test::FlippedVertically(soldier), 0, kSide, kSide);
  const nexo::test::Photograph lying = nexo::test::TurnedOnGrey(soldier, -90, kSide, kSide);
  constexpr int kNeck = 1, kRightAnkle = 10, kLeftAnkle = 13;
  constexpr double kLevel = 5;
  for (const int multi_person : {0, 1}) {
    SCOPED_TRACE(multi_person);
    Context context(models, multi_person, 0);
    ASSERT_NE(context.get(), nullptr);
    ASSERT_EQ(Feed(context, upside_down.rgb, kSide, kSide)[0], 1);
    const std::vector<int> result = Feed(context, lying.rgb, kSide, kSide);
    ASSERT_EQ(result[0], 1);
    const int* parts = &result[2];
    const auto x = [&](int part) { return parts[kValuesPerPart * part]; };
    const auto y = [&](int part) { return parts[kValuesPerPart * part + 1]; };
    const double dx = (x(kRightAnkle) + x(kLeftAnkle)) / 2.0 - x(kNeck);
    const double dy = (y(kRightAnkle) + y(kLeftAnkle)) / 2.0 - y(kNeck);
    EXPECT_LT(std::abs(std::atan2(dy, dx)) * 180 / std::numbers::pi, kLevel);
  }
}

// The soldier lying and raised, as in the sit-ups below, turned about the frame's middle so that
// his hips move some 25 pixels from one posture to the other, two or three frames each. On the
// first frame of a raise, the region turned for his lying body reads him as the landmark network
// guesses, his nose or a shoulder where the detector's region reads them, so that he is taken as
// held; the guess frames the next region, turned further off, and the region he is read in drifts
// away from him, until the detector's region, where it framed him raised before, lies beyond a
// tenth of its side from that region and from the guessed hips, and he would be a second person
// (frame 7 of the first clip, frames 4, 5 and 10 of the second). Raised to -55 degrees, the
// landmark network reads him through the region turned for his lying body, and a square of the
// close search frames him head down, some 180 degrees from his region: it reads his head at his
// feet and his hips within his body, more than a tenth of the region's side from where the guess
// puts them (from frame 7 of the fourth clip on, every raise), and would make him a second
// person. Every frame shows him
// once.
TEST(PosePhotographs, ABodyThatChangesPostureStaysOnePersonWhileHisRegionDrifts) {
  const std::string models = AbsentModel();
  if (models.empty()) return;
  const nexo::test::Photograph photo = nexo::test::ReadPhotograph("soldiers.png");
  ASSERT_EQ(photo.width, 320);
  constexpr int kSide = 300, kFrames = 16;
  const nexo::test::Photograph soldier(
      {200, 300, OnGrey(nexo::test::Cut(photo, 30, 20, 80, 220), 60, 40, 200, 300)});
  const struct {
    int lying, raised, run;
  } cases[] = {{-90, -50, 2}, {-90, -45, 3}, {-85, -40, 3}, {-100, -55, 2}, {-90, -55, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.lying << " and " << c.raised << " degrees, " << c.run << " frames each");
    const nexo::test::Photograph lying = nexo::test::TurnedOnGrey(soldier, c.lying, kSide, kSide);
    const nexo::test::Photograph raised = nexo::test::TurnedOnGrey(soldier, c.raised, kSide, kSide);
    Context context(models, 1, 0);
    ASSERT_NE(context.get(), nullptr);
    for (int frame = 0; frame < kFrames; ++frame) {
      const nexo::test::Photograph& picture = frame % (2 * c.run) < c.run ? lying : raised;
      EXPECT_EQ(Feed(context, picture.rgb, kSide, kSide)[0], 1) << "frame " << frame;
    }
  }
}

// The soldier at attention followed while the device turns: frame after frame with one
// following, his picture turned with the device (upright, upside down, lying on one side and the
// other; a turn held for a second frame, where the region followed holds him still, and quarter
// and half turns either way from one to another) and the frame's turn given. The landmark network
// finds a body in a region of the last frame that no longer holds him, and the detector finds him
// again elsewhere: a region carried into a frame of another turn makes a stale person, the same one
// twice. On his cut, the size changes with every quarter turn; on a square frame with him off its
// middle, only the turn says that his place did. Each frame shows him once, his nose where the
// upright frame's lies turned with the picture.
TEST(PosePhotographs, ATurnOfTheFrameLeavesTheFollowedSoldierOnceWhereHeIs) {
  if (AbsentModel().empty()) return;
  nexo::networks::PoseFinder finder;
  std::string error;
  ASSERT_TRUE(finder.load(nexo::testing::publicNetworkPath("pose_detection"),
                          nexo::testing::publicNetworkPath("pose_landmark_full"), 1, &error))
      << error;
  const nexo::test::Photograph photo = nexo::test::ReadPhotograph("soldiers.png");
  ASSERT_EQ(photo.width, 320);
  const nexo::test::Photograph soldier = nexo::test::Cut(photo, 30, 20, 80, 220);
  const struct {
    const char* name;
    nexo::test::Photograph upright;
  } cases[] = {{"his cut", soldier},
               {"a square frame", nexo::test::OnWhite(soldier, 220, 220, 20, 0)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nexo::networks::PoseFinder::Following following;
    nexo::networks::BodyLandmark upright_nose;  // on the first frame, upright
    for (const int turn : {0, 0, 180, 180, 90, 90, 270, 0, 90, 180, 270, 180, 90}) {
      SCOPED_TRACE(turn);
      // TurnedQuarter puts the point (x, y) of a picture `width` wide at (y, width - x).
      nexo::test::Photograph frame = c.upright;
      nexo::networks::BodyLandmark nose = upright_nose;
      for (int q = 0; q < turn / 90; ++q) {
        nose = {nose.y, static_cast<float>(frame.width) - nose.x};
        frame = nexo::test::TurnedQuarter(frame);
      }
      following.turn = turn;
      const std::vector<nexo::networks::BodyLandmarks> people = finder.find(
          nexo::networks::FrameView::packed(nexo::networks::PixelOrder::kRgb, frame.rgb.data(),
                                            frame.width, frame.height, 3 * frame.width),
          {0, 0, frame.width, frame.height}, nexo::networks::PoseFinder::kMaxPersons, &following);
      ASSERT_EQ(people.size(), 1u);
      if (upright_nose.visibility == 0) nose = upright_nose = people[0][0];
      EXPECT_LE(std::hypot(people[0][0].x - nose.x, people[0][0].y - nose.y), 8.0f);
    }
  }
}

// Each exercise counted on the network's joints of real bodies, on a clip that shows one picture
// for `run` frames, then another for as many, and so on. No photograph here shows one person in
// both postures of an exercise, so each clip turns a photograph or cuts between two people:
//
// Push-ups, kneel push-ups and sit-ups read the trunk's angle from the neck to the ankles, the
// knees or the hips: no photograph here shows anyone lying or pushing up, so the clip is the
// soldier's photograph turned to lie flat (head to the left: neck to ankles 1 degree, to knees -1,
// below the 5 and 10 that start a repetition) and then raised by 30 degrees (31 and 27, above the
// 10 and 20 that complete it), one frame each. In multi-person mode, untracked, each frame's
// joints are the network's own, so each raise is counted on its frame. Flat, his hips read 4.9
// degrees, at the edge of the 5 that starts a sit-up; turned 5 degrees further, his head a little
// lower than his hips as on a sloping bench, they read 0.6 (and -4.4 to -1.2 on the frames after
// a cut, which the landmark network reads from the region that the last body left), and raised
// by 45 degrees from there 18.2 and 15.7 on the first frame after a cut, above the 10 that
// completes a sit-up, and 28 to 37 on the second, under the 45 above which a frame is ignored:
// two frames each, each sit-up counted on the first frame of its raise. Pushed up from that
// sloping bench by 45 degrees, one frame each, the region turned for one posture reads the other
// as the landmark network guesses, its hips on him and its trunk turned with the region, so
// that he reads neither flat nor raised; the detector frames him turned from that region, and
// he is read anew in its region: each push-up and kneel push-up counted on its raise. The
// sit-ups one frame each: on the first frame of a raise the region turned for his lying body
// reads his hips where they lay, more than a tenth of its side from its middle, while the look of
// that frame is
// a square that cuts him off and finds no one; a region whose person has left its middle so looks
// as for one lost, and the whole frame finds him raised: each sit-up counted on its raise.
//
// Deep squats between the soldier at attention (his legs straight, the standing posture) and a
// musician seated on a stump, his left thigh near level and his shin upright. The tracker blends
// each joint with where it was, so the thigh reads -43 to -45 degrees on the first seated frame,
// outside the squatting posture's -30 to 30, and -24 to -28 on the second (shin -80 to -83, whole
// leg -73 to -75, its -45 to -90): each cut from standing to seated is one squat, counted on its
// second frame. And by one woman photographed standing and seated (Scratch's media), cut out on
// white: standing, her left leg straight down (-84 to -90 degrees, the standing leg's -75 to
// -90), and seated, her right thigh near level (-13 to -15, the squatting leg's -30 to 30), her
// shin and whole leg pointing down (-86 to -87 and -46 to -47, its -45 to -90): each squat
// counted on the first seated frame.
//
// Up-down stretching, from all arm segments raised to the upper arms down and out with the
// forearms up and the wrists at shoulder height: the girl of Scratch's media with both arms
// raised, enlarged twice (arm angles 52 to 65 degrees, the posture's 50 to 90), and the indoor
// photograph of the man about to catch a ball, his elbows low and his hands up before his face
// (upper arms -50 and -51, the posture's -30 to -60; forearms 47 and 86, its 45 to 90, the right
// one near its edge; wrists 4 and -5 degrees from his shoulders, its -20 to 20). Each cut to him
// is one stretch, counted on its first frame.
//
// Arm circles, both arms level with the wrists a little above the shoulders and then a little
// below: the star jump, her wrists above (once settled: whole arms 17 to 18 degrees, the
// posture's 5 to 20), and the splits, her arms out a little below level (-17 to -21 and -4 to
// -10, its -5 to -20). On the first frames after a cut the landmark network reads from the region
// the other woman left, and the star jump's forearms read up to 45 degrees there, beyond the
// posture's 30 (27 to 29 once settled), so each circle is counted within the three frames of its
// second posture, not on a fixed one: the counts between are not held (kAny).
TEST(PosePhotographs, ExercisesAreCountedOnRealBodiesInTheirTwoPostures) {
  const std::string models = AbsentModel();
  if (models.empty()) return;
  const nexo::test::Photograph soldiers = nexo::test::ReadPhotograph("soldiers.png");
  const nexo::test::Photograph musician = nexo::test::ReadPhotograph("didgeridoo.png");
  const nexo::test::Photograph standing_woman = nexo::test::ReadPhotograph("standing_woman.png");
  const nexo::test::Photograph seated_woman = nexo::test::ReadPhotograph("seated_woman.png");
  const nexo::test::Photograph girl = nexo::test::ReadPhotograph("arms_raised.png");
  const nexo::test::Photograph catcher = nexo::test::ReadPhotograph("basketball1.png");
  const nexo::test::Photograph star = nexo::test::ReadPhotograph("star_jump.png");
  const nexo::test::Photograph splits = nexo::test::ReadPhotograph("splits.png");
  ASSERT_EQ(soldiers.width, 320);
  ASSERT_EQ(musician.width, 683);
  ASSERT_EQ(catcher.width, 640);
  ASSERT_EQ(catcher.height, 480);
  for (const auto* photo : {&standing_woman, &seated_woman, &girl, &star, &splits}) {
    ASSERT_GT(photo->width, 0);
  }
  constexpr int kDeepSquat = 3, kArmCircle = 4, kStretching = 5, kSitUp = 7, kPushUp = 8,
                kKneelPushUp = 9, kAny = -1;
  // A picture in the middle of a white frame.
  const auto centred = [](const nexo::test::Photograph& photo, int width, int height) {
    return nexo::test::OnWhite(photo, width, height, (width - photo.width) / 2,
                               (height - photo.height) / 2);
  };
  const nexo::test::Photograph soldier(
      {200, 300, OnGrey(nexo::test::Cut(soldiers, 30, 20, 80, 220), 60, 40, 200, 300)});
  const nexo::test::Photograph seated_musician(
      {200, 300,
       OnGrey(nexo::test::Cut(nexo::test::Shrunk(musician, 4), 0, 0, 170, 256), 15, 22, 200, 300)});
  const nexo::test::Photograph big_girl = nexo::test::Enlarged(girl, 2);
  constexpr int kSide = 300;
  const struct {
    const char* name;
    int sport;
    int multi_person;
    nexo::test::Photograph first, second;
    int run;
    std::vector<int> counts;
  } cases[] = {
      {"push-ups",
       kPushUp,
       1,
       nexo::test::TurnedOnGrey(soldier, -90, kSide, kSide),
       nexo::test::TurnedOnGrey(soldier, -60, kSide, kSide),
       1,
       {0, 1, 1, 2, 2, 3}},
      {"kneel push-ups",
       kKneelPushUp,
       1,
       nexo::test::TurnedOnGrey(soldier, -90, kSide, kSide),
       nexo::test::TurnedOnGrey(soldier, -60, kSide, kSide),
       1,
       {0, 1, 1, 2, 2, 3}},
      {"push-ups, his head a little lower",
       kPushUp,
       1,
       nexo::test::TurnedOnGrey(soldier, -95, kSide, kSide),
       nexo::test::TurnedOnGrey(soldier, -50, kSide, kSide),
       1,
       {0, 1, 1, 2, 2, 3}},
      {"kneel push-ups, his head a little lower",
       kKneelPushUp,
       1,
       nexo::test::TurnedOnGrey(soldier, -95, kSide, kSide),
       nexo::test::TurnedOnGrey(soldier, -50, kSide, kSide),
       1,
       {0, 1, 1, 2, 2, 3}},
      {"sit-ups",
       kSitUp,
       1,
       nexo::test::TurnedOnGrey(soldier, -95, kSide, kSide),
       nexo::test::TurnedOnGrey(soldier, -50, kSide, kSide),
       2,
       {0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3}},
      {"sit-ups, one frame each",
       kSitUp,
       1,
       nexo::test::TurnedOnGrey(soldier, -95, kSide, kSide),
       nexo::test::TurnedOnGrey(soldier, -50, kSide, kSide),
       1,
       {0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6}},
      {"deep squats, the soldier and the musician",
       kDeepSquat,
       0,
       soldier,
       seated_musician,
       2,
       {0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3}},
      {"deep squats, one woman",
       kDeepSquat,
       0,
       centred(standing_woman, 240, 300),
       centred(seated_woman, 240, 300),
       2,
       {0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3}},
      {"up-down stretching",
       kStretching,
       0,
       centred(big_girl, catcher.width, catcher.height),
       catcher,
       2,
       {0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3}},
      {"arm circles",
       kArmCircle,
       1,
       centred(star, kSide, kSide),
       centred(splits, kSide, kSide),
       3,
       {kAny, kAny, 0, kAny, kAny, 1, kAny, kAny, kAny, kAny, kAny, 2, kAny, kAny, kAny, kAny, kAny,
        3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.first.width, c.second.width);
    ASSERT_EQ(c.first.height, c.second.height);
    const std::vector<int> counts =
        ExerciseCounts(models, c.multi_person, c.sport, c.first.rgb, c.second.rgb, c.run,
                       static_cast<int>(c.counts.size()), c.first.width, c.first.height);
    ASSERT_EQ(counts.size(), c.counts.size());
    for (size_t frame = 0; frame < counts.size(); ++frame) {
      if (c.counts[frame] != kAny) {
        EXPECT_EQ(counts[frame], c.counts[frame]) << "frame " << frame;
      }
    }
  }
}

// The soldier's push-ups and sit-ups of the test above with a camera's noise on every frame.
// Followed from frame to frame, he is read in the region his last reading framed, turned for his
// last posture; read so, a body that has since been raised or lowered is the landmark network's
// guess, which turns with the region and only part of the way with him: the trunk of the raised
// soldier read through the region turned for his lying body reads 19 to 23 degrees to the knees
// where he lies at 29 to 31, on the edge of the 20 that completes a kneel push-up, and whether a
// raise was counted hung on the noise of its frame. So a reading that turns its region by half
// of what another posture is (held still, a body's reading turns it by a degree or two) is read
// again, on the same frame, in the region it gives, which is turned part of the way to his
// posture and reads him nearer it. And once the detector's region has read him anew, a second
// region of the same look that frames him half a turn from it, as a square may, does not read him
// again: it reads his head at his feet (his trunk 40 degrees down where he sits up by 45), and a
// sit-up went uncounted. Nor does a region the detector frames where it last framed him, turned
// from the region he was read in by more than a quarter turn: with noise of three levels (seed 5)
// the first frame of a raise found him so, his neck read at his feet (the trunk 40 degrees below
// level), and that sit-up was counted a frame late. The draws are those on which, before, a raise
// was counted late or not at all.
TEST(PosePhotographs, TrunkExercisesAreCountedWhateverACamerasNoise) {
  const std::string models = AbsentModel();
  if (models.empty()) return;
  const nexo::test::Photograph soldiers = nexo::test::ReadPhotograph("soldiers.png");
  ASSERT_EQ(soldiers.width, 320);
  constexpr int kSitUp = 7, kKneelPushUp = 9, kSide = 300;
  const nexo::test::Photograph soldier(
      {200, 300, OnGrey(nexo::test::Cut(soldiers, 30, 20, 80, 220), 60, 40, 200, 300)});
  const nexo::test::Photograph lying = nexo::test::TurnedOnGrey(soldier, -90, kSide, kSide);
  const nexo::test::Photograph raised = nexo::test::TurnedOnGrey(soldier, -60, kSide, kSide);
  const nexo::test::Photograph sloping = nexo::test::TurnedOnGrey(soldier, -95, kSide, kSide);
  const nexo::test::Photograph sitting = nexo::test::TurnedOnGrey(soldier, -50, kSide, kSide);
  const struct {
    const char* name;
    int sport;
    const nexo::test::Photograph& first;
    const nexo::test::Photograph& second;
    int run;
    CameraNoise noise;
    std::vector<int> counts;
  } cases[] = {
      {"kneel push-ups", kKneelPushUp, lying, raised, 1, {2, 0}, {0, 1, 1, 2, 2, 3}},
      {"kneel push-ups", kKneelPushUp, lying, raised, 1, {2, 3}, {0, 1, 1, 2, 2, 3}},
      {"kneel push-ups", kKneelPushUp, lying, raised, 1, {3, 4}, {0, 1, 1, 2, 2, 3}},
      {"sit-ups", kSitUp, sloping, sitting, 2, {2, 0}, {0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3}},
      {"sit-ups", kSitUp, sloping, sitting, 2, {2, 9}, {0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3}},
      {"sit-ups", kSitUp, sloping, sitting, 2, {1, 5}, {0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3}},
      {"sit-ups", kSitUp, sloping, sitting, 2, {3, 5}, {0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.name << ", noise of " << c.noise.levels << " levels, seed " << c.noise.seed);
    const std::vector<int> counts =
        ExerciseCounts(models, 1, c.sport, c.first.rgb, c.second.rgb, c.run,
                       static_cast<int>(c.counts.size()), kSide, kSide, c.noise);
    EXPECT_EQ(counts, c.counts);
  }
}

// A person cut out on white, as Scratch's media keep them, on a white frame half as wide again
// and 30 % taller, with 20 pixels more on every side, the person in the middle.
struct Framed {
  nexo::test::Photograph picture;
  int left, top;
};
Framed OnWhiteAround(const nexo::test::Photograph& person) {
  const int width = person.width * 3 / 2 + 40, height = person.height * 13 / 10 + 40;
  const int left = (width - person.width) / 2, top = (height - person.height) / 2;
  return {nexo::test::OnWhite(person, width, height, left, top), left, top};
}

// Placed by hand on arms_raised.png (114 x 220): a girl facing the camera with both arms raised,
// her hands open above her head; her right is the picture's left.
constexpr Joint kArmsRaised[] = {
    {"nose", 0, 62, 51},          {"right shoulder", 2, 41, 59}, {"right elbow", 3, 27, 35},
    {"right wrist", 4, 17, 19},   {"left shoulder", 5, 81, 59},  {"left elbow", 6, 96, 37},
    {"left wrist", 7, 107, 20},   {"right hip", 8, 52, 114},     {"right knee", 9, 56, 172},
    {"right ankle", 10, 57, 207}, {"left hip", 11, 76, 114},     {"left knee", 12, 75, 172},
    {"left ankle", 13, 77, 209},
};

// People photographed in four of the static poses, from Scratch's media: a girl with both arms
// raised stands in "HandsUp" (measured: arm angles 51 to 67 degrees, the pose's 30, 60 and 50 to
// 90), a woman in a star jump, arms level and legs spread, in "DaShape" (arms 7 to 28, its -30 to
// 30; legs -55 to -73, its -45 to -90 and -85), a man pointing with his left arm level in
// "HandLeft" (that arm 0 to 27, its -30 to 30; his right arm hanging, -78, -19 and -65), and a
// footballer standing, arms at his sides, in "Normal". The girl's joints lie where they were
// placed by hand.
TEST(PosePhotographs, PeoplePhotographedInStaticPosesStandInThem) {
  const std::string models = AbsentModel();
  if (models.empty()) return;
  constexpr int kNormal = 1, kHandsUp = 2, kHandLeft = 6, kDaShape = 8;
  const struct {
    const char* photograph;
    int pose;
  } cases[] = {{"arms_raised.png", kHandsUp},
               {"star_jump.png", kDaShape},
               {"pointing.png", kHandLeft},
               {"standing_player.png", kNormal}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.photograph);
    const nexo::test::Photograph person = nexo::test::ReadPhotograph(c.photograph);
    ASSERT_GT(person.width, 0);
    const Framed framed = OnWhiteAround(person);
    Context context(models, 0, 0);
    ASSERT_NE(context.get(), nullptr);
    const std::vector<int> result =
        Feed(context, framed.picture.rgb, framed.picture.width, framed.picture.height);
    ASSERT_EQ(result[0], 1);
    EXPECT_EQ(result[1 + kIntsPerPerson], c.pose);
    if (c.pose != kHandsUp) continue;
    const float limit = TorsoLength(kArmsRaised) / 4;
    for (const Joint& joint : kArmsRaised) {
      const int* found = &result[2 + kValuesPerPart * joint.part];
      const float error =
          std::hypot(found[0] - framed.left - joint.x, found[1] - framed.top - joint.y);
      std::printf("%-15s (%3d, %3d) %5.1f px from the hand-placed point, of %4.1f\n", joint.name,
                  found[0] - framed.left, found[1] - framed.top, error, limit);
      EXPECT_GT(found[2], 0) << joint.name;
      EXPECT_LE(error, limit) << joint.name;
    }
  }
}

// The limb angles that the pose recognition reads from the first person of a result, in its
// limb order (right arm, left arm, right leg, left leg; upper, lower, whole), in degrees.
std::vector<float> LimbAngles(const std::vector<int>& result) {
  const std::vector<float> keypoints(result.begin() + 2,
                                     result.begin() + 2 + kValuesPerPart * kPartCount);
  return Action().calLimbAngles(keypoints);
}

std::string ArmAngles(const std::vector<float>& angles) {
  char text[96];
  std::snprintf(text, sizeof text, "right arm %.0f %.0f %.0f, left arm %.0f %.0f %.0f", angles[0],
                angles[1], angles[2], angles[3], angles[4], angles[5]);
  return text;
}

// The other static poses, which no photograph here shows a person taking, put real bodies in by
// the plain operations of a picture editor, since the limb angles are the picture's: a mirror
// exchanges the arms, a vertical flip turns every angle's sign, a turn moves one arm up and the
// other down. The stop-motion man (frame 0), seated with his elbows out and his hands in on the
// sheep in his lap, has the arms of "Akimbo" as he is photographed (measured: upper arms -59 and
// -41 degrees, the pose's -20 to -60; forearms -44 and -37, its -30 to -80; whole arms -83 and
// -78, its -60 to -90); upside down his bent arms reach up and in as onto a head: "HandsOnHead"
// (upper arms 41 and 66, forearms 34 and 41, whole arms 77 and 82). On frame 22 his right arm
// rests straight on the bed; upside down it points up beside his bent left arm: "SuperLeft", and
// half turned (a mirror and a flip) "SuperRight". The woman in the splits, her arms out to the
// sides, turned a quarter raises one arm straight and lowers the other (71 to 82 and -72 to -82):
// "LHandUp" and "RHandUp". Frame 3 turned 65 degrees holds his right arm out level (5 to 10) and
// his left upper arm down (-82): "HandRight" (the pointing man mirrored is not: the network reads
// his hidden arm's forearm at -34 to -42 there, outside the pose's -30 to 30). The pointing man
// turned 25 degrees keeps his left arm level (-28 to 2, its -30 to 30) and his right, bent behind
// him, down and out (-55, -42, -87): "HandLeft2".
TEST(PosePhotographs, PictureOperationsPutRealBodiesInTheOtherStaticPoses) {
  const std::string models = AbsentModel();
  if (models.empty()) return;
  constexpr int kHandsOnHead = 3, kLHandUp = 4, kRHandUp = 5, kHandRight = 7, kHandLeft2 = 9,
                kSuperLeft = 11, kSuperRight = 12, kAkimbo = 13;
  const nexo::test::Photograph seated = nexo::test::ReadPhotograph("stop_motion/0.png");
  const nexo::test::Photograph resting = nexo::test::ReadPhotograph("stop_motion/22.png");
  const nexo::test::Photograph looking = nexo::test::ReadPhotograph("stop_motion/3.png");
  const nexo::test::Photograph splits = nexo::test::ReadPhotograph("splits.png");
  const nexo::test::Photograph pointing = nexo::test::ReadPhotograph("pointing.png");
  for (const auto* photo : {&seated, &resting, &looking, &splits, &pointing})
    ASSERT_GT(photo->width, 0);
  const auto turned = [](const nexo::test::Photograph& photo, float degrees) {
    const int side = static_cast<int>(std::hypot(photo.width, photo.height)) + 8;
    return nexo::test::TurnedOnGrey(photo, degrees, side, side);
  };
  const nexo::test::Photograph framed_splits = OnWhiteAround(splits).picture;
  const nexo::test::Photograph framed_pointing = OnWhiteAround(pointing).picture;
  const struct {
    const char* name;
    nexo::test::Photograph picture;
    int pose;
  } cases[] = {
      {"frame 0", seated, kAkimbo},
      {"frame 0 upside down", nexo::test::FlippedVertically(seated), kHandsOnHead},
      {"frame 22 upside down", nexo::test::FlippedVertically(resting), kSuperLeft},
      {"frame 22 half turned", nexo::test::HalfTurned(resting), kSuperRight},
      {"the splits turned a quarter clockwise", turned(framed_splits, -90), kLHandUp},
      {"the splits turned a quarter counter-clockwise", turned(framed_splits, 90), kRHandUp},
      {"frame 3 turned 65 degrees", turned(looking, 65), kHandRight},
      {"the pointing man turned 25 degrees", turned(framed_pointing, 25), kHandLeft2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context context(models, 0, 0);
    ASSERT_NE(context.get(), nullptr);
    const std::vector<int> result = Feed(context, c.picture.rgb, c.picture.width, c.picture.height);
    ASSERT_EQ(result[0], 1);
    std::printf("%-46s pose %2d: %s\n", c.name, result[1 + kIntsPerPerson],
                ArmAngles(LimbAngles(result)).c_str());
    EXPECT_EQ(result[1 + kIntsPerPerson], c.pose);
  }
}

// The footballer as NV12 and as I420, read in place, upright and turned a quarter: the joints are
// those of the same frame converted whole to packed RGB first, each within a small share of the
// torso, and those found lie where they were placed by hand. A person's first frame is cut where
// the detector puts him, and the two roads sample the chroma apart (bilinear on its own grid, or
// each sample held over its block), which moves the detector's body circle by some 3 pixels; the
// right ankle's visibility swings with that framing (measured: 0.63 on the photograph itself, 0.73
// converted, 0.49 in place, below the 0.5 that keeps a joint), so it is missed through the planes.
// On the region that the landmarks give, the next frame's, both roads see it at 0.80 to 0.88 (the
// test below).
TEST(PosePhotographs, NV12AndI420FramesGiveThePackedFramesJoints) {
  const std::string models = AbsentModel();
  if (models.empty()) return;
  const nexo::test::Photograph photo = nexo::test::ReadPhotograph("footballer.png");
  ASSERT_GT(photo.width, 0);
  const nexo::test::YuvPicture yuv = nexo::test::ToYuv(photo);
  const nexo::test::Photograph converted = nexo::test::ToRgb(yuv);
  const nexo::test::YuvViews views = nexo::test::ViewsOf(yuv);
  const nexo::networks::FrameView &nv12 = views.nv12, &i420 = views.i420;
  const float torso = TorsoLength(kFootballer);
  for (const int rotation : {0, 90}) {
    SCOPED_TRACE(rotation);
    const auto feed = [&](const nexo::networks::FrameView* view) {
      std::unique_ptr<PoseContext> context(
          PoseContext::Create(models.c_str(), models.c_str(), "", true, 0, false));
      std::vector<int32_t> result(NEXO_POSE_RESULT_INTS, -7);
      EXPECT_NE(context, nullptr);
      if (context == nullptr) return result;
      EXPECT_EQ(view != nullptr
                    ? context->FeedFrame(*view, rotation, result.data(), 0, 0, false)
                    : context->FeedFrame(converted.rgb.data(), photo.width, photo.height, rotation,
                                         result.data(), 0, 0, false),
                kFeedOk);
      return result;
    };
    const std::vector<int32_t> packed = feed(nullptr);
    ASSERT_EQ(packed[0], 1);
    for (const auto* view : {&nv12, &i420}) {
      SCOPED_TRACE(view == &nv12 ? "NV12" : "I420");
      const std::vector<int32_t> result = feed(view);
      ASSERT_EQ(result[0], 1);
      float worst = 0.0f;
      for (int part = 0; part < kPartCount; ++part) {
        const int32_t* a = &packed[2 + kValuesPerPart * part];
        const int32_t* b = &result[2 + kValuesPerPart * part];
        if (a[2] <= 0 || b[2] <= 0) continue;
        worst = std::max(
            worst, std::hypot(static_cast<float>(a[0] - b[0]), static_cast<float>(a[1] - b[1])));
      }
      std::printf("rotation %3d, %s: joints at most %.1f px (%.1f %% of the torso) from RGB's\n",
                  rotation, view == &nv12 ? "NV12" : "I420", worst, 100 * worst / torso);
      EXPECT_LE(worst, 0.1f * torso);
      if (rotation != 0) continue;
      int lost = 0;
      for (const Joint& joint : kFootballer) {
        const int32_t* found = &result[2 + kValuesPerPart * joint.part];
        const int32_t seen = packed[2 + kValuesPerPart * joint.part + 2];
        std::printf("  %-15s score %3d, through RGB %3d\n", joint.name, found[2], seen);
        if (found[2] <= 0) {
          lost += seen > 0;
          continue;
        }
        EXPECT_LE(std::hypot(found[0] - joint.x, found[1] - joint.y), torso / 4) << joint.name;
      }
      EXPECT_LE(lost, 1);
    }
  }
}

// On one region, the frame's converted and in-place pictures are one picture to the landmark
// network: followed from the region that its landmarks on the converted frame give, the 33
// points of NV12 and I420 frames lie within a pixel of the converted frame's (measured: 0.9 px at
// most), and the same parts are in view.
TEST(PosePhotographs, NV12AndI420FramesShowTheLandmarkNetworkTheConvertedPicture) {
  const std::string models = AbsentModel();
  if (models.empty()) return;
  const nexo::test::Photograph photo = nexo::test::ReadPhotograph("footballer.png");
  ASSERT_GT(photo.width, 0);
  const nexo::test::YuvPicture yuv = nexo::test::ToYuv(photo);
  const nexo::test::Photograph converted = nexo::test::ToRgb(yuv);
  using nexo::networks::FrameView;
  using nexo::networks::PixelOrder;
  const FrameView rgb = FrameView::packed(PixelOrder::kRgb, converted.rgb.data(), photo.width,
                                          photo.height, 3 * photo.width);
  const nexo::test::YuvViews views = nexo::test::ViewsOf(yuv);
  const FrameView &nv12 = views.nv12, &i420 = views.i420;
  nexo::networks::PoseFinder finder;
  std::string error;
  ASSERT_TRUE(finder.load(nexo::testing::publicNetworkPath("pose_detection"),
                          nexo::testing::publicNetworkPath("pose_landmark_full"), 1, &error))
      << error;
  const nexo::networks::PoseFinder::Search search{0, 0, photo.width, photo.height};
  const std::vector<nexo::networks::BodyLandmarks> found = finder.find(rgb, search, 1);
  ASSERT_EQ(found.size(), 1u);
  const nexo::networks::Region region = nexo::networks::bodyRegion(
      {found[0][nexo::networks::kHipsLandmark].x, found[0][nexo::networks::kHipsLandmark].y},
      {found[0][nexo::networks::kCircleLandmark].x, found[0][nexo::networks::kCircleLandmark].y});
  // Followed alone: the detector does not look again.
  const auto follow = [&](const FrameView& view) {
    nexo::networks::PoseFinder::Following following;
    following.held_look_interval = 1000;
    following.regions = {region};
    std::vector<nexo::networks::BodyLandmarks> people = finder.find(view, search, 1, &following);
    EXPECT_EQ(people.size(), 1u);
    return people.empty() ? nexo::networks::BodyLandmarks{} : people[0];
  };
  const nexo::networks::BodyLandmarks packed = follow(rgb);
  for (const FrameView* view : {&nv12, &i420}) {
    SCOPED_TRACE(view == &nv12 ? "NV12" : "I420");
    const nexo::networks::BodyLandmarks planes = follow(*view);
    float moved = 0.0f, visibility = 0.0f;
    for (int k = 0; k < nexo::networks::kPoseLandmarkCount; ++k) {
      moved = std::max(moved, std::hypot(planes[k].x - packed[k].x, planes[k].y - packed[k].y));
      visibility = std::max(visibility, std::fabs(planes[k].visibility - packed[k].visibility));
    }
    std::printf("%s on the followed region: points at most %.2f px, visibility %.3f apart\n",
                view == &nv12 ? "NV12" : "I420", moved, visibility);
    EXPECT_LE(moved, 1.5f);
    // The visibility reaches the runtime's callers as whether each part is in view: the same
    // parts, from either frame. How far a level of the conversion's rounding moves the
    // network's belief itself is the network's own on each picture, and bounds nothing.
    const auto packed_parts = nexo::networks::bodyParts(packed);
    const auto plane_parts = nexo::networks::bodyParts(planes);
    for (int p = 0; p < nexo::networks::kBodyPartCount; ++p) {
      EXPECT_EQ(plane_parts[3 * p + 2] > 0, packed_parts[3 * p + 2] > 0) << "part " << p;
    }
    EXPECT_GT(planes[28].visibility, nexo::networks::kPartVisibility);  // the right ankle
  }
}

// The public networks are released (as at exit) while a context that uses them lives on another
// thread: only between its frame steps, and its later steps find no one and write nothing. The
// thread's flags are relaxed and order nothing, so that only the runtime's own locks order the
// step before the release for the thread checker. A context made afterwards loads them again.
TEST(PosePhotographs, ThePublicNetworksAreReleasedBetweenTheFrameStepsOfAContext) {
  const std::string models = AbsentModel();
  if (models.empty()) return;
  const nexo::test::Photograph photo = nexo::test::ReadPhotograph("footballer.png");
  ASSERT_GT(photo.width, 0);
  std::vector<int> before(NEXO_POSE_RESULT_INTS, -7), after(NEXO_POSE_RESULT_INTS, -7);
  std::atomic<int> stage{0};
  const auto wait_for = [&stage](int value) {
    while (stage.load(std::memory_order_relaxed) != value) std::this_thread::yield();
  };
  std::thread stepper([&] {
    Context context(models, 0, 0);
    pose_feed_frame(context.get(), photo.rgb.data(), photo.width, photo.height, 0, before.data(), 0,
                    0, false);
    stage.store(1, std::memory_order_relaxed);
    wait_for(2);
    pose_feed_frame(context.get(), photo.rgb.data(), photo.width, photo.height, 0, after.data(), 0,
                    0, false);
  });
  wait_for(1);
  releasePublicPoseFinder();
  stage.store(2, std::memory_order_relaxed);
  stepper.join();
  EXPECT_EQ(before[0], 1);
  EXPECT_EQ(std::count(after.begin(), after.end(), -7), NEXO_POSE_RESULT_INTS);

  Context again(models, 0, 0);
  ASSERT_NE(again.get(), nullptr);
  EXPECT_EQ(Feed(again, photo.rgb, photo.width, photo.height)[0], 1);
}

// Only NV12 and I420 views are read in place, and only by the public networks.
TEST(PosePhotographs, APlaneFrameOfAnotherOrderOrSizeIsRefused) {
  const std::string models = AbsentModel();
  if (models.empty()) return;
  std::unique_ptr<PoseContext> context(
      PoseContext::Create(models.c_str(), models.c_str(), "", true, 0, false));
  ASSERT_NE(context, nullptr);
  EXPECT_TRUE(context->UsesPublicNetworks());
  std::vector<uint8_t> bytes(64 * 64 * 3, 128);
  std::vector<int32_t> result(NEXO_POSE_RESULT_INTS, -7);
  nexo::networks::FrameView rgb = nexo::networks::FrameView::packed(
      nexo::networks::PixelOrder::kRgb, bytes.data(), 64, 64, 64 * 3);
  nexo::networks::FrameView nv12;
  nv12.order = nexo::networks::PixelOrder::kNv12;
  nv12.width = nv12.height = 64;
  nv12.planes[0] = bytes.data();
  nv12.planes[1] = bytes.data() + 64 * 64;
  nv12.strides[0] = nv12.strides[1] = 64;
  nexo::networks::FrameView short_chroma = nv12;
  short_chroma.strides[1] = 30;
  EXPECT_EQ(context->FeedFrame(rgb, 0, result.data(), 0, 0, false), kFeedBadArgument);
  EXPECT_EQ(context->FeedFrame(short_chroma, 0, result.data(), 0, 0, false), kFeedBadArgument);
  EXPECT_EQ(context->FeedFrame(nv12, 45, result.data(), 0, 0, false), kFeedBadArgument);
  EXPECT_EQ(result[0], -7);
  EXPECT_EQ(context->FeedFrame(nv12, 270, result.data(), 0, 0, false), kFeedOk);
  EXPECT_EQ(result[0], 0);
}

}  // namespace
}  // namespace pose::test
