#pragma once

#include <string>

namespace platform {

// The microphone and the loudspeaker of one pusher, by name. A device that is named and missing is
// an error when it is opened; nothing stands in for it silently.
struct SoundDevices {
  // "alsa:NAME"  an ALSA capture device
  // "FILE.wav"   the file, looped and converted to the format that is recorded
  // "tone"       a quiet tone, and a beep of 100 ms at each whole second of the wall clock
  // "silence"
  std::string input = "alsa:default";

  // "alsa:NAME"  an ALSA playback device
  // "FILE.wav"   a file that receives what is played
  // "null"
  std::string output = "alsa:default";
};

}  // namespace platform
