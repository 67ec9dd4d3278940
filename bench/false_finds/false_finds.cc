// nexo-false-finds: what the hand and body roads find on each picture named, one line a find, for
// scripts/false_finds.py to judge against the pictures' labels.
//
//   nexo-false-finds PICTURE.png...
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

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "inference/networks/close_search.h"
#include "inference/networks/hand_finder.h"
#include "inference/networks/pose_finder.h"
#include "support/photographs.h"
#include "support/public_networks.h"

namespace {

using nexo::networks::FoundHand;
using nexo::networks::FrameView;
using nexo::networks::HandFinder;
using nexo::networks::PixelOrder;
using nexo::networks::PoseFinder;

constexpr int kPalmInput = 192;
constexpr int kMaxHands = 8;

bool LoadHands(HandFinder& finder, bool with_bodies) {
  HandFinder::Options options;
  options.palm_model = nexo::testing::publicNetworkPath("palm_detection_full");
  options.landmark_model = nexo::testing::publicNetworkPath("hand_landmark_full");
  if (with_bodies) {
    options.body_detector = nexo::testing::publicNetworkPath("pose_detection");
    options.body_landmarks = nexo::testing::publicNetworkPath("pose_landmark_full");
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

}  // namespace

int main(int argc, char** argv) {
  HandFinder letterbox, whole;
  if (!LoadHands(letterbox, false) || !LoadHands(whole, true)) return 1;
  for (int i = 1; i < argc; ++i) {
    const nexo::test::Photograph photo = nexo::test::ReadPicture(argv[i]);
    if (photo.width == 0) {
      std::fprintf(stderr, "nexo-false-finds: %s cannot be read\n", argv[i]);
      return 1;
    }
    const FrameView frame = FrameView::packed(PixelOrder::kRgb, photo.rgb.data(), photo.width,
                                              photo.height, photo.width * 3);
    std::printf("%s\tsize\t%d\t%d\n", argv[i], photo.width, photo.height);
    PrintHands(argv[i], "hands-letterbox", letterbox, frame, false);
    PrintHands(argv[i], "hands", whole, frame, true);
    std::fflush(stdout);
  }
  return 0;
}
