// nexo-road-trials: whether the hand road and the body road find afresh, and then hold, a hand or a
// person moved in the frame: turned in the picture's plane, cut by an edge, made smaller or larger,
// mirrored, under noise.
//
//   nexo-road-trials --list PICTURE.png...
//   nexo-road-trials --hands|--bodies TRIAL VALUES [--noise LEVELS] PICTURE.png[@X,Y]...
//
// TRIAL is one of turn (VALUES in degrees, clockwise positive as the picture is seen), bottom-cut,
// top-cut, left-cut, right-cut (VALUES in percent of the hand's or the person's extent that the
// frame's edge cuts off), scale (VALUES in percent of the picture's size) and mirror (VALUES 0 for
// as it is, 1 for mirrored left to right).
//
// Each picture is first looked at upright and whole, as a still clip (as nexo-false-finds does),
// by the hand road with the body networks, and the hand (its middle finger's knuckle) or the person
// (the middle of shoulders and hips) nearest (X, Y), or without a place the largest, is the one
// tried; --list prints every hand and person found so and tries none. Then for each trial the road,
// reset, looks at the trial's frame, a picture of the photograph's size with the hand's or person's
// point at its middle, turned, scaled or mirrored about it (black where the photograph leaves it),
// or the photograph cut, as a still clip, each frame with its own noise of LEVELS; once it has
// taken the hand or person it goes on following for kHeldFrames frames more. A hand counts as found
// on a frame when one taken has its knuckle within half the hand's length (wrist to knuckle) of
// where the hand's is in the trial's frame; a person when one taken has its middle within half the
// trunk's length (shoulders to hips). Lines, tab-separated:
//   PICTURE  none
//   PICTURE  hand|person  X  Y  SIZE               the one tried, upright and whole (SIZE its
//                                                  length: hand, wrist to knuckle; person, trunk)
//   PICTURE  TRIAL  VALUE  FOUND  HELD  FALSE      FOUND 1 or 0; HELD of kHeldFrames after it was
//                                                  first found; FALSE, finds of the same road on
//                                                  the trial's frames that were neither the one
//                                                  tried nor another found upright, at most one a
//                                                  frame

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "inference/networks/close_search.h"
#include "inference/networks/hand_finder.h"
#include "inference/networks/pose_finder.h"
#include "support/photographs.h"
#include "support/public_networks.h"
#include "trial_arguments.h"

namespace {

using nexo::networks::BodyLandmarks;
using nexo::networks::FoundHand;
using nexo::networks::FrameView;
using nexo::networks::HandFinder;
using nexo::networks::PixelOrder;
using nexo::networks::PoseFinder;
using nexo::test::Photograph;

constexpr int kPalmInput = 192;
constexpr int kMaxHands = 8;
constexpr int kWrist = 0;
constexpr int kKnuckle = 9;
// The body network's shoulders and hips.
constexpr int kTrunk[] = {11, 12, 23, 24};
// Frames the road goes on following after it first took the one tried.
constexpr int kHeldFrames = 15;
// Found when within this share of its size (hand length or trunk length).
constexpr float kSame = 0.5f;

struct Point2 {
  float x = 0, y = 0;
};

FrameView View(const Photograph& p) {
  return FrameView::packed(PixelOrder::kRgb, p.rgb.data(), p.width, p.height, p.width * 3);
}

bool Load(HandFinder& finder) {
  HandFinder::Options options;
  options.palm_model = nexo::testing::publicNetworkPath("palm_detection_full");
  options.landmark_model = nexo::testing::publicNetworkPath("hand_landmark_full");
  options.body_detector = nexo::testing::publicNetworkPath("pose_detection");
  options.body_landmarks = nexo::testing::publicNetworkPath("pose_landmark_full");
  std::string error;
  if (!finder.load(options, &error)) {
    std::fprintf(stderr, "nexo-road-trials: %s\n", error.c_str());
    return false;
  }
  return true;
}

// A hand's knuckle and length; a person's middle and trunk length.
struct Target {
  Point2 at;
  float size = 0;
};

Target OfHand(const FoundHand& hand) {
  const auto& k = hand.keypoints;
  return {{k[kKnuckle].x, k[kKnuckle].y},
          std::hypot(k[kKnuckle].x - k[kWrist].x, k[kKnuckle].y - k[kWrist].y)};
}

Target OfPerson(const BodyLandmarks& person) {
  Point2 mid;
  for (const int i : kTrunk) {
    mid.x += person[i].x / 4;
    mid.y += person[i].y / 4;
  }
  const float shoulders_x = (person[11].x + person[12].x) / 2;
  const float shoulders_y = (person[11].y + person[12].y) / 2;
  const float hips_x = (person[23].x + person[24].x) / 2,
              hips_y = (person[23].y + person[24].y) / 2;
  return {mid, std::hypot(shoulders_x - hips_x, shoulders_y - hips_y)};
}

// What one frame's call of the road found: the hands (all, followed and searched) and the people.
struct Finds {
  std::vector<Target> hands, people;
};

bool Call(HandFinder& finder, const Photograph& frame, Finds* finds) {
  std::vector<FoundHand> found;
  if (!finder.find(View(frame), true, true, kMaxHands, &found)) return false;
  finds->hands.clear();
  finds->people.clear();
  for (const FoundHand& hand : found) finds->hands.push_back(OfHand(hand));
  for (const BodyLandmarks& person : finder.people()) finds->people.push_back(OfPerson(person));
  return true;
}

// As many calls as let every square of the body networks' close search and of the palm
// detector's have its look.
size_t StillCalls(int width, int height) {
  return 2 * PoseFinder::closeSearch({0, 0, width, height}).size() + 1 +
         nexo::networks::closeSearchSquares(0, 0, width, height, kPalmInput).size();
}

bool Near(const std::vector<Target>& finds, Point2 at, float size) {
  return std::any_of(finds.begin(), finds.end(), [&](const Target& t) {
    return std::hypot(t.at.x - at.x, t.at.y - at.y) <= kSame * size;
  });
}

// Every hand and person a still clip of `photo` takes, each once.
bool StillClip(HandFinder& finder, const Photograph& photo, Finds* taken) {
  finder.reset();
  *taken = {};
  Finds finds;
  for (size_t call = 0; call < StillCalls(photo.width, photo.height); ++call) {
    if (!Call(finder, photo, &finds)) return false;
    for (const Target& t : finds.hands) {
      if (!Near(taken->hands, t.at, t.size)) taken->hands.push_back(t);
    }
    for (const Target& t : finds.people) {
      if (!Near(taken->people, t.at, t.size)) taken->people.push_back(t);
    }
  }
  return true;
}

// The trial's frame: the photograph of its size with `at` moved to its middle, scaled by `scale`
// and turned by `degrees` about it, mirrored when `mirror`; bilinear, black outside. `map` takes
// a point of the photograph into the frame.
struct Placement {
  Point2 at;
  float degrees = 0, scale = 1;
  bool mirror = false;
  int width = 0, height = 0;
  Point2 map(Point2 p) const {
    const float a = degrees * static_cast<float>(M_PI) / 180, c = std::cos(a), s = std::sin(a);
    float dx = (p.x - at.x) * scale, dy = (p.y - at.y) * scale;
    if (mirror) dx = -dx;
    return {static_cast<float>(width - 1) / 2 + c * dx - s * dy,
            static_cast<float>(height - 1) / 2 + s * dx + c * dy};
  }
};

Photograph Placed(const Photograph& photo, const Placement& place) {
  Photograph out{photo.width, photo.height,
                 std::vector<uint8_t>(static_cast<size_t>(photo.width) * photo.height * 3, 0)};
  const float a = place.degrees * static_cast<float>(M_PI) / 180, c = std::cos(a), s = std::sin(a);
  const float mx = static_cast<float>(photo.width - 1) / 2;
  const float my = static_cast<float>(photo.height - 1) / 2;
  for (int row = 0; row < out.height; ++row) {
    for (int col = 0; col < out.width; ++col) {
      const float u = static_cast<float>(col) - mx, v = static_cast<float>(row) - my;
      float dx = c * u + s * v;
      const float dy = -s * u + c * v;
      if (place.mirror) dx = -dx;
      const float x = place.at.x + dx / place.scale, y = place.at.y + dy / place.scale;
      const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
      if (x0 < 0 || y0 < 0 || x0 + 1 >= photo.width || y0 + 1 >= photo.height) continue;
      const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
      const auto px = [&](int xx, int yy, int k) {
        return static_cast<float>(photo.rgb[(static_cast<size_t>(yy) * photo.width + xx) * 3 + k]);
      };
      uint8_t* o = &out.rgb[(static_cast<size_t>(row) * out.width + col) * 3];
      for (int k = 0; k < 3; ++k) {
        const float top = px(x0, y0, k) * (1 - fx) + px(x0 + 1, y0, k) * fx;
        const float bottom = px(x0, y0 + 1, k) * (1 - fx) + px(x0 + 1, y0 + 1, k) * fx;
        o[k] = static_cast<uint8_t>(std::lround(top * (1 - fy) + bottom * fy));
      }
    }
  }
  return out;
}

// The trials TRIAL may name.
constexpr const char* kTrials[] = {"turn",      "bottom-cut", "top-cut", "left-cut",
                                   "right-cut", "scale",      "mirror"};

// Why the command line cannot be used, or nothing: the mode, the trial and each of its values,
// wholly a finite number (a cut's from 0 to 100, a scale's above 0, a mirror's 0 or 1), the levels
// of noise a whole number from 0 to 255, and each place after a picture's '@'.
std::string Refusal(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool list = mode == "--list";
  if (!list && mode != "--hands" && mode != "--bodies") {
    return mode.empty() ? "no mode given" : "no mode " + mode + ": --hands, --bodies or --list";
  }
  const auto& finite = nexo::trials::FiniteNumber;
  int first_picture = 2;
  if (!list) {
    const std::string trial = argc > 2 ? argv[2] : "";
    if (std::none_of(std::begin(kTrials), std::end(kTrials),
                     [&](const char* t) { return trial == t; })) {
      return "no trial \"" + trial +
             "\": turn, bottom-cut, top-cut, left-cut, right-cut, scale or mirror";
    }
    const bool cut = trial.ends_with("-cut");
    const std::string given = argc > 3 ? argv[3] : "";
    size_t at = 0;
    while (at <= given.size()) {
      const size_t end = std::min(given.find(',', at), given.size());
      const std::string text = given.substr(at, end - at);
      float value = 0;
      const bool number = finite(text, &value);
      if (!number || (cut && (value < 0 || value > 100)) || (trial == "scale" && value <= 0) ||
          (trial == "mirror" && value != 0 && value != 1)) {
        return trial + ": \"" + text + "\" is " +
               (cut                 ? "no percentage from 0 to 100"
                : trial == "scale"  ? "no percentage above 0"
                : trial == "mirror" ? "neither 0 nor 1"
                                    : "no number of degrees");
      }
      at = end + 1;
    }
    first_picture = 4;
    if (argc > 4 && std::string(argv[4]) == "--noise") {
      const std::string levels = argc > 5 ? argv[5] : "";
      float value = 0;
      if (!finite(levels, &value) || value != std::floor(value) || value < 0 || value > 255) {
        return "--noise: \"" + levels + "\" is no level of noise from 0 to 255";
      }
      first_picture = 6;
    }
  }
  return nexo::trials::PicturesRefusal(argc, argv, first_picture, list);
}

std::vector<float> Values(const std::string& list) {
  std::vector<float> values;
  size_t at = 0;
  while (at <= list.size()) {
    const size_t end = std::min(list.find(',', at), list.size());
    values.push_back(std::strtof(list.substr(at, end - at).c_str(), nullptr));
    at = end + 1;
  }
  return values;
}

// The extent of the one tried, for the cuts: of a hand, its keypoints' box; of a person, his
// landmarks' box, those the network believes in view.
struct Extent {
  float left = INFINITY, top = INFINITY, right = -INFINITY, bottom = -INFINITY;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool list = mode == "--list";
  const bool hands = mode == "--hands";
  int first = list ? 2 : 4;
  int levels = 0;
  if (mode == "--help" || mode == "-h") {
    std::printf(
        "Usage: nexo-road-trials --list PICTURE.png...\n"
        "       nexo-road-trials --hands|--bodies TRIAL VALUES [--noise LEVELS] "
        "PICTURE.png[@X,Y]...\n"
        "TRIAL is turn (VALUES in degrees, clockwise), bottom-cut, top-cut, left-cut or right-cut\n"
        "(percentages from 0 to 100 of the hand or person cut off), scale (percentages of the\n"
        "picture's size, above 0) or mirror (0 or 1); VALUES are joined by commas; LEVELS the\n"
        "noise from 0 to 255 on every frame of a trial.\n");
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
  }
  // A mode or trial it does not know, a value that is no number or out of its trial's range and
  // a flag in place of a picture are refused here, before any network or picture is read.
  const std::string why = Refusal(argc, argv);
  if (!why.empty()) {
    std::fprintf(stderr, "nexo-road-trials: %s (nexo-road-trials --help lists the options)\n",
                 why.c_str());
    return 2;
  }
  if (!list && argc > 5 && std::string(argv[4]) == "--noise") {
    levels = std::atoi(argv[5]);
    first = 6;
  }
  const std::string trial = list ? "" : argv[2];
  const std::vector<float> values = list ? std::vector<float>{} : Values(argv[3]);
  HandFinder finder;
  if (!Load(finder)) return 1;
  for (int i = first; i < argc; ++i) {
    std::string path = argv[i];
    const size_t place = path.rfind('@');
    const bool named = place != std::string::npos;
    Point2 wanted;
    if (named) {
      char* rest = nullptr;
      wanted.x = std::strtof(path.c_str() + place + 1, &rest);
      wanted.y = *rest == ',' ? std::strtof(rest + 1, nullptr) : 0.0f;
      path.resize(place);
    }
    const Photograph photo = nexo::test::ReadPicture(path);
    if (photo.width == 0) {
      std::fprintf(stderr, "nexo-road-trials: %s cannot be read\n", path.c_str());
      return 1;
    }
    Finds upright;
    if (!StillClip(finder, photo, &upright)) return 1;
    if (list) {
      for (const Target& t : upright.hands) {
        std::printf("%s\thand\t%.0f\t%.0f\t%.0f\n", path.c_str(), t.at.x, t.at.y, t.size);
      }
      for (const Target& t : upright.people) {
        std::printf("%s\tperson\t%.0f\t%.0f\t%.0f\n", path.c_str(), t.at.x, t.at.y, t.size);
      }
      if (upright.hands.empty() && upright.people.empty()) std::printf("%s\tnone\n", path.c_str());
      std::fflush(stdout);
      continue;
    }
    const std::vector<Target>& candidates = hands ? upright.hands : upright.people;
    const Target* tried = nullptr;
    for (const Target& t : candidates) {
      const float off = named ? std::hypot(t.at.x - wanted.x, t.at.y - wanted.y) : -t.size;
      const float best = tried == nullptr ? INFINITY
                         : named ? std::hypot(tried->at.x - wanted.x, tried->at.y - wanted.y)
                                 : -tried->size;
      if (off < best) tried = &t;
    }
    if (tried == nullptr || (named && std::hypot(tried->at.x - wanted.x, tried->at.y - wanted.y) >
                                          kSame * tried->size)) {
      std::printf("%s\tnone\n", path.c_str());
      continue;
    }
    const Target target = *tried;
    std::printf("%s\t%s\t%.0f\t%.0f\t%.0f\n", path.c_str(), hands ? "hand" : "person", target.at.x,
                target.at.y, target.size);
    // The extent for the cuts: the upright clip's finds again, the one tried read once more.
    Extent extent;
    {
      finder.reset();
      std::vector<FoundHand> found;
      for (size_t call = 0; call < StillCalls(photo.width, photo.height); ++call) {
        if (!finder.find(View(photo), true, true, kMaxHands, &found)) return 1;
        bool done = false;
        if (hands) {
          for (const FoundHand& hand : found) {
            const Target t = OfHand(hand);
            if (std::hypot(t.at.x - target.at.x, t.at.y - target.at.y) > kSame * target.size) {
              continue;
            }
            for (const auto& k : hand.keypoints) {
              extent.left = std::min(extent.left, k.x);
              extent.right = std::max(extent.right, k.x);
              extent.top = std::min(extent.top, k.y);
              extent.bottom = std::max(extent.bottom, k.y);
            }
            done = true;
            break;
          }
        } else {
          for (const BodyLandmarks& person : finder.people()) {
            const Target t = OfPerson(person);
            if (std::hypot(t.at.x - target.at.x, t.at.y - target.at.y) > kSame * target.size) {
              continue;
            }
            for (int k = 0; k < nexo::networks::kPoseLandmarkCount; ++k) {
              if (person[k].visibility < nexo::networks::kPartVisibility) continue;
              extent.left = std::min(extent.left, person[k].x);
              extent.right = std::max(extent.right, person[k].x);
              extent.top = std::min(extent.top, person[k].y);
              extent.bottom = std::max(extent.bottom, person[k].y);
            }
            done = true;
            break;
          }
        }
        if (done) break;
      }
    }
    for (const float value : values) {
      Placement placement{target.at, 0, 1, false, photo.width, photo.height};
      Photograph base;
      Point2 expected = target.at;
      float size = target.size;
      const float w = extent.right - extent.left, h = extent.bottom - extent.top;
      bool placed = true;
      if (trial == "turn") {
        placement.degrees = value;
      } else if (trial == "scale") {
        placement.scale = value / 100;
        size *= placement.scale;
      } else if (trial == "mirror") {
        placement.mirror = value != 0;
      } else {
        placed = false;
        if (!(w > 0 && h > 0)) continue;
        int left = 0, top = 0, right = photo.width, bottom = photo.height;
        if (trial == "bottom-cut") {
          bottom = static_cast<int>(std::lround(extent.bottom - value / 100 * h));
        } else if (trial == "top-cut") {
          top = static_cast<int>(std::lround(extent.top + value / 100 * h));
        } else if (trial == "left-cut") {
          left = static_cast<int>(std::lround(extent.left + value / 100 * w));
        } else if (trial == "right-cut") {
          right = static_cast<int>(std::lround(extent.right - value / 100 * w));
        } else {
          std::fprintf(stderr, "nexo-road-trials: %s is no trial\n", trial.c_str());
          return 2;
        }
        left = std::max(left, 0);
        top = std::max(top, 0);
        right = std::min(right, photo.width);
        bottom = std::min(bottom, photo.height);
        if (right - left < 16 || bottom - top < 16) continue;
        base = nexo::test::Cut(photo, left, top, right - left, bottom - top);
        expected.x -= static_cast<float>(left);
        expected.y -= static_cast<float>(top);
      }
      if (placed) {
        base = Placed(photo, placement);
        expected = placement.map(target.at);
      }
      // The others found upright, where they land, are no false finds.
      std::vector<Target> others;
      for (const Target& t : hands ? upright.hands : upright.people) {
        Point2 p = placed ? placement.map(t.at)
                          : Point2{t.at.x - (target.at.x - expected.x),
                                   t.at.y - (target.at.y - expected.y)};
        others.push_back({p, t.size * placement.scale});
      }
      finder.reset();
      const size_t calls = StillCalls(base.width, base.height);
      int found_at = -1, held = 0, false_finds = 0;
      Finds finds;
      for (size_t call = 0;; ++call) {
        if (found_at < 0 ? call >= calls : call > static_cast<size_t>(found_at) + kHeldFrames) {
          break;
        }
        const Photograph frame =
            levels > 0 ? nexo::test::Noisy(base, levels, static_cast<uint32_t>(call + 1)) : base;
        if (!Call(finder, frame, &finds)) return 1;
        const std::vector<Target>& mine = hands ? finds.hands : finds.people;
        const bool here = Near(mine, expected, size);
        if (found_at < 0 && here) {
          found_at = static_cast<int>(call);
        } else if (found_at >= 0 && here) {
          ++held;
        }
        const bool stray = std::any_of(mine.begin(), mine.end(), [&](const Target& t) {
          return std::none_of(others.begin(), others.end(), [&](const Target& o) {
            return std::hypot(t.at.x - o.at.x, t.at.y - o.at.y) <= kSame * std::max(o.size, 1.0f);
          });
        });
        if (stray) ++false_finds;
      }
      std::printf("%s\t%s\t%.0f\t%d\t%d\t%d\n", path.c_str(), trial.c_str(), value,
                  found_at >= 0 ? 1 : 0, held, false_finds);
      std::fflush(stdout);
    }
  }
  // Lines that standard output could not take are a failure, as in the project's programs.
  return command_line::OutputIsWritten("nexo-road-trials") ? 0 : 1;
}
