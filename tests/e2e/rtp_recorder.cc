#include "e2e/rtp_recorder.h"

#include <cmath>
#include <span>
#include <vector>

#include "base/byte_writer.h"
#include "support/files.h"

namespace nexo::test {
namespace {

constexpr uint8_t kFileHeader[] = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
constexpr size_t kTagHeaderBytes = 11;
constexpr uint8_t kAacHead[] = {0xaf, 1};
constexpr uint8_t kKeyFrameHead[] = {0x17, 1, 0, 0, 0};
constexpr uint8_t kInterFrameHead[] = {0x27, 1, 0, 0, 0};
// Room for a track that begins before the first frame to arrive.
constexpr double kLeadSeconds = 1;

// ffmpeg reads Annex B and ADTS inside FLV as they are, so no sequence header is needed.
void WriteTag(rtc::ByteWriter& out, uint8_t type, uint32_t time_ms, std::span<const uint8_t> head,
              std::span<const uint8_t> data) {
  const auto size = static_cast<uint32_t>(head.size() + data.size());
  out.WriteU8(type);
  out.WriteU24(size);
  out.WriteU24(time_ms);
  out.WriteU8(time_ms >> 24);
  out.WriteU24(0);
  out.WriteBytes(head);
  out.WriteBytes(data);
  out.WriteU32(kTagHeaderBytes + size);
}

}  // namespace

RtpRecorder::RtpRecorder(const std::string& stem)
    : path_(stem + ".flv"),
      spool_(stem + ".spool", std::ios::in | std::ios::out | std::ios::trunc | std::ios::binary) {}

void RtpRecorder::Add(const RtpReceiverPeer::Frame& frame) {
  const Entry entry = {frame.media == RtpReceiverPeer::Media::kAudio, frame.key, frame.timestamp,
                       static_cast<uint32_t>(frame.data.size())};
  Track& track = entry.is_audio ? audio_ : video_;
  track.clock = frame.clock;
  track.last_timestamp = frame.timestamp;
  spool_.write(reinterpret_cast<const char*>(&entry), sizeof(entry));
  spool_.write(reinterpret_cast<const char*>(frame.data.data()), entry.size);
}

// Without a report on both, the tracks can only be taken to end together.
double RtpRecorder::Seconds(const Entry& entry) const {
  const Track& track = entry.is_audio ? audio_ : video_;
  const auto clock = audio_.clock && video_.clock
                         ? *track.clock
                         : RtpReceiverPeer::ClockPair{0, *track.last_timestamp};
  return clock.seconds + static_cast<int32_t>(entry.timestamp - clock.timestamp) / track.clock_rate;
}

Recording RtpRecorder::Finish() {
  std::vector<uint8_t> file;
  rtc::ByteWriter out(file);
  out.WriteBytes(kFileHeader);
  std::optional<double> origin;
  spool_.seekg(0);
  for (Entry entry; spool_.read(reinterpret_cast<char*>(&entry), sizeof(entry));) {
    std::vector<uint8_t> data(entry.size);
    spool_.read(reinterpret_cast<char*>(data.data()), entry.size);
    if (!origin) origin = Seconds(entry) - kLeadSeconds;
    const auto time_ms = static_cast<uint32_t>(std::lround(1000 * (Seconds(entry) - *origin)));
    if (entry.is_audio) {
      WriteTag(out, audio_.tag_type, time_ms, kAacHead, data);
    } else {
      WriteTag(out, video_.tag_type, time_ms, entry.key ? kKeyFrameHead : kInterFrameHead, data);
    }
  }
  WriteBytes(path_, file);
  return Recording(path_);
}

}  // namespace nexo::test
