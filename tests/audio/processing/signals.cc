/*
 * Builds 16-bit test signals, measures them, and converts between them and the one-band float
 * frames that the processing module works on. Noise and chords share one renderer, which rounds
 * and saturates, and scaling and mixing saturate too, so loud input clips instead of wrapping.
 * Random parts take a fixed seed or the caller's, so a run can be repeated. Captured log lines
 * live in one file-level vector that every ApmLogCapture shares.
 */
#include "audio/processing/signals.h"

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>

#include "audio/processing/dsp/sample_math.h"
#include "support/tones.h"
#include "support/tools.h"

namespace nexo::test {
namespace {

using corvyn_apm::ApmParameter;
using corvyn_apm::SaturateToInt16;

constexpr double kTwoPi = 2 * std::numbers::pi;

// File-level because the log callback is a lambda without captures and can reach only static
// state. Two captures alive at once would share it: the second clears the first's lines, and
// whichever goes first removes the callback for both.
std::vector<std::string> log_lines;

double Amplitude(double level_db) { return 32768 * std::pow(10, level_db / 20); }

// Samples signal(time in seconds).
template <typename Signal>
Pcm Render(double seconds, int rate, Signal signal) {
  Pcm samples(static_cast<size_t>(std::lround(seconds * rate)));
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = SaturateToInt16(std::round(signal(static_cast<double>(i) / rate)));
  }
  return samples;
}

}  // namespace

Pcm ToneAt(double hz, double level_db, double seconds, int rate) {
  const auto frames = static_cast<size_t>(std::lround(seconds * rate));
  // 0 dB gives an amplitude of 32768, one more than an int16_t holds, hence the cap; -6 dB gives
  // about 16423.
  return Tone(hz, rate, frames, std::min(Amplitude(level_db), 32767.0));
}

Pcm WhiteNoise(double level_db, double seconds, int rate, unsigned seed) {
  std::mt19937 random(seed);
  // The standard deviation of noise around zero is its RMS, so the level is an RMS. Peaks reach
  // well beyond it, and near full scale they clip.
  std::normal_distribution<double> noise(0, Amplitude(level_db));
  return Render(seconds, rate, [&](double) { return noise(random); });
}

Pcm Chords(double seconds) {
  // Semitones from 440 Hz, one row for each half second: t = 1.2 gives 2.4, so row 2. The rows
  // repeat after two seconds.
  constexpr int kSemitones[4][3] = {{0, 4, 7}, {5, 9, 12}, {7, 11, 14}, {-3, 0, 4}};
  return Render(seconds, 16000, [&](double t) {
    double sum = 0;
    for (const int semitone : kSemitones[static_cast<int>(2 * t) % 4]) {
      const double hz = 440 * std::exp2(semitone / 12.0);
      for (int harmonic = 1; harmonic <= 4; ++harmonic) {
        sum += std::sin(kTwoPi * hz * harmonic * t) / harmonic;
      }
    }
    // The decay starts again at 1 with each chord and falls to about 0.37. Three notes of
    // harmonics 1 + 1/2 + 1/3 + 1/4 sum to at most 6.25, so the peak stays below 15625 and nothing
    // clips.
    return 2500 * sum * std::exp(-2 * std::fmod(t, 0.5));
  });
}

Pcm Speech(double peak_db, double seconds, int rate) {
  Pcm speech = SpeechSamples(rate);
  // Cuts the recording or pads it with zeros. The peak is measured afterwards, so the part that is
  // kept reaches the level; that part must not be all silence, as the gain divides by its peak.
  speech.resize(static_cast<size_t>(std::lround(seconds * rate)));
  return Scaled(speech, Amplitude(peak_db) / corvyn_apm::PeakAbs(speech));
}

Pcm Scaled(PcmView samples, double gain) {
  Pcm scaled;
  for (const int16_t sample : samples) scaled.push_back(SaturateToInt16(std::round(sample * gain)));
  return scaled;
}

Pcm Mixed(PcmView a, PcmView b) {
  Pcm sum(a.begin(), a.end());
  // The operands are promoted to int, so 30000 + 10000 is 40000 before it saturates to 32767. What
  // `a` has beyond the end of `b` stays unchanged.
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) sum[i] = SaturateToInt16(a[i] + b[i]);
  return sum;
}

Pcm RoomEcho(PcmView played, int delay_ms) {
  std::vector<float> source(played.begin(), played.end());
  std::vector<float> heard(played.size());
  std::mt19937 random(7);
  const auto add_path = [&](size_t delay, double gain) {
    // Drops the last `delay` source samples so that both spans have one length. A delay longer
    // than the source would wrap the subtraction, so `played` needs at least 16 * delay_ms + 639
    // samples to hold every possible reflection.
    corvyn_apm::AddScaled(std::span(source).first(source.size() - delay), static_cast<float>(gain),
                          std::span(heard).subspan(delay));
  };
  const auto direct = static_cast<size_t>(16 * delay_ms);
  add_path(direct, 0.5);
  // Reflections come 5 to 34 samples apart with a random sign, fading from about 0.105 at lag 20.
  // The fixed seed gives the same room on each call.
  for (size_t lag = 20; lag < 640; lag += 5 + random() % 30) {
    add_path(direct + lag,
             (random() % 2 ? 0.12 : -0.12) * std::exp(-static_cast<double>(lag) / 150));
  }
  Pcm samples(heard.size());
  corvyn_apm::FloatToInt16(heard, samples);
  return samples;
}

PcmView Seconds(PcmView samples, double from, double to, int rate) {
  const auto first = static_cast<size_t>(std::lround(from * rate));
  const auto last = static_cast<size_t>(std::lround(to * rate));
  // Only the end is checked: `from` must not be negative or exceed `to`. The result is a view, so
  // the samples must outlive it.
  if (last > samples.size()) throw std::out_of_range("the signal is too short");
  return samples.subspan(first, last - first);
}

double RmsDb(PcmView samples) {
  // Keeps the logarithm finite for silence: 160 zero samples give about -172 dB.
  double energy = 1e-6;
  for (const double sample : samples) energy += sample * sample;
  return 10 * std::log10(energy / static_cast<double>(samples.size()) / (32768.0 * 32768));
}

int LargestStep(PcmView samples) {
  int step = 0;
  for (size_t i = 1; i < samples.size(); ++i)
    step = std::max(step, std::abs(samples[i] - samples[i - 1]));
  return step;
}

corvyn_apm::FloatBands FrameOf(PcmView samples, size_t index, size_t length) {
  corvyn_apm::FloatBands frame({1, length});
  corvyn_apm::Int16ToFloat(samples.subspan(index * length, length), frame[0]);
  return frame;
}

void AppendLowBand(const corvyn_apm::FloatBands& frame, Pcm& samples) {
  for (const float sample : frame[0]) {
    // Checked before the conversion, whose int16_t result would hide the bad value. Samples ahead
    // of it have already been appended.
    if (!std::isfinite(sample)) throw std::domain_error("a sample is not finite");
    samples.push_back(SaturateToInt16(sample));
  }
}

ApmLogCapture::ApmLogCapture() {
  log_lines.clear();
  corvyn_apm::CorvynAP::SetLogCallback(
      [](const char* text, int length) { log_lines.emplace_back(text, length); });
}

ApmLogCapture::~ApmLogCapture() { corvyn_apm::CorvynAP::SetLogCallback(nullptr); }

const std::vector<std::string>& ApmLogCapture::lines() const { return log_lines; }

int ApmLogCapture::Count(std::string_view text) const {
  return static_cast<int>(std::ranges::count_if(
      log_lines, [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

int SetUpAsPusher(corvyn_apm::CorvynAP& apm, int channels, int rate) {
  constexpr std::pair<ApmParameter, int> kSettings[] = {
      {ApmParameter::kGainControl, 1},      {ApmParameter::kAgcMode, 2},
      {ApmParameter::kTargetLevelDbfs, 1},  {ApmParameter::kCompressionGaindB, 9},
      {ApmParameter::kLimiterEnable, 1},    {ApmParameter::kGainAdaptiveMode, 5},
      {ApmParameter::kNoiseSuppression, 1}, {ApmParameter::kNoisePolicy, 2},
  };
  int result = apm.Init(channels, 0, rate, rate, rate);
  for (const auto& [id, value] : kSettings) {
    // After a failure the remaining settings are skipped, so the caller gets the first error.
    if (result == corvyn_apm::kApmOk) result = apm.SetParameter(id, value);
  }
  return result;
}

}  // namespace nexo::test
