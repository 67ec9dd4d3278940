/*
 * Plays an encoder to the quality scaler and compares the up and down requests, with their times,
 * against expectations. The scaler is created, fed and destroyed on queue_, and each step is
 * flushed so that the test may read requests_ afterwards. Moving the manual clock in Wait makes
 * the periodic checks fall due.
 */
#include "realtime/qos/control/quality_scaler.h"

#include <optional>
#include <string>
#include <vector>

#include "base/task_queue.h"
#include "realtime/qos/control/control_fixture.h"

namespace rtqos {
namespace {

constexpr int kFrameMs = 40;
// 2,000 / 40 = 50 frames between two checks.
constexpr int kFramesPerCheck = 2'000 / kFrameMs;
constexpr uint32_t kTargetBps = 1'000'000;

using Requests = std::vector<std::string>;

class QualityScalerTest : public ControlTest, public AdaptationObserverInterface {
 protected:
  void AdaptUp(AdaptReason reason) override { Record("up", reason); }
  void AdaptDown(AdaptReason reason) override { Record("down", reason); }

  void Record(const std::string& direction, AdaptReason reason) {
    // Gives strings such as "down for QP at 2000", the time being milliseconds since Start.
    requests_.push_back(direction + (reason == AdaptReason::kQuality ? " for QP" : " for rate") +
                        " at " + std::to_string(clock_.NowMs() - start_ms_));
  }

  void OnQueue(auto task) {
    queue_.PostTask(task);
    queue_.Flush();
  }

  void Start(int fps = 25, VideoCodecType codec = VideoCodecType::kH264) {
    OnQueue([=, this] {
      requests_.clear();
      // Taken just before the scaler is created, so that recorded times count from its first
      // moment.
      start_ms_ = clock_.NowMs();
      scaler_.emplace(*this, codec);
      scaler_->SetCurrentBitrate(kTargetBps);
      scaler_->ReportFPS(fps);
    });
  }

  // A check that has fallen due may queue up behind the first flush, but not behind the second.
  void Wait(int ms) {
    clock_.AdvanceMs(ms);
    queue_.Flush();
    queue_.Flush();
  }

  void Encode(int frames, int qp, uint32_t bps = kTargetBps) {
    for (int i = 0; i < frames; ++i) {
      OnQueue([=, this] {
        // The report is in bits per frame: 1,000,000 / 1,000 * 40 = 40,000.
        scaler_->ReportEncodedBitrate(bps / 1000 * kFrameMs, clock_.NowMs());
        scaler_->ReportQP(qp);
      });
      Wait(kFrameMs);
    }
  }

  Requests requests_;
  int64_t start_ms_ = 0;
  std::optional<QualityScaler> scaler_;
  // Declared last and so destroyed first, before the scaler and the records that its tasks use.
  rtc::TaskQueue queue_{"scaler"};
};

TEST_F(QualityScalerTest, JudgesTheQpAndTheDropsOnceItHasEnoughFrames) {
  Gray().adapt_resolution_framerate = 0;
  using enum VideoCodecType;
  // The rows sit on both sides of each limit. At 25 frames a second 30 frames suffice and 29 do
  // not; at one a second it is 5 and 4. Ten drops beside 40 frames are 20% and force a step down
  // although a QP of 20 alone would ask for a step up; 9 beside 41 do not.
  const struct {
    int fps, frames, drops, qp;
    Requests expected;
    VideoCodecType codec = kH264;
  } cases[] = {
      {25, 30, 0, 38, {"down for QP at 2000"}},
      {25, 30, 0, 38, {"down for QP at 2000"}, kHevc},
      {25, 30, 0, 38, {}, kVp8},
      {25, 30, 0, 96, {"down for QP at 2000"}, kVp8},
      {25, 30, 0, 29, {"up for QP at 2000"}, kVp8},
      {25, 30, 0, 96, {"up for QP at 2000"}, kVp9},
      {25, 30, 0, 186, {"down for QP at 2000"}, kVp9},
      {25, 30, 0, 37, {}},
      {25, 30, 0, 25, {}},
      {25, 30, 0, 24, {"up for QP at 2000"}},
      {25, 29, 0, 38, {}},
      {1, 5, 0, 38, {"down for QP at 2000"}},
      {1, 4, 0, 38, {}},
      {25, 40, 10, 20, {"down for QP at 2000"}},
      {25, 41, 9, 20, {"up for QP at 2000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(&c - cases);
    Start(c.fps, c.codec);
    for (int i = 0; i < c.drops; ++i) OnQueue([this] { scaler_->ReportFrameDrop(); });
    Encode(c.frames, c.qp);
    // Fills up the time to the first check: 30 frames take 1,200 ms, which leaves 800.
    Wait(2'000 - c.frames * kFrameMs);
    EXPECT_EQ(requests_, c.expected);
  }
}

TEST_F(QualityScalerTest, LooksLessOftenAfterAStepDownAndNeverAfterItsEnd) {
  Gray().adapt_resolution_framerate = 0;
  Start();
  // These 16 seconds hold three requests, five seconds apart after the first. The next would be
  // due at 17,000, within the wait that follows the scaler's end.
  Encode(8 * kFramesPerCheck, 40);
  OnQueue([this] { scaler_.reset(); });
  Wait(10'000);
  EXPECT_EQ(requests_,
            (Requests{"down for QP at 2000", "down for QP at 7000", "down for QP at 12000"}));
}

TEST_F(QualityScalerTest, JudgesTheBitrateAgainstTheTarget) {
  // The adaptation switch keeps its initial value here, unlike in the tests above, and the
  // requests come for rate instead of QP.
  const struct {
    const char* name;
    uint32_t bps;
    int qp, last_qp;
    Requests expected;
  } cases[] = {
      {"room to spare", 800'000, 26, 26, {"up for rate at 2000"}},
      {"within the target, but with effort", 800'000, 27, 27, {}},
      {"too high, and the QP high and rising", 1'500'000, 32, 36, {"down for rate at 2000"}},
      {"too high, but the QP steady", 1'500'000, 36, 36, {}},
      {"too high, but the QP moderate", 1'500'000, 30, 36, {}},
      {"far too high", 4'500'000, 30, 36, {"down for rate at 2000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    // The 45 frames and the 5 after them fill one check exactly, so last_qp shows as a recent rise
    // over the average.
    Encode(kFramesPerCheck - 5, c.qp, c.bps);
    Encode(5, c.last_qp, c.bps);
    EXPECT_EQ(requests_, c.expected);
  }
}

TEST_F(QualityScalerTest, AsksForMoreWhenTheTargetHasStoppedFalling) {
  Start();
  Encode(kFramesPerCheck, 30);
  // The target drops after the first check. The check at 4,000 sees it lower than before and asks
  // for nothing; the one at 6,000 finds it unchanged.
  OnQueue([this] { scaler_->SetCurrentBitrate(kTargetBps / 2); });
  Encode(2 * kFramesPerCheck, 30);
  EXPECT_EQ(requests_, Requests{"up for rate at 6000"});
}

}  // namespace
}  // namespace rtqos
