/*
 * Changes the sample rate by the reduced ratio up_ / down_, either by stuffing zeros and filtering
 * or by linear interpolation. The constructor settles the kernel and the low-pass; Process then
 * feeds each channel's samples to one of two step functions. Filter state, phase and last sample
 * stay in the channel, so a stream may be cut into blocks anywhere between frames.
 */
#include "audio/processing/filters/resample.h"

#include <numeric>

#include "audio/processing/dsp/sample_math.h"
#include "audio/processing/filters/fda.h"
#include "base/checks.h"

namespace corvyn_apm {
namespace {

constexpr double kStopbandAttenuationDb = 90;

}  // namespace

RationalResampler::RationalResampler(const Config& config) {
  NEXO_CHECK(config.input_rate > 0 && config.output_rate > 0);
  NEXO_CHECK(config.channels == 1 || config.channels == 2);
  const int divisor = std::gcd(config.input_rate, config.output_rate);
  up_ = static_cast<size_t>(config.output_rate / divisor);
  down_ = static_cast<size_t>(config.input_rate / divisor);
  NEXO_CHECK(up_ <= kMaxUpFactor && down_ <= kMaxDownFactor);
  NEXO_CHECK(config.filter_order <= kMaxFilterOrder);
  // Must come before DesignLowPass, which reads kernel_.
  kernel_ = SelectKernel(config);
  channels_.assign(config.channels, Channel{DesignLowPass(config.filter_order)});
}

RationalResampler::Kernel RationalResampler::SelectKernel(const Config& config) const {
  const bool falling = up_ < down_;
  switch (config.kernel) {
    case KernelChoice::kShannon:
      // Skipping the filter is possible only at up_ == 1, where no zeros are inserted.
      return falling && up_ == 1 && config.decimate_only ? Kernel::kDecimate : Kernel::kShannon;
    case KernelChoice::kLinearFiltered:
    case KernelChoice::kLinearFilteredAlias:
      return falling ? Kernel::kFilterThenLinear : Kernel::kLinearThenFilter;
    case KernelChoice::kLinearFilteredWhenFalling:
      return falling ? Kernel::kFilterThenLinear : Kernel::kLinear;
    case KernelChoice::kLinearFilteredWhenRising:
      return falling ? Kernel::kLinear : Kernel::kLinearThenFilter;
    case KernelChoice::kLinear:
      break;
  }
  return Kernel::kLinear;
}

SectionCascade RationalResampler::DesignLowPass(int order) const {
  // At equal rates there is nothing to remove, and the design would put its poles on the circle.
  if (kernel_ == Kernel::kLinear || kernel_ == Kernel::kDecimate || up_ == down_) return {};

  const bool zero_stuffed = kernel_ == Kernel::kShannon;
  // The low-pass runs at the higher rate, or at up_ times the input rate when zeros are stuffed.
  // From 44100 to 48000, up_ is 160 and down_ 147, so the edge is 147/320 for linear kernels and
  // 1/320 for stuffing.
  const double edge = static_cast<double>(zero_stuffed ? 1 : std::min(up_, down_)) /
                      static_cast<double>(2 * std::max(up_, down_));
  SecondOrderSections sections = Cheby2LowPass(order, edge, kStopbandAttenuationDb);
  if (zero_stuffed && !sections.numerator.empty()) {
    // Stuffing spreads each sample over up_ positions and lowers the level by that factor. Scaling
    // the first section's three coefficients restores it.
    for (float& b : std::span(sections.numerator).first(3)) b *= static_cast<float>(up_);
  }
  return SectionCascade(sections.numerator, sections.denominator, 2);
}

size_t RationalResampler::MaxOutputSize(size_t input_size) const {
  // The extra frame covers a block that starts right on an output: at 1/3, 10 frames give outputs
  // at 0, 3, 6 and 9.
  return (input_size / channels_.size() * up_ / down_ + 1) * channels_.size();
}

template <typename Emit>
void RationalResampler::ShannonStep(Channel& channel, float sample, Emit emit) const {
  for (size_t position = 0; position < up_; ++position) {
    // Every position goes through the filter, even those not emitted, because its feedback depends
    // on them all.
    const float filtered = channel.low_pass(position == 0 ? sample : 0);
    if (position != channel.distance) continue;
    emit(filtered);
    channel.distance += down_;
  }
  // The loop leaves distance at up_ or more, so this cannot wrap. With up_ = 2 and down_ = 3 it
  // goes 0, 1, 2, 0, and three inputs yield two outputs.
  channel.distance -= up_;
}

template <typename Emit>
void RationalResampler::LinearStep(Channel& channel, float sample, Emit emit) const {
  if (kernel_ == Kernel::kFilterThenLinear) sample = channel.low_pass(sample);
  for (; channel.distance < up_; channel.distance += down_) {
    const float fraction = static_cast<float>(channel.distance) / static_cast<float>(up_);
    // Distance 0 yields the previous input sample, so the very first output comes from the initial
    // zero.
    const float value = sample * fraction + channel.previous * (1 - fraction);
    emit(kernel_ == Kernel::kLinearThenFilter ? channel.low_pass(value) : value);
  }
  channel.distance -= up_;
  channel.previous = sample;
}

std::span<int16_t> RationalResampler::Process(std::span<const int16_t> in, std::span<int16_t> out) {
  const size_t stride = channels_.size();
  NEXO_CHECK(in.size() % stride == 0 && out.size() >= MaxOutputSize(in.size()));
  size_t frames = 0;
  for (size_t c = 0; c < stride; ++c) {
    // Each channel counts from zero; as all go through the same distances, they end with the same
    // count.
    frames = 0;
    const auto emit = [&](float value) { out[stride * frames++ + c] = SaturateToInt16(value); };
    for (size_t i = c; i < in.size(); i += stride) {
      if (kernel_ == Kernel::kShannon || kernel_ == Kernel::kDecimate) {
        ShannonStep(channels_[c], in[i], emit);
      } else {
        LinearStep(channels_[c], in[i], emit);
      }
    }
  }
  return out.first(frames * stride);
}

}  // namespace corvyn_apm
