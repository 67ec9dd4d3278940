// Finds a vertical scroll of screen content: it picks a textured line of the current picture, looks
// for the same line in the reference, and confirms the match on the lines around it.
#include <algorithm>
#include <bitset>
#include <cstring>
#include <optional>

#include "h264/preprocess/strategy.h"

namespace h264 {
namespace {

constexpr int kLongestScroll = 511;
constexpr int kConfirmingLines = 50;
constexpr int kShortestLine = 13;
constexpr int kSmallestMaskWidth = 102;
constexpr int kSmallestMaskHeight = 51;

// A line is worth searching for when it could hardly match by chance.
bool CheckLine(const uint8_t* line, int width) {
  std::bitset<256> values;
  int changes = 0;
  for (int x = 0; x < width; ++x) {
    values.set(line[x]);
    changes += x > 0 && line[x] != line[x - 1];
  }
  return values.count() >= 4 || changes > 3;
}

// The search within one region, which may reach above and below the picture.
class RegionSearch {
 public:
  RegionSearch(const SVpPicture& current, const SVpPicture& reference, const SVpRect& region)
      : current_(current),
        reference_(reference),
        region_(region),
        min_y_(std::max(region.top, 0)),
        max_y_(std::min(region.top + region.height, reference.rect.height) - 1) {}

  // The line in the reference minus the line in the current picture; nearest first, then downwards.
  std::optional<int> FindScroll() const {
    if (region_.width < kShortestLine) return std::nullopt;
    const std::optional<int> test = FindTestLine();
    if (!test) return std::nullopt;
    const int reach = std::min(std::max(*test - min_y_ - 1, max_y_ - *test), kLongestScroll);
    for (int k = 0; k <= reach; ++k) {
      if (MatchesBelow(*test, *test + k)) return k;
      if (MatchesAbove(*test, *test - k - 1)) return -k - 1;
    }
    return std::nullopt;
  }

 private:
  std::optional<int> FindTestLine() const {
    const int half = region_.height >> 1;
    const int middle = region_.top + half;
    for (int k = 0; k < half; ++k) {
      for (const int y : {middle + k, middle - k}) {
        if (y >= 0 && y < current_.rect.height &&
            CheckLine(SampleAt(current_, region_.left, y), region_.width)) {
          return y;
        }
      }
    }
    return std::nullopt;
  }

  bool MatchesBelow(int test, int line) const {
    if (line > max_y_ || !EqualLines(test, line, 1)) return false;
    const int after = std::min(max_y_ - line, kConfirmingLines / 2);
    const int span = std::min(test - min_y_ + after, kConfirmingLines);
    return EqualLines(test + after - span, line + after - span, span);
  }

  bool MatchesAbove(int test, int line) const {
    if (line < min_y_ || !EqualLines(test, line, 1)) return false;
    const int before = std::min(line - min_y_, kConfirmingLines / 2);
    return EqualLines(test - before, line - before,
                      std::min(before + max_y_ - test, kConfirmingLines));
  }

  bool EqualLines(int current_y, int reference_y, int count) const {
    for (int i = 0; i < count; ++i) {
      if (std::memcmp(SampleAt(current_, region_.left, current_y + i),
                      SampleAt(reference_, region_.left, reference_y + i), region_.width) != 0) {
        return false;
      }
    }
    return count >= 0;
  }

  const SVpPicture& current_;
  const SVpPicture& reference_;
  const SVpRect region_;
  const int min_y_;
  const int max_y_;
};

class CScrollDetection final : public RecordStrategy<SVpScrollParam> {
 public:
  VpResult Process(const SVpPicture& current, const SVpPicture& reference) override {
    if (!CanCompare(current, reference) || !CanCompare(reference, current)) {
      return kVpInvalidParameter;
    }
    if (record_.maskAvailable) {
      SearchMask(current, reference);
    } else {
      SearchNineRegions(current, reference);
    }
    return kVpOk;
  }

 private:
  // The middle half of the mask, provided that it lies within the picture's columns.
  void SearchMask(const SVpPicture& current, const SVpPicture& reference) {
    record_.scrollMvX = record_.scrollMvY = 0;
    record_.scrollDetected = false;
    const SVpRect& mask = record_.maskRect;
    const SVpRect region = {mask.top, mask.left + mask.width / 4, mask.width / 2, mask.height};
    if (mask.width >= kSmallestMaskWidth && mask.height >= kSmallestMaskHeight &&
        region.left >= 0 && region.left + region.width <= current.rect.width) {
      ScrollDetectionCore(current, reference, region);
    }
  }

  // Three columns of three overlapping strips, until one of them has moved.
  void SearchNineRegions(const SVpPicture& current, const SVpPicture& reference) {
    const int height = current.rect.height;
    const int margin = height >> 4;
    const int inner_width = current.rect.width - 2 * margin;
    for (int i = 0; i < 9; ++i) {
      ScrollDetectionCore(current, reference,
                          {.top = 5 * height / 24 * (i / 3) - 7 * height / 48,
                           .left = margin + inner_width / 12 + inner_width / 3 * (i % 3),
                           .width = inner_width / 6,
                           .height = 7 * height >> 3});
      if (record_.scrollDetected && record_.scrollMvY != 0) return;
    }
  }

  void ScrollDetectionCore(const SVpPicture& current, const SVpPicture& reference,
                           const SVpRect& region) {
    const std::optional<int> scroll = RegionSearch(current, reference, region).FindScroll();
    record_.scrollDetected = scroll.has_value();
    if (!scroll) return;
    record_.scrollMvX = 0;
    record_.scrollMvY = *scroll;
  }
};

}  // namespace

std::unique_ptr<IStrategy> CreateScrollDetection() { return std::make_unique<CScrollDetection>(); }

}  // namespace h264
