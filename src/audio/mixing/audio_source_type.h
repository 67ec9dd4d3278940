#pragma once

namespace audio_process {

enum class AudioSourceType {
  kMicrophone = 0,  // Passes through audio processing and the voice effects.
  kMusic = 1,       // Is also played on the loudspeaker.
  kExternal = 2,    // From the application.
  kMixed = 3,       // A further stream from the application, mixed into the sound of the push.
};

}  // namespace audio_process
