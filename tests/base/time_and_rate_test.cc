/*
 * Checks clocks, time formats, rates and smoothing against numbers worked out by hand or by a
 * slower reference calculation. Time is either set on a manual clock or passed in as an argument,
 * so no test depends on real delays. Random inputs come from fixed seeds and repeat from run to
 * run. The aligner tests feed it pairs of capture time and arrival time and look at how its result
 * follows them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/exp_smoother.h"
#include "base/random.h"
#include "base/rate_limiter.h"
#include "base/rate_statistics.h"
#include "base/time_format.h"
#include "base/timestamp_aligner.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/time_zone.h"

namespace rtc {
namespace {

using nexo::test::ManualClock;
using nexo::test::ScopedTimeZone;

TEST(RealTimeClock, GivesNtpTimeFromTheTimeOfDay) {
  ManualClock manual;
  manual.SetWallMicros(1'000'250'000);
  const rtmedia::Clock* clock = rtmedia::UnixRealTimeClock::Instance();
  // NTP counts from 1900, which is 2,208,988,800 seconds before 1970; adding the 1000 seconds set
  // above gives the upper half. The remaining quarter second is 2^32 / 4 = 2^30 in the lower half.
  EXPECT_EQ(clock->NowNtp(), uint64_t{2'208'989'800} << 32 | 1u << 30);
  manual.AdvanceUs(500);
  // The time is now 250.5 ms past the second and rounds up to 251.
  EXPECT_EQ(clock->NowNtpMs(), 2'208'989'800'251);
}

TEST(TimeFormat, ShowsTheLocalZoneAndItsOffset) {
  constexpr int64_t kMoment = 1'669'978'783'007'000;  // 2022-12-02 10:59:43.007 UTC.
  const struct {
    // POSIX zone strings count westwards, so the sign is the reverse of the usual one: -5:30 means
    // 19,800 seconds ahead of UTC.
    const char* zone;
    int64_t offset_s;
    const char* local;
    const char* date;
  } cases[] = {
      {"UTC0", 0, "10:59:43.007", "2022-12-02 10:59:43.007"},
      {"<+0530>-5:30", 19'800, "16:29:43.007", "2022-12-02 16:29:43.007"},
      {"<-03>3", -10'800, "07:59:43.007", "2022-12-02 07:59:43.007"},
      {"<+14>-14", 50'400, "00:59:43.007", "2022-12-03 00:59:43.007"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    const ScopedTimeZone zone(c.zone);
    EXPECT_EQ(LocalUtcOffsetSeconds(kMoment), c.offset_s);
    EXPECT_EQ(FormatLocalTime(kMoment, "%H:%M:%S."), c.local);
    EXPECT_EQ(FormatUtcTime(kMoment, "%H:%M:%S."), "10:59:43.007");
    EXPECT_EQ(FormatLocalDate(kMoment, "yyyy-MM-dd HH:mm:ss.SSS"), c.date);
  }
  const ScopedTimeZone zone("UTC0");
  // The fraction is now 007990 microseconds. Shorter patterns cut it off instead of rounding, and
  // quoted text keeps its quotes.
  EXPECT_EQ(FormatLocalDate(kMoment + 990, "yy/M/d H 'T' S SS SSSSSS"),
            "22/12/2 10 'T' 0 00 007990");
  constexpr int64_t kHourMicros = 3'600'000'000;
  const struct {
    int64_t hours_after;  // kMoment's day begins 10 hours before it.
    // Hours 0 and 12 both print as 12 under hh, while HH beside it tells them apart.
    const char* date;
  } twelve_hour[] = {
      {-10, "12:59:43 007 00"}, {-9, "01:59:43 007 01"}, {0, "10:59:43 007 10"},
      {1, "11:59:43 007 11"},   {2, "12:59:43 007 12"},  {3, "01:59:43 007 13"},
      {13, "11:59:43 007 23"},
  };
  for (const auto& c : twelve_hour) {
    SCOPED_TRACE(c.date);
    EXPECT_EQ(FormatLocalDate(kMoment + c.hours_after * kHourMicros, "hh:mm:ss SSS HH"), c.date);
  }
  EXPECT_EQ(FormatLocalDate(kMoment + 3 * kHourMicros, "h"), "1");
}

TEST(RateStatistics, MatchesASumOverAllSamples) {
  constexpr int64_t kWindowMs = 50;
  std::mt19937 random(2);
  // The scale turns bytes per millisecond into bits per second: 8 bits times 1000 ms.
  RateStatistics statistics(kWindowMs, 8000);
  std::vector<std::pair<int64_t, uint64_t>> samples;
  int64_t now = 1000;
  for (int step = 0; step < 3000; ++step) {
    // Steps are mostly 0 to 3 ms, with a jump of up to 119 ms about one time in twenty, long
    // enough to empty the 50 ms window.
    now += random() % 20 == 0 ? random() % 120 : random() % 4;
    // The first step must add a sample, because samples.front() is read below.
    if (step == 0 || random() % 3 != 0) {
      samples.emplace_back(now, random() % 1500);
      statistics.Update(samples.back().second, now);
    }
    // A sample exactly one window old is already outside; counting its 9999 would spoil the
    // comparison.
    statistics.Update(9999, now - kWindowMs);  // Too old to count.

    // Until a full window has passed, the rate is taken over the time since the first sample, both
    // ends included: first at 1000, now 1009, gives 10 ms.
    const int64_t active_ms = std::min(kWindowMs, now - samples.front().first + 1);
    uint64_t sum = 0, count = 0;
    for (const auto& [time, bytes] : samples) {
      if (time > now - kWindowMs) sum += bytes, ++count;
    }
    const std::optional<uint32_t> rate = statistics.Rate(now);
    // One sample is enough for a rate only when the full window has passed; before that it takes
    // two, and more than a single millisecond.
    ASSERT_EQ(rate.has_value(), active_ms > 1 && (count > 1 || (count && active_ms == kWindowMs)));
    if (rate) {
      ASSERT_NEAR(*rate, 8000.0 * sum / active_ms, 1.5) << step;
    }
  }
}

TEST(RateLimiter, RefusesWithoutCountingUntilTheWindowHasRoom) {
  ManualClock clock;
  RateLimiter limiter(rtmedia::UnixRealTimeClock::Instance(), 1000);
  limiter.SetMaxRate(8000);
  EXPECT_TRUE(limiter.TryUseRate(600));
  clock.AdvanceMs(999);
  // 8000 bits per second over 1000 ms allow 1000 bytes. 600 + 401 is one too many, and the 400
  // that follows fits only because the refused 401 was not counted.
  EXPECT_FALSE(limiter.TryUseRate(401));
  EXPECT_TRUE(limiter.TryUseRate(400));
  EXPECT_FALSE(limiter.TryUseRate(1));
  clock.AdvanceMs(1);
  // The first 600 bytes are now 1000 ms old and leave the window, so 400 + 600 fits exactly.
  EXPECT_TRUE(limiter.TryUseRate(600));
}

TEST(Random, FollowsItsRecurrenceAndCoversItsRange) {
  // From a state of 1, one step gives 2^25 + 1.
  EXPECT_EQ(Random(1).Rand(0, UINT32_MAX), uint32_t{0x2000001} * 1'332'534'557u);
  Random random(42);
  std::set<uint32_t> seen;
  for (int i = 0; i < 200; ++i) seen.insert(random.Rand(5, 8));
  EXPECT_EQ(seen, (std::set<uint32_t>{5, 6, 7, 8}));
}

TEST(CaptureTimeAligner, RemovesJitterAndNeverRunsAhead) {
  const nexo::test::LogCapture log;
  std::mt19937 random(3);
  CaptureTimeAligner aligner;
  int64_t previous = 0;
  for (int64_t frame = 0; frame < 600; ++frame) {
    // Frames are 50 ms apart on a capture clock that starts at 0, and arrive up to 20 ms late on a
    // system clock that starts at 5 seconds.
    const int64_t system_us = 5'000'000 + frame * 50'000 + random() % 20'000;
    const int64_t aligned = aligner.TranslateTimestamp(frame * 50'000, system_us);
    ASSERT_LE(aligned, system_us);
    if (frame > 300) {
      ASSERT_NEAR(aligned - previous, 50'000, 2'000);
    }
    previous = aligned;
  }
  // The capture time falls back to 0, so the old offset no longer fits. The aligner starts over
  // and returns the system time unchanged.
  EXPECT_EQ(aligner.TranslateTimestamp(0, 40'000'000), 40'000'000);
  EXPECT_TRUE(log.Contains("Resetting timestamp translation after averaging 100 frames"));
  // The result is moved to 1,000 us after the previous one. On the next call the same step would
  // give 40,002,000, past the system time, so the system time itself is returned, 300 us after the
  // last result.
  EXPECT_EQ(aligner.TranslateTimestamp(0, 40'001'200), 40'001'000);
  EXPECT_EQ(aligner.TranslateTimestamp(0, 40'001'300), 40'001'300);
  EXPECT_TRUE(log.Contains("system time (us) = 40001300, interval (us) = 300"));
}

TEST(CaptureTimeAligner, FindsTheTimeAgainAfterAStall) {
  constexpr int64_t kStallStartUs = 10'000'000;
  for (const int64_t stall_us : {250'000, 500'000, 2'000'000}) {
    CaptureTimeAligner aligner;
    int64_t error_us = 0;
    for (int64_t taken_us = 0; taken_us < 30'000'000; taken_us += 50'000) {
      // Pictures taken during the stall arrive together at its end: with a stall of 250,000, one
      // taken at 10,050,000 arrives at 10,250,000.
      const int64_t arrived_us =
          taken_us < kStallStartUs ? taken_us : std::max(taken_us, kStallStartUs + stall_us);
      error_us = aligner.TranslateTimestamp(taken_us, arrived_us) - taken_us;
    }
    EXPECT_NEAR(error_us, 0, 12'000) << stall_us;
  }
}

// Pictures taken at 30 fps that arrive up to `jitter_us` late, with a stall of the picture path
// that holds them back for a while. Where they are stamped long after the stall, against the time
// they were taken, is where they were before it: the sound must not end up behind them.
TEST(CaptureTimeAligner, StampsAsBeforeLongAfterAStall) {
  constexpr int64_t kFrameUs = 1'000'000 / 30;
  constexpr int64_t kDelayUs = 3'000'000;
  constexpr int64_t kStallStartUs = 10'000'000;
  for (const int64_t jitter_us : {0, 2'000, 10'000}) {
    for (const int64_t stall_us : {200'000, 700'000, 2'000'000}) {
      CaptureTimeAligner aligner;
      std::mt19937 random(7);
      // Successive calls continue one stream through the same aligner and random source, so their
      // ranges must follow each other in time.
      const auto mean_error_us = [&](int64_t from_us, int64_t to_us) {
        double sum = 0;
        int count = 0;
        for (int64_t taken_us = from_us; taken_us < to_us; taken_us += kFrameUs) {
          // The test for zero avoids a division by zero in the remainder.
          int64_t arrived_us = taken_us + kDelayUs + (jitter_us ? random() % jitter_us : 0);
          if (taken_us >= kStallStartUs && taken_us < kStallStartUs + stall_us) {
            arrived_us = std::max(arrived_us, kStallStartUs + stall_us + kDelayUs);
          }
          const int64_t stamped_us = aligner.TranslateTimestamp(taken_us, arrived_us);
          EXPECT_LE(stamped_us, arrived_us);
          sum += static_cast<double>(stamped_us - taken_us - kDelayUs);
          ++count;
        }
        return sum / count;
      };
      // Gives the aligner time to settle; the result is not needed.
      mean_error_us(0, kStallStartUs / 2);
      const double before_us = mean_error_us(kStallStartUs / 2, kStallStartUs);
      mean_error_us(kStallStartUs, 50'000'000);
      const double after_us = mean_error_us(50'000'000, 60'000'000);
      // Compared with the error before the stall and not with zero, since jitter shifts both by a
      // similar amount.
      EXPECT_NEAR(after_us, before_us, 1'000) << jitter_us << " us of jitter, " << stall_us;
    }
  }
}

TEST(ExpSmoother, WeighsThePastByAlphaToTheExponentUpToItsMaximum) {
  ExpSmoother smoother(0.5f, 10);
  // There is no past yet, so 20 is taken as it is and cut to the maximum of 10.
  EXPECT_EQ(smoother.Apply(1, 20), 10);
  EXPECT_EQ(smoother.Apply(1, 2), 6);
  // The past weighs 0.5 squared: 0.25 * 6 + 0.75 * 2 = 3. The call before used 0.5 * 10 + 0.5 * 2
  // = 6.
  EXPECT_EQ(smoother.Apply(2, 2), 3);
  smoother.Reset(0.9f);
  // Reset forgets the past, so the first value comes back unchanged.
  EXPECT_EQ(smoother.Apply(1, 7), 7);
}

}  // namespace
}  // namespace rtc
