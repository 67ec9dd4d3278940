#pragma once

namespace audio_process {

enum class AudioSourceType {
  kMicrophone = 0,  // Passes through audio processing and the voice effects.
  kMusic = 1,       // Is also played on the loudspeaker.
  kExternal = 2,    // From the application.
};

}  // namespace audio_process
