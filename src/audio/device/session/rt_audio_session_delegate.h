#pragma once

#include <cstdint>

#include "platform/sound/audio_route.h"

namespace rtmedia {

class RtAudioSession;

// Hears what happens to the audio session. Called on whichever thread causes the event, so a
// delegate hands its work to a thread of its own.
class RtAudioSessionDelegate {
 public:
  virtual ~RtAudioSessionDelegate() = default;

  virtual void audioSessionDidBeginInterruption(RtAudioSession&) {}
  virtual void audioSessionDidEndInterruption(RtAudioSession&, bool /*should_resume_session*/) {}
  virtual void audioSessionDidChangeRoute(RtAudioSession&, platform::RouteChangeReason,
                                          const platform::AudioRoute& /*current_route*/) {}
  virtual void audioSessionMediaServerTerminated(RtAudioSession&) {}
  virtual void audioSessionMediaServerReset(RtAudioSession&) {}
  virtual void audioSessionDidChangeCanPlayOrRecord(RtAudioSession&, bool /*can*/) {}
  virtual void audioSessionDidStartPlayOrRecord(RtAudioSession&) {}
  virtual void audioSessionDidStopPlayOrRecord(RtAudioSession&) {}
  virtual void audioSessionDidChangeOutputVolume(RtAudioSession&, float /*volume*/) {}
  virtual void audioSessionDidDetectPlayoutGlitch(RtAudioSession&, int64_t /*total_glitches*/) {}
};

}  // namespace rtmedia
