/*
 * Exercises how bandwidth is shared between streams, how a run of measurements becomes a health
 * verdict, and when server reports start and stop counting. The allocator test walks a table whose
 * rows choose one of two algorithms through a gray switch and list the media rate expected for
 * each stream. The other two tests feed one long-lived object while stepping a manual clock, so
 * later expectations depend on the steps before them and the order of calls matters.
 */
#include <gtest/gtest.h>

#include <vector>

#include "realtime/common/gray_switches.h"
#include "realtime/qos/control/network_verdict.h"
#include "realtime/qos/engine/bandwidth_allocator.h"
#include "realtime/qos/engine/network_health.h"
#include "realtime/qos/engine/server_reports.h"
#include "support/manual_clock.h"

namespace rtqos {
namespace {

using enum StreamType;
using nexo::test::ManualClock;

// The tag lies above 32 bits, so a copy through a narrower integer would fail the tag check.
bw_alloc_in_t Pushed(StreamType type, uint32_t profile_bps, uint32_t down_limit = 0) {
  return {.type = type,
          .profile_bps = profile_bps,
          .push_reason = PushReason::kAlways,
          .down_limit = down_limit,
          .red_br = type == kAudio ? 60'000u : 0,
          .tag = (uint64_t{1} << 40) + static_cast<uint64_t>(type)};
}

bw_alloc_in_t Sending(bw_alloc_in_t stream, uint32_t media_bps, uint32_t resent_bps) {
  stream.sent_media = media_bps;
  stream.sent_arq = resent_bps;
  return stream;
}

TEST(BandwidthAllocator, SharesTheTotalOut) {
  const bw_alloc_in_t audio = Pushed(kAudio, 64'000);
  const bw_alloc_in_t large = Pushed(kLarge, 1'200'000);
  const bw_alloc_in_t unwatched{.type = kSmall, .profile_bps = 200'000};
  // New algorithm: after audio, the large stream gets 1'000'000 - 64'000 + 1 = 936'001. A stream
  // tops out at twice its profile, and the floors hold even when they add up to more than the
  // total. What a down_limit withholds goes to the other stream. Of 400'000 sent, 300'000 was
  // media, so media keeps three quarters. The legacy algorithm sets aside the audio RED rate,
  // 800'000 - 60'000 = 740'000, and splits 700'000 by profile 6 to 1, without handing on what a
  // limit cuts off.
  const struct {
    const char* name;
    bool legacy;
    uint32_t total_bps;
    std::vector<bw_alloc_in_t> streams;
    std::vector<uint32_t> media_bps;
  } cases[] = {
      {"audio first", false, 1'000'000, {audio, large, unwatched}, {64'000, 936'001, 0}},
      {"starved", false, 15'000, {audio, large}, {20'000, 10'001}},
      {"plenty",
       false,
       1'000'000,
       {Pushed(kLarge, 300'000), Pushed(kSmall, 100'000)},
       {600'000, 200'000}},
      {"excess returns",
       false,
       800'000,
       {Pushed(kSmall, 500'000, 100'000), large},
       {100'000, 700'001}},
      {"tiny profiles",
       false,
       100'000,
       {Pushed(kSmall, 300), Pushed(kLarge, 400)},
       {10'000, 10'000}},
      {"protection", false, 399'999, {Sending(large, 300'000, 100'000)}, {300'000}},
      {"legacy", true, 800'000, {audio, large, unwatched}, {64'000, 740'000, 0}},
      {"legacy starved", true, 30'000, {audio, large}, {21'000, 10'000}},
      {"legacy by profile",
       true,
       700'000,
       {large, Pushed(kSmall, 200'000, 50'000)},
       {600'000, 50'000}},
      {"protection is capped", true, 1'000'000, {Sending(large, 1, 999)}, {449'999}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned in every row, so no row inherits the algorithm of the one before.
    Gray().enable_new_bandwidth_allocator = !c.legacy;
    QosBandwidthAllocator allocator;
    allocator.Update(c.streams, c.total_bps);
    for (size_t i = 0; i < c.streams.size(); ++i) {
      EXPECT_EQ(allocator.Get(c.streams[i].type).alloc_media, c.media_bps[i]) << i;
    }
    EXPECT_EQ(allocator.Get(kSuper).alloc_media, 0u);
    const std::vector<bw_alloc_out_t> all = allocator.GetAll(2);
    // Fatal on mismatch, because the loop below indexes both vectors by this size.
    ASSERT_EQ(all.size(), std::min<size_t>(2, c.streams.size()));
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i].type, c.streams[i].type);
      EXPECT_EQ(all[i].tag, c.streams[i].tag);
    }
  }
}

TEST(NetworkHealth, ForgivesALossSpikeAndHoldsBandwidthToNineTenths) {
  ManualClock clock;
  CalulateNetWorkIsOK health("path", 600, 10, 500);
  // With a wanted 500, 450 passes and 449 fails, while 0 does not count against the path. The loss
  // spike of 50 spoils its own second and the next two.
  const struct {
    int32_t rtt_ms, loss, kbps;
    bool ok;
  } seconds[] = {{50, 5, 450, true},  {50, 50, 450, false}, {50, 5, 450, false},
                 {50, 5, 450, false}, {50, 5, 450, true},   {50, 5, 449, false},
                 {50, 5, 0, true},    {601, 5, 700, false}};
  for (const auto& s : seconds) {
    clock.AdvanceMs(1000);
    EXPECT_EQ(health.IsNetworkOK(s.rtt_ms, s.loss, s.kbps), s.ok) << &s - seconds;
  }
}

TEST(ServerReports, BelievesReportsAfterFourSecondsAndForFourSeconds) {
  ManualClock clock;
  EngineSharedState state;
  ServerReports reports(state);
  // The entry with ssrc 0 is dropped and the later entry for ssrc 7 wins, leaving one stream with
  // fps 2.
  const UpstreamInfo info{{.rtt_ms = 80, .video_bw_large_kbps = 200},
                          {{.ssrc = 0}, {.ssrc = 7, .fps = 1}, {.ssrc = 7, .fps = 2}}};
  reports.OnUpstreamInfoNotify(info);
  EXPECT_FALSE(IsNetworkOk(state));
  clock.AdvanceMs(3999);
  reports.OnUpstreamInfoNotify(info);
  EXPECT_FALSE(reports.IsUpstreamFresh());

  clock.AdvanceMs(1);
  // Wanted in bit/s, reported in kbit/s: 200'000 against 200 is an exact match, which suffices.
  reports.SetWantedBitrate(kLarge, 200'000);
  reports.OnUpstreamInfoNotify(info);
  EXPECT_TRUE(IsNetworkOk(state));
  EXPECT_EQ(state.remote_rtt_ms, 80);
  ASSERT_EQ(reports.streams().size(), 1u);
  EXPECT_EQ(reports.streams().at(7).info.fps, 2);

  clock.AdvanceMs(3999);
  EXPECT_TRUE(reports.IsUpstreamFresh());
  // Now 5000 ms after the last report; together with the check at 3999 this brackets the expiry
  // without pinning its exact millisecond.
  clock.AdvanceMs(1001);
  EXPECT_FALSE(reports.IsUpstreamFresh());
  reports.OnUpstreamInfoNotify({});
  EXPECT_TRUE(reports.streams().empty());

  reports.ProcessDownstreamInfo({.sub_rtt = 700});
  EXPECT_FALSE(IsNetworkOk(state));
}

}  // namespace
}  // namespace rtqos
