#pragma once

// The process-wide defaults of the audio device. They never change.
struct AudioEngineDefaults {
  static const AudioEngineDefaults& Instance();

  double IoBufferSeconds() const { return low_latency ? 0.01 : 0.02; }

  int mode = 1;
  bool low_latency = false;
};

// The encoder's sample rate in Hz.
int AudioSampleRateForMode(int mode);
