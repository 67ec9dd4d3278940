#include "media/pending_sei.h"

#include <array>
#include <utility>

#include "base/byte_writer.h"
#include "os/clock.h"

namespace avcore {
namespace {

using Uuid = std::array<uint8_t, 16>;
constexpr Uuid kApplicationUuid = {0x20, 0x18, 0x01, 0x17, 0x14, 0x30, 0x07, 0x01,
                                   0x96, 0x75, 0x19, 0xD4, 0x19, 0x81, 0x03, 0x07};
constexpr Uuid kDelayReportUuid = {0x3E, 0xF6, 0x70, 0xE9, 0x67, 0xF6, 0x44, 0x47,
                                   0xAA, 0x78, 0xB5, 0xB8, 0xF8, 0xB9, 0x3F, 0xC7};

constexpr uint8_t kH264SeiHeader[] = {0x06};
constexpr uint8_t kH265PrefixSeiHeader[] = {0x4E, 0x01};
constexpr uint8_t kUserDataUnregistered = 5;
constexpr uint8_t kTrailingBits = 0x80;
constexpr uint8_t kEmulationPrevention = 3;

std::vector<uint8_t> UserDataMessage(const Uuid& uuid, std::span<const uint8_t> data) {
  std::vector<uint8_t> message;
  rtc::ByteWriter out(message);
  out.WriteU8(kUserDataUnregistered);
  size_t size = uuid.size() + data.size();
  for (; size >= UINT8_MAX; size -= UINT8_MAX) out.WriteU8(UINT8_MAX);
  out.WriteU8(static_cast<uint8_t>(size));
  out.WriteBytes(uuid);
  out.WriteBytes(data);
  out.WriteU8(kTrailingBits);
  return message;
}

// Keeps the application's bytes from looking like a start code.
std::vector<uint8_t> PreventStartCodes(std::span<const uint8_t> message) {
  std::vector<uint8_t> escaped;
  int zeros = 0;
  for (const uint8_t byte : message) {
    if (zeros == 2 && byte <= kEmulationPrevention) {
      escaped.push_back(kEmulationPrevention);
      zeros = 0;
    }
    escaped.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return escaped;
}

}  // namespace

bool PendingSei::Set(std::span<const uint8_t> data, const SeiRules& rules) {
  if (data.empty() || data.size() > kMaxDataSize) return false;
  const Uuid& uuid = rules.source == SeiSource::kDelayReport ? kDelayReportUuid : kApplicationUuid;
  const std::lock_guard lock(mutex_);
  payload_ = PreventStartCodes(UserDataMessage(uuid, data));
  rules_ = rules;
  set_time_ms_ = os::MonotonicMillis();
  used_ = false;
  ++messages_;
  return true;
}

void PendingSei::Clear() {
  const std::lock_guard lock(mutex_);
  rules_.repeat_count = 0;
  ++messages_;
}

void PendingSei::GiveBack(const Insertion& insertion) {
  if (insertion.bytes.empty()) return;
  const std::lock_guard lock(mutex_);
  if (insertion.message != messages_) return;
  ++rules_.repeat_count;
  if (insertion.first_use) used_ = false;
}

PendingSei::Insertion PendingSei::Take(bool key_frame, VideoPacketCodec codec) {
  const std::lock_guard lock(mutex_);
  if (rules_.repeat_count <= 0 || (rules_.key_frames_only && !key_frame) ||
      os::MonotonicMillis() - set_time_ms_ < rules_.delay_ms) {
    return {};
  }
  --rules_.repeat_count;

  Insertion insertion = {
      .first_use = !std::exchange(used_, true), .source = rules_.source, .message = messages_};
  std::span<const uint8_t> header = kH264SeiHeader;
  if (codec == VideoPacketCodec::kH265) header = kH265PrefixSeiHeader;
  rtc::ByteWriter out(insertion.bytes);
  out.WriteU32(static_cast<uint32_t>(header.size() + payload_.size()));
  out.WriteBytes(header);
  out.WriteBytes(payload_);
  return insertion;
}

}  // namespace avcore
