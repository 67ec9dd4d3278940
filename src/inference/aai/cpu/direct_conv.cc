/*
 * Computes convolutions, transposed convolutions and bias addition on float images directly from
 * the raw weight tensor, where the kernel of output o and input i starts at (o x inputs + i) x
 * taps. An entry point resolves the tensors, checks them against the parameters and then picks a
 * path: a ring of zero-bordered row copies, direct row reads with border tests, or a general loop
 * that tests each tap. Full convolutions add one input channel at a time and therefore clear the
 * output first, while depthwise ones assign. The ring lives for one call, so calls share no state
 * here.
 */
#include "inference/aai/cpu/direct_conv.h"

#include <cstdlib>
#include <cstring>

#include "base/logging.h"
#include "inference/aai/cpu/channel_blocks.h"
#include "inference/aai/cpu/conv_geometry.h"
#include "inference/aai/cpu/float4.h"
#include "inference/aai/cpu/kernel_status.h"
#include "inference/aai/cpu/tensor_view.h"

namespace aai_cpu {
namespace {

using FView = ImageView<float>;
using CView = ImageView<const float>;

// A ring slot holds one input row after a zero border; the floats around the row stay zero.
constexpr int kRingSpare = 10;

// The tensors of one call after Resolve. The pointers are borrowed, and nothing here has compared
// the channel counts with the parameters yet.
struct Inputs {
  FView out;
  CView in;
  const float* weights;
};

// The starting point for the paths that add to the output; all-zero bytes are the float 0.
void Clear(const FView& v) { std::memset(v.data, 0, v.size() * sizeof(float)); }

// A kernel extent of 0 passes and yields sums without taps. A stride of 0 must not pass, because
// the transposed convolution divides by it. Pads need no test here: the general loops check every
// position against the input.
bool GeometryValid(const aai_conv_params& p) {
  return p.kernel_w >= 0 && p.kernel_h >= 0 && p.stride_w >= 1 && p.stride_h >= 1;
}

// The views of the three tensors, with weights holding `weight_count` values.
bool Resolve(aai_tensor* output, const aai_tensor* input, const aai_tensor* weights,
             int64_t weight_count, Inputs* r) {
  // Fills all three fields even when one is unusable, so the result must be tested before they are
  // read.
  r->out = ViewOf<float>(output);
  r->in = ViewOf<const float>(input);
  r->weights = ElementsOf<float>(weights, weight_count);
  return r->out && r->in && r->weights != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Rows of K x K windows. Rows outside the input are null; in a padded row (a ring slot) the
// columns from -P to in_w + kRingSpare - 1 - P may be read and are zero outside the image.

template <int K, int S, bool kAssign, bool kPadded>
void ConvRow(float* out, int out_w, const float* const* rows, int in_w, const float* w) {
  // Half the kernel: the distance from a window's first column to its centre, 1 for K = 3 and 2
  // for K = 5.
  constexpr int P = (K - 1) / 2;
  // The readable columns. A padded row may be read into its zero border, which lets the vector
  // loop cover the image edges too; an unpadded row ends where the image does.
  const int lo = kPadded ? -P : 0;
  const int hi = kPadded ? in_w + kRingSpare - 1 - P : in_w - 1;
  // One output, with a test on each column. A tap outside the readable range is skipped, which
  // equals multiplying it by zero. Taps are added in the same order as in the vector loop below.
  auto scalar = [&](int x) {
    float s = 0.0f;
    for (int m = 0; m < K; ++m) {
      if (rows[m] == nullptr) continue;
      for (int n = 0; n < K; ++n) {
        const int c = x * S - P + n;
        if (c >= lo && c <= hi) s += rows[m][c] * w[m * K + n];
      }
    }
    if (kAssign) {
      out[x] = s;
    } else {
      out[x] += s;
    }
  };
  int x = 0;
  // Outputs whose window starts left of the readable columns. Unpadded 3x3 at stride 1 handles x =
  // 0 here, since its window starts at -1; padded rows have lo = -P, so the loop does not run.
  for (; x < out_w && x * S - P < lo; ++x) scalar(x);
  // Four outputs at a time while every load of the block stays inside the readable columns;
  // a stride-2 load reads one column beyond its last even value.
  for (; x + 3 < out_w && (x + 3) * S - P + (K - 1) + (S - 1) <= hi; x += 4) {
    // For an unpadded 3x3 at stride 2 with 16 input and 8 output columns, x = 0 went to the scalar
    // code, one block covers x = 1 to 4 and reads up to column 10, and a block at x = 5 would
    // reach column 18, so 5 to 7 stay scalar.
    F4 s = Splat4(0.0f);
#pragma GCC unroll 8
    for (int m = 0; m < K; ++m) {
      if (rows[m] == nullptr) continue;
      const float* r = rows[m] + x * S - P;
#pragma GCC unroll 8
      for (int n = 0; n < K; ++n) {
        // Lane k holds the input column (x + k) x S - P + n, so one tap weight serves all four
        // outputs.
        const F4 v = S == 1 ? Load4(r + n) : LoadEven4(r + n);
        s += v * Splat4(w[m * K + n]);
      }
    }
    Store4(out + x, kAssign ? s : Load4(out + x) + s);
  }
  // The outputs left over at the right edge, where the column test in the scalar code matters
  // again.
  for (; x < out_w; ++x) scalar(x);
}

// R output rows at once from zero-bordered ring rows: `rows` holds the K + S x (R - 1) input
// rows that they read, so every loaded row serves up to K outputs. Each output still adds its
// taps in kernel-row, then tap order, as ConvRow does.
template <int K, int S, bool kAssign, int R>
void ConvRowsPadded(float* const* out, int out_w, const float* const* rows, const float* w) {
  // There are no null or column tests here: all rows must be present and have the zero border of a
  // ring slot.
  constexpr int P = (K - 1) / 2;
  constexpr int kRows = K + S * (R - 1);
  int x = 0;
  for (; x + 4 <= out_w; x += 4) {
    F4 s[R];
    for (int r = 0; r < R; ++r) s[r] = Splat4(0.0f);
#pragma GCC unroll 16
    for (int m = 0; m < kRows; ++m) {
      const float* row = rows[m] + x * S - P;
#pragma GCC unroll 8
      for (int n = 0; n < K; ++n) {
        const F4 v = S == 1 ? Load4(row + n) : LoadEven4(row + n);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
          // The kernel row that input row m takes for output row r. With K = 3 and S = 1, row m =
          // 3 is kernel row 2 for r = 1, row 1 for r = 2 and row 0 for r = 3; for r = 0 it would
          // be row 3, which is outside the kernel.
          const int tap_row = m - S * r;
          if (tap_row >= 0 && tap_row < K) s[r] += v * Splat4(w[tap_row * K + n]);
        }
      }
    }
    for (int r = 0; r < R; ++r) Store4(out[r] + x, kAssign ? s[r] : Load4(out[r] + x) + s[r]);
  }
  // The last one to three columns, with the same sums in the same order.
  for (; x < out_w; ++x) {
    float s[R] = {};
    for (int m = 0; m < kRows; ++m) {
      const float* row = rows[m] + x * S - P;
      for (int n = 0; n < K; ++n) {
        for (int r = 0; r < R; ++r) {
          const int tap_row = m - S * r;
          if (tap_row >= 0 && tap_row < K) s[r] += row[n] * w[tap_row * K + n];
        }
      }
    }
    for (int r = 0; r < R; ++r) out[r][x] = kAssign ? s[r] : out[r][x] + s[r];
  }
}

// Input rows y * S - P .. y * S + P of a plane; null outside it.
template <int K, int S>
void PlaneRows(const float* plane, int in_w, int in_h, int y, const float** rows) {
  // For K = 3, S = 1 and y = 0 the rows are -1, 0 and 1, so rows[0] is null and ConvRow skips that
  // kernel row, as if it had read zeros.
  constexpr int P = (K - 1) / 2;
  for (int m = 0; m < K; ++m) {
    const int r = y * S - P + m;
    rows[m] = (r >= 0 && r < in_h) ? plane + int64_t{r} * in_w : nullptr;
  }
}

// The row ring: `slots` zero-bordered copies of input rows of one plane. Input row r lives in
// slot (r + P) mod slots; rows outside the input are zero rows.
template <int K>
class RowRing {
 public:
  static constexpr int P = (K - 1) / 2;

  // Each slot has in_w + 10 floats and its image starts at offset P, which leaves P zeros on the
  // left and 10 - P on the right. calloc makes these borders zero, and loading writes just the
  // in_w floats between them, so they remain zero for every plane.
  RowRing(int slots, int in_w, int in_h)
      : slots_(slots), stride_(in_w + kRingSpare), in_w_(in_w), in_h_(in_h) {
    base_ = static_cast<float*>(std::calloc(int64_t{slots_} * stride_, sizeof(float)));
  }
  ~RowRing() { std::free(base_); }
  // The ring owns its buffer; a copy would free it a second time.
  RowRing(const RowRing&) = delete;
  RowRing& operator=(const RowRing&) = delete;

  // False when the allocation failed. Test it before loading rows.
  explicit operator bool() const { return base_ != nullptr; }

  // Begins a new plane. Old rows are not erased, so LoadThrough must run before any rows are
  // taken, or they would still belong to the previous plane. The plane is borrowed and must
  // outlive its use.
  void Start(const float* plane) {
    plane_ = plane;
    next_ = -P;
  }
  // Copies every input row up to `last` that is not in the ring yet.
  void LoadThrough(int last) {
    // Rows go in ascending order, and a new row replaces the one that came `slots` rows earlier. A
    // caller may therefore use just the last `slots` rows loaded.
    for (; next_ <= last; ++next_) {
      float* slot = Slot(next_);
      if (next_ >= 0 && next_ < in_h_) {
        std::memcpy(slot, plane_ + int64_t{next_} * in_w_, in_w_ * sizeof(float));
      } else {
        // A row above or below the image must be cleared explicitly, because the slot may still
        // hold an image row from earlier or from another plane.
        std::memset(slot, 0, in_w_ * sizeof(float));
      }
    }
  }
  template <int S>
  void Rows(int y, const float** rows) const {
    // The window of output row y. The pointers stay valid, but a later LoadThrough can change what
    // they point to.
    for (int m = 0; m < K; ++m) rows[m] = Slot(y * S - P + m);
  }
  // `count` consecutive input rows from `first`.
  void RowsFrom(int first, int count, const float** rows) const {
    for (int m = 0; m < count; ++m) rows[m] = Slot(first + m);
  }

 private:
  float* Slot(int row) const {
    // With K = 3 and 6 slots, row -1 goes to slot 0 and row 5 goes there again, replacing it. The
    // second modulo keeps the index from being negative for any row.
    const int index = ((row + P) % slots_ + slots_) % slots_;
    // Skips the left border, so that index 0 is image column 0 and indices -P to -1 read zeros.
    return base_ + int64_t{index} * stride_ + P;
  }

  float* base_ = nullptr;
  const float* plane_ = nullptr;
  int slots_, stride_, in_w_, in_h_;
  int next_ = 0;
};

// The ring paths: every output row of every plane pair, with `block` output rows per pass.
// One group adds each input channel's sums to every output channel; depthwise assigns.
template <int K, int S, bool kDepthwise>
int RingConv(const Inputs& a, int slots, int block) {
  // The slots must hold all rows of one pass, K + S x (block - 1): 3 + 3 = 6 for 3x3 and 5 + 3 = 8
  // for 5x5 at stride 1 with four rows, and 5 for single rows of 5x5. With fewer, a pass would
  // overwrite rows it still reads.
  RowRing<K> ring(slots, a.in.width, a.in.height);
  if (!ring) return kNoMemory;
  constexpr int P = (K - 1) / 2;
  constexpr int taps = K * K;
  const int out_h = a.out.height, out_w = a.out.width;
  const int in_channels = a.in.channels, out_channels = a.out.channels;
  const float* rows[K];
  // Computes one output row for a channel pair; the rows of its window must be loaded already.
  // With 8 input channels, the 3x3 kernel of output 2 and input 3 starts at (2 x 8 + 3) x 9 = 171.
  auto row_of = [&](int c, int o, int y) {
    ring.template Rows<S>(y, rows);
    float* out = a.out.channel(o) + int64_t{y} * out_w;
    const float* w = a.weights + (kDepthwise ? int64_t{c} : int64_t{o} * in_channels + c) * taps;
    ConvRow<K, S, kDepthwise, true>(out, out_w, rows, a.in.width, w);
  };
  // The input channel is the outer loop, so its rows are copied once and then serve all output
  // channels. Each output pixel receives the input channels in ascending order.
  for (int c = 0; c < in_channels; ++c) {
    ring.Start(a.in.channel(c));
    int y = 0;
    for (; block > 1 && y + block <= out_h; y += block) {
      // For 3x3 at stride 1 the pass at y = 0 loads rows -1 to 4, and the pass at y = 4 adds 5 to
      // 8, while rows 3 and 4 are still in the ring.
      ring.LoadThrough((y + block - 1) * S + P);
      const float* block_rows[K + 3 * S];
      ring.RowsFrom(y * S - P, K + 3 * S, block_rows);
      // A depthwise channel writes to its own output plane alone; otherwise the input channel
      // contributes to all of them.
      for (int o = kDepthwise ? c : 0; o < (kDepthwise ? c + 1 : out_channels); ++o) {
        if (block == 4) {
          float* outs[4];
          for (int k = 0; k < 4; ++k) outs[k] = a.out.channel(o) + int64_t{y + k} * out_w;
          const float* w =
              a.weights + (kDepthwise ? int64_t{c} : int64_t{o} * in_channels + c) * taps;
          ConvRowsPadded<K, S, kDepthwise, 4>(outs, out_w, block_rows, w);
        } else {
          for (int k = 0; k < block; ++k) row_of(c, o, y + k);
        }
      }
    }
    // The rows that do not fill a pass: an output height of 10 leaves rows 8 and 9 here. Loading
    // continues from where the passes stopped.
    for (; y < out_h; ++y) {
      ring.LoadThrough(y * S + P);
      for (int o = kDepthwise ? c : 0; o < (kDepthwise ? c + 1 : out_channels); ++o) {
        row_of(c, o, y);
      }
    }
  }
  return kOk;
}

// The 3x3 paths without scratch, reading the input rows directly (border code for the taps
// outside the input). One group: for every pair of channels (o, i) the rows in `row_order`.
template <int S>
void DirectRows3(const Inputs& a, int c, int o, int y, bool assign) {
  // `assign` chooses the weight order as well as the way of storing: one kernel per channel at c x
  // 9 for depthwise, or the kernel of the pair (o, c) otherwise.
  const float* rows[3];
  PlaneRows<3, S>(a.in.channel(c), a.in.width, a.in.height, y, rows);
  float* out = a.out.channel(o) + int64_t{y} * a.out.width;
  if (assign) {
    ConvRow<3, S, true, false>(out, a.out.width, rows, a.in.width, a.weights + int64_t{c} * 9);
  } else {
    const float* w = a.weights + (int64_t{o} * a.in.channels + c) * 9;
    ConvRow<3, S, false, false>(out, a.out.width, rows, a.in.width, w);
  }
}

// conv3, 3x3 stride 1 with at most 5 output rows: the border rows of every channel pair
// first, then the inner rows input channel by input channel.
void Conv3BorderPath(const Inputs& a) {
  // The output must be cleared beforehand. Both loop nests visit input channels in ascending order
  // for a given output, so the order of additions at a pixel is the same in border and inner rows.
  const int out_h = a.out.height;
  for (int o = 0; o < a.out.channels; ++o) {
    for (int i = 0; i < a.in.channels; ++i) {
      DirectRows3<1>(a, i, o, 0, false);
      // With a single output row, the first row is also the last; without this test it would be
      // added twice.
      if (out_h > 1) DirectRows3<1>(a, i, o, out_h - 1, false);
    }
  }
  for (int i = 0; i < a.in.channels; ++i) {
    for (int y = 1; y < out_h - 1; ++y) {
      for (int o = 0; o < a.out.channels; ++o) DirectRows3<1>(a, i, o, y, false);
    }
  }
}

// Adds to the output, so the caller clears it first.
void Conv3Stride2Path(const Inputs& a) {
  for (int o = 0; o < a.out.channels; ++o) {
    for (int i = 0; i < a.in.channels; ++i) {
      for (int y = 0; y < a.out.height; ++y) DirectRows3<2>(a, i, o, y, false);
    }
  }
}

// Assigns each row, so earlier output contents do not matter.
void Depthwise3Stride2Path(const Inputs& a) {
  for (int c = 0; c < a.out.channels; ++c) {
    for (int y = 0; y < a.out.height; ++y) DirectRows3<2>(a, c, c, y, true);
  }
}

// Whether a K x K kernel with stride S meets the implicit border of the specialised paths:
// pads of (K - 1) / 2 and the output size they give.
bool ImplicitBorder(const aai_conv_params& p, const FView& out, const CView& in, int k, int s) {
  // The specialised paths take their border from the kernel size and never read the pads, so other
  // pads or output sizes must go to the general loops. A 5x5 kernel at stride 2 needs pads of 2
  // and turns a width of 7 into 4.
  const int pad = (k - 1) / 2;
  return p.pad_w == pad && p.pad_h == pad && out.width == CeilDiv(in.width, s) &&
         out.height == CeilDiv(in.height, s) && in.width >= 1 && in.height >= 1;
}

// ---------------------------------------------------------------------------------------------
// General kernels: every tap tested against the input.

struct Taps {
  // Kernel extents, strides, pads and dilations, width before height in each pair.
  int kw, kh, sw, sh, pw, ph, dw, dh;
};

// Without `dilated` the spacing is 1 whatever the record holds, so a record with zero dilation
// fields still works for the plain convolutions.
Taps TapsOf(const aai_conv_params& p, bool dilated) {
  return {p.kernel_w,
          p.kernel_h,
          p.stride_w,
          p.stride_h,
          p.pad_w,
          p.pad_h,
          dilated ? p.dilation_w : 1,
          dilated ? p.dilation_h : 1};
}

// The sum of one kernel over one plane at output (y, x). Taps outside the input add nothing, so a
// window that misses the image completely gives 0.
float WindowSum(const float* plane, int in_w, int in_h, const float* w, const Taps& t, int y,
                int x) {
  float s = 0.0f;
  for (int m = 0; m < t.kh; ++m) {
    // With a pad of 2 and a dilation of 2, the three kernel rows of output row 0 fall on input
    // rows -2, 0 and 2, and the first is skipped.
    const int r = y * t.sh - t.ph + m * t.dh;
    if (r < 0 || r >= in_h) continue;
    const float* row = plane + int64_t{r} * in_w;
    for (int n = 0; n < t.kw; ++n) {
      const int c = x * t.sw - t.pw + n * t.dw;
      if (c >= 0 && c < in_w) s += row[c] * w[m * t.kw + n];
    }
  }
  return s;
}

// Each window sum is completed before it is added to the pixel, one input channel after another.
void GenericOneGroup(const Inputs& a, const Taps& t) {
  Clear(a.out);
  const int64_t taps = int64_t{t.kw} * t.kh;
  for (int o = 0; o < a.out.channels; ++o) {
    for (int i = 0; i < a.in.channels; ++i) {
      const float* w = a.weights + (int64_t{o} * a.in.channels + i) * taps;
      const float* plane = a.in.channel(i);
      float* out = a.out.channel(o);
      for (int y = 0; y < a.out.height; ++y) {
        for (int x = 0; x < a.out.width; ++x) {
          out[int64_t{y} * a.out.width + x] +=
              WindowSum(plane, a.in.width, a.in.height, w, t, y, x);
        }
      }
    }
  }
}

// One kernel per channel and one assignment per pixel, so no clearing is needed. The channel
// counts of input and output must match, which the callers check.
void GenericDepthwise(const Inputs& a, const Taps& t) {
  const int64_t taps = int64_t{t.kw} * t.kh;
  for (int c = 0; c < a.out.channels; ++c) {
    const float* w = a.weights + c * taps;
    const float* plane = a.in.channel(c);
    float* out = a.out.channel(c);
    for (int y = 0; y < a.out.height; ++y) {
      for (int x = 0; x < a.out.width; ++x) {
        out[int64_t{y} * a.out.width + x] = WindowSum(plane, a.in.width, a.in.height, w, t, y, x);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Pointwise: OB output planes updated from IB input planes in one pass over the pixels.

template <int OB, int IB>
void PointwiseBlock(const Inputs& a, int o0, int i0, int64_t pixels) {
  // Works on top of what the output planes already hold: the caller clears them once, and each
  // group of input channels then continues the sum. The channels are added singly to the running
  // value, so splitting them into groups of 4, 2 and 1 does not change the order of additions.
  float* out[OB];
  const float* in[IB];
  float w[OB][IB];
  for (int o = 0; o < OB; ++o) {
    out[o] = a.out.channel(o0 + o);
    for (int i = 0; i < IB; ++i) w[o][i] = a.weights[int64_t{o0 + o} * a.in.channels + i0 + i];
  }
  for (int i = 0; i < IB; ++i) in[i] = a.in.channel(i0 + i);
  int64_t q = 0;
  // With 10 pixels, two rounds cover 0 to 7 and the scalar loop below does 8 and 9.
  for (; q + 4 <= pixels; q += 4) {
    F4 v[IB];
    for (int i = 0; i < IB; ++i) v[i] = Load4(in[i] + q);
    for (int o = 0; o < OB; ++o) {
      F4 acc = Load4(out[o] + q);
      for (int i = 0; i < IB; ++i) acc += v[i] * Splat4(w[o][i]);
      Store4(out[o] + q, acc);
    }
  }
  for (; q < pixels; ++q) {
    for (int o = 0; o < OB; ++o) {
      float acc = out[o][q];
      for (int i = 0; i < IB; ++i) acc += in[i][q] * w[o][i];
      out[o][q] = acc;
    }
  }
}

// Groups of 4, then one of 2 if 2 remain, then singles.
template <typename Visit>
void ForEachPairGroup(int count, Visit&& visit) {
  // A count of 7 gives groups of 4, 2 and 1, and 3 gives 2 and 1. At most one single can remain,
  // and a count of 0 visits nothing.
  int first = 0;
  for (; first + 4 <= count; first += 4) visit(first, 4);
  if (first + 2 <= count) {
    visit(first, 2);
    first += 2;
  }
  for (; first < count; ++first) visit(first, 1);
}

// Turns the group width known at run time into a template argument, so the inner loops have fixed
// lengths. Exactly one of the three tests matches.
template <int OB>
void PointwiseRow(const Inputs& a, int o0, int64_t pixels) {
  ForEachPairGroup(a.in.channels, [&](int i0, int ib) {
    if (ib == 4) PointwiseBlock<OB, 4>(a, o0, i0, pixels);
    if (ib == 2) PointwiseBlock<OB, 2>(a, o0, i0, pixels);
    if (ib == 1) PointwiseBlock<OB, 1>(a, o0, i0, pixels);
  });
}

// Used for a channel mismatch in the 3x3 stride 2 depthwise path; the other failures in these
// kernels return their status without logging.
void PrintParamsError() {
  NEXO_LOGF(LS_ERROR, "aai", "AAI_ERROR: %s", aai_result_message(AAI_RET_ERR_PARA));
}

}  // namespace
}  // namespace aai_cpu

using aai_cpu::CView;
using aai_cpu::FView;
using aai_cpu::Inputs;
using aai_cpu::kBad;
using aai_cpu::kOk;

extern "C" int aai_conv_generic_real32(aai_tensor* output, const aai_tensor* input,
                                       const aai_tensor* weights, const aai_conv_params* params) {
  if (params == nullptr || !aai_cpu::GeometryValid(*params)) return kBad;
  Inputs a;
  const int64_t count =
      int64_t{params->in_channels} * params->out_channels * aai_cpu::KernelArea(*params);
  if (!aai_cpu::Resolve(output, input, weights, count, &a)) return kBad;
  // Tested before the output is cleared, so a rejected call leaves it unchanged. The weight count
  // came from the parameters, so tensors with more channels would index past the weights.
  if (a.out.channels != params->out_channels || a.in.channels != params->in_channels) return kBad;
  aai_cpu::GenericOneGroup(a, aai_cpu::TapsOf(*params, false));
  return kOk;
}

extern "C" int aai_conv3_direct_real32(aai_tensor* output, const aai_tensor* input,
                                       const aai_tensor* weights, const aai_conv_params* params,
                                       const int32_t*) {
  if (params == nullptr) return kBad;
  const aai_conv_params& p = *params;
  const bool k3 = p.kernel_w == 3 && p.kernel_h == 3;
  // Unequal strides become 0, which matches neither supported value and so leads to the general
  // kernel.
  const int stride = (p.stride_w == p.stride_h) ? p.stride_w : 0;
  Inputs a;
  // The order matters: ImplicitBorder reads the views that Resolve fills, and || stops before it
  // if Resolve fails. That failure also goes to the general kernel, which repeats the checks and
  // returns kBad.
  if (!k3 || (stride != 1 && stride != 2) ||
      !aai_cpu::Resolve(output, input, weights, int64_t{p.in_channels} * p.out_channels * 9, &a) ||
      !aai_cpu::ImplicitBorder(p, a.out, a.in, 3, stride)) {
    return aai_conv_generic_real32(output, input, weights, params);
  }
  if (a.out.channels != p.out_channels || a.in.channels != p.in_channels) return kBad;
  aai_cpu::Clear(a.out);
  if (stride == 2) {
    aai_cpu::Conv3Stride2Path(a);
    return kOk;
  }
  // Up to five output rows are computed without allocating a ring, so this path cannot run out of
  // memory.
  if (a.out.height <= 5) {
    aai_cpu::Conv3BorderPath(a);
    return kOk;
  }
  // Six slots hold the rows for four output rows. If the ring cannot be allocated, the output is
  // left cleared.
  return aai_cpu::RingConv<3, 1, false>(a, 6, 4);
}

extern "C" int aai_conv_depthwise_generic_real32(aai_tensor* output, const aai_tensor* input,
                                                 const aai_tensor* weights,
                                                 const aai_conv_params* params) {
  if (params == nullptr || !aai_cpu::GeometryValid(*params)) return kBad;
  Inputs a;
  // Depthwise weights hold one kernel per output channel, not one per channel pair.
  const int64_t count = int64_t{params->out_channels} * aai_cpu::KernelArea(*params);
  if (!aai_cpu::Resolve(output, input, weights, count, &a)) return kBad;
  if (a.out.channels != params->out_channels || a.in.channels != params->in_channels ||
      params->in_channels != params->out_channels) {
    return kBad;
  }
  aai_cpu::GenericDepthwise(a, aai_cpu::TapsOf(*params, false));
  return kOk;
}

extern "C" int aai_conv4_direct_real32(aai_tensor* output, const aai_tensor* input,
                                       const aai_tensor* weights, const aai_conv_params* params,
                                       const int32_t*) {
  if (params == nullptr) return kBad;
  const aai_conv_params& p = *params;
  // Unequal kernel extents become 0 and are sent to the general depthwise kernel, as are sizes
  // other than 3 and 5.
  const int k = (p.kernel_w == p.kernel_h) ? p.kernel_w : 0;
  const int stride = (p.stride_w == p.stride_h) ? p.stride_w : 0;
  Inputs a;
  if ((k != 3 && k != 5) || (stride != 1 && stride != 2) ||
      !aai_cpu::Resolve(output, input, weights, int64_t{p.out_channels} * k * k, &a) ||
      !aai_cpu::ImplicitBorder(p, a.out, a.in, k, stride)) {
    return aai_conv_depthwise_generic_real32(output, input, weights, params);
  }
  if (k == 3 && stride == 2) {
    if (a.out.channels != p.out_channels || a.in.channels != p.in_channels ||
        p.in_channels != p.out_channels) {
      aai_cpu::PrintParamsError();
      return kBad;
    }
    aai_cpu::Depthwise3Stride2Path(a);
    return kOk;
  }
  if (a.out.channels != p.out_channels || a.in.channels != p.out_channels) return kBad;
  // Four-row passes need at least four output rows; below that, rows are computed singly.
  const int block = a.out.height > 3 ? 4 : 1;
  if (k == 3) return aai_cpu::RingConv<3, 1, true>(a, 6, block);
  if (stride == 1) return aai_cpu::RingConv<5, 1, true>(a, 8, block);
  // Stride 2 runs row by row, so five slots hold exactly one window, and the next output row
  // replaces the two oldest rows.
  return aai_cpu::RingConv<5, 2, true>(a, 5, 1);
}

extern "C" int aai_conv5_direct_real32(aai_tensor* output, const aai_tensor* input,
                                       const aai_tensor* weights, const aai_conv_params* params,
                                       const int32_t*) {
  if (params == nullptr) return kBad;
  const FView out = aai_cpu::ViewOf<float>(output);
  const CView in = aai_cpu::ViewOf<const float>(input);
  if (!out || !in) return kBad;
  // With one pixel per plane, channel i is simply data[i]. This branch takes its sizes from the
  // tensors rather than from the parameters, and it assigns, so it needs no clearing.
  if (out.plane() == 1 && in.plane() == 1) {
    // A product of the weight matrix with one input vector.
    const float* w = aai_cpu::ElementsOf<float>(weights, int64_t{out.channels} * in.channels);
    if (w == nullptr) return kBad;
    for (int o = 0; o < out.channels; ++o) {
      float s = 0.0f;
      for (int i = 0; i < in.channels; ++i) s += in.data[i] * w[int64_t{o} * in.channels + i];
      out.data[o] = s;
    }
    return kOk;
  }
  Inputs a;
  if (!aai_cpu::Resolve(output, input, weights, int64_t{params->in_channels} * params->out_channels,
                        &a)) {
    return kBad;
  }
  // Output pixel q reads input pixel q.
  if (a.out.channels != params->out_channels || a.in.channels != params->in_channels ||
      a.out.plane() > a.in.plane()) {
    return kBad;
  }
  // The block kernels add to the output, so this has to come before the loop over output groups.
  aai_cpu::Clear(a.out);
  const int64_t pixels = a.out.plane();
  // Seven outputs with seven inputs run as output groups of 4, 2 and 1, each over input groups of
  // 4, 2 and 1.
  aai_cpu::ForEachPairGroup(a.out.channels, [&](int o0, int ob) {
    if (ob == 4) aai_cpu::PointwiseRow<4>(a, o0, pixels);
    if (ob == 2) aai_cpu::PointwiseRow<2>(a, o0, pixels);
    if (ob == 1) aai_cpu::PointwiseRow<1>(a, o0, pixels);
  });
  return kOk;
}

extern "C" int aai_conv7_direct_real32(aai_tensor* output, const aai_tensor* input,
                                       const aai_tensor* weights, const aai_conv_params* params,
                                       const int32_t*) {
  if (params == nullptr || !aai_cpu::GeometryValid(*params)) return kBad;
  const aai_conv_params& p = *params;
  if (p.dilation_w < 1 || p.dilation_h < 1) return kBad;
  // A single-channel convolution with one group also counts as depthwise. Its weight count is the
  // same either way, as there is just one kernel.
  const bool depthwise = p.in_channels == p.groups && p.groups == p.out_channels;
  const int64_t count =
      (depthwise ? 1 : int64_t{p.in_channels}) * p.out_channels * aai_cpu::KernelArea(p);
  Inputs a;
  if (!aai_cpu::Resolve(output, input, weights, count, &a)) return kBad;
  // The dilation spreads the taps: a kernel of 3 with dilation 2 covers 5 input columns.
  const aai_cpu::Taps taps = aai_cpu::TapsOf(p, true);
  if (depthwise) {
    if (a.out.channels != p.in_channels || a.in.channels != p.in_channels) return kBad;
    aai_cpu::GenericDepthwise(a, taps);
    return kOk;
  }
  if (a.out.channels != p.out_channels || a.in.channels != p.in_channels) return kBad;
  aai_cpu::GenericOneGroup(a, taps);
  return kOk;
}

// Gathers for each output pixel instead of scattering input pixels: the input is treated as spread
// out with stride - 1 empty places between neighbours, and the kernel is slid over that grid. The
// output tensor's own size decides how many positions are computed.
extern "C" int aai_deconv_direct_real32(aai_tensor* output, const aai_tensor* input,
                                        const aai_tensor* weights, const aai_conv_params* params) {
  if (params == nullptr || !aai_cpu::GeometryValid(*params)) return kBad;
  const aai_conv_params& p = *params;
  Inputs a;
  const int64_t taps = aai_cpu::KernelArea(p);
  if (!aai_cpu::Resolve(output, input, weights, int64_t{p.in_channels} * p.out_channels * taps,
                        &a)) {
    return kBad;
  }
  if (a.out.channels != p.out_channels || a.in.channels != p.in_channels) return kBad;
  aai_cpu::Clear(a.out);
  // The last occupied place in the spread grid: 3 input rows at stride 2 lie at 0, 2 and 4.
  // Anything beyond it would read past the plane.
  const int64_t row_limit = int64_t{a.in.height - 1} * p.stride_h;
  const int64_t col_limit = int64_t{a.in.width - 1} * p.stride_w;
  for (int o = 0; o < a.out.channels; ++o) {
    for (int i = 0; i < a.in.channels; ++i) {
      const float* w = a.weights + (int64_t{o} * a.in.channels + i) * taps;
      const float* plane = a.in.channel(i);
      float* out = a.out.channel(o);
      for (int y = 0; y < a.out.height; ++y) {
        for (int x = 0; x < a.out.width; ++x) {
          float s = 0.0f;
          for (int m = 0; m < p.kernel_h; ++m) {
            // With a kernel of 4, a pad of 1 and a stride of 2, output row 0 covers grid rows -2
            // to 1: the negative ones are skipped, 0 is input row 0, and 1 is an empty place. The
            // kernel row grows with the input row, so the weights are used unflipped.
            const int64_t r = int64_t{y} + p.pad_h - (p.kernel_h - 1) + m;
            if (r < 0 || r > row_limit || r % p.stride_h != 0) continue;
            const float* row = plane + (r / p.stride_h) * a.in.width;
            for (int n = 0; n < p.kernel_w; ++n) {
              const int64_t c = int64_t{x} + p.pad_w - (p.kernel_w - 1) + n;
              if (c < 0 || c > col_limit || c % p.stride_w != 0) continue;
              s += row[c / p.stride_w] * w[m * p.kernel_w + n];
            }
          }
          out[int64_t{y} * a.out.width + x] += s;
        }
      }
    }
  }
  return kOk;
}

namespace aai_cpu {
namespace {

// The checks of both bias kernels; the bias values, or null.
const float* BiasOf(const FView& dst, const CView& src, const aai_tensor* weights,
                    const aai_conv_params& p) {
  if (!dst || !src) return nullptr;
  if (dst.width != src.width || dst.height != src.height || dst.channels != src.channels ||
      dst.channels != p.out_channels) {
    return nullptr;
  }
  const int64_t offset = BiasOffset(p);
  // A negative offset would place the bias pointer in front of the weights, and a negative channel
  // count would shrink the size asked for below.
  if (offset < 0 || p.out_channels < 0) return nullptr;
  // For 3x3 with 8 inputs and 16 outputs, the bias values are at 1152 to 1167, so the tensor must
  // hold 1168 values.
  const float* w = ElementsOf<float>(weights, offset + p.out_channels);
  return w == nullptr ? nullptr : w + offset;
}

}  // namespace
}  // namespace aai_cpu

extern "C" int aai_add_channel_bias_planar(aai_tensor* destination, const aai_tensor* source,
                                           const aai_tensor* weights, const aai_conv_params* params,
                                           const int32_t*) {
  if (params == nullptr) return kBad;
  const FView dst = aai_cpu::ViewOf<float>(destination);
  const CView src = aai_cpu::ViewOf<const float>(source);
  const float* bias = aai_cpu::BiasOf(dst, src, weights, *params);
  if (bias == nullptr) return kBad;
  const int64_t plane = dst.plane();
  for (int c = 0; c < dst.channels; ++c) {
    const float b = bias[c];
    const float* in = src.channel(c);
    float* out = dst.channel(c);
    // Reads and writes the same index, so the destination may be the source itself.
    for (int64_t q = 0; q < plane; ++q) out[q] = in[q] + b;
  }
  return kOk;
}

// Needs blocked data: on planar data the bias of one channel would land on pixels of another.
extern "C" int aai_add_channel_bias_blocked(aai_tensor* destination, const aai_tensor* source,
                                            const aai_tensor* weights,
                                            const aai_conv_params* params, const int32_t*) {
  if (params == nullptr) return kBad;
  const FView dst = aai_cpu::ViewOf<float>(destination);
  const CView src = aai_cpu::ViewOf<const float>(source);
  const float* bias = aai_cpu::BiasOf(dst, src, weights, *params);
  if (bias == nullptr) return kBad;
  const int64_t plane = dst.plane();
  aai_cpu::ForEachChannelBlock(dst.channels, [&](int c0, int width) {
    const float* in = src.channel(c0);
    float* out = dst.channel(c0);
    for (int64_t q = 0; q < plane; ++q) {
      // The channels of a block lie side by side, so the bias index changes with every value: in
      // the block that starts at channel 8, place 3 of each pixel takes bias[11].
      for (int k = 0; k < width; ++k) out[q * width + k] = in[q * width + k] + bias[c0 + k];
    }
  });
  return kOk;
}
