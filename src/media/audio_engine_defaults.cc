/*
 * Serves one constant set of defaults and picks a rate by mode, with 16000 Hz for any mode outside
 * 0 and 16 to 19.
 */
#include "media/audio_engine_defaults.h"

const AudioEngineDefaults& AudioEngineDefaults::Instance() {
  static constexpr AudioEngineDefaults kDefaults;
  return kDefaults;
}

int AudioSampleRateForMode(int mode) {
  constexpr int kFirstFullBandMode = 16;
  constexpr int kLastFullBandMode = 19;
  if (mode >= kFirstFullBandMode && mode <= kLastFullBandMode) return 48000;
  return mode == 0 ? 8000 : 16000;
}
