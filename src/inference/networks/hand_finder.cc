#include "inference/networks/hand_finder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>

#include "inference/networks/close_search.h"
#include "inference/networks/point_box.h"

namespace nexo::networks {
namespace {

constexpr int kPalmInput = 192;
constexpr AnchorLayer kPalmLayers[] = {{8, 2}, {16, 2}, {16, 2}, {16, 2}};
constexpr size_t kPalmAnchors = 2016;
constexpr int kPalmKeypoints = 7;
constexpr int kPalmValues = 4 + 2 * kPalmKeypoints;
constexpr int kPalmWrist = 0;
constexpr int kPalmMiddleBase = 2;
constexpr float kPalmSuppressionIou = 0.3f;
constexpr float kPalmRegionScale = 2.6f;
constexpr float kPalmRegionShift = -0.5f;  // of the palm box's height, along the hand's up

constexpr int kLandmarkInput = 224;
constexpr size_t kLandmarkValues = 3 * kHandKeypoints;
// The outputs read, in the file's order; the fourth, world coordinates, is neither read nor
// computed.
enum LandmarkOutput { kScreen = 0, kPresence = 1, kHandedness = 2, kLandmarkOutputsRead = 3 };

constexpr int kWrist = 0;
// The hand's up runs from the wrist to the mean of the index, middle and ring fingers' bases,
// which moves less than any one of them as the fingers spread and close.
constexpr int kFingerBases[] = {5, 9, 13};
// The region read from a hand's landmarks, as the public hand pipeline makes it: the box of its
// palm's joints (the wrist, the thumb's first three, each finger's knuckle and next joint) in
// the hand's upright axes, this many times its longer side, its centre moved along the hand's up
// by this much of the box's height. These joints stay where they are as the fingers open and
// close, so that the region sits on an open hand and on a fist alike.
constexpr int kPalmJoints[] = {0, 1, 2, 3, 5, 6, 9, 10, 13, 14, 17, 18};
constexpr float kLandmarkRegionScale = 2.0f;
constexpr float kLandmarkRegionShift = -0.1f;
// A hand read from a body: the region (its side Options::body_region_scale times the wrist's
// distance to the midpoint of the index and pinky points) centred on that midpoint, about the
// fingers' knuckles, where the palm's region is centred.
constexpr float kBodyRegionShift = 1.0f;
// The body's hand points: wrist, pinky and index, left then right.
constexpr int kBodyHands[2][3] = {{15, 17, 19}, {16, 18, 20}};

// A second hand whose keypoints' box overlaps an earlier one's this much is the same hand.
constexpr float kSameHandIou = 0.5f;

// The network's handedness output is the probability that the hand is the person's right hand in
// a picture as the camera took it (not mirrored): checked on photographs of right and left hands
// and on one mirrored.
constexpr bool kHandednessScoresRight = true;

// The network's scores are probabilities; anything else (a damaged file) counts as none.
float Probability(float v) { return v >= 0.0f ? std::min(v, 1.0f) : 0.0f; }

// The angle that turns a region so that `from` to `to` points up in it.
float UprightAngle(float from_x, float from_y, float to_x, float to_y) {
  return std::atan2(to_x - from_x, -(to_y - from_y));
}

// A region of sides `w` x `h` about (cx, cy) turned by `angle`, made square and scaled, its
// centre moved along its own y axis by `shift` times its height.
Region Turned(float cx, float cy, float w, float h, float angle, float scale, float shift) {
  const float s = std::sin(angle), c = std::cos(angle);
  Region r;
  r.cx = cx + shift * h * -s;
  r.cy = cy + shift * h * c;
  r.side = scale * std::max(w, h);
  r.angle = angle;
  return r;
}

// Whether `square` overlaps the box of one of `people`'s landmarks.
bool NearPeople(const Region& square, const std::vector<BodyLandmarks>& people) {
  const float half = square.side / 2;
  return std::any_of(people.begin(), people.end(), [&](const BodyLandmarks& person) {
    float left = INFINITY, top = INFINITY, right = -INFINITY, bottom = -INFINITY;
    for (int k = 0; k < kPoseLandmarkCount; ++k) {
      left = std::min(left, person[k].x);
      right = std::max(right, person[k].x);
      top = std::min(top, person[k].y);
      bottom = std::max(bottom, person[k].y);
    }
    return left <= square.cx + half && right >= square.cx - half && top <= square.cy + half &&
           bottom >= square.cy - half;
  });
}

}  // namespace

bool HandFinder::load(const Options& options, std::string* error) {
  options_ = options;
  reset();
  bodies_.reset();
  if (!options.body_detector.empty()) {
    bodies_ = std::make_unique<PoseFinder>();
    if (!bodies_->load(options.body_detector, options.body_landmarks, options.threads, error)) {
      bodies_.reset();
      return false;
    }
  }
  anchors_ = makeAnchors(kPalmInput, kPalmLayers);
  const ExpectedShapes palm{kPalmInput, kPalmInput, {kPalmAnchors * kPalmValues, kPalmAnchors}};
  const ExpectedShapes landmarks{
      kLandmarkInput, kLandmarkInput, {kLandmarkValues, 1, 1}, kLandmarkOutputsRead};
  return anchors_.size() == kPalmAnchors &&
         palm_.load(options.palm_model, options.threads, palm, error) &&
         landmarks_.load(options.landmark_model, options.threads, landmarks, error);
}

Region HandFinder::regionFromPalm(const Detection& palm, const Region& whole, int input_size) {
  const auto n = static_cast<float>(input_size);
  float cx = 0.0f, cy = 0.0f, wx = 0.0f, wy = 0.0f, mx = 0.0f, my = 0.0f;
  whole.toFrame(palm.cx * n, palm.cy * n, input_size, input_size, &cx, &cy);
  if (palm.keypoints.size() > kPalmMiddleBase) {
    const Point& w = palm.keypoints[kPalmWrist];
    const Point& m = palm.keypoints[kPalmMiddleBase];
    whole.toFrame(w.x * n, w.y * n, input_size, input_size, &wx, &wy);
    whole.toFrame(m.x * n, m.y * n, input_size, input_size, &mx, &my);
  }
  const float angle = UprightAngle(wx, wy, mx, my);
  const float scale = whole.side / n;  // frame pixels per input pixel
  return Turned(cx, cy, palm.width * n * scale, palm.height * n * scale, angle, kPalmRegionScale,
                kPalmRegionShift);
}

Region HandFinder::regionFromLandmarks(const std::array<HandKeypoint, kHandKeypoints>& k) {
  float base_x = 0.0f, base_y = 0.0f;
  for (const int i : kFingerBases) {
    base_x += k[i].x / static_cast<float>(std::size(kFingerBases));
    base_y += k[i].y / static_cast<float>(std::size(kFingerBases));
  }
  const float angle = UprightAngle(k[kWrist].x, k[kWrist].y, base_x, base_y);
  const float s = std::sin(angle), c = std::cos(angle);
  // The keypoints in the hand's own axes: x along (c, s), y along (-s, c).
  float u1 = 0.0f, u2 = 0.0f, v1 = 0.0f, v2 = 0.0f;
  for (int i : kPalmJoints) {
    const float dx = k[i].x - k[kWrist].x, dy = k[i].y - k[kWrist].y;
    const float u = dx * c + dy * s, v = -dx * s + dy * c;
    u1 = std::min(u1, u);
    u2 = std::max(u2, u);
    v1 = std::min(v1, v);
    v2 = std::max(v2, v);
  }
  const float mu = (u1 + u2) / 2, mv = (v1 + v2) / 2;
  const float cx = k[kWrist].x + mu * c - mv * s;
  const float cy = k[kWrist].y + mu * s + mv * c;
  return Turned(cx, cy, u2 - u1, v2 - v1, angle, kLandmarkRegionScale, kLandmarkRegionShift);
}

Region HandFinder::regionFromBody(Point wrist, Point index, Point pinky, float scale) {
  const float mx = (index.x + pinky.x) / 2, my = (index.y + pinky.y) / 2;
  const float reach = std::hypot(mx - wrist.x, my - wrist.y);
  const float angle = UprightAngle(wrist.x, wrist.y, mx, my);
  return Turned(wrist.x, wrist.y, reach, reach, angle, scale, -kBodyRegionShift);
}

bool HandFinder::searchHands(const FrameView& frame, std::vector<Region>* regions) {
  regions->clear();
  people_found_.clear();
  if (given_people_) {
    people_found_ = std::move(*given_people_);
  } else if (bodies_ != nullptr) {
    people_found_ =
        bodies_->find(frame, {0, 0, frame.width, frame.height}, PoseFinder::kMaxPersons, &people_);
  }
  for (const BodyLandmarks& person : people_found_) {
    for (const auto& [wrist, pinky, index] : kBodyHands) {
      if (!(person[wrist].visibility >= kPartVisibility)) continue;
      const Region region =
          regionFromBody({person[wrist].x, person[wrist].y}, {person[index].x, person[index].y},
                         {person[pinky].x, person[pinky].y}, options_.body_region_scale);
      if (region.side >= 1.0f && std::isfinite(region.side + region.cx + region.cy)) {
        regions->push_back(region);
      }
    }
  }
  // The whole frame letterboxed, and one square of the close search near the people in turn, for
  // the hands too small in the letterbox: a hand 40 pixels long in a 640 x 480 picture spans 12 of
  // its input's pixels there, and is found in a square of the detector's own side.
  std::array<Region, 2> looks = {letterboxRegion(frame)};
  size_t look_count = 1;
  std::vector<Region> squares = closeSearchSquares(0, 0, frame.width, frame.height, kPalmInput);
  std::erase_if(squares, [&](const Region& square) { return !NearPeople(square, people_found_); });
  if (!squares.empty()) looks[look_count++] = squares[next_square_++ % squares.size()];
  for (size_t l = 0; l < look_count; ++l) {
    const Region& look = looks[l];
    if (!cutRegion(frame, look, palm_.input(), kPalmInput, kPalmInput, &scratch_) || !palm_.run()) {
      return false;
    }
    std::vector<Detection> palms =
        weightedSuppression(decodeDetections(palm_.output(0), palm_.output(1), anchors_, kPalmInput,
                                             kPalmKeypoints, options_.palm_threshold),
                            kPalmSuppressionIou);
    for (const Detection& palm : palms) {
      const Region region = regionFromPalm(palm, look, kPalmInput);
      // A square finds the hands whose region fits in it; larger ones the letterbox sees whole.
      if (l > 0 && !(region.side <= look.side)) continue;
      regions->push_back(region);
    }
  }
  return true;
}

bool HandFinder::readHand(const FrameView& frame, const Region& region, FoundHand* hand) {
  hand->region = region;
  hand->presence = 0.0f;
  if (!cutRegion(frame, region, landmarks_.input(), kLandmarkInput, kLandmarkInput, &scratch_) ||
      !landmarks_.run()) {
    return false;
  }
  const std::span<const float> screen = landmarks_.output(kScreen);
  const float depth_scale = region.side / static_cast<float>(kLandmarkInput);
  for (int i = 0; i < kHandKeypoints; ++i) {
    HandKeypoint& p = hand->keypoints[i];
    region.toFrame(screen[3 * i], screen[3 * i + 1], kLandmarkInput, kLandmarkInput, &p.x, &p.y);
    p.z = screen[3 * i + 2] * depth_scale;
  }
  const bool finite =
      std::all_of(hand->keypoints.begin(), hand->keypoints.end(), [](const HandKeypoint& p) {
        return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
      });
  hand->presence = finite ? Probability(landmarks_.output(kPresence)[0]) : 0.0f;
  const float handedness = Probability(landmarks_.output(kHandedness)[0]);
  hand->right_hand = kHandednessScoresRight ? handedness : 1.0f - handedness;
  return true;
}

bool HandFinder::find(const FrameView& frame, bool follow, bool search, int max_hands,
                      std::vector<FoundHand>* hands) {
  // The people given are of this frame alone.
  struct TakeGiven {
    std::optional<std::vector<BodyLandmarks>>& given;
    ~TakeGiven() { given.reset(); }
  } take_given{given_people_};
  hands->clear();
  if (!follow) followed_.clear();
  if (!loaded() || !frame.valid()) {
    followed_.clear();
    return false;
  }
  std::vector<PointBox> boxes;
  auto keep = [&](FoundHand& hand) {
    if (hand.presence < options_.presence_threshold) return;
    const PointBox box = boxOf(hand.keypoints);
    for (const PointBox& b : boxes) {
      if (boxOverlap(b, box) > kSameHandIou) return;
    }
    boxes.push_back(box);
    hands->push_back(hand);
  };
  for (const Region& region : followed_) {
    if (static_cast<int>(hands->size()) >= max_hands) break;
    FoundHand hand;
    if (!readHand(frame, region, &hand)) {
      followed_.clear();
      hands->clear();
      return false;
    }
    keep(hand);
  }
  if (search) {
    ++searches_;
    std::vector<Region> palms;
    if (!searchHands(frame, &palms)) {
      followed_.clear();
      hands->clear();
      return false;
    }
    for (const Region& palm : palms) {
      if (static_cast<int>(hands->size()) >= max_hands) break;
      const bool known = std::any_of(boxes.begin(), boxes.end(),
                                     [&](const PointBox& b) { return b.holds(palm.cx, palm.cy); });
      if (known) continue;
      FoundHand hand;
      hand.from_palm = true;
      if (!readHand(frame, palm, &hand)) {
        followed_.clear();
        hands->clear();
        return false;
      }
      keep(hand);
    }
  }
  followed_.clear();
  for (const FoundHand& hand : *hands) followed_.push_back(regionFromLandmarks(hand.keypoints));
  return true;
}

}  // namespace nexo::networks
