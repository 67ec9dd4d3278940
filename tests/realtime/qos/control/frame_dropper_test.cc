// The frame dropper, through the media optimisation that drives it.

#include <algorithm>

#include "realtime/qos/control/control_fixture.h"
#include "realtime/qos/control/media_optimization.h"

namespace rtqos {
namespace {

constexpr int kFps = 25;
constexpr int kFrameMs = 1000 / kFps;
constexpr uint32_t kTargetBps = 500'000;
// 500,000 / 8 / 25 = 2,500 bytes, the frame size at which kFps frames a second spend exactly the
// target.
constexpr size_t kFairFrameBytes = kTargetBps / 8 / kFps;

class FrameDropperTest : public ControlTest {
 protected:
  struct Outcome {
    int kept = 0;
    int longest_gap = 0;
  };

  FrameDropperTest() {
    // A good network allows twice the target, which would upset the shares computed from
    // kFairFrameBytes.
    state_.is_network_ok = false;
    Restart();
  }

  void Restart() { optimization_.SetEncodingParameters(0, kTargetBps, kFps); }

  // An encoder that skips a frame when it is told to.
  Outcome Encode(int frames, size_t bytes, bool key = false) {
    Outcome outcome;
    // The clock moves for dropped frames too, but they are not reported as encoded. The gap counts
    // drops in a row and starts again at a kept frame.
    for (int i = 0, gap = 0; i < frames; ++i) {
      clock_.AdvanceMs(kFrameMs);
      if (optimization_.DropFrame()) {
        outcome.longest_gap = std::max(outcome.longest_gap, ++gap);
        continue;
      }
      optimization_.OnEncodedFrame(static_cast<uint32_t>(clock_.NowMs()), bytes, key);
      ++outcome.kept;
      gap = 0;
    }
    return outcome;
  }

  MediaOptimization optimization_{state_};
};

TEST_F(FrameDropperTest, KeepsTheShareOfFramesThatTheTargetPaysFor) {
  for (const int adapt : {0, 1}) {
    for (const int excess : {1, 2, 4}) {
      SCOPED_TRACE(testing::Message() << "adapt " << adapt << ", excess " << excess);
      Gray().adapt_resolution_framerate = adapt;
      Restart();
      // Five seconds pass uncounted, so that the start does not distort the share measured next.
      Encode(5 * kFps, excess * kFairFrameBytes);
      const Outcome outcome = Encode(40 * kFps, excess * kFairFrameBytes);
      // Of 1,000 frames at four times the fair size, 250 are paid for: 245 to 255 may pass without
      // adaptation, up to 300 with it. At the fair size all 1,000 must pass.
      const int paid_for = 40 * kFps / excess;
      // With adaptation nothing is dropped after a second within the target, so a few more pass.
      EXPECT_GE(outcome.kept, excess == 1 ? paid_for : paid_for - 5);
      EXPECT_LE(outcome.kept, adapt ? paid_for * 6 / 5 : paid_for + 5);
      EXPECT_LT(outcome.longest_gap, kFps);
    }
  }
}

TEST_F(FrameDropperTest, OneLargeFrameCausesNoDrop) {
  Gray().adapt_resolution_framerate = 0;
  for (const bool key : {false, true}) {
    SCOPED_TRACE(key);
    Restart();
    // Frames at half the budget surround the large one, so a drop could come from that one alone.
    Encode(kFps, kFairFrameBytes / 2);
    Encode(1, 15 * kFairFrameBytes, key);  // More than the bucket holds.
    EXPECT_EQ(Encode(2 * kFps, kFairFrameBytes / 2).kept, 2 * kFps);
  }
}

TEST_F(FrameDropperTest, AllowsTwiceTheTargetOnAGoodNetworkAndAnythingWhenOff) {
  state_.is_network_ok = true;
  Restart();
  EXPECT_EQ(Encode(250, 2 * kFairFrameBytes).kept, 250);
  // Twice the target pays for 125 of these 250 frames, and the bound leaves some room above that.
  EXPECT_LT(Encode(250, 4 * kFairFrameBytes).kept, 160);
  optimization_.EnableFrameDropper(false);
  EXPECT_EQ(Encode(250, 4 * kFairFrameBytes).kept, 250);
}

TEST_F(FrameDropperTest, ComesBackFromATargetOfZero) {
  optimization_.SetTargetBitrate(0);
  Encode(4 * kFps, kFairFrameBytes);
  // Large frames at a target of zero must not leave a debt that outlasts the four seconds of small
  // frames after the target returns.
  Encode(4 * kFps, 10 * kFairFrameBytes, /*key=*/true);
  optimization_.SetTargetBitrate(kTargetBps);
  Encode(4 * kFps, kFairFrameBytes / 2);
  EXPECT_EQ(Encode(kFps, kFairFrameBytes / 2).kept, kFps);
}

TEST_F(FrameDropperTest, MeasuresTheRatesOfWholeFrames) {
  uint32_t timestamp = UINT32_MAX - 2'500;  // Wraps within the last second.
  for (int i = 0; i < 3 * kFps; ++i, timestamp += kFrameMs) {
    clock_.AdvanceMs(kFrameMs);
    // Three parts with one timestamp make one frame of 1,500 bytes, so they must not count as
    // three frames.
    for (int part = 0; part < 3; ++part) optimization_.OnEncodedFrame(timestamp, 500, false);
    optimization_.DropFrame();
  }
  // The frames at both ends of the second count.
  EXPECT_EQ(optimization_.InputFrameRate(), 25u);
  EXPECT_EQ(optimization_.SentFrameRate(), 26);
  // 26 frames of 1,500 bytes are 312,000 bits.
  EXPECT_EQ(optimization_.SentBitrate(), 26 * 1'500 * 8);

  // One millisecond more than a second puts even the newest frame outside the window.
  clock_.AdvanceMs(1'001);
  EXPECT_EQ(optimization_.SentFrameRate(), 0);
  EXPECT_EQ(optimization_.SentBitrate(), 0);
}

}  // namespace
}  // namespace rtqos
