// Puts the system's side of the process's audio session back when a test ends.

#pragma once

#include <gtest/gtest.h>

#include "audio/device/device_properties.h"
#include "audio/device/session/rt_audio_session.h"
#include "platform/sound/audio_session.h"

namespace nexo::test {

// The process's audio session outlives each test: what a test scripted of the system (a forced
// rate, a lost media service, a refusal) or asked as the application (a mode, an activation kept by
// a restriction) must not reach the next one, nor the microphone's interruption that an unended
// interruption or a refused activation leaves raised. The wrapper is freed too, as the last module
// that used it would have: a restriction given to a module that never opened the session stays on
// it otherwise. Declare it before the modules and plugins of a fixture, so that they have gone.
class SessionRestorer {
 public:
  SessionRestorer() = default;
  SessionRestorer(const SessionRestorer&) = delete;
  SessionRestorer& operator=(const SessionRestorer&) = delete;
  ~SessionRestorer() {
    EXPECT_EQ(rtmedia::RtAudioSession::sharedInstance()->mediaSessionCount(), 0)
        << "a module has gone without ending its media session";
    rtmedia::RtAudioSession::freeInstance();
    platform::AudioSession::Shared().script().Restore();
    rtmedia::kMicInterrupted.Set(false);
  }
};

}  // namespace nexo::test
