/*
 * Converts between 16-bit frames and float bands, by one of three routes that the layout fixes at
 * construction: a three-band filter bank, a two-band QMF, or a plain conversion for a single band.
 * The filters carry state from frame to frame, so one object must see the consecutive frames of a
 * single channel.
 */
#include "audio/processing/filters/band_splitter.h"

#include "audio/processing/dsp/sample_math.h"
#include "base/checks.h"

namespace corvyn_apm {
namespace {

using FullBandFrame = std::array<float, kMaxBands * kMaxBandLength>;

}  // namespace

BandSplitter::BandSplitter(BandLayout layout) : layout_(layout) {
  // Whether this exists is what Split and Merge test first to choose their route.
  if (layout.bands == ThreeBandFilterBank::kNumBands) three_bands_.emplace(layout.frame_length());
}

void BandSplitter::Split(std::span<const int16_t> frame, FloatBands& bands) {
  NEXO_CHECK(frame.size() == layout_.frame_length() && bands.layout() == layout_);
  if (three_bands_) {
    FullBandFrame samples;
    three_bands_->Analysis(Int16ToFloat(frame, samples), bands);
  } else if (layout_.bands == 2) {
    // The QMF works on 16-bit samples, so the halves need integer storage before they become
    // floats.
    Int16Bands halves(layout_);
    qmf_analysis_.Split(frame, halves[0], halves[1]);
    Int16ToFloat(halves[0], bands[0]);
    Int16ToFloat(halves[1], bands[1]);
  } else {
    Int16ToFloat(frame, bands[0]);
  }
}

void BandSplitter::Merge(const FloatBands& bands, std::span<int16_t> frame) {
  NEXO_CHECK(frame.size() == layout_.frame_length() && bands.layout() == layout_);
  if (three_bands_) {
    FullBandFrame storage;
    // The storage fits the largest layout; only the part that the frame fills is used.
    const std::span<float> samples = std::span(storage).first(frame.size());
    three_bands_->Synthesis(bands, samples);
    FloatToInt16(samples, frame);
  } else if (layout_.bands == 2) {
    Int16Bands halves(layout_);
    qmf_synthesis_.Merge(FloatToInt16(bands[0], halves[0]), FloatToInt16(bands[1], halves[1]),
                         frame);
  } else {
    FloatToInt16(bands[0], frame);
  }
}

}  // namespace corvyn_apm
