// Tells how much of a picture differs from its reference, by counting the 8x8 blocks that moved.
// For screen content it also maps the blocks that are unchanged, in place or after a scroll.
#include <algorithm>

#include "h264/preprocess/strategy.h"

namespace h264 {
namespace {

constexpr int kBlock = 8;
// Over the 64 samples of a block this is an average difference of 5; a block must exceed it to
// count as moved.
constexpr int32_t kHighMotionSad = 320;
constexpr float kLargeChangeVideo = 0.85f;
constexpr float kLargeChangeScreen = 0.8f;
constexpr float kMediumChange = 0.5f;

// Rounds to the nearest count, so half of 99 blocks is 50. The small addend lifts a value that
// float arithmetic left just under a whole number.
int32_t BlocksNeeded(float share, int block_count) {
  return static_cast<int32_t>(double{share * static_cast<float>(block_count) + 0.5f} + 1e-6);
}

class CSceneChangeDetection final : public RecordStrategy<SVpSceneChangeResult> {
 public:
  CSceneChangeDetection(const SVpKernels& kernels, bool screen)
      : kernels_(kernels), screen_(screen) {}

  VpResult Process(const SVpPicture& current, const SVpPicture& reference) override {
    if (!CanCompare(current, reference)) return kVpInvalidParameter;
    // The map belongs to the caller and has to arrive through `Set`; video content does without
    // it.
    if (screen_ && !record_.staticBlockMap) return kVpInvalidParameter;
    const int columns = current.rect.width / kBlock;
    const int rows = current.rect.height / kBlock;
    record_.motionBlockCount = 0;
    record_.frameComplexity = 0;
    for (int row = 0; row < rows; ++row) {
      // A row of 160 blocks is measured in runs of 64, 64 and 32. Samples beyond the last whole
      // block are not looked at.
      for (int column = 0; column < columns; column += kRun) {
        CountRun(current, reference, column, row, std::min(kRun, columns - column));
      }
    }
    record_.changeLevel = Verdict(columns * rows);
    return kVpOk;
  }

 private:
  // Blocks are measured this many at a time.
  static constexpr int kRun = 64;

  void CountRun(const SVpPicture& current, const SVpPicture& reference, int column, int row,
                int count) {
    const int x = kBlock * column;
    const int y = kBlock * row;
    int32_t sads[kRun];
    kernels_.sad8x8_row(SampleAt(current, x, y), current.strides[0], SampleAt(reference, x, y),
                        reference.strides[0], count, sads);
    // Runs for screen content only, so `frameComplexity` stays 0 for video.
    for (int i = 0; screen_ && i < count; ++i) {
      const StaticBlockKind kind = Classify(current, reference, x + kBlock * i, y, sads[i]);
      record_.staticBlockMap[row * (current.rect.width / kBlock) + column + i] = kind;
      // Clearing the SAD before the count below keeps a scrolled block out of both the complexity
      // and the motion count, however large its difference in place was.
      if (kind != kBlockChanged) sads[i] = 0;
      record_.frameComplexity += sads[i];
    }
    record_.motionBlockCount += static_cast<int32_t>(
        std::count_if(sads, sads + count, [](int32_t sad) { return sad > kHighMotionSad; }));
  }

  // Both kinds of unchanged block demand an exact match. The scroll is tried only along a single
  // axis and only where the moved block stays within the current picture's size, which
  // `CanCompare` has shown the reference to cover. `can_scroll` must stay in front of the kernel
  // call, as it guards the read.
  StaticBlockKind Classify(const SVpPicture& current, const SVpPicture& reference, int x, int y,
                           int32_t sad) const {
    if (sad == 0) return kBlockStatic;
    const int dx = record_.scroll.scrollMvX;
    const int dy = record_.scroll.scrollMvY;
    const bool can_scroll = record_.scroll.scrollDetected && (dx == 0 || dy == 0) && x + dx >= 0 &&
                            x + dx <= current.rect.width - kBlock && y + dy >= 0 &&
                            y + dy <= current.rect.height - kBlock;
    const bool scrolled = can_scroll && kernels_.sad8x8(SampleAt(current, x, y), current.strides[0],
                                                        SampleAt(reference, x + dx, y + dy),
                                                        reference.strides[0]) == 0;
    return scrolled ? kBlockScrolled : kBlockChanged;
  }

  // The larger share is tested first, since a picture that reaches it also reaches the medium one.
  // Of 3600 blocks, a large change takes 3060 for video and 2880 for screen content, and a medium
  // one 1800 for both.
  SceneChangeLevel Verdict(int block_count) const {
    const float large = screen_ ? kLargeChangeScreen : kLargeChangeVideo;
    if (record_.motionBlockCount >= BlocksNeeded(large, block_count)) return kSceneLargeChange;
    return record_.motionBlockCount >= BlocksNeeded(kMediumChange, block_count) ? kSceneMediumChange
                                                                                : kSceneSimilar;
  }

  const SVpKernels& kernels_;
  const bool screen_;
};

}  // namespace

std::unique_ptr<IStrategy> CreateSceneChangeDetection(const SVpKernels& kernels, bool screen) {
  return std::make_unique<CSceneChangeDetection>(kernels, screen);
}

}  // namespace h264
