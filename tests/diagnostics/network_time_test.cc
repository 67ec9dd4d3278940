#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/byte_reader.h"
#include "base/byte_writer.h"
#include "diagnostics/network_time/ntp_network_time.h"
#include "support/manual_clock.h"

namespace diagnostics {
namespace {

using Bytes = std::vector<uint8_t>;
using nexo::test::ManualClock;

struct Server {
  Bytes Answer(std::span<const uint8_t> query) const {
    constexpr uint64_t kUnixEpoch = 2'208'988'800;
    const double now = static_cast<double>(os::WallMicros()) / 1e6 + ahead_s;
    const auto stamp = [](double unix_s) {
      return (kUnixEpoch << 32) + static_cast<uint64_t>(unix_s * 4294967296.0);
    };
    Bytes answer = {mode_byte, stratum, 4, 0, 0, 0, 0, 0};
    rtc::ByteWriter out(answer);
    out.WriteU32(dispersion);
    out.WriteU32(0);
    out.WriteU64(stamp(now - reference_age_s));
    out.WriteU64(rtc::ByteReader(query.last(8)).ReadU64() + origin_error);
    out.WriteU64(stamp(now));
    out.WriteU64(stamp(now));
    answer.resize(size);
    return answer;
  }

  double ahead_s = 5;
  uint8_t mode_byte = 0x24;
  uint8_t stratum = 2;
  uint32_t dispersion = 0x100;
  double reference_age_s = 60;
  uint64_t origin_error = 0;
  size_t size = 48;
};

// One exchange that takes 10 ms each way.
void Exchange(NtpServerAssociation& association, const Server& server, ManualClock& clock) {
  const Bytes query = association.queryTimeServer();
  clock.AdvanceMs(10);
  const Bytes answer = server.Answer(query);
  clock.AdvanceMs(10);
  association.decodePacket(answer);
}

TEST(NtpAssociation, BelievesOnlySoundAnswersToItsOwnQuery) {
  ManualClock clock;
  NtpServerAssociation association("server");
  for (const Server& liar :
       {Server{.mode_byte = 0x23}, Server{.stratum = 0}, Server{.dispersion = 0x2000},
        Server{.reference_age_s = 3601}, Server{.origin_error = 1}, Server{.size = 47}}) {
    association.enable();
    Exchange(association, liar, clock);
    EXPECT_FALSE(association.active());
  }
  Exchange(association, {}, clock);
  EXPECT_TRUE(association.active() && association.trusty());
  EXPECT_NEAR(association.offset(), -5, 1e-4);
  EXPECT_NEAR(association.max_diff(), 0.01, 1e-6);

  Exchange(association, {.ahead_s = -3}, clock);
  EXPECT_FALSE(association.trusty());
}

TEST(NetworkTime, FollowsAServerOnLoopbackAndThenStopsAsking) {
  ManualClock clock;
  const os::FileDescriptor udp(socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in address = {.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  auto* const generic = reinterpret_cast<sockaddr*>(&address);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(udp.get(), generic, size), 0);
  getsockname(udp.get(), generic, &size);

  NtpNetWorkTime time({"# comment", "127.0.0.1:" + std::to_string(ntohs(address.sin_port))});
  const os::TimePoint first_query_by = os::DeadlineAfterMs(2500);
  ASSERT_TRUE(nexo::test::WaitUntil(
      [&] { return os::manual_time::NextDeadline().value_or(os::kNoDeadline) <= first_query_by; }));
  EXPECT_EQ(time.getNetWorkTime(), os::WallMillis());

  clock.AdvanceMs(2500);
  Bytes query(48);
  ASSERT_EQ(recvfrom(udp.get(), query.data(), query.size(), 0, generic, &size), 48);
  EXPECT_EQ(query[0], 0x23);
  clock.AdvanceMs(2);
  sendto(udp.get(), Server().Answer(query).data(), 48, 0, generic, size);
  ASSERT_TRUE(nexo::test::WaitUntil([&] { return time.getNetWorkTime() != os::WallMillis(); }));
  EXPECT_NEAR(time.getNetWorkTime() - os::WallMillis(), 5000, 2);

  clock.AdvanceMs(60'000);
  EXPECT_EQ(recv(udp.get(), query.data(), query.size(), MSG_DONTWAIT), -1);
}

TEST(AuthKeyExpiry, IsTheLeadingDigits) {
  EXPECT_EQ(AuthKeyExpiry("rtmp://h/a/s?x=1&auth_key=1700000000-0-0-abc"), 1'700'000'000);
  EXPECT_EQ(AuthKeyExpiry("rtmp://h/a/s?auth_key=abc"), std::nullopt);
  EXPECT_EQ(AuthKeyExpiry("rtmp://h/a/s?my_auth_key=12"), std::nullopt);
}

}  // namespace
}  // namespace diagnostics
