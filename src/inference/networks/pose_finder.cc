#include "inference/networks/pose_finder.h"

#include <algorithm>
#include <cmath>
#include <span>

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

// The landmark network: 256 x 256; its first output 39 points of (x, y, z, visibility logit,
// presence logit) in input pixels, the first 33 the body's; its second the belief that a body
// fills the region, already a probability (0.999 on the footballer of the photographs, 0.32 on
// plain grey, 0.46 on the coffee cup where he stood).
constexpr int kLandmarkSide = 256;
constexpr size_t kLandmarkValues = 5;
constexpr size_t kLandmarkRows = 39;
static_assert(std::tuple_size_v<BodyLandmarks> <= kLandmarkRows);
constexpr size_t kLandmarkOutput = 0;
constexpr size_t kPresenceOutput = 1;

constexpr float kRegionSideFactor = 2.0f;
constexpr float kRegionScale = 1.25f;

// A region the landmark network can be run on.
bool Usable(const Region& region) {
  return region.side >= 1.0f && std::isfinite(region.side) && std::isfinite(region.angle) &&
         std::isfinite(region.cx) && std::isfinite(region.cy);
}

// False when two followed regions have come to hold one person (their hips closer than a tenth
// of the region): the detector then sorts them out.
bool Distinct(const std::vector<BodyLandmarks>& people, const std::vector<Region>& regions) {
  constexpr float kSamePerson = 0.1f;
  for (size_t i = 0; i < people.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      const BodyLandmark& a = people[i][kHipsLandmark];
      const BodyLandmark& b = people[j][kHipsLandmark];
      if (std::hypot(a.x - b.x, a.y - b.y) < kSamePerson * regions[i].side) return false;
    }
  }
  return true;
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
      kLandmarkSide, kLandmarkSide, {kLandmarkRows * kLandmarkValues, 1}};
  if (!detector_.load(detector_path, threads, detector, error)) return false;
  if (!landmarks_.load(landmark_path, threads, landmarks, error)) return false;
  return anchors_.size() == kDetectorAnchors;
}

std::vector<Region> PoseFinder::detect(const FrameView& frame, const Search& search,
                                       int max_persons) {
  // The search rectangle letterboxed: its centre, its longer side.
  const Region box{static_cast<float>(search.left) + static_cast<float>(search.width) / 2 - 0.5f,
                   static_cast<float>(search.top) + static_cast<float>(search.height) / 2 - 0.5f,
                   static_cast<float>(std::max(search.width, search.height)), 0.0f};
  if (!cutRegion(frame, box, detector_.input(), kDetectorSide, kDetectorSide, &scratch_) ||
      !detector_.run()) {
    return {};
  }
  std::vector<Detection> found =
      weightedSuppression(decodeDetections(detector_.output(0), detector_.output(1), anchors_,
                                           kDetectorSide, kDetectorKeypoints, kDetectionThreshold),
                          kSuppressionOverlap);
  if (found.size() > static_cast<size_t>(max_persons)) found.resize(max_persons);
  const auto to_frame = [&box](Point p) {
    Point f;
    box.toFrame(p.x * kDetectorSide, p.y * kDetectorSide, kDetectorSide, kDetectorSide, &f.x, &f.y);
    return f;
  };
  std::vector<Region> regions;
  regions.reserve(found.size());
  for (const Detection& d : found) {
    const Region region =
        bodyRegion(to_frame(d.keypoints[kHipsKeypoint]), to_frame(d.keypoints[kCircleKeypoint]));
    if (Usable(region)) regions.push_back(region);
  }
  return regions;
}

bool PoseFinder::landmarksIn(const FrameView& frame, const std::vector<Region>& regions,
                             std::vector<BodyLandmarks>& people) {
  for (const Region& region : regions) {
    if (!cutRegion(frame, region, landmarks_.input(), kLandmarkSide, kLandmarkSide, &scratch_) ||
        !landmarks_.run() || !(landmarks_.output(kPresenceOutput)[0] >= kPresenceThreshold)) {
      return false;
    }
    const std::span<const float> rows = landmarks_.output(kLandmarkOutput);
    BodyLandmarks& landmarks = people.emplace_back();
    for (size_t k = 0; k < landmarks.size(); ++k) {
      const float* row = rows.data() + kLandmarkValues * k;
      region.toFrame(row[0], row[1], kLandmarkSide, kLandmarkSide, &landmarks[k].x,
                     &landmarks[k].y);
      landmarks[k].visibility = Sigmoid(row[3]);
    }
  }
  return true;
}

std::vector<BodyLandmarks> PoseFinder::find(const FrameView& frame, const Search& search,
                                            int max_persons, std::vector<Region>* tracked) {
  std::vector<BodyLandmarks> people;
  if (!loaded() || max_persons < 1 || search.width < 1 || search.height < 1) return people;
  const bool followed = tracked != nullptr && !tracked->empty() &&
                        landmarksIn(frame, *tracked, people) && Distinct(people, *tracked);
  if (!followed) {
    people.clear();
    // Each region found holds a person, or the detector and the landmark network disagree and
    // the region is left out.
    for (const Region& region : detect(frame, search, max_persons)) {
      std::vector<BodyLandmarks> one;
      if (landmarksIn(frame, {region}, one)) people.push_back(one.front());
    }
  }
  if (tracked != nullptr) {
    tracked->clear();
    for (const BodyLandmarks& person : people) {
      const BodyLandmark& hips = person[kHipsLandmark];
      const BodyLandmark& circle = person[kCircleLandmark];
      const Region next = bodyRegion({hips.x, hips.y}, {circle.x, circle.y});
      if (Usable(next)) tracked->push_back(next);
    }
    // A person whose next region is unusable is looked for again by the detector.
    if (tracked->size() != people.size()) tracked->clear();
  }
  return people;
}

}  // namespace nexo::networks
