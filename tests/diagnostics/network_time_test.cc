/*
 * Made-up server answers and a manual clock drive the network time code, so that offsets, delays
 * and deadlines come out as fixed numbers. Server builds one answer packet, and Exchange carries a
 * query and its answer through an NtpServerAssociation by hand, moving the clock before and after
 * the answer is made. Associations repeats this to build the lists from which
 * EstimateFromAssociations picks. The NetworkTime tests run a NetworkTimeClock, which works on its
 * own thread, mostly against FakeTimeServer, a real loopback socket: they wait for a query, answer
 * it, and wait for the max diff to show it before checking results.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cmath>

#include "base/byte_reader.h"
#include "base/byte_writer.h"
#include "diagnostics/network_time/ntp_network_time.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace diagnostics {
namespace {

using Bytes = std::vector<uint8_t>;
using nexo::test::ManualClock;
using nexo::test::WaitUntil;

constexpr int64_t kMicrosPerSecond = 1'000'000;

// Rounds to the nearest microsecond. Plain truncation could lose one whenever a decimal fraction
// such as 0.056 has a product just under a whole number.
int64_t Micros(double seconds) { return std::llround(seconds * kMicrosPerSecond); }

// A time server's answer to a query, stamped from the local clock shifted by `ahead_s`. It is
// made in the middle of the exchange, so that the offset comes out as -ahead_s exactly.
struct Server {
  // The query must have at least 8 bytes, since its last 8, the transmit timestamp, come back as
  // the origin timestamp.
  Bytes Answer(std::span<const uint8_t> query) const {
    const int64_t now = os::WallMicros() + Micros(ahead_s);
    // These 8 bytes and the fields written after them (4 + 4 + 8 + 8 + 8 + 8) make up the 48 bytes
    // of an NTP packet. The root delay is 16.16 fixed point, so 0x00008000 is half a second.
    Bytes answer = {mode_byte, stratum, 6, precision, 0, 0, 0x80, 0};  // Root delay 0.5 s.
    rtc::ByteWriter out(answer);
    out.WriteU32(dispersion);
    out.WriteU32(0x7f000001);
    out.WriteU64(zero_reference ? 0 : unix2ntp(now - Micros(reference_age_s)));
    // The origin is what ties an answer to its query. An error of 1, the smallest step of the
    // timestamp, is enough to make it another query's.
    out.WriteU64(rtc::ByteReader(query.last(8)).ReadU64() + origin_error);
    // The receive and transmit times lie evenly around `now`, so that a hold shortens the measured
    // round trip but leaves the offset alone.
    out.WriteU64(unix2ntp(now - Micros(hold_s / 2)));
    out.WriteU64(unix2ntp(now + Micros(hold_s / 2)));
    // The cut comes last, so a size of 47 gives a packet that is sound except for its missing
    // final byte.
    answer.resize(size);
    return answer;
  }

  double ahead_s = 5;
  uint8_t mode_byte = 0x24;  // Version 4, server.
  uint8_t stratum = 3;
  // Read as a signed byte, a power of two in seconds.
  uint8_t precision = 0xEC;  // -20
  // 16.16 fixed-point seconds: 0x100 is 256 / 65536 s, or 3.90625 ms.
  uint32_t dispersion = 0x100;
  double reference_age_s = 60;
  bool zero_reference = false;
  uint64_t origin_error = 0;
  size_t size = 48;
  double hold_s = 0;        // Between receiving the query and sending the answer.
  double trip_s = 0.010;    // Each way.
  double clock_step_s = 0;  // The local clock is set by this much while the answer travels.
};

// One exchange, with the answer made halfway through.
void Exchange(NtpServerAssociation& association, const Server& server, ManualClock& clock) {
  // With the defaults and a start at 0 s, the query leaves at 0, is received and answered at 5.010
  // by the server's clock, and the answer is back at 0.020. The offset is the mean of 0 - 5.010
  // and 0.020 - 5.010, which is -5.
  const Bytes query = association.createPacket();
  clock.AdvanceUs(Micros(server.trip_s));
  const Bytes answer = server.Answer(query);
  clock.AdvanceUs(Micros(server.trip_s));
  // The step must fall between making the answer and decoding it, so that it spoils only the
  // arrival time. With a step of 0 the wall clock keeps its value.
  clock.SetWallMicros(os::WallMicros() + Micros(server.clock_step_s));
  association.decodePacket(answer);
}

TEST(NtpTime, ConvertsBetweenUnixAndNetworkTime) {
  // NTP time counts seconds from 1900 in the upper 32 bits and fractions of a second in the lower
  // 32.
  constexpr ntpTime kUnixEpoch = ntpTime{2'208'988'800} << 32;
  // The 32-bit seconds wrap here: 2^32 - 2'208'988'800 = 2'085'978'496. From this moment network
  // time starts again at 0, as the last two cases expect.
  constexpr int64_t kEraEnd = 2'085'978'496;  // Unix seconds of 2036-02-07 06:28:16.
  const struct {
    int64_t unix_micros;
    ntpTime ntp;
  } cases[] = {
      {0, kUnixEpoch},
      {1'500'000, kUnixEpoch + (ntpTime{1} << 32) + 0x8000'0000},
      {-500'000, kUnixEpoch - 0x8000'0000},
      {kEraEnd * kMicrosPerSecond, 0},
      {kEraEnd * kMicrosPerSecond + 250'000, 0x4000'0000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unix_micros);
    EXPECT_EQ(unix2ntp(c.unix_micros), c.ntp);
  }
  EXPECT_EQ(
      NtpServerAssociation::dateFromNetworkTime(kUnixEpoch + (ntpTime{1} << 32) + 0x8000'0000),
      1.5);
  EXPECT_EQ(ntpSeconds(kUnixEpoch + 0xC000'0000), 2'208'988'800.75);
  // Differences must hold across the wrap. The first time is 1 s before the era ends and the
  // second 0.25 s after it, so the result is 1.25 s, and -1.25 s with the two swapped.
  EXPECT_EQ(ntpDiffSeconds(unix2ntp((kEraEnd - 1) * kMicrosPerSecond), 0x4000'0000), 1.25);
  EXPECT_EQ(ntpDiffSeconds(0x4000'0000, unix2ntp((kEraEnd - 1) * kMicrosPerSecond)), -1.25);

  const ManualClock clock;
  // In seconds since 1900, as getCurrentNowTime gives it; NetworkTimeClock::getNowTime gives the
  // same moment in milliseconds.
  const double now_ntp_s = ManualClock::kStartWallMs / 1000.0 + 2'208'988'800;
  EXPECT_EQ(getCurrentNowTime(), now_ntp_s);
  EXPECT_EQ(NetworkTimeClock::getNowTime(), now_ntp_s * 1000);
}

TEST(NtpAssociation, AsksWithAVersion4ClientQueryStampedNow) {
  const ManualClock clock;
  NtpServerAssociation association("server");
  // 0x23 is version 4, client. After stratum 0 and poll 4 comes a precision of 0xFA, which is -6
  // as a signed byte, then a root delay and a dispersion of 1 s each in 16.16 fixed point.
  Bytes expected = {0x23, 0, 4, 0xFA, 0, 1, 0, 0, 0, 1, 0, 0};
  // Leaves the reference ID and the reference, origin and receive timestamps at zero, so that the
  // transmit timestamp appended next fills bytes 40 to 47.
  expected.resize(40);
  rtc::ByteWriter(expected).WriteU64(unix2ntp(ManualClock::kStartWallMs * 1000));
  EXPECT_EQ(association.createPacket(), expected);
}

TEST(NtpAssociation, BelievesOnlySoundAnswersToItsOwnQuery) {
  // Refused answers count against the server; dropped ones were never its answers at all.
  enum Verdict { kAccepted, kRefused, kDropped };
  // Some limits, in numbers: 0x1999 is 6553 / 65536 s, or 99.99 ms, and 0x199A is just over 100
  // ms. The hour since the server was set is measured between its own timestamps; against the
  // local clock, 5 s behind, 3600 s would look like 3595 and pass. A local clock set back by 1 s
  // makes the answer arrive before its query was sent.
  const struct {
    const char* name;
    Server server;
    Verdict verdict;
  } cases[] = {
      {"sound", {}, kAccepted},
      {"a client's packet", {.mode_byte = 0x23}, kRefused},
      {"stratum 0", {.stratum = 0}, kRefused},
      {"dispersion just under 100 ms", {.dispersion = 0x1999}, kAccepted},
      {"dispersion of 100 ms", {.dispersion = 0x199A}, kRefused},
      {"set 59 minutes ago", {.reference_age_s = 3599}, kAccepted},
      {"set an hour ago", {.reference_age_s = 3600}, kRefused},
      {"never set", {.zero_reference = true}, kRefused},
      {"the local clock went back meanwhile", {.clock_step_s = -1}, kRefused},
      {"the local clock went forward meanwhile", {.clock_step_s = 0.05}, kAccepted},
      {"another query's", {.origin_error = 1}, kDropped},
      {"too short", {.size = 47}, kDropped},
  };
  ManualClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new association shows the verdict on a single answer: it becomes active only if that
    // answer is accepted.
    NtpServerAssociation fresh("server");
    fresh.enable();
    Exchange(fresh, c.server, clock);
    EXPECT_EQ(fresh.active(), c.verdict == kAccepted);

    // After one sound answer, four refused ones are too many to trust the server.
    NtpServerAssociation trusted("server");
    trusted.enable();
    Exchange(trusted, {}, clock);
    // The refusals below prove something only if the association starts out trusted.
    ASSERT_TRUE(trusted.active() && trusted.trusty());
    for (int i = 0; i < 4; ++i) Exchange(trusted, c.server, clock);
    EXPECT_EQ(trusted.trusty(), c.verdict != kRefused);
    // Neither refused nor dropped answers may move the offset from the first one's -5. Accepted
    // ones may: the clock step of 0.05 s makes the offset -4.975.
    if (c.verdict != kAccepted) {
      EXPECT_NEAR(trusted.offset(), -5, 1e-6);
    }
  }
}

TEST(NtpAssociation, CountsAnAnswerOnce) {
  ManualClock clock;
  NtpServerAssociation association("server");
  association.enable();
  const Bytes query = association.createPacket();
  clock.AdvanceMs(10);
  const Bytes answer = Server{.ahead_s = 2}.Answer(query);
  clock.AdvanceMs(10);
  association.decodePacket(answer);
  // The origin still matches the last query here, so the association has to remember that this
  // query has been answered.
  association.decodePacket(answer);  // Were the copy counted, the mean would lean towards it.
  Exchange(association, {.ahead_s = 4}, clock);
  association.decodePacket(answer);
  // The mean of -2 and -4. With one copy counted as well it would be about -2.67.
  EXPECT_NEAR(association.offset(), -3, 1e-6);
}

TEST(NtpAssociation, RecordsTheExchange) {
  ManualClock clock;
  NtpServerAssociation association("192.0.2.1");
  association.enable();
  // By the local clock the exchange takes 0.060 s. Taking away the 0.004 s hold leaves a round
  // trip of 0.056 s, while the max diff is half of the full 0.060 s, hold included.
  Exchange(association, {.hold_s = 0.004, .trip_s = 0.030}, clock);
  EXPECT_NEAR(association.offset(), -5, 1e-6);
  EXPECT_NEAR(association.max_diff(), 0.030, 1e-6);
  EXPECT_NEAR(association.roundtrip(), 0.056, 1e-6);
  // The reference time lies 60 s before the server's now, which is itself 5 s ahead, so it is 55 s
  // behind the local clock.
  EXPECT_NEAR(association.offset_diff(), 5 - 60, 1e-6);  // Set a minute ago by its own clock.
  // In milliseconds, as is the dispersion below.
  EXPECT_EQ(association.root_delay(), 500);
  EXPECT_EQ(association.dispersion(), 1000.0 / 256);
  EXPECT_NE(association.prettyPrintPacket().find("stratum 3, poll 6, prec -20"), std::string::npos)
      << association.prettyPrintPacket();
  // The query is stamped before anything moves the clock, so T1 is the manual clock's starting
  // time.
  EXPECT_NE(association.prettyPrintTimers().find("T1 1700000000.000000"), std::string::npos)
      << association.prettyPrintTimers();
}

TEST(NtpAssociation, JudgesTrustFromTheLastEightOffsets) {
  constexpr double kRefused = INFINITY;  // An answer that is not accepted.
  constexpr double kEcho = 0.00005;      // A server that hands back our own time.
  // Nearly no offset at all is taken as a sign of an echo. Such answers count like refusals and
  // stay out of the mean: in the case of four echoes they would otherwise pull -5 to about -1.
  const struct {
    const char* name;
    std::vector<double> aheads;
    double offset;
    bool trusty;
  } cases[] = {
      {"one answer", {5}, -5, true},
      {"close answers that differ", {0.02, 0.03, 0.04}, -0.03, true},
      {"answers that differ by more than they say", {1, -3}, 1, false},
      {"far answers that differ a little", {5, 5.5}, -5.25, true},
      {"an echo", {kEcho}, 0, false},
      {"four echoes", {5, kEcho, kEcho, kEcho, kEcho}, -5, false},
      {"three refusals", {5, 5, kRefused, kRefused, kRefused}, -5, true},
      {"four refusals alone", {kRefused, kRefused, kRefused, kRefused}, NAN, false},
      {"the ninth answer pushes out the first", {100, 5, 5, 5, 5, 5, 5, 5, 5}, -5, true},
      // The near one counts in the mean but not in the spread, or it would be 0.24 s.
      {"a deviation under 1 ms", {0.5, 0.5, 0.0005}, -0.3335, true},
  };
  ManualClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NtpServerAssociation association("server");
    association.enable();
    for (const double ahead : c.aheads) {
      Server server = {.ahead_s = ahead};
      // Infinity is only a mark in the table. It is replaced before Exchange, as Micros could not
      // round it to an integer.
      if (std::isinf(ahead)) server = {.stratum = 0};
      Exchange(association, server, clock);
    }
    // NaN compares false with everything, so EXPECT_NEAR could not match it.
    if (std::isnan(c.offset)) {
      EXPECT_TRUE(std::isnan(association.offset()));
    } else {
      // The tolerance is below kEcho, so an echo counted as an offset of -0.00005 would fail the
      // expected 0.
      EXPECT_NEAR(association.offset(), c.offset, 1e-5);
    }
    EXPECT_EQ(association.trusty(), c.trusty);
  }
}

TEST(NtpAssociation, AsksEveryFourSecondsOrEveryEightOfTheNearestServers) {
  // The waits are random within a range: 4 s give or take 1, or 8 s give or take 2 for strata 1
  // and 2.
  const struct {
    uint8_t stratum;
    double least_s;
    double most_s;
  } cases[] = {{1, 6, 10}, {2, 6, 10}, {3, 3, 5}, {15, 3, 5}};
  ManualClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.stratum});
    NtpServerAssociation association("server");
    EXPECT_EQ(association.next_query(), os::kNoDeadline);
    association.enable();
    // Enabling sets the first query 2 s ahead, give or take half a second, which FirstQueries
    // relies on.
    EXPECT_GE(association.next_query(), os::Now() + std::chrono::milliseconds(1500));
    EXPECT_LT(association.next_query(), os::Now() + std::chrono::milliseconds(2500));
    const auto wait_s = [&] {
      return std::chrono::duration<double>(association.next_query() - os::Now()).count();
    };
    association.queryTimeServer();
    // Before an answer the stratum is unknown, and the shorter wait applies whatever the server
    // will turn out to be.
    EXPECT_GE(wait_s(), 3);
    EXPECT_LT(wait_s(), 5);
    // With no trip time the clock stands still, so wait_s measures the whole interval set by the
    // next query.
    Exchange(association, {.stratum = c.stratum, .trip_s = 0}, clock);
    association.queryTimeServer();
    EXPECT_GE(wait_s(), c.least_s);
    EXPECT_LT(wait_s(), c.most_s);

    association.snooze();
    EXPECT_EQ(association.next_query(), os::kNoDeadline);
    EXPECT_FALSE(association.active());
  }
}

// An association that has answered once: trusted, with this offset and max diff.
struct Answered {
  double dispersion_ms;
  double offset_s;
  double max_diff_s;
  bool trusty = true;
  bool active = true;
};

// Each state is brought about by real exchanges rather than set directly, so the associations
// reach EstimateFromAssociations with a history that they judged themselves.
std::list<NtpServerAssociation> Associations(const std::vector<Answered>& states,
                                             ManualClock& clock) {
  std::list<NtpServerAssociation> associations;
  for (const Answered& state : states) {
    NtpServerAssociation& association =
        associations.emplace_back("server " + std::to_string(associations.size()));
    association.enable();
    // The offset is local minus server time, hence the sign. One millisecond is 65.536 units of
    // 16.16 fixed point, so 2 ms becomes 131. Without a hold, the max diff equals the trip time
    // one way.
    const Server server = {.ahead_s = -state.offset_s,
                           .dispersion = static_cast<uint32_t>(state.dispersion_ms * 65.536),
                           .trip_s = state.max_diff_s};
    Exchange(association, server, clock);
    Server disagreeing = server;
    // Far enough from the first answer to lose trust: for an offset of 2 the second answer gives
    // -7.
    disagreeing.ahead_s = state.offset_s + 5;
    if (!state.trusty) Exchange(association, disagreeing, clock);
    // Comes after the exchange, so that the association has a good answer and is passed over only
    // for being inactive.
    if (!state.active) association.snooze();
  }
  return associations;
}

// `head`, and then trusted servers at 1 s and 50 ms, of dispersions from 2 ms on, up to `count`.
std::vector<Answered> FilledTo(std::vector<Answered> head, size_t count) {
  // The dispersion grows by 1 ms with each server added, so a head of two filled to nine gets 2 to
  // 8 ms.
  for (double dispersion = 2; head.size() < count; ++dispersion) {
    head.push_back({dispersion, 1, 0.05});
  }
  return head;
}

TEST(ClockEstimate, TakesTheTightestOfTheFirstEightTrustedByDispersion) {
  // 1/64 s is 15'625 microseconds and a power of two. Any rounding would make the two max diffs
  // differ and decide the tie by itself.
  constexpr double kTick = 1.0 / 64;  // Exact in both microseconds and NTP time.
  const struct {
    const char* name;
    std::vector<Answered> states;
    ClockEstimate estimate;
    size_t left;
  } cases[] = {
      {"none", {}, {0, 0}, 0},
      {"the tightest", {{1, 1, 0.05}, {2, 2, 0.02}, {3, 3, 0.04}}, {2, 0.02}, 3},
      {"a tie goes to the lower dispersion", {{5, 1, kTick}, {2, 2, kTick}}, {2, kTick}, 2},
      {"not the inactive", {{1, 1, 0.05}, {2, 2, 0.01, true, false}}, {1, 0.05}, 2},
      {"not the untrusted, kept while few", {{1, 1, 0.05}, {2, 2, 0.01, false}}, {1, 0.05}, 2},
      {"the untrusted let go among nine",
       FilledTo({{1, 1, 0.05}, {2, 2, 0.01, false}}, 9),
       {1, 0.05},
       8},
      {"not a ninth trusted", FilledTo({{20, 9, 0.01}}, 9), {1, 0.05}, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    std::list<NtpServerAssociation> associations = Associations(c.states, clock);
    const ClockEstimate estimate = EstimateFromAssociations(associations);
    EXPECT_NEAR(estimate.offset, c.estimate.offset, 1e-6);
    EXPECT_NEAR(estimate.max_diff, c.estimate.max_diff, 1e-6);
    // The estimate also prunes the list it is given: an untrusted server goes when there are nine,
    // but stays when there are two.
    EXPECT_EQ(associations.size(), c.left);
  }
}

TEST(ServersToAsk, TakesTheHostsFileInsteadOfTheGivenList) {
  const nexo::test::TempDir directory;
  const std::string hosts = directory.File("ntp.hosts");
  // No file exists yet, so the given list counts. Empty entries and those starting with a space or
  // # are skipped.
  EXPECT_EQ(ServersToAsk({"a", "", " b", "#c", "d"}, hosts), (std::vector<std::string>{"a", "d"}));
  // The file is held to the same rules, and its carriage returns are stripped.
  nexo::test::WriteText(hosts, "# ours\n10.1.1.1\n\n  indented\r\nb:1234\r\n#x\n");
  EXPECT_EQ(ServersToAsk({"a"}, hosts), (std::vector<std::string>{"10.1.1.1", "b:1234"}));
  // An empty file still replaces the list, leaving no server to ask.
  nexo::test::WriteText(hosts, "");
  EXPECT_EQ(ServersToAsk({"a"}, hosts), std::vector<std::string>{});
}

// A time server on a loopback port, answering as the test says.
class FakeTimeServer {
 public:
  // Non-blocking, so that TakeQuery can report at once that nothing came.
  FakeTimeServer() : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
    sockaddr_in address = {.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t size = sizeof address;
    bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), size);
    // Binding to port 0 lets the system choose a free port, which has to be read back for name().
    getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }

  std::string name() const { return "127.0.0.1:" + std::to_string(port_); }
  int socket() const { return socket_.get(); }

  // Whether a query came, keeping it and its sender.
  bool TakeQuery() {
    // recvfrom overwrites the size with that of the sender's address, so it has to be set again
    // before each call.
    client_size_ = sizeof client_;
    query_.resize(NtpServerAssociation::kPacketSize);
    return recvfrom(socket_.get(), query_.data(), query_.size(), 0,
                    reinterpret_cast<sockaddr*>(&client_),
                    &client_size_) == static_cast<ssize_t>(query_.size());
  }
  [[nodiscard]] bool WaitForQuery() {
    return WaitUntil([this] { return TakeQuery(); });
  }

  // Answers the last query after `server.trip_s` each way, from another socket if one is given.
  void Answer(const Server& server, ManualClock& clock, int from = -1) const {
    // Both trips pass before the packet is sent. The receiving thread reads the clock as soon as
    // it arrives, and advancing afterwards would race with it.
    clock.AdvanceUs(Micros(server.trip_s));
    const Bytes answer = server.Answer(query_);
    clock.AdvanceUs(Micros(server.trip_s));
    sendto(from < 0 ? socket_.get() : from, answer.data(), answer.size(), 0,
           reinterpret_cast<const sockaddr*>(&client_), client_size_);
  }

 private:
  const os::FileDescriptor socket_;
  uint16_t port_ = 0;
  Bytes query_;
  sockaddr_storage client_ = {};
  socklen_t client_size_ = 0;
};

// With no file at this path, the servers given to the constructor are used.
const std::filesystem::path kNoHostsFile = "/nonexistent/ntp.hosts";

// Whether the clock's thread has a query to send.
bool IsPolling() { return os::manual_time::NextDeadline().has_value(); }

// Waits for the associations to be made, and then for their first queries.
[[nodiscard]] bool FirstQueries(ManualClock& clock) {
  // A first query is due less than 2.5 s after its association is enabled. The clock stands still
  // during the wait, so a deadline within this bound shows that the thread has set one up.
  const os::TimePoint first_query_by = os::DeadlineAfterMs(2500);
  if (!WaitUntil([&] {
        return os::manual_time::NextDeadline().value_or(os::kNoDeadline) <= first_query_by;
      })) {
    return false;
  }
  clock.AdvanceMs(2500);
  // Once the thread sleeps again its queries are out, which lets a test call TakeQuery without
  // waiting.
  return clock.WaitForSleepers();
}

// Answers are taken in on another thread, and the max diff is the visible sign of it. Tests that
// send several answers give each another trip time to tell them apart.
[[nodiscard]] bool WaitForMaxDiff(NetworkTimeClock& clock, double max_diff_s) {
  return WaitUntil([&] { return std::abs(clock.networkMaxDiff() - max_diff_s) < 1e-6; });
}

TEST(NetworkTime, FollowsAServerOnLoopbackAndThenStopsAsking) {
  ManualClock clock;
  FakeTimeServer server;
  // The comment entry is skipped, leaving the loopback server alone.
  NetworkTimeClock ntp({"# comment", server.name()}, kNoHostsFile);
  NtpNetWorkTime time(ntp);
  EXPECT_TRUE(time.isReadyForChat());
  ASSERT_TRUE(FirstQueries(clock));
  EXPECT_EQ(time.getNetWorkTime(), os::WallMillis());  // No answer yet.

  ASSERT_TRUE(server.WaitForQuery());
  server.Answer({.ahead_s = 5, .trip_s = 0.050}, clock);
  ASSERT_TRUE(WaitForMaxDiff(ntp, 0.050));
  EXPECT_NEAR(ntp.networkOffset(), -5, 1e-6);
  // This one is in seconds, while getNetWorkTime is in milliseconds.
  EXPECT_NEAR(ntp.networkTime(), static_cast<double>(os::WallMicros()) / 1e6 + 5, 1e-6);
  EXPECT_NEAR(time.getNetWorkTime(), os::WallMillis() + 5000, 1);
  EXPECT_FALSE(time.polling_stopped());

  // Good to 50 ms: the next call ends the polling, and keeps the offset.
  clock.AdvanceMs(1000);
  EXPECT_NEAR(time.getNetWorkTime(), os::WallMillis() + 5000, 1);
  EXPECT_TRUE(time.polling_stopped());
  // The flag is set by the call itself, but the thread needs a moment to drop its deadline.
  ASSERT_TRUE(WaitUntil([] { return !IsPolling(); }));

  // Coming back to the foreground starts it again, until the next call.
  platform::PostAppEvent(platform::AppEvent::kWillEnterForeground);
  ASSERT_TRUE(WaitUntil(IsPolling));
  EXPECT_NEAR(time.getNetWorkTime(), os::WallMillis() + 5000, 1);
  ASSERT_TRUE(WaitUntil([] { return !IsPolling(); }));
}

TEST(NetworkTime, TakesOnlyBetterEstimatesThatKeepTheTimeRunningForward) {
  ManualClock clock;
  FakeTimeServer server;
  NetworkTimeClock ntp({server.name()}, kNoHostsFile);
  NtpNetWorkTime time(ntp);
  ASSERT_TRUE(FirstQueries(clock));

  // 150 ms is not good enough, and the next look comes 10 s later.
  ASSERT_TRUE(server.WaitForQuery());
  server.Answer({.ahead_s = 5, .trip_s = 0.150}, clock);
  ASSERT_TRUE(WaitForMaxDiff(ntp, 0.150));
  EXPECT_EQ(time.getNetWorkTime(), os::WallMillis());
  // The next look at the estimate is counted from this call.
  const int64_t first_check_ms = os::WallMillis();

  // The first answer took 0.3 s, so this makes 5 s since the first query.
  clock.AdvanceMs(4700);  // Past the second query, at most 5 s after the first.
  ASSERT_TRUE(server.WaitForQuery());
  server.Answer({.ahead_s = 5, .trip_s = 0.110}, clock);
  ASSERT_TRUE(WaitForMaxDiff(ntp, 0.110));
  // 110 ms would do, as the check below shows, but the 10 s are not over and the device's time
  // stays in use.
  EXPECT_EQ(time.getNetWorkTime(), os::WallMillis());

  clock.Advance(std::chrono::milliseconds(first_check_ms + 10'000 - os::WallMillis()));
  ASSERT_TRUE(server.WaitForQuery());  // The third.
  EXPECT_NEAR(time.getNetWorkTime(), os::WallMillis() + 5000, 1);
  const int64_t second_check_ms = os::WallMillis();

  // Much better, but 3 s back: refused, and the polling goes on.
  platform::PostAppEvent(platform::AppEvent::kSignificantTimeChange);
  server.Answer({.ahead_s = 2, .trip_s = 0.020}, clock);
  ASSERT_TRUE(WaitForMaxDiff(ntp, 0.020));
  // Stops 10 ms short of the next look; the 20 ms below then step over it. Both times the old
  // offset of 5 s must hold.
  clock.Advance(std::chrono::milliseconds(second_check_ms + 9'990 - os::WallMillis()));
  EXPECT_NEAR(time.getNetWorkTime(), os::WallMillis() + 5000, 1);
  clock.AdvanceMs(20);
  EXPECT_NEAR(time.getNetWorkTime(), os::WallMillis() + 5000, 1);
  // An estimate good to 20 ms would end the polling if it were taken, so this also shows the
  // refusal.
  EXPECT_FALSE(time.polling_stopped());
}

TEST(NetworkTime, TakesNoAnswerFromAnotherAddress) {
  ManualClock clock;
  FakeTimeServer server;
  const FakeTimeServer impostor;
  NetworkTimeClock ntp({server.name()}, kNoHostsFile);
  ASSERT_TRUE(FirstQueries(clock));
  ASSERT_TRUE(server.WaitForQuery());
  // The impostor's answer carries the right origin and comes first, so its address is what gives
  // it away. If it were taken, the offset would be about -100.
  server.Answer({.ahead_s = 100, .trip_s = 0.001}, clock, impostor.socket());
  server.Answer({.ahead_s = 5, .trip_s = 0.001}, clock);
  ASSERT_TRUE(WaitUntil([&] { return ntp.networkMaxDiff() > 0; }));
  // Two answers mean four trips of 1 ms, with the true one made after the third. That gives
  // -5.001, hence the wider tolerance.
  EXPECT_NEAR(ntp.networkOffset(), -5, 0.01);
}

// A server that cannot be asked leaves the device's own clock in use, and the log says why.
TEST(NetworkTime, SaysWhyAServerCannotBeAsked) {
  // Has to exist before the clock, which starts on its servers without being called.
  const nexo::test::LogCapture log(rtc::LS_WARNING);
  const NetworkTimeClock ntp({"127.0.0.1:no-such-service"}, kNoHostsFile);
  EXPECT_TRUE(WaitUntil(
      [&] { return log.Contains("the time server 127.0.0.1:no-such-service cannot be asked: "); }));
}

TEST(NetworkTime, AsksEachAddressOnceAndOnlyTheHostsFilesServers) {
  ManualClock clock;
  FakeTimeServer listed;
  FakeTimeServer given;
  const nexo::test::TempDir directory;
  const std::string port = listed.name().substr(listed.name().find(':'));
  nexo::test::WriteText(directory.File("ntp.hosts"), "# ours\n127.0.0.1" + port + "\n127.1" + port +
                                                         "\n " + given.name() + "\n");
  NetworkTimeClock ntp({given.name()}, directory.File("ntp.hosts"));
  ASSERT_TRUE(FirstQueries(clock));
  EXPECT_TRUE(listed.TakeQuery());
  // A second query here would mean that the address was asked once for each spelling.
  EXPECT_FALSE(listed.TakeQuery());
  EXPECT_FALSE(given.TakeQuery());
  EXPECT_EQ(NtpServerAssociation::ipAddrFromName("127.1"), "127.0.0.1");
}

TEST(NetworkTime, RestsInTheBackgroundAndEndsWithTheApplication) {
  using enum platform::AppEvent;
  ManualClock clock;
  FakeTimeServer server;
  NetworkTimeClock ntp({server.name()}, kNoHostsFile);
  ASSERT_TRUE(FirstQueries(clock));
  ASSERT_TRUE(server.WaitForQuery());
  server.Answer({.trip_s = 0.200}, clock);
  ASSERT_TRUE(WaitForMaxDiff(ntp, 0.200));

  platform::PostAppEvent(kDidEnterBackground);
  // Checked without waiting: the associations must be inactive by the time the event has been
  // posted.
  EXPECT_EQ(ntp.networkMaxDiff(), 0);  // Inactive.
  ASSERT_TRUE(WaitUntil([] { return !IsPolling(); }));
  platform::PostAppEvent(kWillEnterForeground);
  ASSERT_TRUE(WaitUntil(IsPolling));

  platform::PostAppEvent(kWillTerminate);
  ASSERT_TRUE(WaitUntil([] { return !IsPolling(); }));
  platform::PostAppEvent(kWillEnterForeground);
  // Longer than the 2.5 s within which a restarted clock would send its first query.
  clock.AdvanceMs(3000);
  ASSERT_TRUE(WaitUntil([] { return !IsPolling(); }));
  EXPECT_FALSE(server.TakeQuery());
}

TEST(AuthKeyExpiry, IsTheLeadingDigits) {
  // The digits end at the first hyphen. Without a leading digit there is no expiry, and a
  // parameter whose name merely ends in auth_key does not count.
  EXPECT_EQ(AuthKeyExpiry("rtmp://h/a/s?x=1&auth_key=1700000000-0-0-abc"), 1'700'000'000);
  EXPECT_EQ(AuthKeyExpiry("rtmp://h/a/s?auth_key=abc"), std::nullopt);
  EXPECT_EQ(AuthKeyExpiry("rtmp://h/a/s?my_auth_key=12"), std::nullopt);
}

}  // namespace
}  // namespace diagnostics
