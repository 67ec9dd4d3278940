// Test signals and measurements for the audio processing tests and benchmarks.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/processing/corvyn_apm.h"
#include "audio/processing/dsp/band_frame.h"

namespace nexo::test {

using Pcm = std::vector<int16_t>;
using PcmView = std::span<const int16_t>;

// Levels are in dB relative to full scale: the peak for tones, the RMS for noise.
Pcm ToneAt(double hz, double level_db, double seconds, int rate = 16000);
Pcm WhiteNoise(double level_db, double seconds, int rate = 16000, unsigned seed = 1);
// Chords of decaying harmonic notes, two a second, at 16 kHz.
Pcm Chords(double seconds);
// The recordings, scaled to this peak.
Pcm Speech(double peak_db, double seconds, int rate = 16000);

// These saturate. A sum is as long as `a`.
Pcm Scaled(PcmView samples, double gain);
Pcm Mixed(PcmView a, PcmView b);
// What a microphone hears of 16 kHz played in a room: the direct sound 6 dB down after `delay_ms`,
// and 40 ms of decaying reflections.
Pcm RoomEcho(PcmView played, int delay_ms);

PcmView Seconds(PcmView samples, double from, double to, int rate = 16000);
double RmsDb(PcmView samples);
// The largest difference between neighbouring samples; a wrapped sample makes it huge.
int LargestStep(PcmView samples);

// Frame `index` of a signal of one band.
corvyn_apm::FloatBands FrameOf(PcmView samples, size_t index, size_t length = 160);
// Throws on a sample that is not finite.
void AppendLowBand(const corvyn_apm::FloatBands& frame, Pcm& samples);

// Collects the module's log lines while it lives.
class ApmLogCapture {
 public:
  ApmLogCapture();
  ~ApmLogCapture();

  const std::vector<std::string>& lines() const;
  int Count(std::string_view text) const;
};

// Initialises and configures a module as the pusher does.
int SetUpAsPusher(corvyn_apm::CorvynAP& apm, int channels, int rate);
inline constexpr corvyn_apm::ApmModules kPusherModules = {.noise_suppression = true,
                                                          .gain_control = true};

}  // namespace nexo::test
