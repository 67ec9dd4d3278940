/*
 * Converts between two rates by running each block through a chain of stages that Init() chooses.
 * Rates above 48000 Hz are first divided by 2 or 4, the core converts between the reduced rates,
 * and a last stage multiplies back up. Process() passes the block from stage to stage through two
 * swapped buffers. The stages carry history between blocks, so one object must serve one
 * continuous channel.
 */
#include "media/audio_resampler.h"

#include <algorithm>
#include <utility>

#include "media/audio_resampler_stages.h"

namespace rtmedia {
namespace {

using resampler::AllPassDecimator;
using resampler::AllPassInterpolator;
using Stages = std::vector<std::unique_ptr<resampler::Stage>>;

// The core works at this rate at most; half-band stages around it serve the higher ones.
constexpr int kMaxCoreRate = 48000;
constexpr int kMaxHighQualityRate = 24000;

// A ratio of output to input rate that a single filter table serves. With `halve_first`, the table
// covers what remains after halving: 48000 to 8000 Hz is 1/6, done as 1/2 and then 1/3.
struct DownFirPath {
  int numerator;
  int denominator;
  bool halve_first;
  const resampler::DownFirTable& table;
};

constexpr DownFirPath kDownFirPaths[] = {
    {3, 4, false, resampler::kDown3Of4}, {2, 3, false, resampler::kDown2Of3},
    {1, 2, false, resampler::kDown1Of2}, {3, 8, false, resampler::kDown3Of8},
    {1, 3, false, resampler::kDown1Of3}, {1, 4, true, resampler::kDown1Of2},
    {1, 6, true, resampler::kDown1Of3},
};

// Ratios over 441 arise from rates such as 44100 Hz: 160/441 of it is 16000 Hz.
struct ArmaPath {
  int numerator;
  const resampler::ArmaTable& table;
};

constexpr int kArmaDenominator = 441;
constexpr ArmaPath kArmaPaths[] = {
    {80, resampler::kArma80Of441},   {120, resampler::kArma120Of441},
    {160, resampler::kArma160Of441}, {240, resampler::kArma240Of441},
    {320, resampler::kArma320Of441},
};

// Brings a rate down to the core's limit: 96000 Hz gives 2, and 192000 Hz gives 4.
int FactorAboveCore(int rate) {
  if (rate > 2 * kMaxCoreRate) return 4;
  return rate > kMaxCoreRate ? 2 : 1;
}

template <typename Stage, typename... Args>
void Add(Stages& stages, Args&&... args) {
  stages.push_back(std::make_unique<Stage>(std::forward<Args>(args)...));
}

void AddCore(Stages& stages, int input_rate, int output_rate) {
  if (output_rate == input_rate) return;
  if (output_rate == 2 * input_rate) return Add<resampler::HighQualityInterpolator>(stages);

  for (const DownFirPath& path : kDownFirPaths) {
    // Multiplying crosswise compares the ratios exactly, where a division would round.
    if (output_rate * path.denominator != input_rate * path.numerator) continue;
    if (path.halve_first) Add<AllPassDecimator>(stages, 2);
    return Add<resampler::DownFir>(stages, path.table);
  }

  const ArmaPath* const arma = std::ranges::find_if(kArmaPaths, [&](const ArmaPath& path) {
    return output_rate * kArmaDenominator == input_rate * path.numerator;
  });
  // The general case prepares the sound for the fractional filter. A listed ratio is low-passed at
  // its own rate, and others are doubled first, so 44100 to 48000 Hz goes through 88200 Hz.
  if (arma != std::end(kArmaPaths)) {
    Add<resampler::ArmaLowPass>(stages, arma->table);
  } else if (input_rate <= kMaxHighQualityRate) {
    Add<resampler::HighQualityInterpolator>(stages);
  } else {
    Add<AllPassInterpolator>(stages, 2);
  }
  Add<resampler::FractionalFir>(stages);
}

}  // namespace

// These are defined here because the header only declares Stage, and destroying a unique_ptr needs
// the complete type.
AudioResampler::AudioResampler() = default;
AudioResampler::AudioResampler(AudioResampler&&) noexcept = default;
AudioResampler& AudioResampler::operator=(AudioResampler&&) noexcept = default;
AudioResampler::~AudioResampler() = default;

bool AudioResampler::Init(int input_rate, int output_rate) {
  stages_.clear();
  // Zero rates mark the object as unusable until the range check has passed, and Process() tests
  // for them.
  input_rate_ = output_rate_ = 0;
  const auto [lower, higher] = std::minmax(input_rate, output_rate);
  if (lower < kMinRate || higher > kMaxRate) return false;

  input_rate_ = input_rate;
  output_rate_ = output_rate;
  const int pre_factor = FactorAboveCore(input_rate);
  post_factor_ = FactorAboveCore(output_rate);
  if (pre_factor > 1) Add<AllPassDecimator>(stages_, pre_factor);
  // If both reduced rates are equal, as from 96000 to 48000 Hz, the core adds no stage.
  AddCore(stages_, input_rate / pre_factor, output_rate / post_factor_);
  if (post_factor_ > 1) Add<AllPassInterpolator>(stages_, post_factor_);
  return true;
}

size_t AudioResampler::OutputLength(size_t input_length) const {
  // The 64-bit product is divided last, so 220 samples from 22050 to 8000 Hz give 79.
  return input_rate_ == 0 ? 0 : uint64_t{input_length} * output_rate_ / input_rate_;
}

bool AudioResampler::Process(std::span<const int16_t> input, std::span<int16_t> output) {
  const size_t length = OutputLength(input.size());
  if (input_rate_ == 0 || length > output.size()) return false;

  // The input is copied before anything is written, which is what allows `output` to overlap it.
  block_.assign(input.begin(), input.end());
  for (const auto& stage : stages_) {
    // The length is the one due before the final multiplication. Only the polyphase stages use it;
    // the others derive theirs from the input.
    stage->Process(block_, length / post_factor_, next_block_);
    // Swapping makes this result the next stage's input and keeps both allocations.
    block_.swap(next_block_);
  }
  // The half-band stages work in pairs, which can leave a block of odd length a little short.
  block_.resize(length, block_.empty() ? int16_t{0} : block_.back());
  std::ranges::copy(block_, output.begin());
  return true;
}

}  // namespace rtmedia
