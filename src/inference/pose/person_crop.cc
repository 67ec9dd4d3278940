#include "inference/pose/person_crop.h"

#include <algorithm>
#include <cstring>

#include "inference/pose/keypoint_decoding.h"

namespace pose {
namespace {

constexpr int kFar = 10000;  // beyond any frame side

// After too many empty frames the search starts over on the centre half of the frame.
constexpr double kCentreStart = 0.25, kCentreSize = 0.5;
// A box spread over at most this share of the frame side is stretched to the frame's edge.
constexpr double kMinSpread = 0.01;

// How much of a person the visible parts show: few parts, most of them, or nearly all.
enum Visibility { kFewParts = 0, kMostParts = 1, kNearlyAll = 2 };
constexpr int kFewPartsPortrait = 8, kMostPartsPortrait = 13;
constexpr int kFewPartsLandscape = 7;

// Portrait crops reach this many box heights above and below the box's top, by visibility.
constexpr float kReachUp[] = {2.0f, 1.0f, 0.3f};
constexpr float kReachDown[] = {4.0f, 2.0f, 1.3f};
// Their side margin: the box width, within these shares of its height.
constexpr double kSideMarginMin = 0.1, kSideMarginMax = 0.5;
// Landscape crops reach this many box widths to each side (more for an upright box), with a
// vertical margin of the box height, at least this share of its width.
constexpr float kReachSideFew = 1.0f, kReachSideMany = 0.2f, kReachSideUpright = 2.0f;
constexpr double kVerticalMarginMin = 0.2;

// The clamp of a single-precision coordinate to [0, limit], truncated to an integer.
int32_t ClampTruncate(float value, int limit) {
  return static_cast<int32_t>(std::clamp(value, 0.0f, static_cast<float>(limit)));
}

// With few parts visible, a person box above this share of the frame's area makes the whole
// frame the next crop.
constexpr double kWholeFrameShare = 0.3;

bool WholeFrameWorth(const myRect& box, int frame_width, int frame_height) {
  return static_cast<double>(box.width * box.height) >
         kWholeFrameShare * static_cast<double>(frame_width * frame_height);
}

}  // namespace

void mappingPoints(std::vector<float>& keypoints, int frame_width, int frame_height, int part_count,
                   myRect& crop) {
  if (keypoints.empty()) {
    crop = kWholeFrame;
    return;
  }
  if (keypoints.size() < static_cast<size_t>(part_count) * kValuesPerPart) return;
  const float max_x = static_cast<float>(frame_width - 1);
  const float max_y = static_cast<float>(frame_height - 1);
  for (size_t i = 0; i + 2 < keypoints.size(); i += kValuesPerPart) {
    if (!(keypoints[i + 2] > 0)) continue;
    const float x = keypoints[i] * static_cast<float>(crop.width) + static_cast<float>(crop.left);
    const float y =
        keypoints[i + 1] * static_cast<float>(crop.height) + static_cast<float>(crop.top);
    keypoints[i] = std::clamp(x, 0.0f, max_x);
    keypoints[i + 1] = std::clamp(y, 0.0f, max_y);
  }
}

void uopdateMaxArea(const std::vector<float>& keypoints, int frame_width, int frame_height,
                    int /*part_count*/, myRect& crop, int& empty_frames, const int& empty_limit) {
  if (keypoints.empty()) {
    ++empty_frames;
    if (empty_frames == empty_limit) {
      empty_frames = 0;
      crop = {static_cast<int32_t>(kCentreStart * frame_width),
              static_cast<int32_t>(kCentreStart * frame_height),
              static_cast<int32_t>(kCentreSize * frame_width),
              static_cast<int32_t>(kCentreSize * frame_height)};
    } else {
      crop = kWholeFrame;
    }
    return;
  }
  empty_frames = 0;
  int min_x = kFar, min_y = kFar, max_x = 0, max_y = 0, visible = 0;
  for (size_t i = 0; i + 2 < keypoints.size(); i += kValuesPerPart) {
    if (!(keypoints[i + 2] > 0)) continue;
    const int x = static_cast<int>(keypoints[i]), y = static_cast<int>(keypoints[i + 1]);
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_y = std::min(min_y, y);
    max_y = std::max(max_y, y);
    ++visible;
  }
  if (max_x - min_x <= kMinSpread * frame_width) max_x = kFar;
  if (max_y - min_y <= kMinSpread * frame_height) max_y = kFar;
  const myRect box{min_x, min_y, max_x - min_x + 1, max_y - min_y + 1};
  crop = frame_width < frame_height ? getCropRect_V(box, frame_width, frame_height, visible)
                                    : getCropRect_H(box, frame_width, frame_height, visible);
}

myRect getCropRect_V(myRect box, int frame_width, int frame_height, int visible_parts) {
  const Visibility seen = visible_parts <= kFewPartsPortrait    ? kFewParts
                          : visible_parts <= kMostPartsPortrait ? kMostParts
                                                                : kNearlyAll;
  if (seen == kFewParts && WholeFrameWorth(box, frame_width, frame_height)) {
    return {0, 0, frame_width, frame_height};
  }
  const float up = kReachUp[seen];
  const float down = kReachDown[seen];
  int margin = std::max(box.width, static_cast<int>(kSideMarginMin * box.height));
  margin = margin < 0 ? 0 : std::min(margin, static_cast<int>(kSideMarginMax * box.height));
  const int left = std::clamp(box.left - margin, 0, frame_width);
  const int right = std::clamp(box.left + box.width + margin, 0, frame_width);
  const float height = static_cast<float>(box.height);
  const int top = ClampTruncate(static_cast<float>(box.top) - up * height, frame_height);
  const int bottom = ClampTruncate(static_cast<float>(box.top) + down * height, frame_height);
  return {left, top, right - left, bottom - top};
}

myRect getCropRect_H(myRect box, int frame_width, int frame_height, int visible_parts) {
  const bool few = visible_parts <= kFewPartsLandscape;
  if (few && WholeFrameWorth(box, frame_width, frame_height)) {
    return {0, 0, frame_width, frame_height};
  }
  float factor = few ? kReachSideFew : kReachSideMany;
  if (box.width < box.height) factor = kReachSideUpright;
  const int margin = std::max(box.height, static_cast<int>(kVerticalMarginMin * box.width));
  const float width = static_cast<float>(box.width);
  const int left = ClampTruncate(static_cast<float>(box.left) - factor * width, frame_width);
  const int right =
      ClampTruncate(static_cast<float>(box.left) + width + factor * width, frame_width);
  const int top = std::clamp(box.top - margin, 0, frame_height);
  const int bottom = std::clamp(box.top + box.height + margin, 0, frame_height);
  return {left, top, right - left, bottom - top};
}

int getMaxAreaIdx(std::vector<float> keypoints, int part_count) {
  const size_t person_size = static_cast<size_t>(part_count) * kValuesPerPart;
  if (person_size == 0 || keypoints.size() <= person_size) return 0;
  int best_index = 0;
  float best_area = 0;
  for (size_t p = 0; (p + 1) * person_size <= keypoints.size(); ++p) {
    float max_x = 0, max_y = 0, min_x = 100, min_y = 100;
    for (size_t i = p * person_size; i < (p + 1) * person_size; i += kValuesPerPart) {
      if (!(keypoints[i + 2] > 0)) continue;
      max_x = std::max(max_x, keypoints[i]);
      max_y = std::max(max_y, keypoints[i + 1]);
      min_x = std::min(min_x, keypoints[i]);
      min_y = std::min(min_y, keypoints[i + 1]);
    }
    const float area = (max_x - min_x + 1) * (max_y - min_y + 1);
    if (area > best_area) {
      best_area = area;
      best_index = static_cast<int>(p);
    }
  }
  return best_index;
}

void cropImage(const uint8_t* source, uint8_t* destination, int source_width, int left, int top,
               int right, int bottom) {
  if (top >= bottom || left >= right) return;
  const size_t row = static_cast<size_t>(right - left) * kPixelBytes;
  for (int y = top; y < bottom; ++y) {
    std::memcpy(destination + static_cast<size_t>(y - top) * row,
                source + (static_cast<size_t>(y) * source_width + left) * kPixelBytes, row);
  }
}

}  // namespace pose
