/*
 * Convolves planar 16-bit fixed-point tensors and adds per-channel biases, in integer arithmetic
 * that wraps instead of saturating. Each convolution entry has a Prepare function check the
 * arguments and fill a Job, then picks a kernel by the shape of the work. Kernels that can serve
 * the same shape give the same bits, because each rounds one input channel's window sum once and
 * adds rounded values modulo 2^16. One-group and pointwise kernels add into an output cleared
 * beforehand; depthwise kernels assign. The bias entry stands apart, with its own checks and shift
 * rules. No state outlives a call.
 */
#include "inference/aai/cpu/fixed_conv.h"

#include <cstdlib>
#include <cstring>

#include "inference/aai/cpu/conv_geometry.h"
#include "inference/aai/cpu/kernel_status.h"
#include "inference/aai/cpu/tensor_view.h"

namespace aai_cpu {
namespace {

using QView = ImageView<int16_t>;
using CQView = ImageView<const int16_t>;

// Two int16 values multiply to at most 2^30 in magnitude, reached by -32768 x -32768. With shifts
// held to 0..30, the rounding half is at most 2^29 and the shift count stays below the 32-bit
// width.
constexpr int kLargestProductShift = 30;

// Sums wrap modulo 2^32, so they are kept unsigned; results wrap modulo 2^16.
struct Rounding {
  int shift;
  uint32_t half;

  // Rounds to nearest, ties toward positive infinity, since the right shift is arithmetic. With
  // shift 3 and half 4, a sum of 12 gives 16 >> 3 = 2, and -12 gives -8 >> 3 = -1. The result
  // keeps its low 16 bits without clamping.
  int16_t operator()(uint32_t sum) const {
    return static_cast<int16_t>(static_cast<int32_t>(sum + half) >> shift);
  }
};

uint32_t Product(int16_t a, int16_t b) { return static_cast<uint32_t>(int32_t{a} * int32_t{b}); }

// 32767 + 1 gives -32768. Wrapped addition does not depend on order, which lets the kernels walk
// channels and rows in different orders and still agree.
int16_t Wrap(int16_t a, int16_t b) {
  return static_cast<int16_t>(static_cast<uint16_t>(a) + static_cast<uint16_t>(b));
}

// What a kernel works from. The parameters are a copy, but the views and the weight pointer refer
// to the caller's tensors, which must stay alive while the kernel runs. Use it only after Prepare
// has returned kOk; a failed Prepare can leave it partly filled.
struct Job {
  QView out;
  CQView in;
  const int16_t* weights;
  Rounding round;
  aai_conv_params p;
};

// Views, weights, channel checks and the product shift shared by every entry.
int Prepare(aai_tensor* output, int32_t s_out, const aai_tensor* input, int32_t s_in,
            const aai_tensor* weights, int32_t s_w, const aai_conv_params* params,
            int64_t weight_count, Job* job) {
  // Comes first because the record is copied next. Callers work out weight_count before this test,
  // so they pass 0 for a null record.
  if (params == nullptr) return kBad;
  job->p = *params;
  job->out = ViewOf<int16_t>(output);
  job->in = ViewOf<const int16_t>(input);
  job->weights = ElementsOf<int16_t>(weights, weight_count);
  if (!job->out || !job->in || job->weights == nullptr) return kBad;
  if (job->out.channels != params->out_channels || job->in.channels != params->in_channels) {
    return kBad;
  }
  if (params->stride_w < 1 || params->stride_h < 1 || params->kernel_w < 0 ||
      params->kernel_h < 0) {
    return kBad;
  }
  // A product carries the input shift plus the weight shift, and the difference from the output
  // shift is what must be shifted out. Shifts of 8 in, 12 for weights and 10 out give 10, with a
  // half of 512. A negative difference would need a left shift, which Rounding does not do, so it
  // is refused. The 64-bit sum cannot overflow for extreme arguments.
  const int64_t d = int64_t{s_in} + s_w - s_out;
  if (d < 0 || d > kLargestProductShift) return kBad;
  const int shift = static_cast<int>(d);
  // Shift 0 needs its own case: there is nothing to round, and 1 << -1 is undefined.
  job->round = {shift, shift >= 1 ? uint32_t{1} << (shift - 1) : 0u};
  return kOk;
}

int64_t OneGroupWeights(const aai_conv_params& p) {
  return int64_t{p.in_channels} * p.out_channels * KernelArea(p);
}

void Clear(const QView& v) { std::memset(v.data, 0, v.size() * sizeof(int16_t)); }

// Prepare for the entries that read one group of weights [out][in][kh][kw]; clears the output.
int PrepareFull(aai_tensor* output, int32_t s_out, const aai_tensor* input, int32_t s_in,
                const aai_tensor* weights, int32_t s_w, const aai_conv_params* params, Job* job) {
  const int64_t count = params ? OneGroupWeights(*params) : 0;
  const int status = Prepare(output, s_out, input, s_in, weights, s_w, params, count, job);
  if (status != kOk) return status;
  // One-group kernels add into the output, so it must start at zero. Clearing waits for the
  // checks, so a refused call leaves the output untouched. It also precedes the first read of the
  // input, so the two tensors must not share storage.
  Clear(job->out);
  return kOk;
}

// Prepare for the depthwise entries: weights [channel][kh][kw], as many outputs as inputs.
int PrepareDepthwise(aai_tensor* output, int32_t s_out, const aai_tensor* input, int32_t s_in,
                     const aai_tensor* weights, int32_t s_w, const aai_conv_params* params,
                     Job* job) {
  const int64_t count = params ? int64_t{params->out_channels} * KernelArea(*params) : 0;
  const int status = Prepare(output, s_out, input, s_in, weights, s_w, params, count, job);
  if (status != kOk) return status;
  // One channel number indexes input, output and weights in depthwise work, so the counts must
  // agree. No clear follows, because the depthwise kernels assign every output element.
  if (job->p.in_channels != job->p.out_channels) return kBad;
  return kOk;
}

// The window sum of one plane at output (y, x), taps outside the input left out.
uint32_t WindowSum(const CQView& in, const int16_t* plane, const int16_t* w,
                   const aai_conv_params& p, int y, int x) {
  uint32_t sum = 0;
  for (int ky = 0; ky < p.kernel_h; ++ky) {
    // With y = 0, stride 1, padding 1 and three kernel rows, r runs -1, 0, 1. Skipping row -1
    // gives the same sum as reading a border of zeros.
    const int r = y * p.stride_h - p.pad_h + ky;
    if (r < 0 || r >= in.height) continue;
    const int16_t* row = plane + int64_t{r} * in.width;
    for (int kx = 0; kx < p.kernel_w; ++kx) {
      const int c = x * p.stride_w - p.pad_w + kx;
      if (c >= 0 && c < in.width) sum += Product(w[ky * p.kernel_w + kx], row[c]);
    }
  }
  return sum;
}

void GenericFull(const Job& j) {
  const int64_t taps = KernelArea(j.p);
  for (int o = 0; o < j.out.channels; ++o) {
    int16_t* out = j.out.channel(o);
    for (int i = 0; i < j.in.channels; ++i) {
      const int16_t* w = j.weights + (int64_t{o} * j.in.channels + i) * taps;
      for (int y = 0; y < j.out.height; ++y) {
        for (int x = 0; x < j.out.width; ++x) {
          int16_t& e = out[int64_t{y} * j.out.width + x];
          // Rounding happens once per input channel, before the addition. With shift 1 and two
          // input channels that each sum to 1, each rounds to 1 and the output is 2, while
          // rounding the joint sum of 2 would give 1. A faster kernel must round at this same
          // point to keep the bits equal.
          e = Wrap(e, j.round(WindowSum(j.in, j.in.channel(i), w, j.p, y, x)));
        }
      }
    }
  }
}

void GenericDepthwise(const Job& j) {
  const int64_t taps = KernelArea(j.p);
  for (int c = 0; c < j.out.channels; ++c) {
    int16_t* out = j.out.channel(c);
    for (int y = 0; y < j.out.height; ++y) {
      for (int x = 0; x < j.out.width; ++x) {
        out[int64_t{y} * j.out.width + x] =
            j.round(WindowSum(j.in, j.in.channel(c), j.weights + c * taps, j.p, y, x));
      }
    }
  }
}

// One output row of a 3x3 kernel with padding 1. `rows` are the input rows y*S - 1 .. y*S + 1,
// null outside the input; `first` and `last` are the input's first and last readable columns
// (a zero-bordered buffer may be read one column beyond the image on each side).
template <int S>
void Row3(int16_t* out, int out_w, const int16_t* const* rows, int first, int last,
          const int16_t* w, Rounding round, bool assign) {
  // Without `tested`, the caller of the lambda must already know that columns x*S - 1 to x*S + 1
  // are all readable.
  auto sum_at = [&](int x, bool tested) {
    uint32_t sum = 0;
    for (int m = 0; m < 3; ++m) {
      if (rows[m] == nullptr) continue;
      for (int n = 0; n < 3; ++n) {
        const int c = x * S - 1 + n;
        if (!tested || (c >= first && c <= last)) sum += Product(w[m * 3 + n], rows[m][c]);
      }
    }
    const int16_t v = round(sum);
    out[x] = assign ? v : Wrap(out[x], v);
  };
  // For S = 2 and columns 0..6 there are four outputs: x = 0 starts at column -1 and is tested, x
  // = 1 and 2 read columns 1..3 and 3..5 untested, and x = 3 reaches column 7 and is tested again.
  int x = 0;
  for (; x < out_w && x * S - 1 < first; ++x) sum_at(x, true);
  // Interior columns: no tap test, consecutive positions for the compiler to vectorise.
  for (; x < out_w && x * S + 1 <= last; ++x) sum_at(x, false);
  for (; x < out_w; ++x) sum_at(x, true);
}

template <int S>
void PlaneRows3(const CQView& in, int channel, int y, const int16_t** rows) {
  for (int m = 0; m < 3; ++m) {
    const int r = y * S - 1 + m;
    // A plane of 7 rows at S = 2 has row numbers 5, 6 and 7 for y = 3, so the last pointer is null
    // and Row3 leaves that row out.
    rows[m] = (r >= 0 && r < in.height) ? in.channel(channel) + int64_t{r} * in.width : nullptr;
  }
}

// The direct 3x3 row of output channel o from input channel i (one group) or channel c.
template <int S>
void DirectRow3(const Job& j, int i, int o, int y, bool depthwise) {
  const int16_t* rows[3];
  PlaneRows3<S>(j.in, i, y, rows);
  // Each kernel holds 9 taps. In one group with 3 input channels, o = 2 and i = 1 start at (2 * 3
  // + 1) * 9 = 63; depthwise channel 1 starts at 9.
  const int16_t* w = j.weights + (depthwise ? int64_t{i} : int64_t{o} * j.in.channels + i) * 9;
  // The rows lie in the image itself, so only columns 0 to W - 1 may be read: column -1 would
  // belong to the row before. `depthwise` doubles as the assign flag, since a depthwise output has
  // not been cleared.
  Row3<S>(j.out.channel(o) + int64_t{y} * j.out.width, j.out.width, rows, 0, j.in.width - 1, w,
          j.round, depthwise);
}

void Stride2(const Job& j, bool depthwise) {
  for (int o = 0; o < j.out.channels; ++o) {
    // Depthwise work runs the inner loop once, with i equal to o.
    const int first = depthwise ? o : 0, end = depthwise ? o + 1 : j.in.channels;
    for (int i = first; i < end; ++i) {
      for (int y = 0; y < j.out.height; ++y) DirectRow3<2>(j, i, o, y, depthwise);
    }
  }
}

// Six zero-bordered row buffers of W + 2 values. Interior output rows pass through them in
// blocks of four: block 0 loads input rows 0..5, every later block the next four rows, over
// the two oldest buffers' neighbours, so buffer b holds input row r when r mod 6 = b.
class RowBuffers {
 public:
  explicit RowBuffers(int width) : stride_(width + 2), width_(width) {
    // The zeroed memory provides the border columns, which Load never writes. The allocation stays
    // in the constructor body because base_ is declared before stride_: in the initializer list it
    // would run before stride_ has a value.
    base_ = static_cast<int16_t*>(std::calloc(6 * int64_t{stride_}, sizeof(int16_t)));
  }
  ~RowBuffers() { std::free(base_); }
  // The destructor frees base_, so a copy would free the same block twice.
  RowBuffers(const RowBuffers&) = delete;
  RowBuffers& operator=(const RowBuffers&) = delete;
  explicit operator bool() const { return base_ != nullptr; }

  void Load(const int16_t* plane, int row) {
    // Copies the W image values only, leaving columns -1 and W at zero however often the buffer is
    // reused.
    std::memcpy(Row(row), plane + int64_t{row} * width_, width_ * sizeof(int16_t));
  }
  // Input row `row`, readable from column -1 to column W.
  int16_t* Row(int row) const { return base_ + int64_t{row % 6} * stride_ + 1; }

 private:
  int16_t* base_;
  int stride_, width_;
};

// Relies on the output being as high as the input, which Is3x3WithBorder ensures, since out_h also
// bounds the input rows loaded. The buffers are allocated even when the image is too low for a
// block. If that fails, a one-group output has already been cleared.
int Stride1(const Job& j, bool depthwise) {
  const int out_h = j.out.height, out_w = j.out.width;
  RowBuffers buffers(j.in.width);
  if (!buffers) return kNoMemory;
  auto weights_of = [&](int i, int o) {
    return j.weights + (depthwise ? int64_t{i} : int64_t{o} * j.in.channels + i) * 9;
  };
  // Border rows, straight from the input.
  for (int o = 0; o < j.out.channels; ++o) {
    const int first = depthwise ? o : 0, end = depthwise ? o + 1 : j.in.channels;
    for (int i = first; i < end; ++i) {
      DirectRow3<1>(j, i, o, 0, depthwise);
      // A one-row output would otherwise have its only row added twice in one-group work.
      if (out_h > 1) DirectRow3<1>(j, i, o, out_h - 1, depthwise);
    }
  }
  // Interior rows, input channel by input channel.
  for (int i = 0; i < j.in.channels; ++i) {
    const int o_first = depthwise ? i : 0, o_end = depthwise ? i + 1 : j.out.channels;
    int s = 1;
    // The first block reads input rows 0..5, so it needs six of them. With fewer, s stays 1 and
    // the loop after the blocks does all interior rows.
    if (out_h >= 6) {
      const int16_t* plane = j.in.channel(i);
      // Reloaded for each input channel, because the buffers still hold rows of the channel
      // before.
      for (int r = 0; r < 6; ++r) buffers.Load(plane, r);
      // A block writes rows s to s + 3 and reads s - 1 to s + 4, which must not pass out_h - 1.
      // For out_h = 12, blocks start at 1 and 5, rows 9 and 10 are left for the loop below, and
      // row 11 was done as a border row.
      for (; s <= out_h - 5; s += 4) {
        if (s > 1) {
          // Rows s - 1 and s are still buffered from the previous block. At s = 5, rows 6..9
          // replace rows 0..3 while 4 and 5 stay.
          for (int r = s + 1; r <= s + 4; ++r) buffers.Load(plane, r);
        }
        // The loaded rows serve every output channel before the next load, which is why input
        // channels form the outer loop here.
        for (int o = o_first; o < o_end; ++o) {
          for (int k = 0; k < 4; ++k) {
            const int y = s + k;
            const int16_t* rows[3] = {buffers.Row(y - 1), buffers.Row(y), buffers.Row(y + 1)};
            // Bounds of -1 and W send the whole row through Row3's untested loop, relying on the
            // zero columns at both ends. No row pointer is null, as y - 1 and y + 1 are both
            // inside the image.
            Row3<1>(j.out.channel(o) + int64_t{y} * out_w, out_w, rows, -1, j.in.width,
                    weights_of(i, o), j.round, depthwise);
          }
        }
      }
    }
    // The rows after the last block, from the input.
    for (int y = s; y < out_h - 1; ++y) {
      for (int o = o_first; o < o_end; ++o) DirectRow3<1>(j, i, o, y, depthwise);
    }
  }
  return kOk;
}

// A 6x6 kernel over a whole 6x6 plane: one value per output channel.
void SingleWindow(const Job& j) {
  for (int o = 0; o < j.out.channels; ++o) {
    for (int i = 0; i < j.in.channels; ++i) {
      const int16_t* w = j.weights + (int64_t{o} * j.in.channels + i) * 36;
      const int16_t* plane = j.in.channel(i);
      uint32_t sum = 0;
      // Kernel and plane are both 6 wide, so one index fits both: tap 7 is row 1, column 1 in
      // each.
      for (int t = 0; t < 36; ++t) sum += Product(w[t], plane[t]);
      j.out.channel(o)[0] = Wrap(j.out.channel(o)[0], j.round(sum));
    }
  }
}

bool Is3x3WithBorder(const Job& j, int stride) {
  const aai_conv_params& p = j.p;
  // The exact output size matters as much as the kernel shape, because Stride1 treats its last
  // output row as the one touching the lower border. Shapes that fail here go to the generic
  // kernels.
  return p.kernel_w == 3 && p.kernel_h == 3 && p.stride_w == stride && p.stride_h == stride &&
         p.pad_w == 1 && p.pad_h == 1 && j.in.width >= 2 && j.in.height >= 2 &&
         j.out.width == CeilDiv(j.in.width, stride) && j.out.height == CeilDiv(j.in.height, stride);
}

// Output channels two at a time; within a pair, input channels 4, 2, then 1 at a time; each
// block one sweep of the plane.
template <int OB, int IB>
void PointwiseBlock(const Job& j, int o0, int i0, int64_t plane) {
  for (int64_t q = 0; q < plane; ++q) {
    for (int o = 0; o < OB; ++o) {
      int16_t* out = j.out.channel(o0 + o) + q;
      // Continues from what earlier blocks left in the output, so the output must be cleared
      // before the first block.
      int16_t acc = *out;
      for (int i = 0; i < IB; ++i) {
        const int16_t w = j.weights[int64_t{o0 + o} * j.in.channels + i0 + i];
        // Each product is rounded alone, as a one-tap window would be. Summing the products of a
        // block before rounding would make results depend on the block size.
        acc = Wrap(acc, j.round(Product(w, j.in.channel(i0 + i)[q])));
      }
      *out = acc;
    }
  }
}

template <int OB>
void PointwiseOutputs(const Job& j, int o0, int64_t plane) {
  int i = 0;
  // Seven input channels are taken as 0..3, then 4..5, then 6.
  for (; i + 4 <= j.in.channels; i += 4) PointwiseBlock<OB, 4>(j, o0, i, plane);
  for (; i + 2 <= j.in.channels; i += 2) PointwiseBlock<OB, 2>(j, o0, i, plane);
  for (; i < j.in.channels; ++i) PointwiseBlock<OB, 1>(j, o0, i, plane);
}

}  // namespace
}  // namespace aai_cpu

using aai_cpu::Job;
using aai_cpu::kBad;
using aai_cpu::kOk;

extern "C" int aai_conv_generic_fixed(aai_tensor* output, int32_t output_shift,
                                      const aai_tensor* input, int32_t input_shift,
                                      const aai_tensor* weights, int32_t weight_shift,
                                      const aai_conv_params* params, const int32_t*) {
  Job j;
  const int status = aai_cpu::PrepareFull(output, output_shift, input, input_shift, weights,
                                          weight_shift, params, &j);
  if (status != kOk) return status;
  aai_cpu::GenericFull(j);
  return kOk;
}

extern "C" int aai_conv3_direct_fixed(aai_tensor* output, int32_t output_shift,
                                      const aai_tensor* input, int32_t input_shift,
                                      const aai_tensor* weights, int32_t weight_shift,
                                      const aai_conv_params* params, const int32_t*) {
  Job j;
  const int status = aai_cpu::PrepareFull(output, output_shift, input, input_shift, weights,
                                          weight_shift, params, &j);
  if (status != kOk) return status;
  const aai_conv_params& p = j.p;
  // The plane and the kernel must both be exactly 6x6 with no padding, since SingleWindow tests no
  // bounds and writes only element 0 of each channel.
  if (p.kernel_w == 6 && p.kernel_h == 6 && p.stride_w == 1 && p.stride_h == 1 && p.pad_w == 0 &&
      p.pad_h == 0 && j.in.width == 6 && j.in.height == 6 && j.out.plane() == 1) {
    aai_cpu::SingleWindow(j);
    return kOk;
  }
  if (aai_cpu::Is3x3WithBorder(j, 2)) {
    aai_cpu::Stride2(j, false);
    return kOk;
  }
  // Returned directly because Stride1 can fail for lack of memory, unlike the other kernels here.
  if (aai_cpu::Is3x3WithBorder(j, 1)) return aai_cpu::Stride1(j, false);
  aai_cpu::GenericFull(j);
  return kOk;
}

extern "C" int aai_conv_depthwise_generic_fixed(aai_tensor* output, int32_t output_shift,
                                                const aai_tensor* input, int32_t input_shift,
                                                const aai_tensor* weights, int32_t weight_shift,
                                                const aai_conv_params* params, const int32_t*) {
  Job j;
  const int status = aai_cpu::PrepareDepthwise(output, output_shift, input, input_shift, weights,
                                               weight_shift, params, &j);
  if (status != kOk) return status;
  aai_cpu::GenericDepthwise(j);
  return kOk;
}

extern "C" int aai_conv4_direct_fixed(aai_tensor* output, int32_t output_shift,
                                      const aai_tensor* input, int32_t input_shift,
                                      const aai_tensor* weights, int32_t weight_shift,
                                      const aai_conv_params* params, const int32_t* threads) {
  Job j;
  const int status = aai_cpu::PrepareDepthwise(output, output_shift, input, input_shift, weights,
                                               weight_shift, params, &j);
  if (status != kOk) return status;
  if (aai_cpu::Is3x3WithBorder(j, 2)) {
    aai_cpu::Stride2(j, true);
    return kOk;
  }
  if (aai_cpu::Is3x3WithBorder(j, 1)) return aai_cpu::Stride1(j, true);
  // The generic entry repeats the preparation from the original arguments. Nothing has been
  // written to the output by this point.
  return aai_conv_depthwise_generic_fixed(output, output_shift, input, input_shift, weights,
                                          weight_shift, params, threads);
}

extern "C" int aai_conv5_direct_fixed(aai_tensor* output, int32_t output_shift,
                                      const aai_tensor* input, int32_t input_shift,
                                      const aai_tensor* weights, int32_t weight_shift,
                                      const aai_conv_params* params, const int32_t*) {
  Job j;
  // One weight per pair of output and input channel. The kernel size does not enter the count, and
  // padding and stride do not move the positions read.
  const int64_t count = params ? int64_t{params->in_channels} * params->out_channels : 0;
  const int status = aai_cpu::Prepare(output, output_shift, input, input_shift, weights,
                                      weight_shift, params, count, &j);
  if (status != kOk) return status;
  // Output position p reads input position p.
  if (j.out.plane() > j.in.plane()) return kBad;
  aai_cpu::Clear(j.out);
  const int64_t plane = j.out.plane();
  int o = 0;
  for (; o + 2 <= j.out.channels; o += 2) aai_cpu::PointwiseOutputs<2>(j, o, plane);
  // An odd last output channel is done alone.
  if (o < j.out.channels) aai_cpu::PointwiseOutputs<1>(j, o, plane);
  return kOk;
}

extern "C" int aai_add_channel_bias_fixed(aai_tensor* destination, int32_t destination_shift,
                                          const aai_tensor* source, int32_t source_shift,
                                          const aai_tensor* weights, int32_t weight_shift,
                                          const aai_conv_params* params, const int32_t*) {
  if (params == nullptr) return kBad;
  const aai_cpu::QView dst = aai_cpu::ViewOf<int16_t>(destination);
  const aai_cpu::CQView src = aai_cpu::ViewOf<const int16_t>(source);
  if (!dst || !src) return kBad;
  if (dst.width != src.width || dst.height != src.height || dst.channels != src.channels ||
      dst.channels != params->out_channels) {
    return kBad;
  }
  // The biases start at this offset in the weights, so the tensor must hold offset + out_channels
  // elements.
  const int64_t offset = aai_cpu::BiasOffset(*params);
  if (offset < 0 || params->out_channels < 0) return kBad;
  const int16_t* all = aai_cpu::ElementsOf<int16_t>(weights, offset + params->out_channels);
  if (all == nullptr) return kBad;
  const int16_t* bias = all + offset;

  // Widened to 64 bits so that differences between extreme shifts cannot overflow before they are
  // range-checked.
  const int64_t a = destination_shift, s = source_shift, t = weight_shift;
  auto fits = [](int64_t bits) { return bits >= 0 && bits <= 31; };
  // Left shifts go through unsigned values: they wrap like the 32-bit arithmetic they stand for.
  auto left = [](int32_t v, int64_t bits) {
    return static_cast<int32_t>(static_cast<uint32_t>(v) << bits);
  };
  auto add = [](int32_t x, int32_t y) {
    return static_cast<int32_t>(static_cast<uint32_t>(x) + static_cast<uint32_t>(y));
  };
  // The operand with the smaller shift is moved left by `align` to match the other, and the sum is
  // then moved by `move` to the destination shift. Both counts must stay within 0..31, because
  // shifting a 32-bit value by 32 or more is undefined.
  const int64_t align = t < s ? s - t : t - s;
  const int64_t move = t < s ? a - s : a - t;
  if (!fits(align) || !fits(std::abs(move))) return kBad;
  const int64_t plane = dst.plane();
  for (int k = 0; k < dst.channels; ++k) {
    const int32_t b = bias[k];
    const int16_t* in = src.channel(k);
    int16_t* out = dst.channel(k);
    for (int64_t q = 0; q < plane; ++q) {
      // The element is read before the same position is written, so destination and source may be
      // one tensor.
      const int32_t x = in[q];
      int32_t v;
      if (t < s) {
        const int32_t sum = add(x, left(b, s - t));
        // Moving right here drops the low bits without rounding. With s = 8, t = 6, a = 7, x = 5
        // and b = 3, the sum is 5 + 12 = 17 and the result 17 >> 1 = 8.
        v = s < a ? left(sum, a - s) : sum >> (s - a);
      } else {
        const int32_t sum = add(left(x, t - s), b);
        if (t < a) {
          v = left(sum, a - t);
        } else {
          // This branch does round, unlike the one above. With t = 8, s = 6, a = 7, x = 5 and b =
          // 3, the sum is 20 + 3 = 23, the half is 1 and the result 24 >> 1 = 12. Equal shifts
          // take a half of 0, as 1 << -1 is undefined.
          const int32_t half = t > a ? (int32_t{1} << (t - a - 1)) : 0;
          v = add(sum, half) >> (t - a);
        }
      }
      // Keeps the low 16 bits without clamping: 40000 becomes -25536.
      out[q] = static_cast<int16_t>(v);
    }
  }
  return kOk;
}
