// The body-pose runtime on real footage of several people, small in the picture, through its
// exported C functions, with the public body networks in place of the heat-map models:
// pedestrians seen from a first floor (crowd.y4m, 768 x 576, people 40 to 90 pixels tall) and two
// people passing a ball indoors (basketball1.png, basketball2.png).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "inference/networks/pose_finder.h"
#include "inference/pose/keypoint_decoding.h"
#include "inference/pose/pose_context.h"
#include "inference/pose/pose_public_networks.h"
#include "inference/pose/pose_tracker.h"
#include "nexo/effects/body_pose.h"
#include "platform/y4m_reader.h"
#include "support/i420_picture.h"
#include "support/photographs.h"
#include "support/public_networks.h"
#include "support/tools.h"

namespace pose::test {
namespace {

constexpr int kNeck = 1;

// A heat-map model path that does not exist, in a folder beside the public networks' folder;
// empty, the test failed, when the build has not the networks.
std::string AbsentModel() {
  const std::string detector = nexo::testing::publicNetworkPath("pose_detection");
  if (detector.empty() || nexo::testing::publicNetworkPath("pose_landmark_full").empty()) return "";
  return detector.substr(0, detector.find_last_of('/')) + "/../pose/absent.tavro";
}

class Context {
 public:
  Context(const std::string& models, int multi_person)
      : handle_(pose_create_context(models.c_str(), models.c_str(), nullptr, 1, multi_person, 1)) {}
  // As pose_create_context makes it, with the networks on `threads` threads when this context
  // is the first to load them in the process.
  Context(const std::string& models, int multi_person, int threads)
      : handle_(PoseContext::Create(models.c_str(), models.c_str(), nullptr, true, multi_person,
                                    true, threads)
                    .release()) {}
  ~Context() { pose_destroy_context(handle_); }
  void* get() const { return handle_; }

 private:
  void* handle_;
};

// One person of a result: its identity and 18 (x, y, score) parts.
struct Found {
  int identity;
  std::span<const int> parts;
  bool seen(int part) const { return parts[3 * part + 2] > 0; }
  int x(int part) const { return parts[3 * part]; }
  int y(int part) const { return parts[3 * part + 1]; }
};

std::vector<Found> Feed(const Context& context, const std::vector<uint8_t>& rgb, int width,
                        int height, std::vector<int>& result) {
  result.assign(NEXO_POSE_RESULT_INTS, -7);
  EXPECT_EQ(
      pose_feed_frame(context.get(), rgb.data(), width, height, 0, result.data(), 0, 0, false), 0);
  std::vector<Found> people;
  for (int p = 0; p < std::clamp(result[0], 0, kMaxPersons); ++p) {
    const int* person = &result[1 + kIntsPerPerson * p];
    people.push_back({person[0], std::span<const int>(person + 1, kValuesPerPart * kPartCount)});
  }
  return people;
}

// The frames of crowd.y4m as packed RGB.
class CrowdClip {
 public:
  bool open() {
    if (!reader_.Open(nexo::test::CrowdClipPath())) {
      ADD_FAILURE() << reader_.error() << " (scripts/setup.sh provides the clip)";
      return false;
    }
    i420_.resize(reader_.frame_bytes());
    return true;
  }
  int width() const { return reader_.width(); }
  int height() const { return reader_.height(); }
  // The next frame; with no `rgb`, read and left. With `noise`, each byte of the frame first
  // moves by up to that many levels either way, at random (from `random`).
  bool next(std::vector<uint8_t>* rgb, int noise = 0, std::mt19937* random = nullptr) {
    if (reader_.ReadFrame(i420_) != platform::Y4mReader::ReadResult::kFrame) return false;
    if (rgb == nullptr) return true;
    if (noise > 0 && random != nullptr) {
      std::uniform_int_distribution<int> level(-noise, noise);
      for (uint8_t& byte : i420_)
        byte = static_cast<uint8_t>(std::clamp(byte + level(*random), 0, 255));
    }
    const int w = width(), h = height();
    const uint8_t* u = i420_.data() + static_cast<size_t>(w) * h;
    const uint8_t* v = u + static_cast<size_t>(w / 2) * (h / 2);
    rgb->resize(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const size_t c = static_cast<size_t>(y / 2) * (w / 2) + x / 2;
        nexo::test::VideoRangeToRgb(i420_[static_cast<size_t>(y) * w + x], u[c], v[c],
                                    &(*rgb)[(static_cast<size_t>(y) * w + x) * 3]);
      }
    }
    return true;
  }

 private:
  platform::Y4mReader reader_;
  std::vector<uint8_t> i420_;
};

// A person placed by hand: the box from the top of the head to the feet.
struct Person {
  const char* who;
  int left, top, right, bottom;
  bool holds(int x, int y) const {
    constexpr int kMargin = 6;
    return x >= left - kMargin && x <= right + kMargin && y >= top - kMargin &&
           y <= bottom + kMargin;
  }
};

// The hand-placed person that holds a found person's neck, or its shoulders' midpoint when the
// neck is missing; null for none.
const Person* Whose(const Found& found, std::span<const Person> placed) {
  if (!found.seen(kNeck)) return nullptr;
  for (const Person& person : placed) {
    if (person.holds(found.x(kNeck), found.y(kNeck))) return &person;
  }
  return nullptr;
}

// Each found person is one of the people placed by hand, none twice; returns how many were found.
int CheckAgainst(const std::vector<Found>& found, std::span<const Person> placed,
                 const char* picture) {
  std::map<const Person*, int> taken;
  for (const Found& person : found) {
    const Person* whose = Whose(person, placed);
    EXPECT_NE(whose, nullptr) << picture << ": a person found where there is none, neck at ("
                              << person.x(kNeck) << ", " << person.y(kNeck) << ")";
    if (whose != nullptr) {
      EXPECT_EQ(++taken[whose], 1) << picture << ": " << whose->who << " twice";
    }
  }
  std::printf("%s: %zu found of %zu counted by eye:", picture, found.size(), placed.size());
  for (const Person& person : placed) {
    std::printf(" %s %s;", person.who, taken.count(&person) != 0 ? "found" : "missed");
  }
  std::printf("\n");
  return static_cast<int>(taken.size());
}

// Placed by hand on frames 20 and 70 of the clip (the pedestrians' 101st and 151st).
constexpr Person kFrame20[] = {
    {"woman in black", 350, 198, 378, 275},
    {"man in jeans", 375, 180, 410, 256},
    {"man behind the sign", 422, 180, 450, 258},
    {"man in red", 494, 147, 520, 220},
    {"blonde woman", 517, 151, 540, 218},
    {"man on the right", 590, 152, 618, 232},
    {"far walker", 222, 58, 238, 94},
};
constexpr Person kFrame70[] = {
    {"man in jeans", 387, 195, 416, 279},   {"man in black", 432, 192, 463, 276},
    {"woman in white", 442, 179, 470, 254}, {"walker in front", 590, 227, 625, 315},
    {"man in red", 637, 106, 659, 166},     {"woman in black", 658, 111, 679, 168},
    {"man far right", 711, 111, 728, 175},  {"far woman", 70, 88, 88, 128},
};

// In multi-person mode every person found is reported: on the frames counted by eye each is a
// person placed by hand, none twice, and at least three are found. The detector sees the frame
// letterboxed (where it finds almost none of these people: their heads are 3 or 4 of its input
// pixels) and through the close search, one square a frame, so people are found over the frames
// and followed. One context follows the clip from its first frame: on frame 20 the search has
// looked at the squares of its first 21 frames; by frame 70 it has looked at every square, even
// were a close look to take every other turn. A context started 20 frames before frame 70 would
// not have (a round takes 26 frames without close looks): the people it held there would be
// those whose squares came up in those frames, and a level of camera noise changes which,
// through the close looks that what it half sees asks for (the man in red, top right, is found
// on its 14th frame, or not at all).
//
// The 71 frames' cost is the networks', above all the landmark network's on each person followed
// on each frame, and the thread sanitizer slows it most. The networks run on one thread here:
// what they find does not hang on the count, and under the sanitizer the four threads of the
// engine's pool cost half as much processor time again as one thread, which is what a loaded
// machine has to give. The process's networks are let go before and after, so that this test
// loads its own and the tests after it load theirs as they would.
TEST(PoseFootage, FindsThePedestriansOfACrowdEachOnce) {
  const std::string models = AbsentModel();
  if (models.empty()) return;
  CrowdClip clip;
  ASSERT_TRUE(clip.open());
  std::vector<uint8_t> rgb;
  std::vector<int> result;
  // The frames of a round of the close search at its slowest, a close look every other turn.
  const int slowest_round =
      2 * static_cast<int>(
              nexo::networks::PoseFinder::closeSearch({0, 0, clip.width(), clip.height()}).size());
  constexpr int kLastCounted = 70;
  ASSERT_LT(slowest_round, kLastCounted) << "frame 70 comes before a round of the close search";
  releasePublicPoseFinder();
  {
    constexpr int kThreads = 1;
    Context context(models, 1, kThreads);
    ASSERT_NE(context.get(), nullptr);
    int frame = 0;
    for (const auto& [counted, placed] : {std::pair{20, std::span<const Person>(kFrame20)},
                                          {kLastCounted, std::span<const Person>(kFrame70)}}) {
      const std::string name = "frame " + std::to_string(counted);
      SCOPED_TRACE(name);
      std::vector<Found> found;
      for (; frame <= counted; ++frame) {
        ASSERT_TRUE(clip.next(&rgb));
        found = Feed(context, rgb, clip.width(), clip.height(), result);
      }
      EXPECT_GE(CheckAgainst(found, placed, name.c_str()), 3);
    }
  }
  releasePublicPoseFinder();
}

// Pictures without people, each as a still clip long enough for the detector to look at every
// square of its close search twice, with close looks at what it half sees taking every other
// turn of the squares: the crowd's lawn below the path with its tripod, the lawn
// with a yellow jacket lying on it, the coffee cup, a cat's face (near enough in a square of its
// own side to be taken for a face, and refused there since no body of that face would fit the
// square) and the eight hands alone. In a square the networks take the jacket and something in
// the coffee spoon for a person, and letterboxed a fist for an upside-down head, each with the
// landmark network's presence above 0.9; the detector's second look at the region refuses them.
// Each picture is a test of its own: under the sanitizers all of them in one would near the
// time limit of a single test.
struct PictureWithoutPeople {
  const char* name;  // The test's.
  // A photograph; when null, a stretch of the lawn below the path, cut from the clip's first
  // frame from (left, top) down to its foot, `width` wide or to its right edge when 0.
  const char* photograph;
  int left = 0, top = 0, width = 0;
};

constexpr PictureWithoutPeople kPicturesWithoutPeople[] = {
    {"TheLawnWithTheTripod", nullptr, 200, 320, 0},
    {"TheLawnWithTheJacket", nullptr, 0, 320, 384},
    {"Coffee", "coffee.png"},
    {"Chelsea", "chelsea.png"},
    {"RightHandPalm", "right_hand_palm.png"},
    {"RightHandBack", "right_hand_back.png"},
    {"LeftHandPalm", "left_hand_palm.png"},
    {"LeftHandBack", "left_hand_back.png"},
    {"RightFistPalm", "right_fist_palm.png"},
    {"RightFistBack", "right_fist_back.png"},
    {"LeftFistPalm", "left_fist_palm.png"},
    {"LeftFistBack", "left_fist_back.png"},
};

class NoPerson : public testing::TestWithParam<PictureWithoutPeople> {};

TEST_P(NoPerson, IsFoundOnAPictureWithoutPeopleInAnyLook) {
  const std::string models = AbsentModel();
  if (models.empty()) return;
  const PictureWithoutPeople& picture = GetParam();
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  if (picture.photograph != nullptr) {
    nexo::test::Photograph photo = nexo::test::ReadPhotograph(picture.photograph);
    ASSERT_GT(photo.width, 0) << picture.photograph;
    width = photo.width;
    height = photo.height;
    rgb = std::move(photo.rgb);
  } else {
    CrowdClip clip;
    ASSERT_TRUE(clip.open());
    std::vector<uint8_t> crowd;
    ASSERT_TRUE(clip.next(&crowd));
    width = picture.width > 0 ? picture.width : clip.width() - picture.left;
    height = clip.height() - picture.top;
    for (int y = picture.top; y < clip.height(); ++y) {
      const auto row =
          crowd.begin() + 3 * (static_cast<ptrdiff_t>(y) * clip.width() + picture.left);
      rgb.insert(rgb.end(), row, row + 3 * width);
    }
  }
  std::vector<int> result;
  const size_t squares = nexo::networks::PoseFinder::closeSearch({0, 0, width, height}).size();
  for (const int multi_person : {1, 0}) {
    Context context(models, multi_person);
    ASSERT_NE(context.get(), nullptr);
    int found = 0;
    for (size_t frame = 0; frame < 4 * squares; ++frame) {
      found += static_cast<int>(Feed(context, rgb, width, height, result).size());
    }
    EXPECT_EQ(found, 0) << "multi-person mode " << multi_person << ", " << squares << " squares";
  }
}

INSTANTIATE_TEST_SUITE_P(PoseFootage, NoPerson, testing::ValuesIn(kPicturesWithoutPeople),
                         [](const testing::TestParamInfo<PictureWithoutPeople>& info) {
                           return std::string(info.param.name);
                         });

// In single-person mode, the effects engine's, the tracker gives identities: the man in jeans,
// who stands and turns by the sign while others walk past in front of him, and the man in red,
// who walks slowly up the path, are found on nearly all of the frames from 20 to 70. The tracker
// matches a person by the overlap of the box of his head, shoulders and hips with last frame's
// (above 0.3): a jump of his joints gives him a new identity, and the walkers who cross the
// picture at 6 to 8 pixels a frame on boxes some 14 pixels wide get a new one every few frames.
// On frame 25 the clip itself jumps (everyone moves twice as far): the man in red gets a new
// identity there on any run, and the man in jeans on some with a camera's noise of three levels,
// where the landmark network reads his joints 9 pixels aside on that one frame. From the frame
// after it the man in jeans, who stands, keeps one identity on nine in ten of the frames. The man
// in red's box is 13 pixels wide: with noise, the network reads his joints a third of that aside,
// or his box of a few of them, on a frame or two more on one run in two, so how long his one
// identity lasts is the network's belief on those bytes. What the tracker promises of both is
// judged on every frame, noise or not: where a man's box, as the result gives his joints, lies
// over last frame's by more than twice the tracker's threshold, he keeps his identity. (The
// result's joints are the tracker's, held within its dead zone of what the network read, so the
// boxes it compares may overlap by less than the result's do; in two runs with noise of three
// levels the result's boxes overlapped by 0.27 at most where it gave a new identity, and by as
// little as 0.21 where it kept one.)
//
// The man in red is in full view from the first frame, and is taken up within its first ten.
// The first person found is a walker far from him, and the crop, where the detector looks for
// people near those followed, closes around her; the man in red is found by the looks over the
// whole frame, which take turns with those. At 70 pixels tall he is too small for the
// letterbox and for the coarse squares of the close search, which see him at a half or less
// and score the group he walks in below the threshold, or frame it wrongly; the close look they
// call for at that place, one for one, finds him. Whether a given look finds a person this small
// turns on a level here and there: two decoders of the pedestrians' clip give frames a level
// apart in a few bytes of ten thousand, and the clip is shown once as decoded and once with
// noise of up to two levels on every byte, which moves every look's scores as much.
//
// With noise, a look of the detector may frame a walker turned by some 30 to 50 degrees where he
// holds his posture, on his hips: read anew in it, as a body that changed its posture is, his
// reading turned with the region and framed the next region further turned, where the landmark
// network found no one, and he was lost for some twenty frames (the man in red with noise of a
// level from seed 0), or his neck left his place (the man in jeans, a level from seed 12). Those
// draws are shown too.
struct ClipNoise {
  const char* name;
  int levels;
  uint32_t seed;
};

void PrintTo(const ClipNoise& noise, std::ostream* out) { *out << noise.name; }

class Identities : public testing::TestWithParam<ClipNoise> {};

TEST_P(Identities, AreKeptAlongTheClip) {
  const std::string models = AbsentModel();
  if (models.empty()) return;
  CrowdClip clip;
  ASSERT_TRUE(clip.open());
  std::mt19937 random(GetParam().seed);
  Context context(models, 0);
  ASSERT_NE(context.get(), nullptr);
  // Each man's neck placed by hand on a few frames; between them he is the person found whose
  // neck lies nearest the line from one to the next, within 20 pixels.
  struct Placed {
    int frame;
    float x, y;
  };
  struct Followed {
    const char* who;
    std::vector<Placed> neck;
    int taken_up_by;    // the frame he must be found by, or -1 when not judged
    bool one_identity;  // whether one identity lasts nine in ten of the frames after the jump
    std::map<int, int> identities;  // identity: frames, after the clip's jump
    int frames = 0;
    int first_found = -1;
    int last_frame = -1;  // the last frame he was found on, his identity and box there
    int last_identity = -1;
    Box last_box{};
  };
  Followed men[] = {
      {"man in jeans", {{20, 393, 190}, {70, 406, 209}}, -1, true},
      {"man in red", {{0, 460, 186}, {10, 477, 171}, {20, 506, 160}, {70, 646, 117}}, 10, false}};
  // The tracker's overlap threshold, and the box it matches: the nose, neck, eyes, ears,
  // shoulders and hips.
  constexpr float kTrackerOverlap = 0.3f;
  constexpr int kBoxParts[] = {0, 1, 14, 15, 16, 17, 2, 5, 8, 11};
  // The frame where the clip jumps.
  constexpr int kJump = 25;
  constexpr float kNear = 20;
  std::vector<uint8_t> rgb;
  std::vector<int> result;
  constexpr int kFirst = 20, kLast = 70, kFrames = kLast - kFirst + 1;
  for (int frame = 0; frame <= kLast && clip.next(&rgb, GetParam().levels, &random); ++frame) {
    const std::vector<Found> found = Feed(context, rgb, clip.width(), clip.height(), result);
    for (Followed& man : men) {
      if (frame < man.neck.front().frame) continue;
      size_t next = 1;
      while (next + 1 < man.neck.size() && man.neck[next].frame < frame) ++next;
      const Placed& a = man.neck[next - 1];
      const Placed& b = man.neck[next];
      const float t = static_cast<float>(frame - a.frame) / static_cast<float>(b.frame - a.frame);
      const float x = a.x + t * (b.x - a.x), y = a.y + t * (b.y - a.y);
      const Found* nearest = nullptr;
      float distance = kNear;
      for (const Found& person : found) {
        if (!person.seen(kNeck)) continue;
        const float d = std::hypot(person.x(kNeck) - x, person.y(kNeck) - y);
        if (d <= distance) nearest = &person, distance = d;
      }
      if (nearest == nullptr) continue;
      if (man.first_found < 0) man.first_found = frame;
      Box box{1e4f, 1e4f, 0, 0};
      for (const int part : kBoxParts) {
        if (!nearest->seen(part)) continue;
        const float px = static_cast<float>(nearest->x(part));
        const float py = static_cast<float>(nearest->y(part));
        box = {std::min(box[0], px), std::min(box[1], py), std::max(box[2], px),
               std::max(box[3], py)};
      }
      if (man.last_frame == frame - 1) {
        const float overlap = calBoxIoU(box, man.last_box);
        if (overlap > 2 * kTrackerOverlap) {
          EXPECT_EQ(nearest->identity, man.last_identity)
              << man.who << " on frame " << frame << ", his box over last frame's by " << overlap;
        }
      }
      man.last_frame = frame;
      man.last_identity = nearest->identity;
      man.last_box = box;
      if (frame < kFirst) continue;
      ++man.frames;
      if (frame > kJump) ++man.identities[nearest->identity];
    }
  }
  for (const Followed& man : men) {
    std::printf(
        "%s: first found on frame %d; found on %d of %d frames, identities after the "
        "jump (frames):",
        man.who, man.first_found, man.frames, kFrames);
    int most = 0;
    for (const auto& [identity, frames] : man.identities) {
      std::printf(" %d (%d)", identity, frames);
      most = std::max(most, frames);
    }
    std::printf("\n");
    EXPECT_GE(man.frames, kFrames * 9 / 10) << man.who;
    if (man.one_identity) {
      EXPECT_GE(most, (kLast - kJump) * 9 / 10) << man.who;
    }
    if (man.taken_up_by >= 0) {
      EXPECT_GE(man.first_found, 0) << man.who;
      EXPECT_LE(man.first_found, man.taken_up_by) << man.who;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PoseFootage, Identities,
                         testing::Values(ClipNoise{"AsDecoded", 0, 44},
                                         ClipNoise{"WithNoise", 2, 44},
                                         ClipNoise{"WithNoiseOfALevelDrawnFrom0", 1, 0},
                                         ClipNoise{"WithNoiseOfALevelDrawnFrom12", 1, 12}),
                         [](const testing::TestParamInfo<ClipNoise>& info) {
                           return std::string(info.param.name);
                         });

// Two people passing a ball indoors, 640 x 480: the one facing the camera is found on both
// pictures, with his joints near points placed by hand, and each person found is one of the two,
// none twice. The one in profile at the right edge, whose face is half out of the picture, is
// not found on the first (the detector scores him 0.2 there). On the second, where more of him
// shows, the letterboxed look scores him 0.65, well above the detector's threshold, but the
// second look, at his region alone, which a region must pass to be a person's, scores him 0.52
// to 0.58 on the picture as taken and below 0.5 once a level of camera noise is added, on every
// seed tried and over a round of the close search: whether he is found there is the network's
// belief about a body cut off by the edge on those exact bytes, so he may be, once, as himself.
TEST(PoseFootage, FindsThePeoplePassingABall) {
  const std::string models = AbsentModel();
  if (models.empty()) return;
  constexpr Person kPlayers[] = {{"man on the left", 35, 80, 170, 479},
                                 {"man on the right", 430, 20, 639, 479}};
  struct Joint {
    const char* name;
    int part;
    float x, y;
  };
  // On basketball1.png; his right is the picture's left.
  constexpr Joint kLeftMan[] = {{"nose", 0, 95, 123},           {"right shoulder", 2, 48, 156},
                                {"left shoulder", 5, 117, 154}, {"right hip", 8, 68, 285},
                                {"left hip", 11, 112, 285},     {"right knee", 9, 70, 370},
                                {"left knee", 12, 114, 370}};
  // The shoulders' midpoint to the hips'.
  const float torso = std::hypot(90.0f - 82.5f, 285.0f - 155.0f);
  std::vector<int> result;
  for (const auto& [name, edge_man_shows] :
       {std::pair{"basketball1.png", false}, {"basketball2.png", true}}) {
    SCOPED_TRACE(name);
    const nexo::test::Photograph photo = nexo::test::ReadPhotograph(name);
    ASSERT_EQ(photo.width, 640);
    Context context(models, 1);
    ASSERT_NE(context.get(), nullptr);
    const std::vector<Found> found = Feed(context, photo.rgb, photo.width, photo.height, result);
    CheckAgainst(found, kPlayers, name);
    const auto found_as = [&](const Person& player) {
      return std::count_if(found.begin(), found.end(),
                           [&](const Found& person) { return Whose(person, kPlayers) == &player; });
    };
    EXPECT_EQ(found_as(kPlayers[0]), 1);
    if (edge_man_shows) {
      EXPECT_LE(found_as(kPlayers[1]), 1);
    } else {
      EXPECT_EQ(found_as(kPlayers[1]), 0);
    }
    for (const Found& person : found) {
      if (Whose(person, kPlayers) != &kPlayers[0] || std::string(name) != "basketball1.png") {
        continue;
      }
      for (const Joint& joint : kLeftMan) {
        const float error =
            std::hypot(person.x(joint.part) - joint.x, person.y(joint.part) - joint.y);
        std::printf("%-15s found (%4d, %4d), placed (%3.0f, %3.0f): %5.1f px of %4.1f\n",
                    joint.name, person.x(joint.part), person.y(joint.part), joint.x, joint.y, error,
                    torso / 4);
        EXPECT_TRUE(person.seen(joint.part)) << joint.name;
        EXPECT_LE(error, torso / 4) << joint.name;
      }
    }
  }
}

}  // namespace
}  // namespace pose::test
