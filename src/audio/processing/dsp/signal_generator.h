#pragma once

#include <cstdint>
#include <span>

namespace corvyn_apm {

enum class SignalType { kGaussianNoise = 0, kUniformNoise = 1, kSine = 8 };

// Makes noise or a tone on 16-bit PCM: dither, test signals, a modulator. Every run from a reset
// gives the same samples. One thread at a time.
class SignalGenerator {
 public:
  struct Config {
    SignalType type = SignalType::kUniformNoise;
    float level_db = 0;  // Relative to full scale.
    int channels = 1;    // Stereo gets the same value in both channels.
    // These concern only the sine.
    int sample_rate = 16000;
    float frequency_hz = 0;
    float start_phase = 0;
    bool multiply = false;  // Process multiplies its input by the tone instead of adding it.
  };

  SignalGenerator() = default;
  explicit SignalGenerator(const Config& config) { Configure(config); }

  // Keeps the random state and the phase.
  void Configure(const Config& config);
  // Overrides the amplitude that the level gave.
  void set_amplitude(float amplitude) { amplitude_ = amplitude; }
  // Restarts the signal and keeps the configuration.
  void Reset();

  // Writes the signal alone.
  void Generate(std::span<int16_t> out);
  // Writes one unrounded value per element, whatever the channel count.
  void Generate(std::span<float> out);
  // Mixes the signal into `in`, saturating. `out` may be `in`.
  void Process(std::span<const int16_t> in, std::span<int16_t> out);

 private:
  static constexpr uint32_t kInitialSeed = 13579;

  // Calls emit(i, value) for each of `count` interleaved samples.
  template <typename Emit>
  void Run(size_t count, size_t channels, Emit emit);
  float NextValue();
  float NextUniform();

  Config config_;
  float amplitude_ = 0;
  float phase_step_ = 0;
  uint32_t seed_ = kInitialSeed;
  float phase_ = 0;
  bool phase_started_ = false;
};

// Fills `values` with uniform numbers from 0 to 32767 and advances `seed`.
void UniformRandomArray(std::span<int16_t> values, uint32_t& seed);

}  // namespace corvyn_apm
