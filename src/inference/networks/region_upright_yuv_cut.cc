// An upright region of an NV12 or I420 frame, sampled as GridCut samples it, each tap converted:
// the taps of an upright grid lie on a few frame columns and rows, so each frame row that a tap
// reads is sampled once at every tap's columns (luma and chroma each on their own grid), and each
// input row then mixes two such rows per tap row and converts its taps in contiguous runs.

#include <span>
#include <vector>

#include "inference/networks/region_sampling.h"

namespace nexo::networks::sampling {
namespace {

using AxisTap = CutScratch::AxisTap;

// The tap of each of `count` input lines times `taps` taps along an axis of `size` luma pixels,
// the first line's first tap at `first` + step / taps / 2, on the luma and the chroma grid.
void AxisTaps(double first, double step, int count, int taps, int size, AxisTap* luma,
              AxisTap* chroma) {
  const int chroma_size = (size + 1) / 2;
  for (int line = 0, j = 0; line < count; ++line) {
    for (int t = 0; t < taps; ++t, ++j) {
      const double at = first + (t + 0.5) / taps * step + line * step;
      luma[j] = chroma[j] = AxisTap{};
      if (!(at >= -0.5 && at <= size - 0.5)) continue;
      const Span s = SpanAt(at, size);
      luma[j] = {s.first, s.second, s.weight, 1.0f};
      const Span c =
          SpanAt(std::clamp((at + 0.5) * 0.5 - 0.5, 0.0, chroma_size - 1.0), chroma_size);
      chroma[j] = {c.first, c.second, c.weight, 1.0f};
    }
  }
}

// Every tap of a cut, in the scratch: the column taps of an input row, input column by column,
// and after them to a multiple of four taps outside the frame, so that every run is whole; then
// the row taps of every input row.
struct Taps {
  int padded = 0;  // column taps, a multiple of four
  std::span<const AxisTap> luma_columns, chroma_columns;
  const AxisTap* luma_rows = nullptr;
  const AxisTap* chroma_rows = nullptr;
};

Taps LayTaps(const FrameView& frame, const Region& region, int width, int height, int taps,
             CutScratch& scratch) {
  const double side = region.side;
  const int n = width * taps, padded = (n + 3) / 4 * 4;
  scratch.axis_taps.resize(2 * static_cast<size_t>(padded) +
                           2 * static_cast<size_t>(height) * taps);
  AxisTap* luma_columns = scratch.axis_taps.data();
  AxisTap* chroma_columns = luma_columns + padded;
  AxisTap* luma_rows = chroma_columns + padded;
  AxisTap* chroma_rows = luma_rows + static_cast<ptrdiff_t>(height) * taps;
  AxisTaps(region.cx - side / 2, side / width, width, taps, frame.width, luma_columns,
           chroma_columns);
  std::fill(luma_columns + n, luma_columns + padded, AxisTap{});
  std::fill(chroma_columns + n, chroma_columns + padded, AxisTap{});
  AxisTaps(region.cy - side / 2, side / height, height, taps, frame.height, luma_rows, chroma_rows);
  Taps t;
  t.padded = padded;
  t.luma_columns = {luma_columns, static_cast<size_t>(padded)};
  t.chroma_columns = {chroma_columns, static_cast<size_t>(padded)};
  t.luma_rows = luma_rows;
  t.chroma_rows = chroma_rows;
  return t;
}

// Frame rows sampled at every column tap, kept while the input rows after may read them again:
// the rows an input row reads never lie above those of the input row before.
class SampledRows {
 public:
  SampledRows(std::vector<float>& memory, std::vector<int>& rows, int values, int planes)
      : memory_(memory), rows_(rows), values_(values), planes_(planes) {
    memory_.resize(static_cast<size_t>(kSlots) * values_ * planes_);
    rows_.assign(kSlots, -1);
  }

  // Frame row `row` of each plane sampled at the column taps, planes after each other; computed
  // by `sample(row, out)` unless held. The row of `keep` stays held.
  template <class Sample>
  const float* at(int row, const float* keep, const Sample& sample) {
    for (int k = 0; k < kSlots; ++k) {
      if (rows_[k] == row) return slot_memory(k);
    }
    // An empty slot, or else that of the topmost row: the one least likely to be read again.
    int slot = -1;
    for (int k = 0; k < kSlots; ++k) {
      if (slot_memory(k) != keep && (slot < 0 || rows_[k] < rows_[slot])) slot = k;
    }
    rows_[slot] = row;
    sample(row, slot_memory(slot));
    return slot_memory(slot);
  }

 private:
  // Each input row reads at most two frame rows per tap row.
  static constexpr int kSlots = 2 * kMaxTaps + 2;
  float* slot_memory(int k) {
    return memory_.data() + static_cast<ptrdiff_t>(k) * values_ * planes_;
  }

  std::vector<float>& memory_;
  std::vector<int>& rows_;
  int values_, planes_;
};

// The `count` bytes of a row as floats, in `values`.
const float* RowValues(const uint8_t* row, int count, std::vector<float>& values) {
  values.resize(static_cast<size_t>(count));
  float* v = values.data();
  for (int i = 0; i < count; ++i) v[i] = row[i];
  return v;
}

// A row's values `spacing` apart (from `offset`) sampled at the column taps.
void SampleRow(const float* row, int spacing, int offset, std::span<const AxisTap> columns,
               float* out) {
  for (const AxisTap& t : columns) {
    const float a = row[t.first * spacing + offset], b = row[t.second * spacing + offset];
    *out++ = a + t.weight * (b - a);
  }
}

// The samplers of one kind of frame row, for SampledRows: each writes a row's samples at the
// column taps (the chroma ones U's, then V's `padded` values after).
struct LumaRows {
  const FrameView& frame;
  std::span<const AxisTap> taps;
  std::vector<float>& values;
  void operator()(int row, float* out) const {
    const uint8_t* bytes = frame.planes[0] + static_cast<ptrdiff_t>(row) * frame.strides[0];
    SampleRow(RowValues(bytes, frame.width, values), 1, 0, taps, out);
  }
};

struct Nv12ChromaRows {
  const FrameView& frame;
  std::span<const AxisTap> taps;
  std::vector<float>& values;
  void operator()(int row, float* out) const {
    const uint8_t* uv = frame.planes[1] + static_cast<ptrdiff_t>(row) * frame.strides[1];
    const float* pairs = RowValues(uv, 2 * ((frame.width + 1) / 2), values);
    SampleRow(pairs, 2, 0, taps, out);
    SampleRow(pairs, 2, 1, taps, out + taps.size());
  }
};

struct I420ChromaRows {
  const FrameView& frame;
  std::span<const AxisTap> taps;
  std::vector<float>& values;
  void operator()(int row, float* out) const {
    const int chroma_width = (frame.width + 1) / 2;
    const uint8_t* u = frame.planes[1] + static_cast<ptrdiff_t>(row) * frame.strides[1];
    const uint8_t* v = frame.planes[2] + static_cast<ptrdiff_t>(row) * frame.strides[2];
    SampleRow(RowValues(u, chroma_width, values), 1, 0, taps, out);
    SampleRow(RowValues(v, chroma_width, values), 1, 0, taps, out + taps.size());
  }
};

// Each column tap's colour summed over an input row's tap rows: whether it is inside the frame,
// then red, green and blue runs of `padded` values.
struct TapSums {
  int padded;
  float *inside, *red, *green, *blue;
};

TapSums LayTapSums(const Taps& taps, CutScratch& scratch) {
  const int padded = taps.padded;
  scratch.tap_sums.resize(4 * static_cast<size_t>(padded));
  float* inside = scratch.tap_sums.data();
  TapSums sums{padded, inside, inside + padded, inside + 2 * padded, inside + 3 * padded};
  for (int j = 0; j < padded; ++j) sums.inside[j] = taps.luma_columns[j].inside;
  return sums;
}

// Adds the colours of one tap row, mixed from luma rows l0, l1 at `luma_weight` and chroma rows
// c0, c1 at `chroma_weight`, to the sums.
void AddTapRow(const float* l0, const float* l1, const float* c0, const float* c1,
               float luma_weight, float chroma_weight, const TapSums& sums) {
  const F4 zero{};
  const int padded = sums.padded;
  const F4 a = zero + luma_weight, b = zero + chroma_weight;
  for (int j = 0; j < padded; j += 4) {
    const F4 top = Load4(l0 + j), u0 = Load4(c0 + j), v0 = Load4(c0 + padded + j);
    const F4 luma_value = top + a * (Load4(l1 + j) - top);
    const F4 u = u0 + b * (Load4(c1 + j) - u0);
    const F4 v = v0 + b * (Load4(c1 + padded + j) - v0);
    F4 r = Load4(sums.red + j), g = Load4(sums.green + j), bl = Load4(sums.blue + j);
    AddRgb(luma_value, u, v, Load4(sums.inside + j), &r, &g, &bl);
    Store4(sums.red + j, r);
    Store4(sums.green + j, g);
    Store4(sums.blue + j, bl);
  }
}

// An input row of `width` pixels from the sums: each pixel the mean of its `taps` x `taps` taps.
void WriteInputRow(const TapSums& sums, int width, int taps, float* out) {
  const float mean = 1.0f / static_cast<float>(taps * taps);
  for (int x = 0; x < width; ++x, out += 3) {
    float sum[3] = {0.0f, 0.0f, 0.0f};
    for (int t = x * taps; t < (x + 1) * taps; ++t) {
      sum[0] += sums.red[t];
      sum[1] += sums.green[t];
      sum[2] += sums.blue[t];
    }
    for (int k = 0; k < 3; ++k) out[k] = sum[k] * mean;
  }
}

template <class ChromaRows>
void CutRows(const FrameView& frame, const Region& region, float* out, int width, int height,
             int taps, CutScratch& scratch) {
  const Taps t = LayTaps(frame, region, width, height, taps, scratch);
  SampledRows luma(scratch.luma_rows, scratch.luma_row_of_slot, t.padded, 1);
  SampledRows chroma(scratch.chroma_rows, scratch.chroma_row_of_slot, t.padded, 2);
  const LumaRows luma_rows{frame, t.luma_columns, scratch.row_values};
  const ChromaRows chroma_rows{frame, t.chroma_columns, scratch.row_values};
  const TapSums sums = LayTapSums(t, scratch);
  for (int y = 0; y < height; ++y, out += 3 * static_cast<ptrdiff_t>(width)) {
    std::fill(sums.red, sums.red + 3 * static_cast<ptrdiff_t>(t.padded), 0.0f);
    for (int ty = 0; ty < taps; ++ty) {
      const AxisTap& lr = t.luma_rows[static_cast<ptrdiff_t>(y) * taps + ty];
      const AxisTap& cr = t.chroma_rows[static_cast<ptrdiff_t>(y) * taps + ty];
      if (lr.inside == 0.0f) continue;
      const float* l0 = luma.at(lr.first, nullptr, luma_rows);
      const float* l1 = luma.at(lr.second, l0, luma_rows);
      const float* c0 = chroma.at(cr.first, nullptr, chroma_rows);
      const float* c1 = chroma.at(cr.second, c0, chroma_rows);
      AddTapRow(l0, l1, c0, c1, lr.weight, cr.weight, sums);
    }
    WriteInputRow(sums, width, taps, out);
  }
}

}  // namespace

void UprightYuvCut(const FrameView& frame, const Region& region, float* out, int width, int height,
                   int taps, CutScratch& scratch) {
  taps = std::clamp(taps, 1, kMaxTaps);
  if (frame.order == PixelOrder::kNv12) {
    CutRows<Nv12ChromaRows>(frame, region, out, width, height, taps, scratch);
  } else {
    CutRows<I420ChromaRows>(frame, region, out, width, height, taps, scratch);
  }
}

}  // namespace nexo::networks::sampling
