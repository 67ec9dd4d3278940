// nexo-false-finds: what the hand and body roads, or the face road, find on each picture named, one
// line a find, for scripts/false_finds.py to judge against the pictures' labels.
//
//   nexo-false-finds PICTURE.png...
//   nexo-false-finds --faces PRESENCE[,PRESENCE...] PICTURE.png...
//   nexo-false-finds --body-scales SCALE[,SCALE...] PICTURE.png...
//
// Each picture is looked at as a still clip: two search calls per square of the close search, and
// one more, so that every square has had its look while close looks at what the detector half
// sees take every other turn of the squares. Lines, tab-separated:
//   PICTURE  size             WIDTH  HEIGHT
//   PICTURE  hands-letterbox  X  Y  SIDE  PRESENCE   a hand of the palm detector's letterbox look
//                                                    alone
//   PICTURE  hands            X  Y  SIDE  PRESENCE   a hand of the whole road: the hands of the
//                                                    bodies found, the letterbox and the squares
//                                                    near people
//   PICTURE  bodies           X  Y  SIDE             a person the body networks found there
// X and Y are the hand's middle knuckle or the body's nose, SIDE the side of the region it was
// first read in, PRESENCE the hand landmark network's there.
//
// With --faces, the face road as the engine runs it (both detectors, at most four faces) looks at
// each picture as a still clip for each PRESENCE, the least presence of the mesh network that a
// face just detected must show on every reading while its region settles: one frame, or on a
// picture larger than the full-range detector sees whole, as many as take every square of its
// close search to a detection while no face is held. A face is printed once, however many frames
// took it. Lines, after a first one that gives the finder's default:
//   default  PRESENCE
//   PICTURE  size   WIDTH  HEIGHT
//   PICTURE  faces  THRESHOLD  X  Y  SIDE  PRESENCE   a face taken at that least presence: X and
//                                                     Y its nose tip, SIDE the side of its region,
//                                                     PRESENCE the mesh network's last reading
//
// With --body-scales, the hand road with the body networks reads the hands of the bodies it finds
// at each region scale (HandFinder::Options::body_region_scale), over a still clip as above:
//   PICTURE  size        WIDTH  HEIGHT
//   PICTURE  body-hands  SCALE  X  Y  PRESENCE   a hand read from a body: X and Y its middle
//                                                knuckle, PRESENCE the hand landmark network's

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "inference/networks/close_search.h"
#include "inference/networks/face_finder.h"
#include "inference/networks/hand_finder.h"
#include "inference/networks/pose_finder.h"
#include "support/photographs.h"
#include "support/public_networks.h"

namespace {

using nexo::networks::FaceFinder;
using nexo::networks::FoundFace;
using nexo::networks::FoundHand;
using nexo::networks::FrameView;
using nexo::networks::HandFinder;
using nexo::networks::MeshPoint;
using nexo::networks::PixelOrder;
using nexo::networks::PoseFinder;

constexpr int kPalmInput = 192;
constexpr int kMaxHands = 8;
// As many faces as the engine follows.
constexpr int kMaxFaces = 4;
// The mesh network's tip of the nose.
constexpr int kNoseTip = 1;

bool LoadHands(HandFinder& finder, bool with_bodies,
               float body_region_scale = nexo::networks::kBodyRegionScale) {
  HandFinder::Options options;
  options.palm_model = nexo::testing::publicNetworkPath("palm_detection_full");
  options.landmark_model = nexo::testing::publicNetworkPath("hand_landmark_full");
  if (with_bodies) {
    options.body_detector = nexo::testing::publicNetworkPath("pose_detection");
    options.body_landmarks = nexo::testing::publicNetworkPath("pose_landmark_full");
    options.body_region_scale = body_region_scale;
  }
  std::string error;
  if (!finder.load(options, &error)) {
    std::fprintf(stderr, "nexo-false-finds: %s\n", error.c_str());
    return false;
  }
  return true;
}

// The hands of a still clip of `frame` that `finder` finds, each once, after enough calls for
// every square to have had its look: those of the body networks' close search, for the people,
// then those of the palm detector's near them; with `print_people` (a finder with the body
// networks), the people too.
void PrintHands(const char* picture, const char* road, HandFinder& finder, const FrameView& frame,
                bool print_people) {
  finder.reset();
  const size_t body_calls =
      2 * PoseFinder::closeSearch({0, 0, frame.width, frame.height}).size() + 1;
  const size_t palm_calls =
      nexo::networks::closeSearchSquares(0, 0, frame.width, frame.height, kPalmInput).size();
  std::vector<FoundHand> hands, found;
  // The letterbox alone looks the same on every call.
  const size_t calls = print_people ? body_calls + palm_calls : 1;
  for (size_t call = 0; call < calls; ++call) {
    if (!finder.find(frame, true, true, kMaxHands, &found)) return;
    for (const FoundHand& hand : found) {
      if (!hand.from_palm) continue;
      const bool known = std::any_of(hands.begin(), hands.end(), [&](const FoundHand& h) {
        return std::hypot(h.keypoints[9].x - hand.keypoints[9].x,
                          h.keypoints[9].y - hand.keypoints[9].y) < hand.region.side / 4;
      });
      if (!known) hands.push_back(hand);
    }
    // Without a person in view once the body networks' squares have all looked, nothing is left.
    if (call + 1 >= body_calls && finder.people().empty()) break;
  }
  for (const FoundHand& hand : hands) {
    std::printf("%s\t%s\t%.0f\t%.0f\t%.0f\t%.2f\n", picture, road, hand.keypoints[9].x,
                hand.keypoints[9].y, hand.region.side, hand.presence);
  }
  if (!print_people) return;
  for (const auto& person : finder.people()) {
    const nexo::networks::Region region = nexo::networks::bodyRegion(
        {person[nexo::networks::kHipsLandmark].x, person[nexo::networks::kHipsLandmark].y},
        {person[nexo::networks::kCircleLandmark].x, person[nexo::networks::kCircleLandmark].y});
    std::printf("%s\tbodies\t%.0f\t%.0f\t%.0f\n", picture, person[0].x, person[0].y, region.side);
  }
}

bool LoadFaces(FaceFinder& finder, float presence) {
  nexo::networks::FaceFinderOptions options;
  options.detector_path = nexo::testing::publicNetworkPath("face_detection_short_range");
  options.far_detector_path = nexo::testing::publicNetworkPath("face_detection_full_range");
  options.landmark_path = nexo::testing::publicNetworkPath("face_landmark");
  options.max_faces = kMaxFaces;
  options.new_face_presence = presence;
  std::string error;
  if (!finder.load(options, &error)) {
    std::fprintf(stderr, "nexo-false-finds: %s\n", error.c_str());
    return false;
  }
  return true;
}

bool ReadFrame(const char* picture, nexo::test::Photograph* photo, FrameView* frame) {
  *photo = nexo::test::ReadPicture(picture);
  if (photo->width == 0) {
    std::fprintf(stderr, "nexo-false-finds: %s cannot be read\n", picture);
    return false;
  }
  *frame = FrameView::packed(PixelOrder::kRgb, photo->rgb.data(), photo->width, photo->height,
                             photo->width * 3);
  std::printf("%s\tsize\t%d\t%d\n", picture, photo->width, photo->height);
  return true;
}

// The faces that the face road takes on each picture, at each least presence of `presences`
// (comma-separated).
int PrintFaces(const std::vector<float>& thresholds, const std::vector<std::string>& pictures) {
  std::vector<FaceFinder> finders(thresholds.size());
  for (size_t i = 0; i < thresholds.size(); ++i) {
    if (!LoadFaces(finders[i], thresholds[i])) return 1;
  }
  std::printf("default\t%.2f\n", nexo::networks::FaceFinderOptions{}.new_face_presence);
  for (const std::string& picture : pictures) {
    nexo::test::Photograph photo;
    FrameView frame;
    if (!ReadFrame(picture.c_str(), &photo, &frame)) return 1;
    for (size_t t = 0; t < finders.size(); ++t) {
      FaceFinder& finder = finders[t];
      finder.reset();
      const size_t squares = finder.lookRound(frame);
      const size_t frames =
          squares == 0 ? 1
                       : 1 + (squares - 1) * nexo::networks::FaceFinderOptions{}.search_interval;
      std::vector<FoundFace> taken, faces;
      for (size_t f = 0; f < frames; ++f) {
        if (!finder.process(frame, &faces)) return 1;
        for (const FoundFace& face : faces) {
          const MeshPoint& nose = face.mesh[kNoseTip];
          const bool seen = std::any_of(taken.begin(), taken.end(), [&](const FoundFace& other) {
            const MeshPoint& o = other.mesh[kNoseTip];
            return std::hypot(o.x - nose.x, o.y - nose.y) < 0.25f * other.region.side;
          });
          if (!seen) taken.push_back(face);
        }
      }
      for (const FoundFace& face : taken) {
        std::printf("%s\tfaces\t%.2f\t%.0f\t%.0f\t%.0f\t%.2f\n", picture.c_str(), thresholds[t],
                    face.mesh[kNoseTip].x, face.mesh[kNoseTip].y, face.region.side, face.presence);
      }
    }
    std::fflush(stdout);
  }
  return 0;
}

// The hands read from the bodies found on each picture at each region scale of `scales`
// (comma-separated): a still clip as the hand road's, each hand once.
int PrintBodyHands(const std::vector<float>& values, const std::vector<std::string>& pictures) {
  std::vector<HandFinder> finders(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    if (!LoadHands(finders[i], true, values[i])) return 1;
  }
  for (const std::string& picture : pictures) {
    nexo::test::Photograph photo;
    FrameView frame;
    if (!ReadFrame(picture.c_str(), &photo, &frame)) return 1;
    for (size_t s = 0; s < values.size(); ++s) {
      HandFinder& finder = finders[s];
      finder.reset();
      const size_t calls =
          2 * PoseFinder::closeSearch({0, 0, frame.width, frame.height}).size() + 1;
      std::vector<FoundHand> hands, found;
      for (size_t call = 0; call < calls; ++call) {
        if (!finder.find(frame, true, true, kMaxHands, &found)) return 1;
        for (const FoundHand& hand : found) {
          if (hand.from_palm) continue;
          const bool known = std::any_of(hands.begin(), hands.end(), [&](const FoundHand& h) {
            return std::hypot(h.keypoints[9].x - hand.keypoints[9].x,
                              h.keypoints[9].y - hand.keypoints[9].y) < hand.region.side / 4;
          });
          if (!known) hands.push_back(hand);
        }
      }
      for (const FoundHand& hand : hands) {
        std::printf("%s\tbody-hands\t%.2f\t%.0f\t%.0f\t%.2f\n", picture.c_str(), values[s],
                    hand.keypoints[9].x, hand.keypoints[9].y, hand.presence);
      }
    }
    std::fflush(stdout);
  }
  return 0;
}

// Passes a number from `low` (or above it, unless `from_low`) to `high`; names what it refused as
// `what`.
CLI::Validator Within(float low, float high, const std::string& what, bool from_low) {
  return CLI::Validator(
      [=](const std::string& text) {
        char* end = nullptr;
        const float value = std::strtof(text.c_str(), &end);
        const bool number = !text.empty() && *end == '\0';
        const bool within = (value > low || (from_low && value == low)) && value <= high;
        return number && within ? std::string() : text + " is no " + what;
      },
      what);
}

// Reads the command line into `app` and prints what it asks for; the exit code.
int Run(CLI::App& app, int argc, char** argv) {
  std::vector<float> presences;
  std::vector<float> body_scales;
  std::vector<std::string> pictures;
  CLI::Option* const faces =
      app.add_option("--faces", presences,
                     "The face road instead, at each of these least presences of the mesh "
                     "network, such as 0.7,0.75")
          ->allow_extra_args(false)
          ->delimiter(',')
          ->check(Within(0, 1, "presence", true));
  app.add_option("--body-scales", body_scales,
                 "The hands of the bodies found instead, at each of these region scales, such as "
                 "1.5,2")
      ->allow_extra_args(false)
      ->delimiter(',')
      ->check(Within(0, std::numeric_limits<float>::infinity(), "scale", false))
      ->excludes(faces);
  app.add_option("PICTURE", pictures, "The pictures, as PNG")->required()->check(CLI::ExistingFile);
  if (const std::optional<int> exit_code = command_line::ParseCommandLine(app, argc, argv)) {
    return *exit_code;
  }
  if (!presences.empty()) return PrintFaces(presences, pictures);
  if (!body_scales.empty()) return PrintBodyHands(body_scales, pictures);
  HandFinder letterbox, whole;
  if (!LoadHands(letterbox, false) || !LoadHands(whole, true)) return 1;
  for (const std::string& picture : pictures) {
    nexo::test::Photograph photo;
    FrameView frame;
    if (!ReadFrame(picture.c_str(), &photo, &frame)) return 1;
    PrintHands(picture.c_str(), "hands-letterbox", letterbox, frame, false);
    PrintHands(picture.c_str(), "hands", whole, frame, true);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(
      "What the hand and body roads, or the face road, find on each picture, one line a find.",
      "nexo-false-finds");
  return command_line::ExitCodeOnceOutputIsWritten(app, Run(app, argc, argv));
}
