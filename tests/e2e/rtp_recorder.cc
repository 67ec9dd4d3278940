/*
 * Wraps each received frame in an FLV tag and appends it to a file, which ends up as a Recording.
 * Add must come before Finish, which closes the file.
 */
#include "e2e/rtp_recorder.h"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "base/byte_writer.h"

namespace nexo::test {
namespace {

using namespace std::string_view_literals;

// The sv suffix keeps all 13 bytes; as a plain C string it would end at the first zero.
constexpr auto kFileHeader = "FLV\1\5\0\0\0\x09\0\0\0\0"sv;
constexpr size_t kTagHeaderBytes = 11;
constexpr uint8_t kAudioTag = 8;
constexpr uint8_t kVideoTag = 9;
constexpr uint32_t kAudioClockKhz = 48;
constexpr uint32_t kVideoClockKhz = 90;
constexpr auto kAacHead = "\xaf\1"sv;
constexpr auto kKeyFrameHead = "\x17\1\0\0\0"sv;
constexpr auto kInterFrameHead = "\x27\1\0\0\0"sv;

}  // namespace

RtpRecorder::RtpRecorder(std::string path)
    : path_(std::move(path)), file_(path_, std::ios::binary) {
  file_ << kFileHeader;
}

// ffmpeg reads Annex B and ADTS inside FLV as they are, so no sequence header is needed.
void RtpRecorder::Add(const RtpReceiverPeer::Frame& frame) {
  const bool audio = frame.media == RtpReceiverPeer::Media::kAudio;
  has_video_ |= !audio;
  const std::string_view head = audio ? kAacHead : frame.key ? kKeyFrameHead : kInterFrameHead;
  // Brings both clocks to milliseconds: 48000 ticks of sound and 90000 of picture are each 1000
  // ms.
  const uint32_t time_ms = frame.timestamp / (audio ? kAudioClockKhz : kVideoClockKhz);
  const auto size = static_cast<uint32_t>(head.size() + frame.data.size());

  std::vector<uint8_t> tag;
  rtc::ByteWriter out(tag);
  out.WriteU8(audio ? kAudioTag : kVideoTag);
  out.WriteU24(size);
  out.WriteU24(time_ms);
  // FLV puts the top 8 bits of the time after the lower 24.
  out.WriteU8(time_ms >> 24);
  out.WriteU24(0);
  out.WriteString(head);
  out.WriteBytes(frame.data);
  // A 100-byte sound frame has size 102, and 113 here with the tag header.
  out.WriteU32(kTagHeaderBytes + size);
  file_.write(reinterpret_cast<const char*>(tag.data()), std::ssize(tag));
}

Recording RtpRecorder::Finish() {
  file_.close();
  return Recording(path_);
}

}  // namespace nexo::test
