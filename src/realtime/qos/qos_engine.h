#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "realtime/common/gray_switches.h"
#include "realtime/common/qos_notifications.h"
#include "realtime/qos/engine_callbacks.h"
#include "realtime/qos/engine_status.h"
#include "realtime/qos/media_kind.h"
#include "realtime/qos/stream_profile.h"

namespace rtqos {

struct AudioClientConfig {
  int8_t mode = 0;
  int8_t amd = 0;
  int8_t dtx = 0;
  int8_t engine_mode = 0;
};

// The sending side of one real-time push. Encoded frames and the peer's RTCP go in; paced RTP comes
// out, with advice on how to encode so that the streams fit the network.
//
//   frames ─▶ send streams ─▶ pacer ─▶ send_rtp
//   RTCP ─▶ congestion control ─▶ bandwidth allocator ─▶ dynamic controls ─▶ strategy callbacks
//
// Its threads run from construction to destruction. One host thread at a time calls it.
class QosEngine {
 public:
  explicit QosEngine(QosCallbacks callbacks);
  ~QosEngine();
  QosEngine(const QosEngine&) = delete;
  QosEngine& operator=(const QosEngine&) = delete;

  // One audio and four video streams can be published; any beyond those are logged and left out.
  void UpdateStreams(std::span<const rqse_stream_profile_s> profiles, StreamOperation operation);
  // Before streams end: waits, at most `limit`, until the pacer has sent what it holds of them.
  // Past the limit the pacer's next run sends the rest of each frame that has begun to leave and
  // drops the others; that run is waited for, however long it takes.
  void FinishSending(std::span<const uint32_t> ssrcs, std::chrono::milliseconds limit);

  // Both return whether the frame was taken. A stream that is unknown or suspended takes none, nor
  // does a video stream that has been advised a bitrate of 0; a video frame refused so counts
  // among those thrown out.
  bool AddAudioFrame(uint32_t ssrc, const rqse_audio_frame_s& frame);
  bool AddVideoFrame(uint32_t ssrc, const rqse_video_frame_s& frame);
  // Returns whether a stream of that kind could parse it.
  bool AddRtcp(std::span<const uint8_t> packet, MediaKind kind = MediaKind::kAny);
  void OnReceivedNotify(const notify_event_info& info);

  // Meant for once a second: it starts the next period of the statistics and writes the status log.
  rqse_status_s GetStatus();

  // The switches are the whole process's.
  // `flags` are the host's `kGrayFlag...` bits, which no switch follows.
  void UpdateGrayConfig(uint32_t flags, const rqse_gray_config_t& config);

  // The client's configuration. Streams that are already published keep what they were given.
  void SetClientRole(uint32_t profile, uint32_t role);
  void SetAudioConfig(const AudioClientConfig& config);
  void SetWendMode(uint32_t wend_mode);
  void SetH5Compatible(bool compatible);

  // 1 keeps the picture size and 2 merely favours it; other values leave the choice to the
  // switches.
  void SetVideoQualityFirst(uint8_t preference);
  // With `bypass` the encoders keep their bitrates, and audio has `fix_audio_red` redundant copies.
  void SetBitrateControlBypass(bool bypass, uint8_t fix_audio_red);

  // Somebody is about to watch: the large camera streams get a key frame a second for a while.
  void RequestShortGop();
  void SetParticipantNumber(uint16_t participant_number);
  // A negative delay leaves the known one.
  void SetAudioDeviceDelays(int playout_delay_ms, int record_delay_ms);

  // Video frames that never reached the receiver whole, since the engine was made: those the
  // pacer threw out before they had left whole, those refused by AddVideoFrame(), and those of
  // which a packet the receiver asked for again had grown too old to resend; and those that left
  // whole but need one of them, up to the next key frame. Any thread.
  int64_t VideoFramesThrownOut() const;
  // For streams whose session has ended without their receiver's leave, as when the connection
  // was lost: the video frames sent after the newest packet that their receiver acknowledged
  // (by feedback or in a receiver report) count among those thrown out. A receiver that has
  // acknowledged nothing is not thought to have lost anything.
  void CountVideoFramesNeverAcknowledged();
  // The same for these streams alone, as they end at the host's asking once the receiver has had
  // the time to acknowledge their last packets (see AcknowledgementWait()).
  void CountVideoFramesNeverAcknowledged(std::span<const uint32_t> ssrcs);
  // Whether the receiver of one of these video streams has acknowledged a packet of it, but not
  // yet its newest one.
  bool AwaitsAcknowledgement(std::span<const uint32_t> ssrcs) const;
  // How long, after FinishSending(), a receiver that is there takes at most to acknowledge the
  // last packets of these streams: its feedback interval and the round trip measured.
  // Nothing when that is longer than `limit`: what is not acknowledged by then may yet arrive.
  std::optional<std::chrono::milliseconds> AcknowledgementWait(
      std::chrono::milliseconds limit) const;

  // The audio device's record delay, once it is known.
  std::optional<int> GetRecordDelay() const;

  // Returns once all advice that follows from the calls so far has been delivered.
  void Flush();

 private:
  // AddVideoFrame() under the lock.
  bool TakeVideoFrame(uint32_t ssrc, const rqse_video_frame_s& frame);

  struct Parts;
  const std::unique_ptr<Parts> parts_;
};

}  // namespace rtqos
