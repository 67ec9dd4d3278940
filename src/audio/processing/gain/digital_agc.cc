#include "audio/processing/gain/digital_agc.h"

#include <bit>

#include "audio/processing/dsp/sample_math.h"

namespace corvyn_apm {
namespace {

// Per millisecond, in Q16.
constexpr int64_t kFastDecay = -1000;
constexpr int64_t kSlowDecay = -65;
constexpr int64_t kSlowRise = 500;

constexpr int32_t kGateOffset = 1000;
constexpr int32_t kGateClosed = 2500;
// The share, out of 256, of the gain above that of the loudest level that a closed gate leaves.
constexpr int32_t kClosedGateShare = 178;

// A level as a position in the gain table.
struct TablePosition {
  explicit TablePosition(int32_t level)
      : zeros(level == 0 ? 31 : std::countl_zero(static_cast<uint32_t>(level))),
        fraction(static_cast<int32_t>((static_cast<uint32_t>(level) << zeros >> 19) & 0xFFF)) {}

  // Roughly -log2 of the level, in Q9.
  int32_t Depth() const { return (zeros << 9) - (fraction >> 3); }

  int zeros;
  int32_t fraction;  // Q12, toward the next louder entry.
};

int32_t ScaleQ16(int64_t factor, int64_t value) {
  return static_cast<int32_t>((factor * value) >> 16);
}

bool Overloads(int32_t envelope, int64_t gain) {
  // Keeps the squared gain within 32 bits.
  const int shift = gain >= 47453133 ? 17 - std::countl_zero(static_cast<uint32_t>(gain)) : 10;
  const int64_t power = (((envelope >> 12) + 1) * Square((gain >> shift) + 1)) >> 13;
  return power > (int64_t{INT16_MAX} << 22) >> (2 * shift);
}

}  // namespace

bool DigitalAgc::Process(Int16Bands& frame, int rate) {
  const std::optional<BandLayout> layout = BandLayoutFor(rate);
  if (!layout || layout->length != frame.length()) return false;

  Envelope envelope{};
  const size_t sub_frame_length = frame.length() / kSubFrames;
  for (size_t k = 0; k < kSubFrames; ++k) {
    for (const int32_t sample : frame[0].subspan(k * sub_frame_length, sub_frame_length)) {
      envelope[k] = std::max(envelope[k], sample * sample);
    }
  }

  Gains gains = Compress(envelope, activity_.Process(frame[0]));
  Gate(gains);
  Limit(envelope, gains);
  gain_ = gains.back();
  for (size_t band = 0; band < frame.bands(); ++band) Apply(gains, frame[band]);
  return true;
}

DigitalAgc::Gains DigitalAgc::Compress(const Envelope& envelope, int activity) {
  const int64_t slow_decay = (std::clamp(activity, 0, 1024) * kSlowDecay) >> 10;
  Gains gains = {gain_};
  for (size_t k = 0; k < kSubFrames; ++k) {
    fast_capacitor_ =
        std::max(fast_capacitor_ + ScaleQ16(kFastDecay, fast_capacitor_), envelope[k]);
    slow_capacitor_ += envelope[k] > slow_capacitor_
                           ? ScaleQ16(kSlowRise, envelope[k] - slow_capacitor_)
                           : ScaleQ16(slow_decay, slow_capacitor_);

    const TablePosition position(std::max(fast_capacitor_, slow_capacitor_));
    const int64_t quieter = gain_table_[static_cast<size_t>(position.zeros)];
    const int64_t louder = gain_table_[static_cast<size_t>(position.zeros - 1)];
    gains[k + 1] = quieter + (((louder - quieter) * position.fraction) >> 12);
  }
  return gains;
}

// Closes as the present level sinks below the held one and stops varying, which is what noise does.
void DigitalAgc::Gate(Gains& gains) {
  const int32_t gate = kGateOffset + TablePosition(fast_capacitor_).Depth() -
                       TablePosition(std::max(fast_capacitor_, slow_capacitor_)).Depth() -
                       activity_.short_term_deviation();
  previous_gate_ = gate < 0 ? 0 : (gate + 7 * previous_gate_) >> 3;
  if (previous_gate_ == 0) return;

  const int32_t share = kClosedGateShare + (std::max(kGateClosed - previous_gate_, 0) >> 5);
  for (int64_t& gain : std::span(gains).subspan(1)) {
    gain = gain_table_[0] + (((gain - gain_table_[0]) * share) >> 8);
  }
}

void DigitalAgc::Limit(const Envelope& envelope, Gains& gains) {
  for (size_t k = 0; k < kSubFrames; ++k) {
    while (Overloads(envelope[k], gains[k + 1])) gains[k + 1] = gains[k + 1] * 253 / 256;  // 0.1 dB
  }
  // A reduction must be complete when the sub-frame that needs it begins.
  for (size_t k = 1; k < kSubFrames; ++k) gains[k] = std::min(gains[k], gains[k + 1]);
}

void DigitalAgc::Apply(const Gains& gains, std::span<int16_t> band) {
  const size_t length = band.size() / kSubFrames;
  for (size_t k = 0; k < kSubFrames; ++k) {
    int64_t gain_q20 = gains[k] * 16;
    const int64_t step = (gains[k + 1] - gains[k]) * static_cast<int64_t>(16 / length);
    for (int16_t& sample : band.subspan(k * length, length)) {
      sample = SaturateToInt16((sample * (gain_q20 >> 4)) >> 16);
      gain_q20 += step;
    }
  }
}

}  // namespace corvyn_apm
