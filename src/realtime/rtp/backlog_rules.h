#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "realtime/common/engine_shared_state.h"
#include "realtime/common/rtp_packet_sender.h"

namespace rtqos {

// The lowest temporal layer that the pacer's backlog leaves no room for; nothing if all may go.
// It is never the base layer.
std::optional<int> LowestLayerToDrop(const EngineSharedState& state, bool is_screen);

// Keeps the video in the pacer short, so that audio is not delayed behind it. Any thread.
class BacklogRules {
 public:
  // `audio` and `screen` name the stream, for the log.
  BacklogRules(const rtmedia::Clock* clock, const EngineSharedState& state, RtpPacketSender& pacer,
               bool audio, bool screen);

  // Has all video thrown out when far too much waits. Returns the time of a clean-out, whoever
  // asked for it, that has happened since the last call.
  std::optional<int64_t> drop_video_frame_if_need();
  void DropPacedTemporalLayers(bool is_screen);
  // Makes way for a frame that needs none of those before it.
  void CleanPacedBuffers(bool is_screen);

  // Whether video was thrown out since the last call. True at most twice a second.
  bool TakePacerDroppedVideo();

 private:
  void DropLayersDownTo(int lowest, bool is_screen);

  const rtmedia::Clock* const clock_;
  const EngineSharedState& state_;
  RtpPacketSender& pacer_;
  const bool audio_;
  const bool screen_;

  std::mutex lock_;
  std::optional<int64_t> last_pacesend_queue_delete_time_;
  int64_t last_drop_report_ms_;
  bool pacer_dropped_video_ = false;
};

}  // namespace rtqos
