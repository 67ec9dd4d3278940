// Puts the system's side of the process's audio session back when a test ends.

#pragma once

#include "audio/device/device_properties.h"
#include "platform/sound/audio_session.h"

namespace nexo::test {

// The process's audio session outlives each test: what a test scripted of the system (a forced
// rate, a lost media service, a refusal) or asked as the application (a mode, an activation kept by
// a restriction) must not reach the next one, nor the microphone's interruption that an unended
// interruption or a refused activation leaves raised. Declare it before the modules and plugins of
// a fixture, so that they have gone when it restores.
class SessionRestorer {
 public:
  SessionRestorer() = default;
  SessionRestorer(const SessionRestorer&) = delete;
  SessionRestorer& operator=(const SessionRestorer&) = delete;
  ~SessionRestorer() {
    platform::AudioSession::Shared().script().Restore();
    rtmedia::kMicInterrupted.Set(false);
  }
};

}  // namespace nexo::test
