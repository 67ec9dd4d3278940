// An upright region much larger than the input: each input pixel the mean of the frame pixels
// whose centres its footprint holds (those outside the frame black), for packed frames and for
// NV12 and I420. For each input row the frame columns of its footprint rows are summed once, then
// each input pixel adds its columns.

#include <cmath>
#include <vector>

#include "inference/networks/region_sampling.h"

namespace nexo::networks::sampling {
namespace {

// Pixel centres i with a <= i < b: [first, last). Bounds far beyond any frame are held there,
// which keeps the conversion to int defined.
void CentresWithin(float a, float b, int* first, int* last) {
  constexpr float kFar = 1e9f;
  *first = static_cast<int>(std::ceil(std::clamp(a, -kFar, kFar)));
  *last = std::max(*first, static_cast<int>(std::ceil(std::clamp(b, -kFar, kFar))));
}

// Each of `count` input columns from `left`, `step` frame pixels wide: its frame columns inside a
// frame `frame_width` wide, [first_column, last_column), and its footprint's width, which counts
// those outside the frame as black.
void ColumnFootprints(float left, float step, int count, int frame_width, CutScratch& scratch) {
  scratch.first_column.resize(static_cast<size_t>(count));
  scratch.last_column.resize(static_cast<size_t>(count));
  scratch.footprint_width.resize(static_cast<size_t>(count));
  for (int x = 0; x < count; ++x) {
    int& first = scratch.first_column[x];
    int& last = scratch.last_column[x];
    CentresWithin(left + x * step, left + (x + 1) * step, &first, &last);
    scratch.footprint_width[x] = last - first;
    first = std::clamp(first, 0, frame_width);
    last = std::clamp(last, 0, frame_width);
  }
}

// The region's footprint grid: its top left corner and one input pixel's extent, in frame pixels.
struct Footprints {
  float left, top, step_u, step_v;
};

Footprints FootprintsOf(const Region& region, int width, int height) {
  return {region.cx - region.side / 2, region.cy - region.side / 2,
          region.side / static_cast<float>(width), region.side / static_cast<float>(height)};
}

// Packed frames.

// Frame rows [y0, y1) of a packed frame (clamped to it) summed per byte over [begin, end).
void SumPackedRows(const FrameView& frame, int y0, int y1, ptrdiff_t begin, ptrdiff_t end,
                   uint32_t* columns) {
  std::fill(columns + begin, columns + end, 0u);
  for (int fy = std::max(y0, 0); fy < std::min(y1, frame.height); ++fy) {
    const uint8_t* row = frame.planes[0] + static_cast<ptrdiff_t>(fy) * frame.strides[0];
    for (ptrdiff_t i = begin; i < end; ++i) columns[i] += row[i];
  }
}

// An input row from the column sums of its `rows` footprint rows.
void WritePackedRow(const FrameView& frame, const uint32_t* columns, int rows, int width,
                    const CutScratch& scratch, float* out) {
  const int channels = frame.order == PixelOrder::kRgb ? 3 : 4;
  const int red = frame.order == PixelOrder::kBgra ? 2 : 0, blue = 2 - red;
  for (int x = 0; x < width; ++x, out += 3) {
    uint64_t sum[3] = {0, 0, 0};
    for (const uint32_t *p = columns + static_cast<ptrdiff_t>(scratch.first_column[x]) * channels,
                        *last = columns + static_cast<ptrdiff_t>(scratch.last_column[x]) * channels;
         p < last; p += channels) {
      sum[0] += p[0];
      sum[1] += p[1];
      sum[2] += p[2];
    }
    const float n =
        static_cast<float>(std::max<int64_t>(1, int64_t{scratch.footprint_width[x]} * rows));
    out[0] = static_cast<float>(sum[red]) / n;
    out[1] = static_cast<float>(sum[1]) / n;
    out[2] = static_cast<float>(sum[blue]) / n;
  }
}

// NV12 and I420.

// The clamped pixel range [first, last) of the chroma samples whose centres (luma 2 k + 0.5) lie
// in luma footprint [a, b); when none does, the one nearest to the footprint's luma pixels
// [luma_first, luma_last), if it has any.
void ChromaWithin(float a, float b, int luma_first, int luma_last, int chroma_size, int* first,
                  int* last) {
  CentresWithin((a - 0.5f) / 2, (b - 0.5f) / 2, first, last);
  *first = std::clamp(*first, 0, chroma_size);
  *last = std::clamp(*last, 0, chroma_size);
  if (*first == *last && luma_first < luma_last) {
    *first = std::clamp((luma_first + luma_last - 1) / 4, 0, chroma_size - 1);
    *last = *first + 1;
  }
}

// The footprint rows of one input row: luma rows [y0, y1) inside the frame, `rows` of them with
// those outside, and chroma rows [cy0, cy1).
struct FootprintRows {
  int y0, y1, rows, cy0, cy1;
};

FootprintRows RowsOf(const Footprints& f, int y, const FrameView& frame) {
  const float a = f.top + y * f.step_v, b = f.top + (y + 1) * f.step_v;
  FootprintRows r;
  CentresWithin(a, b, &r.y0, &r.y1);
  r.rows = r.y1 - r.y0;
  r.y0 = std::clamp(r.y0, 0, frame.height);
  r.y1 = std::clamp(r.y1, 0, frame.height);
  ChromaWithin(a, b, r.y0, r.y1, (frame.height + 1) / 2, &r.cy0, &r.cy1);
  return r;
}

// The columns that the input pixels hold: the luma ones in the scratch's footprints, then each
// input column's chroma columns after them, and the ranges that any of them holds.
struct YuvColumns {
  int *c0, *c1;
  int luma_begin, luma_end, chroma_begin, chroma_end;
};

YuvColumns ColumnsOf(const Footprints& f, int width, const FrameView& frame, CutScratch& scratch) {
  ColumnFootprints(f.left, f.step_u, width, frame.width, scratch);
  std::vector<int>& x0 = scratch.first_column;
  std::vector<int>& x1 = scratch.last_column;
  x0.resize(2 * static_cast<size_t>(width));
  x1.resize(2 * static_cast<size_t>(width));
  YuvColumns c{x0.data() + width, x1.data() + width, 0, 0, 0, 0};
  for (int x = 0; x < width; ++x) {
    ChromaWithin(f.left + x * f.step_u, f.left + (x + 1) * f.step_u, x0[x], x1[x],
                 (frame.width + 1) / 2, &c.c0[x], &c.c1[x]);
  }
  c.luma_begin = x0[0];
  c.luma_end = std::max(c.luma_begin, x1[width - 1]);
  c.chroma_begin = *std::min_element(c.c0, c.c0 + width);
  c.chroma_end = std::max(c.chroma_begin, *std::max_element(c.c1, c.c1 + width));
  return c;
}

// The luma columns' sums down rows [y0, y1).
void SumLumaRows(const FrameView& frame, const FootprintRows& r, const YuvColumns& c,
                 uint32_t* luma) {
  std::fill(luma + c.luma_begin, luma + c.luma_end, 0u);
  for (int fy = r.y0; fy < r.y1; ++fy) {
    const uint8_t* row = frame.planes[0] + static_cast<ptrdiff_t>(fy) * frame.strides[0];
    for (int i = c.luma_begin; i < c.luma_end; ++i) luma[i] += row[i];
  }
}

// The chroma columns' sums down rows [cy0, cy1), as U, V pairs: NV12's interleaved plane, then
// I420's two planes.
void SumNv12ChromaRows(const FrameView& frame, const FootprintRows& r, const YuvColumns& c,
                       uint32_t* chroma) {
  std::fill(chroma + 2 * c.chroma_begin, chroma + 2 * c.chroma_end, 0u);
  for (int fy = r.cy0; fy < r.cy1; ++fy) {
    const uint8_t* uv = frame.planes[1] + static_cast<ptrdiff_t>(fy) * frame.strides[1];
    for (int i = 2 * c.chroma_begin; i < 2 * c.chroma_end; ++i) chroma[i] += uv[i];
  }
}

void SumI420ChromaRows(const FrameView& frame, const FootprintRows& r, const YuvColumns& c,
                       uint32_t* chroma) {
  std::fill(chroma + 2 * c.chroma_begin, chroma + 2 * c.chroma_end, 0u);
  for (int fy = r.cy0; fy < r.cy1; ++fy) {
    const uint8_t* u = frame.planes[1] + static_cast<ptrdiff_t>(fy) * frame.strides[1];
    const uint8_t* v = frame.planes[2] + static_cast<ptrdiff_t>(fy) * frame.strides[2];
    for (int i = c.chroma_begin; i < c.chroma_end; ++i) {
      chroma[2 * i] += u[i];
      chroma[2 * i + 1] += v[i];
    }
  }
}

// Input pixel x from the sums: the means of its luma and chroma samples converted, at the share
// of its footprint inside the frame; black when it holds none.
void WriteYuvPixel(int x, const FootprintRows& r, const YuvColumns& c, const uint32_t* luma,
                   const uint32_t* chroma, const CutScratch& scratch, float* out) {
  const int x0 = scratch.first_column[x], x1 = scratch.last_column[x];
  const int64_t inside = int64_t{x1 - x0} * (r.y1 - r.y0);
  const int64_t samples = int64_t{c.c1[x] - c.c0[x]} * (r.cy1 - r.cy0);
  if (inside <= 0 || samples <= 0) {
    out[0] = out[1] = out[2] = 0.0f;
    return;
  }
  uint64_t sum_y = 0, sum_u = 0, sum_v = 0;
  for (int i = x0; i < x1; ++i) sum_y += luma[i];
  for (int i = c.c0[x]; i < c.c1[x]; ++i) {
    sum_u += chroma[2 * i];
    sum_v += chroma[2 * i + 1];
  }
  const float share =
      static_cast<float>(inside) /
      static_cast<float>(std::max<int64_t>(1, int64_t{scratch.footprint_width[x]} * r.rows));
  const F4 zero{};
  F4 red{}, green{}, blue{};
  AddRgb(zero + static_cast<float>(sum_y) / static_cast<float>(inside),
         zero + static_cast<float>(sum_u) / static_cast<float>(samples),
         zero + static_cast<float>(sum_v) / static_cast<float>(samples), zero + share, &red, &green,
         &blue);
  out[0] = red[0];
  out[1] = green[0];
  out[2] = blue[0];
}

}  // namespace

void AreaCut(const FrameView& frame, const Region& region, float* out, int width, int height,
             CutScratch& scratch) {
  const int channels = frame.order == PixelOrder::kRgb ? 3 : 4;
  const Footprints f = FootprintsOf(region, width, height);
  ColumnFootprints(f.left, f.step_u, width, frame.width, scratch);
  // The frame columns that any input pixel holds, and their sums down the current footprint rows.
  const ptrdiff_t begin = static_cast<ptrdiff_t>(scratch.first_column.front()) * channels;
  const ptrdiff_t end =
      std::max(begin, static_cast<ptrdiff_t>(scratch.last_column.back()) * channels);
  std::vector<uint32_t>& columns = scratch.column_sums;
  columns.resize(static_cast<size_t>(frame.width) * channels);
  for (int y = 0; y < height; ++y, out += 3 * static_cast<ptrdiff_t>(width)) {
    int y0, y1;
    CentresWithin(f.top + y * f.step_v, f.top + (y + 1) * f.step_v, &y0, &y1);
    SumPackedRows(frame, y0, y1, begin, end, columns.data());
    WritePackedRow(frame, columns.data(), y1 - y0, width, scratch, out);
  }
}

// Each input pixel converts the means of the luma and of the chroma samples whose centres its
// footprint holds inside the frame, and takes the share of the footprint inside the frame (the
// rest black). The conversion is affine but for its clamp, so this is the mean of the pixels'
// colours wherever no pixel is clamped, at the cost of summing the planes' bytes once.
void YuvAreaCut(const FrameView& frame, const Region& region, float* out, int width, int height,
                CutScratch& scratch) {
  const Footprints f = FootprintsOf(region, width, height);
  const YuvColumns c = ColumnsOf(f, width, frame, scratch);
  // The luma columns' sums down the footprint's rows, and the chroma's (U, V pairs).
  std::vector<uint32_t>& sums = scratch.column_sums;
  sums.resize(static_cast<size_t>(frame.width) + 2 * static_cast<size_t>((frame.width + 1) / 2));
  uint32_t* luma = sums.data();
  uint32_t* chroma = luma + frame.width;
  const auto sum_chroma =
      frame.order == PixelOrder::kNv12 ? &SumNv12ChromaRows : &SumI420ChromaRows;
  for (int y = 0; y < height; ++y) {
    const FootprintRows r = RowsOf(f, y, frame);
    SumLumaRows(frame, r, c, luma);
    sum_chroma(frame, r, c, chroma);
    for (int x = 0; x < width; ++x, out += 3) WriteYuvPixel(x, r, c, luma, chroma, scratch, out);
  }
}

}  // namespace nexo::networks::sampling
