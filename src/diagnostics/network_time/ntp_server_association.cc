#include "diagnostics/network_time/ntp_server_association.h"

#include <cmath>

#include "base/byte_reader.h"
#include "base/byte_writer.h"
#include "base/string_format.h"

namespace diagnostics {
namespace {

constexpr double kPollIntervalSeconds[] = {2, 4, 4, 4, 4, 8, 8};
constexpr size_t kSettledIntervalIndex = 4;

constexpr uint8_t kVersion4Client = 0x23;
constexpr int kServerMode = 4;
constexpr uint32_t kOneSecond = 0x10000;  // 16.16 fixed point.

constexpr double kMaxDispersionMs = 100;
constexpr double kMaxReferenceAgeSeconds = 3600;
constexpr double kRefusedOffset = std::numeric_limits<double>::infinity();
// An offset below this is taken for a server that echoes our own time.
constexpr double kLeastGoodOffset = 0.0001;
constexpr double kLeastDeviatingOffset = 0.001;
constexpr double kHarmlessOffset = 0.05;
constexpr int kMaxBadOffsets = 3;

}  // namespace

void NtpServerAssociation::enable() {
  ForgetOffsets();
  ScheduleQuery();
  polling_interval_index_ = kSettledIntervalIndex;
}

void NtpServerAssociation::snooze() {
  next_query_ = os::kNoDeadline;
  query_time_.reset();
  active_ = false;
}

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

std::vector<uint8_t> NtpServerAssociation::queryTimeServer() {
  ScheduleQuery();
  return createPacket();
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
  out.WriteU64(query_time_.emplace(ntp_time_now()));
  return packet;
}

void NtpServerAssociation::decodePacket(std::span<const uint8_t> datagram) {
  const ntpTime arrived = ntp_time_now();
  rtc::ByteReader in(datagram);
  const int mode = in.ReadU8() & 7;
  const int stratum = in.ReadU8();
  in.Skip(6);  // Poll, precision and root delay.
  const double dispersion_ms = in.ReadU32() * 1000.0 / kOneSecond;
  in.Skip(4);  // Reference id.
  const ntpTime reference = in.ReadU64();
  const ntpTime asked = in.ReadU64();
  const ntpTime server_received = in.ReadU64();
  const ntpTime server_sent = in.ReadU64();
  if (!in.ok() || asked != query_time_) return;

  query_time_.reset();
  stratum_ = stratum;
  dispersion_ms_ = dispersion_ms;
  if (mode != kServerMode || stratum == 0 || dispersion_ms >= kMaxDispersionMs ||
      ntpDiffSeconds(reference, server_sent) >= kMaxReferenceAgeSeconds) {
    return reportFromDelegate(kRefusedOffset);
  }
  roundtrip_ = ntpDiffSeconds(asked, arrived) - ntpDiffSeconds(server_received, server_sent);
  max_diff_ = ntpDiffSeconds(asked, arrived) / 2;
  active_ = true;
  reportFromDelegate(
      (ntpDiffSeconds(server_received, asked) + ntpDiffSeconds(server_sent, arrived)) / 2);
}

void NtpServerAssociation::reportFromDelegate(double measured_offset) {
  offsets_[next_offset_++ % offsets_.size()] = measured_offset;
  if (stratum_ == 1 || stratum_ == 2) polling_interval_index_ = 7 - stratum_;

  int good = 0;
  int bad = 0;
  double sum = 0;
  for (const std::optional<double>& offset : offsets_) {
    if (!offset) continue;
    const bool is_good = std::isfinite(*offset) && std::abs(*offset) >= kLeastGoodOffset;
    ++(is_good ? good : bad);
    if (is_good) sum += *offset;
  }
  offset_ = good > 0 ? sum / good : 0;
  if (bad > kMaxBadOffsets) trusty_ = false;
  if (bad > kMaxBadOffsets || good == 0) return;

  double squares = 0;
  for (const std::optional<double>& offset : offsets_) {
    if (offset && std::isfinite(*offset) && std::abs(*offset) >= kLeastDeviatingOffset) {
      squares += (*offset - offset_) * (*offset - offset_);
    }
  }
  trusty_ =
      std::abs(offset_) < kHarmlessOffset || std::abs(offset_) > 2 * std::sqrt(squares / good);
}

std::string NtpServerAssociation::description() const {
  return rtc::StringPrintf("%s stratum %d, offset %.3f s, round trip %.3f s, dispersion %.1f ms%s",
                           server_.c_str(), stratum_, offset_, roundtrip_, dispersion_ms_,
                           trusty_ ? "" : ", not trusted");
}

}  // namespace diagnostics
