/*
 * Times one server's clock against the local one over UDP. queryTimeServer sends a packet stamped
 * with the local time and remembers the stamp; ReceiveAnswer hands a datagram to decodePacket,
 * which accepts it only if it carries that stamp back. The four timestamps then give an offset, or
 * infinity if the answer is refused, and reportFromDelegate puts it in a ring of eight, from which
 * it derives the averaged offset and the verdict on trust. No query falls due until enable has
 * been called.
 */
#include "diagnostics/network_time/ntp_server_association.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "base/byte_reader.h"
#include "base/byte_writer.h"
#include "base/logging.h"
#include "base/string_format.h"

namespace diagnostics {
namespace {

// Seconds between queries, by polling interval index. Only 0, 4, 5 and 6 are used.
constexpr double kPollIntervalSeconds[] = {
    2, 4, 4, 4, 4, 8, 8, 16, 32, 511, 1024, 2048, 4096, 8192, 16384, 32768, 65536, 131072};
constexpr size_t kSettledIntervalIndex = 4;
// Stratum 1 and 2 servers are asked every 8 seconds.
constexpr int kIntervalIndexAboveStratum = 7;

constexpr uint8_t kVersion4Client = 0x23;
constexpr int kServerMode = 4;
constexpr uint32_t kOneSecond = 0x10000;  // 16.16 fixed point.
constexpr char kNtpPort[] = "123";

constexpr double kMaxDispersionMs = 100;
constexpr double kMaxReferenceAgeSeconds = 3600;
// An offset below this is taken for a server that echoes our own time.
constexpr double kLeastGoodOffset = 0.0001;
constexpr double kLeastDeviatingOffset = 0.001;
constexpr double kHarmlessOffset = 0.05;
constexpr int kMaxBadOffsets = 3;
constexpr int kLeastKnownOffsets = 5;

// Calls `take` with each address that the resolver gives, until it returns false. Returns the
// resolver's error, or 0.
int ForEachAddress(const std::string& host, const char* port,
                   const std::function<bool(const addrinfo&, const std::string&)>& take) {
  const addrinfo hints = {.ai_socktype = SOCK_DGRAM};
  addrinfo* answers = nullptr;
  if (const int error = getaddrinfo(host.c_str(), port, &hints, &answers); error != 0) {
    return error;
  }
  for (const addrinfo* answer = answers; answer != nullptr; answer = answer->ai_next) {
    char address[NI_MAXHOST] = {};
    if (getnameinfo(answer->ai_addr, answer->ai_addrlen, address, sizeof address, nullptr, 0,
                    NI_NUMERICHOST) == 0 &&
        !take(*answer, address)) {
      break;
    }
  }
  freeaddrinfo(answers);
  return 0;
}

}  // namespace

NtpServerAssociation::NtpServerAssociation(std::string server, os::FileDescriptor socket)
    : server_(std::move(server)), socket_(std::move(socket)) {}

std::optional<std::string> NtpServerAssociation::ipAddrFromName(const std::string& host) {
  std::optional<std::string> first;
  ForEachAddress(host, nullptr, [&](const addrinfo&, const std::string& address) {
    first = address;
    return false;
  });
  return first;
}

void NtpServerAssociation::ConnectToEachAddress(
    const std::string& server, std::map<std::string, os::FileDescriptor>& sockets) {
  // A single colon marks a port. An IPv6 address such as "::1" has more than one and is taken
  // whole as the host.
  const size_t colon = std::ranges::count(server, ':') == 1 ? server.find(':') : server.npos;
  const std::string port = colon == server.npos ? kNtpPort : server.substr(colon + 1);
  const int error = ForEachAddress(
      server.substr(0, colon), port.c_str(),
      [&](const addrinfo& answer, const std::string& address) {
        os::FileDescriptor udp(
            ::socket(answer.ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        // Connecting a UDP socket sends nothing; it only fixes the peer, so success does not show
        // that a server is there.
        if (udp.valid() && connect(udp.get(), answer.ai_addr, answer.ai_addrlen) == 0) {
          // An address and port already in the map keep their first socket, so names that lead to
          // the same server yield one entry.
          sockets.emplace(address + ":" + port, std::move(udp));
        } else {
          NEXO_LOG_ERRNO(LS_WARNING)
              << "the time server " << server << " at " << address << " cannot be asked";
        }
        return true;
      });
  // Otherwise the device's own clock is used without a word of why.
  if (error != 0) {
    NEXO_LOG(LS_WARNING) << "the time server " << server
                         << " cannot be asked: " << gai_strerror(error);
  }
}

double NtpServerAssociation::dateFromNetworkTime(ntpTime time) {
  return ntpSeconds(time) - static_cast<double>(kSecondsFrom1900To1970);
}

// The order counts: the first query is timed with the index as it stands, 0 in a new association,
// hence 1.5 to 2.5 seconds. The settled interval is for the queries after it, until an answer's
// stratum changes it.
void NtpServerAssociation::enable() {
  ForgetOffsets();
  ScheduleQuery();
  polling_interval_index_ = kSettledIntervalIndex;
}

// Dropping the awaited stamp makes an answer still under way count for nothing; otherwise it could
// set active_ again.
void NtpServerAssociation::snooze() {
  next_query_ = os::kNoDeadline;
  awaited_.reset();
  active_ = false;
}

void NtpServerAssociation::finish() { snooze(); }

void NtpServerAssociation::ForgetOffsets() {
  offsets_ = {};
  next_offset_ = 0;
}

// The wobble keeps many clients from asking in step.
void NtpServerAssociation::ScheduleQuery() {
  const double wobble = std::uniform_real_distribution(0.75, 1.25)(random_);
  const std::chrono::duration<double> wait(wobble * kPollIntervalSeconds[polling_interval_index_]);
  next_query_ = os::Now() + std::chrono::duration_cast<os::Duration>(wait);
}

void NtpServerAssociation::queryTimeServer() {
  sendTimeQuery();
  ScheduleQuery();
}

// A query that is lost is simply asked again at the next interval.
void NtpServerAssociation::sendTimeQuery() {
  const std::vector<uint8_t> query = createPacket();
  if (socket_.valid()) send(socket_.get(), query.data(), query.size(), MSG_NOSIGNAL);
}

std::vector<uint8_t> NtpServerAssociation::createPacket() {
  constexpr uint8_t kStratum = 0;
  constexpr uint8_t kPoll = 4;
  constexpr auto kPrecision = static_cast<uint8_t>(-6);
  std::vector<uint8_t> packet = {kVersion4Client, kStratum, kPoll, kPrecision};
  rtc::ByteWriter out(packet);
  out.WriteU32(kOneSecond);  // Root delay.
  out.WriteU32(kOneSecond);  // Root dispersion.
  out.WriteZeros(kPacketSize - sizeof(ntpTime) - out.size());
  // Taken last, so that the time spent on the fields before it does not count as travel. It
  // replaces the stamp of an unanswered query, whose answer is then ignored.
  client_send_ = ntp_time_now();
  out.WriteU64(*(awaited_ = client_send_));
  return packet;
}

// A longer datagram is cut to the packet; a shorter one fails to decode.
bool NtpServerAssociation::ReceiveAnswer() {
  std::array<uint8_t, kPacketSize> answer;
  const ssize_t size = recv(socket_.get(), answer.data(), answer.size(), MSG_DONTWAIT);
  // Zero is an empty datagram, a negative size an error or nothing waiting. True says only that
  // something was read, not that it was accepted.
  if (size <= 0) return false;
  decodePacket(std::span(answer).first(static_cast<size_t>(size)));
  return true;
}

void NtpServerAssociation::decodePacket(std::span<const uint8_t> datagram) {
  // Read before decoding, which would otherwise lengthen the exchange, and kept aside until the
  // answer is known to be ours.
  const ntpTime arrived = ntp_time_now();
  rtc::ByteReader in(datagram);
  Header header;
  const uint8_t first = in.ReadU8();
  header.li = first >> 6;
  header.vn = (first >> 3) & 7;
  header.mode = first & 7;
  header.stratum = in.ReadU8();
  header.poll = in.ReadU8();
  header.prec = static_cast<int8_t>(in.ReadU8());
  header.root_delay_ms = in.ReadU32() * 1000.0 / kOneSecond;
  header.dispersion_ms = in.ReadU32() * 1000.0 / kOneSecond;
  header.refid = in.ReadU32();
  header.reference = in.ReadU64();
  const ntpTime origin = in.ReadU64();
  const ntpTime server_recv = in.ReadU64();
  const ntpTime server_send = in.ReadU64();
  // Only the first answer to the last query counts, so a stray, late or repeated datagram can
  // change nothing.
  if (!in.ok() || origin != awaited_) return;

  awaited_.reset();
  header_ = header;
  client_recv_ = arrived;
  server_recv_ = server_recv;
  server_send_ = server_send;
  // Marks a refused answer unless the checks below pass; roundtrip_ and max_diff_ then keep the
  // values of the last accepted one.
  offset_ = std::numeric_limits<double>::infinity();
  if (IsAcceptable()) {
    // With the local clock 2 s ahead and 0.1 s of travel each way: T1 100.00, T2 98.10, T3 98.15,
    // T4 100.25. The exchange is 0.25, the round trip 0.20, the offset (1.90 + 2.10) / 2 = 2.00
    // and max_diff_ 0.125. Travel cancels out only if it is equal both ways, so half the exchange
    // bounds the error.
    const double exchange = ntpDiffSeconds(client_send_, client_recv_);
    roundtrip_ = exchange - ntpDiffSeconds(server_recv_, server_send_);
    offset_ =
        (ntpDiffSeconds(server_recv_, client_send_) + ntpDiffSeconds(server_send_, client_recv_)) /
        2;
    max_diff_ = exchange / 2;
    offset_diff_ = ntpDiffSeconds(client_send_, header_.reference) - exchange / 2;
    active_ = true;
  }
  reportFromDelegate();
}

// A server that never set its clock sends a zero reference time, which no age limit could judge.
// If the local clock went back during the exchange, the exchange says nothing.
bool NtpServerAssociation::IsAcceptable() const {
  // Stratum 0 marks a message without usable time. The age of the reference is measured by the
  // server's own clock, so a wrong local clock cannot make it fail.
  return header_.mode == kServerMode && header_.stratum != 0 &&
         header_.dispersion_ms < kMaxDispersionMs && header_.reference != 0 &&
         ntpDiffSeconds(header_.reference, server_send_) < kMaxReferenceAgeSeconds &&
         ntpDiffSeconds(client_send_, client_recv_) >= 0;
}

void NtpServerAssociation::reportFromDelegate() {
  offsets_[next_offset_] = offset_;
  next_offset_ = (next_offset_ + 1) % offsets_.size();

  int good = 0;
  int bad = 0;
  double sum = 0;
  for (const std::optional<double>& offset : offsets_) {
    if (!offset) continue;
    const bool is_good = std::isfinite(*offset) && std::abs(*offset) >= kLeastGoodOffset;
    ++(is_good ? good : bad);
    if (is_good) sum += *offset;
  }
  const int empty = static_cast<int>(offsets_.size()) - good - bad;

  // Too little is known yet: zero corrects nothing, and trusty_ keeps its last value. A fourth bad
  // offset without a good one gives NaN and no trust.
  if (good == 0 && bad <= kMaxBadOffsets) {
    offset_ = 0;
  } else {
    offset_ = good > 0 ? sum / good : std::numeric_limits<double>::quiet_NaN();
    trusty_ = false;
    if (good > 0 && good + empty >= kLeastKnownOffsets) {
      double squares = 0;
      for (const std::optional<double>& offset : offsets_) {
        if (offset && std::isfinite(*offset) && std::abs(*offset) >= kLeastDeviatingOffset) {
          squares += (*offset - offset_) * (*offset - offset_);
        }
      }
      // Trusted if the mean is harmless or outweighs the spread. Offsets 0.30 and 0.34 have mean
      // 0.32 and deviation 0.02, and 0.32 > 0.04 passes; 0.30 and -0.10 have mean 0.10 and
      // deviation 0.20, and 0.10 > 0.40 fails. A single good offset has no spread and passes.
      trusty_ =
          std::abs(offset_) < kHarmlessOffset || std::abs(offset_) > 2 * std::sqrt(squares / good);
    }
  }
  // Other strata keep the interval they have. queryTimeServer has already scheduled the next
  // query, so a change shows from the one after.
  if (header_.stratum == 1 || header_.stratum == 2) {
    polling_interval_index_ = kIntervalIndexAboveStratum - header_.stratum;
  }
}

std::string NtpServerAssociation::prettyPrintPacket() const {
  return rtc::StringPrintf(
      "li %d, vn %d, mode %d, stratum %d, poll %d, prec %d, refid %08x, root delay %.3f ms, "
      "dispersion %.3f ms, reference %.6f",
      header_.li, header_.vn, header_.mode, header_.stratum, header_.poll, header_.prec,
      header_.refid, header_.root_delay_ms, header_.dispersion_ms,
      dateFromNetworkTime(header_.reference));
}

// The times are those of the last answer, while the offset is the average over the ring, so it
// need not follow from them.
std::string NtpServerAssociation::prettyPrintTimers() const {
  return rtc::StringPrintf("T1 %.6f, T2 %.6f, T3 %.6f, T4 %.6f, round trip %.3f s, offset %.3f s",
                           dateFromNetworkTime(client_send_), dateFromNetworkTime(server_recv_),
                           dateFromNetworkTime(server_send_), dateFromNetworkTime(client_recv_),
                           roundtrip_, offset_);
}

std::string NtpServerAssociation::description() const {
  return rtc::StringPrintf("%s stratum %d, offset %.3f s, round trip %.3f s, dispersion %.1f ms%s",
                           server_.c_str(), header_.stratum, offset_, roundtrip_,
                           header_.dispersion_ms, trusty_ ? "" : ", not trusted");
}

}  // namespace diagnostics
