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

// The landmark network: 256 x 256; 39 points of (x, y, z, visibility logit, presence logit) in
// input pixels, the first 33 the body's, then the presence logit of the whole body.
constexpr int kLandmarkSide = 256;
constexpr size_t kLandmarkValues = 5;
constexpr size_t kLandmarkRows = 39;
constexpr size_t kLandmarkOutput = 0;
constexpr size_t kPresenceOutput = 1;

constexpr float kRegionSideFactor = 2.0f;
constexpr float kRegionScale = 1.25f;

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

std::vector<Region> PoseFinder::detect(const FrameView& frame, int max_persons) {
  const Region whole = letterboxRegion(frame);
  if (!cutRegion(frame, whole, detector_.input(), kDetectorSide, kDetectorSide) ||
      !detector_.run()) {
    return {};
  }
  std::vector<Detection> found =
      weightedSuppression(decodeDetections(detector_.output(0), detector_.output(1), anchors_,
                                           kDetectorSide, kDetectorKeypoints, kDetectionThreshold),
                          kSuppressionOverlap);
  if (found.size() > static_cast<size_t>(max_persons)) found.resize(max_persons);
  const auto to_frame = [&whole](Point p) {
    Point f;
    whole.toFrame(p.x * kDetectorSide, p.y * kDetectorSide, kDetectorSide, kDetectorSide, &f.x,
                  &f.y);
    return f;
  };
  std::vector<Region> regions;
  regions.reserve(found.size());
  for (const Detection& d : found) {
    const Region region =
        bodyRegion(to_frame(d.keypoints[kHipsKeypoint]), to_frame(d.keypoints[kCircleKeypoint]));
    if (region.side >= 1.0f && std::isfinite(region.side) && std::isfinite(region.angle)) {
      regions.push_back(region);
    }
  }
  return regions;
}

bool PoseFinder::landmarksIn(const FrameView& frame, const Region& region, BodyLandmarks& out) {
  if (!cutRegion(frame, region, landmarks_.input(), kLandmarkSide, kLandmarkSide) ||
      !landmarks_.run()) {
    return false;
  }
  if (Sigmoid(landmarks_.output(kPresenceOutput)[0]) < kPresenceThreshold) return false;
  const std::span<const float> rows = landmarks_.output(kLandmarkOutput);
  for (int k = 0; k < kPoseLandmarkCount; ++k) {
    const float* row = rows.data() + kLandmarkValues * k;
    BodyLandmark& landmark = out[k];
    region.toFrame(row[0], row[1], kLandmarkSide, kLandmarkSide, &landmark.x, &landmark.y);
    landmark.visibility = Sigmoid(row[3]);
  }
  return true;
}

std::vector<BodyLandmarks> PoseFinder::find(const FrameView& frame, int max_persons) {
  std::vector<BodyLandmarks> people;
  if (!loaded() || max_persons < 1) return people;
  for (const Region& region : detect(frame, max_persons)) {
    BodyLandmarks landmarks;
    if (landmarksIn(frame, region, landmarks)) people.push_back(landmarks);
  }
  return people;
}

}  // namespace nexo::networks
