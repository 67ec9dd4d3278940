#include "inference/networks/pose_finder.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>

#include "inference/networks/close_search.h"
#include "inference/networks/point_box.h"

namespace nexo::networks {
namespace {

// The detector: 224 x 224, anchors of strides 8, 16 and 32; four keypoints of which the first
// two make the region.
constexpr int kDetectorSide = 224;
constexpr std::array<AnchorLayer, 3> kDetectorLayers = {{{8, 2}, {16, 2}, {32, 6}}};
constexpr int kDetectorKeypoints = 4;
constexpr size_t kDetectorAnchors = 2254;
constexpr int kHipsKeypoint = 0;
constexpr int kCircleKeypoint = 1;
constexpr float kSuppressionOverlap = 0.3f;
// A second look confirms a region when it gives one whose centre lies within this share of the
// region's side from its centre and whose side is within this factor of its side. The bounds
// are loose on purpose: the second look sees the region upright and alone, where the first saw
// it in a larger picture, and a person cut off by the picture's edge is framed anew from what
// shows (the body's circle is guessed from the head and shoulders), so the same person may come
// back at a good share of another size and place; a thing taken for a person seldom comes back
// at all.
constexpr float kConfirmedShift = 0.5f;
constexpr float kConfirmedScale = 2.0f;

// The landmark network: 256 x 256; its first output 39 points of (x, y, z, visibility logit,
// presence logit) in input pixels, the first 33 the body's; its second the belief that a body
// fills the region, already a probability (no sigmoid is applied to it).
constexpr int kLandmarkSide = 256;
constexpr size_t kLandmarkValues = 5;
constexpr size_t kLandmarkRows = 39;
static_assert(std::tuple_size_v<BodyLandmarks> <= kLandmarkRows);
constexpr size_t kLandmarkOutput = 0;
constexpr size_t kPresenceOutput = 1;
// The outputs after these two (the person's mask, heat maps of the points and the points in
// metres) are read by no road: the session leaves out what only they need.
constexpr size_t kLandmarkOutputsRead = 2;

constexpr float kRegionSideFactor = 2.0f;
constexpr float kRegionScale = 1.25f;

// A region the landmark network can be run on.
bool Usable(const Region& region) {
  return region.side >= 1.0f && std::isfinite(region.side) && std::isfinite(region.angle) &&
         std::isfinite(region.cx) && std::isfinite(region.cy);
}

// The region a person's landmarks give for the next frame.
Region RegionOf(const BodyLandmarks& person) {
  const BodyLandmark& hips = person[kHipsLandmark];
  const BodyLandmark& circle = person[kCircleLandmark];
  return bodyRegion({hips.x, hips.y}, {circle.x, circle.y});
}

// The side of the region a person's landmarks give.
float RegionSide(const BodyLandmarks& person) { return RegionOf(person).side; }

// The index of the one of `people` whose hips lie within PoseFinder::kSamePerson of `side` from
// (x, y); -1 for none.
int HeldAt(const std::vector<BodyLandmarks>& people, float x, float y, float side) {
  for (size_t p = 0; p < people.size(); ++p) {
    const BodyLandmark& hips = people[p][kHipsLandmark];
    if (std::hypot(hips.x - x, hips.y - y) < PoseFinder::kSamePerson * side) {
      return static_cast<int>(p);
    }
  }
  return -1;
}

// The index of the region of `regions` that the detector's `region` finds again: their middles
// within PoseFinder::kSamePerson of the region's side, their sides within a factor of two; -1
// for none.
int FoundAgain(std::span<const Region> regions, const Region& region) {
  constexpr float kSameScale = 2.0f;
  const float near = PoseFinder::kSamePerson * region.side;
  for (size_t r = 0; r < regions.size(); ++r) {
    const Region& was = regions[r];
    if (std::hypot(was.cx - region.cx, was.cy - region.cy) < near &&
        was.side < kSameScale * region.side && was.side * kSameScale > region.side) {
      return static_cast<int>(r);
    }
  }
  return -1;
}

// The index of the one of `people` but the one at `besides` that `person` is again, -1 for none:
// two or more of the nose, the shoulders and the hips within PoseFinder::kSamePerson of the
// region's side. A square of the close search that cuts a person off finds the same head and
// shoulders again, with hips and legs guessed elsewhere.
int HeldAt(const std::vector<BodyLandmarks>& people, const BodyLandmarks& person,
           int besides = -1) {
  constexpr std::array<int, 5> kTrunk = {0, 11, 12, 23, 24};
  constexpr int kShared = 2;
  const float near = PoseFinder::kSamePerson * RegionSide(person);
  for (size_t p = 0; p < people.size(); ++p) {
    if (static_cast<int>(p) == besides) continue;
    const BodyLandmarks& other = people[p];
    int shared = 0;
    for (const int k : kTrunk) {
      if (std::hypot(other[k].x - person[k].x, other[k].y - person[k].y) < near) ++shared;
    }
    if (shared >= kShared) return static_cast<int>(p);
  }
  return -1;
}

// Whether `region` is turned from `was` so far that the point of the body's circle, at the same
// distance from the hips, moves `share` of the region's side or more.
bool TurnedBy(const Region& region, const Region& was, float share) {
  const float radius = region.side / (kRegionSideFactor * kRegionScale);
  const float turn = std::remainder(region.angle - was.angle, 2 * std::numbers::pi_v<float>);
  return !(2 * radius * std::abs(std::sin(turn / 2)) < share * region.side);
}

// Whether the detector's `region` frames a person in another posture than the region `was` that
// he was read in: turned from it so far that the point of the body's circle, at the same distance
// from the hips, moves PoseFinder::kSamePerson of the region's side or more (some 14 degrees); a
// region of another size alone frames the same posture. A region turned for his last posture
// reads a body that has since lain down or sat up as the landmark network guesses, near where
// the region expects it: its hips, or its trunk, may still lie on him while the rest of the guess
// turns with the region, not with him.
bool FramedOtherwise(const Region& region, const Region& was) {
  return TurnedBy(region, was, PoseFinder::kSamePerson);
}

// Whether the landmark network reads `person` mostly as a guess: more than half of his 33 points
// lie outside `frame` (pixel i spans i - 0.5 to i + 0.5), or it believes those inside in view
// less, on the mean, than a part needs (kPartVisibility). Its guess of a body it mostly cannot
// see can keep its presence up over a picture where no one is: the region about a head and
// shoulders, twice the frame's side, reads a cup on a saucer that has taken the picture's place
// as a body, its legs below the frame or drawn over the saucer, unsure of each point.
bool ReadAsAGuess(const BodyLandmarks& person, const FrameView& frame) {
  const float right = static_cast<float>(frame.width) - 0.5f;
  const float bottom = static_cast<float>(frame.height) - 0.5f;
  int inside = 0;
  float visibility = 0.0f;
  for (int k = 0; k < kPoseLandmarkCount; ++k) {
    const BodyLandmark& point = person[k];
    if (point.x >= -0.5f && point.x < right && point.y >= -0.5f && point.y < bottom) {
      ++inside;
      visibility += point.visibility;
    }
  }
  return 2 * inside < kPoseLandmarkCount || !(visibility >= kPartVisibility * inside);
}

// Whether the point of the body's circle that `person`'s reading gives lies PoseFinder::kSamePerson
// of `framed`'s side or more from the one of `framed`, the region the detector last framed him in.
// Of a body in part out of view what both networks see is his head and shoulders, from which each
// places that point; his hips each guesses its own way (a tenth of a side apart on a still head
// and shoulders cut at the chest).
bool LeftFraming(const BodyLandmarks& person, const Region& framed) {
  if (!Usable(framed)) return true;
  const float radius = framed.side / (kRegionSideFactor * kRegionScale);
  const BodyLandmark& circle = person[kCircleLandmark];
  return !(std::hypot(circle.x - (framed.cx + radius * std::sin(framed.angle)),
                      circle.y - (framed.cy - radius * std::cos(framed.angle))) <
           PoseFinder::kSamePerson * framed.side);
}

// Whether the reading `person` of a followed region `was` turns the next region from it so that
// the point of the body's circle moves half of what FramedOtherwise calls another posture (some
// 7 degrees). Read in its own last region, a body that holds still gives a region turned by a
// degree or two; one that has been raised or lowered since is read as a guess that turns with
// the region, not with him, and only part of the way (a raise of 30 degrees reads some 10): its
// joints lie between his two postures, and what they say of his posture hangs on a frame's
// noise. Read again in the region the guess gives, turned that part of the way, he is read
// nearer his posture on the same frame.
bool TurnsItsRegion(const BodyLandmarks& person, const Region& was) {
  constexpr float kTurnedShare = PoseFinder::kSamePerson / 2;
  return TurnedBy(RegionOf(person), was, kTurnedShare);
}

// Whether `person`, read in the detector's `region`, is one of the first `followed` of `people`
// read upside down: `region` turned from the region he was read in (of `read_in`) by more than
// a quarter turn, so that its up runs against his, and the hips read in it inside the box of his
// landmarks. A square of the close search that sees a body cut off may frame it head down; the
// landmark network then reads his head where his feet are and his hips within his body, in his
// place, where no second person lies.
bool ReadUpsideDown(const std::vector<BodyLandmarks>& people, std::span<const Region> read_in,
                    size_t followed, const Region& region, const BodyLandmarks& person) {
  constexpr float kQuarterTurn = std::numbers::pi_v<float> / 2;
  const BodyLandmark& hips = person[kHipsLandmark];
  for (size_t p = 0; p < followed; ++p) {
    const float turn =
        std::remainder(region.angle - read_in[p].angle, 2 * std::numbers::pi_v<float>);
    if (std::abs(turn) > kQuarterTurn && boxOf(people[p]).holds(hips.x, hips.y)) return true;
  }
  return false;
}

// Whether one of `people` is `person` again (HeldAt).
bool Held(const std::vector<BodyLandmarks>& people, const BodyLandmarks& person) {
  return HeldAt(people, person) >= 0;
}

// Whether half of `square` or more lies in the box of one of `people`'s landmarks, so that a
// look there would see mostly someone already followed.
bool Covered(const Region& square, const std::vector<BodyLandmarks>& people) {
  constexpr float kCoveredShare = 0.5f;
  const float half = square.side / 2;
  return std::any_of(people.begin(), people.end(), [&](const BodyLandmarks& person) {
    const PointBox box = boxOf(person);
    const float width =
        std::min(box.right, square.cx + half) - std::max(box.left, square.cx - half);
    const float height =
        std::min(box.bottom, square.cy + half) - std::max(box.top, square.cy - half);
    return width > 0 && height > 0 && width * height >= kCoveredShare * square.side * square.side;
  });
}

// Whether `point` lies in the box of one of `people`'s landmarks.
bool Within(const std::vector<BodyLandmarks>& people, Point point) {
  return std::any_of(people.begin(), people.end(), [&](const BodyLandmarks& person) {
    return boxOf(person).holds(point.x, point.y);
  });
}

// `square` moved, when it juts out of the frame and the frame is wider (or taller) than it,
// just inside; otherwise onto the frame's middle.
Region InsideFrame(const FrameView& frame, Region square) {
  const auto inside = [half = square.side / 2](float centre, int length) {
    const float extent = static_cast<float>(length);
    return extent <= 2 * half ? extent / 2 - 0.5f
                              : std::clamp(centre, half - 0.5f, extent - half - 0.5f);
  };
  square.cx = inside(square.cx, frame.width);
  square.cy = inside(square.cy, frame.height);
  return square;
}

// A point of the detector's output, in its input's units, in the frame, for the look at `look`.
Point InFrame(const Region& look, Point p) {
  Point f;
  look.toFrame(p.x * kDetectorSide, p.y * kDetectorSide, kDetectorSide, kDetectorSide, &f.x, &f.y);
  return f;
}

float Sigmoid(float logit) { return 1.0f / (1.0f + std::exp(-std::clamp(logit, -100.0f, 100.0f))); }

}  // namespace

std::array<float, 3 * kBodyPartCount> bodyParts(const BodyLandmarks& landmarks) {
  std::array<float, 3 * kBodyPartCount> parts{};
  for (int p = 0; p < kBodyPartCount; ++p) {
    const BodyLandmark& a = landmarks[kBodyPartSources[p].first];
    const BodyLandmark& b = landmarks[kBodyPartSources[p].second];
    const float visibility = std::min(a.visibility, b.visibility);
    // A model file is outside input: a point that is not a number is no part either.
    if (!(visibility >= kPartVisibility) || !std::isfinite(a.x + a.y + b.x + b.y)) continue;
    parts[3 * p] = 0.5f * (a.x + b.x);
    parts[3 * p + 1] = 0.5f * (a.y + b.y);
    parts[3 * p + 2] = visibility;
  }
  return parts;
}

Region bodyRegion(Point hips, Point circle) {
  const float dx = circle.x - hips.x, dy = circle.y - hips.y;
  const float radius = std::sqrt(dx * dx + dy * dy);
  // The region's up, (sin angle, -cos angle) in the frame, runs from the hips to the circle.
  return Region{hips.x, hips.y, kRegionSideFactor * radius * kRegionScale, std::atan2(dx, -dy)};
}

bool PoseFinder::load(const std::string& detector_path, const std::string& landmark_path,
                      int threads, std::string* error) {
  anchors_ = makeAnchors(kDetectorSide, kDetectorLayers);
  const ExpectedShapes detector{
      kDetectorSide,
      kDetectorSide,
      {kDetectorAnchors * (4 + 2 * kDetectorKeypoints), kDetectorAnchors}};
  const ExpectedShapes landmarks{
      kLandmarkSide, kLandmarkSide, {kLandmarkRows * kLandmarkValues, 1}, kLandmarkOutputsRead};
  if (!detector_.load(detector_path, threads, detector, error)) return false;
  if (!landmarks_.load(landmark_path, threads, landmarks, error)) return false;
  return anchors_.size() == kDetectorAnchors;
}

std::vector<Region> PoseFinder::closeSearch(const Search& search) {
  return closeSearchSquares(search.left, search.top, search.width, search.height, kDetectorSide);
}

std::vector<Region> PoseFinder::detect(const FrameView& frame, const Search& search,
                                       const std::vector<BodyLandmarks>& held, bool everyone_held,
                                       Following::Round& round, Following& state) {
  // The search rectangle letterboxed (its centre, its longer side), and the close search.
  const Region whole{static_cast<float>(search.left) + static_cast<float>(search.width) / 2 - 0.5f,
                     static_cast<float>(search.top) + static_cast<float>(search.height) / 2 - 0.5f,
                     static_cast<float>(std::max(search.width, search.height)), 0.0f};
  const std::vector<Region> squares = closeSearch(search);
  // A close look at what an earlier look half saw takes every other turn of the squares, so that
  // the rounds go on whatever is half seen; one about someone held since is not taken.
  std::vector<Following::CloseLook>& close_looks = state.close_looks;
  std::erase_if(close_looks, [&](const Following::CloseLook& c) { return Within(held, c.at); });
  const bool close_turn = !close_looks.empty() && !state.close_look_last;
  state.close_look_last = close_turn;
  std::array<Region, 2> looks;
  std::array<bool, 2> square{};  // whether each look is a square
  size_t look_count = 0;
  if (!everyone_held || (!close_turn && (squares.empty() || round.letterbox_turn))) {
    looks[look_count++] = whole;
    round.letterbox_turn = false;
  }
  if (close_turn && (!everyone_held || look_count == 0)) {
    // In place of the round's square, which waits for the next look.
    square[look_count] = true;
    looks[look_count++] = close_looks.front().square;
    close_looks.erase(close_looks.begin());
  } else if (!squares.empty() && (!everyone_held || look_count == 0)) {
    const Region& next = squares[round.next_square % squares.size()];
    // While everyone is held, the letterbox takes its turn once a round of the squares, and a
    // square mostly covered by someone held takes its turn without a look.
    if (++round.next_square % squares.size() == 0) round.letterbox_turn = true;
    if (!everyone_held || !Covered(next, held)) {
      square[look_count] = true;
      looks[look_count++] = next;
    }
  }

  // Every detection in frame pixels, so that those of both looks merge.
  found_.clear();
  half_seen_.clear();
  for (size_t l = 0; l < look_count; ++l) {
    const Region& look = looks[l];
    if (!cutRegion(frame, look, detector_.input(), kDetectorSide, kDetectorSide, &scratch_) ||
        !detector_.run()) {
      continue;
    }
    // A look that sees the frame smaller than one for one names what it half sees, its best
    // detection down to kHalfSeenScore, for a close look.
    const bool coarse = look.side > static_cast<float>(kDetectorSide);
    const Detection* best = nullptr;
    const size_t first = found_.size();
    std::vector<Detection> detections =
        decodeDetections(detector_.output(0), detector_.output(1), anchors_, kDetectorSide,
                         kDetectorKeypoints, coarse ? kHalfSeenScore : kDetectionThreshold);
    // While everyone is held, the look at the whole search is taken once more with the people
    // held blacked out (each the box of his landmarks), as a confirming look is: the detector
    // scores people standing close in a row far below their own score in a look that frames the
    // group (of five soldiers side by side, the fifth 0.34 with the first two held beside him,
    // 0.53 with them blacked out). Of that look only the people whose hips lie outside every
    // held box are taken: one held, partly left in view, would be framed by what is left of him.
    if (!square[l] && everyone_held && !held.empty() &&
        cutRegion(frame, look, detector_.input(), kDetectorSide, kDetectorSide, &scratch_) &&
        blackOut(look, held, nullptr) && detector_.run()) {
      for (Detection& d :
           decodeDetections(detector_.output(0), detector_.output(1), anchors_, kDetectorSide,
                            kDetectorKeypoints, kDetectionThreshold)) {
        if (!Within(held, InFrame(look, d.keypoints[kHipsKeypoint])))
          detections.push_back(std::move(d));
      }
    }
    for (Detection& d : detections) {
      const Point centre = InFrame(look, {d.cx, d.cy});
      d.cx = centre.x;
      d.cy = centre.y;
      d.width *= look.side;
      d.height *= look.side;
      for (Point& p : d.keypoints) p = InFrame(look, p);
      // A square finds the people whose region fits in it; larger ones are for the coarser
      // looks, which see them whole, where a square sees a body cut off by its edges, or a
      // face, an animal's too, too near for a person's.
      if (square[l] &&
          !(bodyRegion(d.keypoints[kHipsKeypoint], d.keypoints[kCircleKeypoint]).side <=
            look.side)) {
        continue;
      }
      found_.push_back(std::move(d));
    }
    for (size_t k = first; k < found_.size(); ++k) {
      if (best == nullptr || found_[k].score > best->score) best = &found_[k];
    }
    if (coarse && best != nullptr) {
      const Region seen =
          bodyRegion(best->keypoints[kHipsKeypoint], best->keypoints[kCircleKeypoint]);
      if (Usable(seen) && seen.side <= static_cast<float>(kDetectorSide)) {
        half_seen_.push_back({Region{seen.cx, seen.cy, static_cast<float>(kDetectorSide), 0.0f},
                              {seen.cx, seen.cy}});
      }
    }
  }
  std::erase_if(found_, [](const Detection& d) { return d.score < kDetectionThreshold; });
  std::vector<Region> regions;
  for (const Detection& d : weightedSuppression(found_, kSuppressionOverlap)) {
    const Region region = bodyRegion(d.keypoints[kHipsKeypoint], d.keypoints[kCircleKeypoint]);
    if (Usable(region)) regions.push_back(region);
  }
  return regions;
}

bool PoseFinder::confirmed(const FrameView& frame, const Region& region, bool turned_alike,
                           Region* seen, const std::vector<BodyLandmarks>* beside) {
  const Region look{region.cx, region.cy, region.side, 0.0f};
  if (!cutRegion(frame, look, detector_.input(), kDetectorSide, kDetectorSide, &scratch_)) {
    return false;
  }
  // Whether the look just run frames the person of `region`.
  const auto frames_him = [&] {
    for (const Detection& d :
         decodeDetections(detector_.output(0), detector_.output(1), anchors_, kDetectorSide,
                          kDetectorKeypoints, kDetectionThreshold)) {
      const Region r = bodyRegion(InFrame(look, d.keypoints[kHipsKeypoint]),
                                  InFrame(look, d.keypoints[kCircleKeypoint]));
      if (std::hypot(r.cx - region.cx, r.cy - region.cy) < kConfirmedShift * region.side &&
          r.side < kConfirmedScale * region.side && r.side * kConfirmedScale > region.side &&
          (!turned_alike || !FramedOtherwise(r, region))) {
        if (seen != nullptr) *seen = r;
        return true;
      }
    }
    return false;
  };
  if (!detector_.run()) return false;
  if (frames_him()) return true;
  if (beside == nullptr) return false;
  // The people already held in the look but him, each the box of his landmarks, black as the
  // frame's outside is: the detector scores a person standing close among others far below his
  // score in a look that frames the group, and gives its best score in the look to a neighbour
  // (of five soldiers side by side, the second, 0.76 in the letterbox, is 0.27 at most in his own
  // region, beside the first's 0.36; 0.76 with the first blacked out). A box that holds the
  // region's middle is left as it is: it is his own, or one too close to tell from him.
  return blackOut(look, *beside, &region) && detector_.run() && frames_him();
}

bool PoseFinder::blackOut(const Region& look, const std::vector<BodyLandmarks>& people,
                          const Region* keep) {
  const std::span<float> input = detector_.input();
  bool masked = false;
  for (const BodyLandmarks& other : people) {
    const PointBox box = boxOf(std::span(other).first(kPoseLandmarkCount));
    if (keep != nullptr && box.holds(keep->cx, keep->cy)) continue;
    float left = 0.0f, top = 0.0f, right = 0.0f, bottom = 0.0f;
    look.toInput(box.left, box.top, kDetectorSide, kDetectorSide, &left, &top);
    look.toInput(box.right, box.bottom, kDetectorSide, kDetectorSide, &right, &bottom);
    if (!(std::isfinite(left) && std::isfinite(right) && std::isfinite(top) &&
          std::isfinite(bottom))) {
      continue;
    }
    // The input pixels whose centres lie in the box (pixel i spans i to i + 1).
    const auto first = [](float edge) {
      return static_cast<int>(std::clamp(std::ceil(edge - 0.5f), 0.0f, 1.0f * kDetectorSide));
    };
    const auto end = [](float edge) {
      return static_cast<int>(std::clamp(std::floor(edge - 0.5f) + 1, 0.0f, 1.0f * kDetectorSide));
    };
    const int x0 = first(left), x1 = end(right), y0 = first(top), y1 = end(bottom);
    if (x0 >= x1 || y0 >= y1) continue;
    for (int y = y0; y < y1; ++y) {
      float* row = input.data() + 3 * (static_cast<size_t>(y) * kDetectorSide + x0);
      std::fill(row, row + 3 * (x1 - x0), 0.0f);
    }
    masked = true;
  }
  return masked;
}

bool PoseFinder::landmarksIn(const FrameView& frame, const Region& region, BodyLandmarks& out) {
  if (!cutRegion(frame, region, landmarks_.input(), kLandmarkSide, kLandmarkSide, &scratch_) ||
      !landmarks_.run() || !(landmarks_.output(kPresenceOutput)[0] >= kPresenceThreshold)) {
    return false;
  }
  const std::span<const float> rows = landmarks_.output(kLandmarkOutput);
  for (size_t k = 0; k < out.size(); ++k) {
    const float* row = rows.data() + kLandmarkValues * k;
    region.toFrame(row[0], row[1], kLandmarkSide, kLandmarkSide, &out[k].x, &out[k].y);
    out[k].visibility = Sigmoid(row[3]);
  }
  return true;
}

std::vector<BodyLandmarks> PoseFinder::find(const FrameView& frame, const Search& search,
                                            int max_persons, Following* following,
                                            const Search* beyond) {
  std::vector<BodyLandmarks> people;
  if (!loaded() || max_persons < 1 || search.width < 1 || search.height < 1) return people;
  const size_t limit = static_cast<size_t>(max_persons);
  Following alone;
  Following& state = following != nullptr ? *following : alone;
  const bool elsewhere = state.frame_width != 0 &&
                         (state.frame_width != frame.width || state.frame_height != frame.height ||
                          state.frame_turn != state.turn);
  if (elsewhere) {
    Following fresh;
    fresh.held_look_interval = state.held_look_interval;
    fresh.turn = state.turn;
    state = std::move(fresh);
  }
  state.frame_width = frame.width;
  state.frame_height = frame.height;
  state.frame_turn = state.turn;
  // The people followed: a region that lost its person, or found one already held, is let go.
  // One whose hips its person no longer has about its middle, kSamePerson of its side away or
  // more, has seen him move or change his posture: a region turned for the last posture reads a
  // body that has lain down or sat up since as the landmark network guesses, and the detector
  // looks as for one lost (the whole search and a square), so that it frames him where he is.
  bool lost = false;
  bool moved = false;
  // The region each person of `people` was read in, and the one the detector last framed him in.
  std::vector<Region> read_in;
  std::vector<Region> framed;
  // For each one followed read anew in a region of the detector's, the region his own reading
  // gave (Following::before).
  std::vector<Region> before;
  if (state.framed.size() != state.regions.size()) state.framed = state.regions;
  if (state.before.size() != state.regions.size()) state.before.assign(state.regions.size(), {});
  // A region that no longer holds its person, read anew on the last frame in a region of the
  // detector's, is tried where his own reading before it would have framed him.
  const auto holds = [&](const Region& region, BodyLandmarks& person) {
    return landmarksIn(frame, region, person) && !Held(people, person);
  };
  for (size_t r = 0; r < state.regions.size(); ++r) {
    Region region = state.regions[r];
    BodyLandmarks person;
    bool held = people.size() < limit && holds(region, person);
    if (!held && people.size() < limit && Usable(state.before[r]) &&
        holds(state.before[r], person)) {
      region = state.before[r];
      held = true;
    }
    if (held) {
      // A reading that turns its region is read again in the region it gives, nearer his
      // posture.
      if (TurnsItsRegion(person, region)) {
        const Region again = RegionOf(person);
        BodyLandmarks second;
        if (Usable(again) && landmarksIn(frame, again, second) && !Held(people, second)) {
          person = second;
          region = again;
        }
      }
      // Read mostly as a guess, he is kept while his reading places his body's circle where the
      // detector last did; once off it, only while the detector, looking again at the region his
      // reading gives, finds him there too, which is then where it has framed him.
      Region framing = state.framed[r];
      if (ReadAsAGuess(person, frame) && LeftFraming(person, framing) &&
          !(Usable(RegionOf(person)) && confirmed(frame, RegionOf(person), false, &framing))) {
        lost = true;
        continue;
      }
      const BodyLandmark& hips = person[kHipsLandmark];
      moved = moved ||
              !(std::hypot(hips.x - region.cx, hips.y - region.cy) < kSamePerson * region.side);
      people.push_back(person);
      read_in.push_back(region);
      framed.push_back(framing);
    } else {
      lost = true;
    }
  }
  // Each region found holds a person not yet held, or a second look of the detector or the
  // landmark network disagrees and the region is left out; the limit counts only the people.
  const bool everyone_held = !people.empty() && !lost && !moved;
  const size_t followed = people.size();
  state.held_frames = everyone_held ? state.held_frames + 1 : 0;
  if (people.size() < limit && state.held_frames % std::max(1, state.held_look_interval) == 0) {
    // While everyone is held, the looks at `search` and at `beyond` take turns.
    const bool look_beyond = beyond != nullptr && everyone_held && state.beyond_turn;
    state.beyond_turn = beyond != nullptr && everyone_held && !state.beyond_turn;
    const std::vector<Region> found =
        look_beyond ? detect(frame, *beyond, people, true, state.beyond_round, state)
                    : detect(frame, search, people, everyone_held, state.round, state);
    // Which of those followed have been read anew in a region of this frame.
    std::vector<bool> reframed(followed, false);
    before.assign(followed, Region{});
    for (const Region& region : found) {
      if (people.size() >= limit) break;
      // A region on the hips, or with the trunk, of someone held frames him afresh. One that
      // frames one followed turned from the region he was read in (FramedOtherwise) reads him
      // anew, in his place, unless what it reads is someone else held. Not so one found in this
      // frame: his region is the detector's own, and another that frames him otherwise comes from
      // a square that cuts him off, which guesses his hips and legs; nor so one followed who has
      // been read anew in a region of this frame already: that region is the detector's own too,
      // and another that frames him otherwise, some half a turn from it, reads him head down.
      //
      // A region that frames one followed otherwise reads him anew only when the detector, looking
      // again at the region upright, frames him turned as it does: a look that frames a walker
      // who holds his posture turned by a few tens of degrees, on a frame's noise, would have him
      // read as a guess that turns with the region, and the region that reading gives next, turned
      // further, loses him, while his own region went on holding him. And a region that frames him
      // by more than a quarter turn from the region he was read in reads him head down, whichever
      // way it was found (ReadUpsideDown). The detector may frame the walker so twice, and
      // the region read anew lose him on the next frame: he is then looked for where his own
      // reading before it framed him (Following::before).
      const auto reframes = [&](int held) {
        return static_cast<size_t>(held) < followed && !reframed[held] &&
               FramedOtherwise(region, read_in[held]) && confirmed(frame, region, true);
      };
      const auto read_anew = [&](int held, const BodyLandmarks& person) {
        if (HeldAt(people, person, held) >= 0) return;
        if (ReadUpsideDown(people, read_in, followed, region, person)) return;
        before[held] = RegionOf(people[held]);
        people[held] = person;
        read_in[held] = region;
        reframed[held] = true;
      };
      BodyLandmarks person;
      if (const int held = HeldAt(people, region.cx, region.cy, region.side); held >= 0) {
        framed[held] = region;
        if (reframes(held) && landmarksIn(frame, region, person)) read_anew(held, person);
        continue;
      }
      if (!confirmed(frame, region, false, nullptr, &people) ||
          !landmarksIn(frame, region, person)) {
        continue;
      }
      if (const int held = HeldAt(people, person); held >= 0) {
        framed[held] = region;
        if (reframes(held)) read_anew(held, person);
        continue;
      }
      // The detector's region about the place and of the size of one followed is that person
      // again, read anew in it: a region turned for the body's last posture reads a body that
      // has turned since as the network guesses, so that his hips land elsewhere and he would
      // be counted twice. The guess frames the next region, which reads the next guess, so the
      // region he was read in drifts off with them, while the detector keeps framing him where
      // he is: about the place where it last framed one followed is that person again too.
      int same = FoundAgain(read_in, region);
      if (same < 0) {
        same = FoundAgain(std::span(framed).first(followed), region);
        if (ReadUpsideDown(people, read_in, followed, region, person)) continue;
      }
      if (same >= 0) {
        people[same] = person;
        read_in[same] = region;
        framed[same] = region;
        if (static_cast<size_t>(same) < followed) reframed[same] = true;
      } else {
        people.push_back(person);
        read_in.push_back(region);
        framed.push_back(region);
      }
    }
    // What the coarse looks half saw and no one found holds is looked at closely next, unless
    // that place waits already.
    for (const Following::CloseLook& seen : half_seen_) {
      if (Within(people, seen.at) || state.close_looks.size() >= kCloseLooks) continue;
      const bool queued =
          std::any_of(state.close_looks.begin(), state.close_looks.end(), [&](const auto& c) {
            return std::hypot(c.at.x - seen.at.x, c.at.y - seen.at.y) < c.square.side / 4;
          });
      if (!queued) state.close_looks.push_back({InsideFrame(frame, seen.square), seen.at});
    }
  }
  state.regions.clear();
  state.framed.clear();
  state.before.clear();
  // A person whose next region is unusable is left to the detector.
  for (size_t p = 0; p < people.size(); ++p) {
    const BodyLandmark& hips = people[p][kHipsLandmark];
    const BodyLandmark& circle = people[p][kCircleLandmark];
    const Region next = bodyRegion({hips.x, hips.y}, {circle.x, circle.y});
    if (!Usable(next)) continue;
    state.regions.push_back(next);
    state.framed.push_back(framed[p]);
    state.before.push_back(p < before.size() ? before[p] : Region{});
  }
  return people;
}

}  // namespace nexo::networks
