/*
 * Runs the full, depthwise and pointwise convolutions on channel-blocked data, one pair of channel
 * blocks at a time. A Call on the stack holds one run's views, weight pointer, stride and
 * temporary input, and the order is fixed: Check fills them, PrepareInput may redirect the input
 * view, the kernels run, and Finish tags the output as blocked. The full and pointwise kernels add
 * to the output, so their driver clears it after the checks; the depthwise kernels assign and need
 * no clearing. The planar-to-blocked conversion walks channels with the same block splitter as the
 * drivers, which is what makes their offsets agree.
 */
#include "inference/aai/cpu/blocked_conv.h"

#include <algorithm>
#include <cstring>

#include "inference/aai/cpu/block_kernels.h"
#include "inference/aai/cpu/channel_blocks.h"
#include "inference/aai/cpu/kernel_status.h"
#include "inference/aai/cpu/tensor_view.h"

namespace aai_cpu {
namespace {

constexpr int kStagingFloats = 8 * 9 * 8;  // the largest weight block

enum class Shape { kFull, kDepthwise, kPointwise };

// The checks of a driver in their order, and the blocked input to read from.
class Call {
 public:
  // Runs on every return of a driver, so the temporary is released after a failure as well as
  // after success.
  ~Call() {
    if (temporary_ != nullptr) aai_tensor_destroy(&temporary_);
  }

  // Writes nothing to the tensors, so a rejected call leaves the output as it was. The order
  // decides the status: a 5x5 kernel with a null pack gives kNotSupported, not kBad. For the
  // pointwise shape the kernel, stride and pad fields are not looked at, and stride_ stays 1.
  int Check(Shape shape, aai_tensor* output, const aai_tensor* input, const aai_conv_params* params,
            const aai_conv_weight_pack* pack) {
    if (params == nullptr) return kBad;
    const aai_conv_params& p = *params;
    if (shape != Shape::kPointwise) {
      if (p.kernel_w != 3 || p.kernel_h != 3) return kNotSupported;
      if (p.stride_w != p.stride_h || (p.stride_w != 1 && p.stride_w != 2)) return kNotSupported;
      stride_ = p.stride_w;
    }
    if (pack == nullptr || pack->packed_weights == nullptr) return kBad;
    out_ = ViewOf<float>(output);
    in_ = ViewOf<const float>(input);
    if (!out_ || !in_) return kBad;
    if (out_.channels != p.out_channels || in_.channels != p.in_channels) return kBad;
    if (shape == Shape::kDepthwise && p.in_channels != p.out_channels) return kBad;
    const int64_t taps = shape == Shape::kPointwise ? 1 : 9;
    const int64_t per_output = shape == Shape::kDepthwise ? 1 : p.in_channels;
    // Full 3x3 with 16 inputs and 8 outputs needs 16 x 8 x 9 = 1152 values; depthwise with 8
    // channels needs 8 x 9 = 72.
    weights_ = ElementsOf<float>(pack->packed_weights, per_output * p.out_channels * taps);
    if (weights_ == nullptr) return kBad;
    // The kernels walk the frame that the stride and one pixel of padding give; other pads or
    // sizes would have them read or write past the tensors.
    if (shape != Shape::kPointwise) {
      if (p.pad_w != 1 || p.pad_h != 1) return kNotSupported;
      // This is the input size divided by the stride, rounded up: widths 7 and 8 at stride 2 both
      // give 4, with the last window centred on column 6.
      if (out_.width != (in_.width - 1) / stride_ + 1 ||
          out_.height != (in_.height - 1) / stride_ + 1) {
        return kNotSupported;
      }
    } else if (out_.width != in_.width || out_.height != in_.height) {
      return kNotSupported;
    }
    output_ = output;
    source_ = input;
    return kOk;
  }

  // Converts a planar input into a temporary blocked one. The full and pointwise drivers clear
  // the output first, so an allocation failure leaves it cleared.
  int PrepareInput() {
    // Data with any other layout tag is read as if it were already blocked.
    if (source_->layout != AAI_LAYOUT_PLANAR) return kOk;
    temporary_ = aai_tensor_clone_shape(source_);
    if (temporary_ == nullptr) return kNoMemory;
    aai_tensor_set_layout(temporary_, AAI_LAYOUT_BLOCKED);
    aai_tensor_planar_to_blocked(static_cast<uint32_t*>(temporary_->data),
                                 reinterpret_cast<const uint32_t*>(in_.data), in_.channels,
                                 in_.height, in_.width);
    // Just the pointer changes. A block fills as many floats as its planes did, so the view's
    // sizes and channel offsets stay valid for the blocked copy.
    in_.data = static_cast<const float*>(temporary_->data);
    return kOk;
  }

  // Called last, so a driver that returns early does not tag the output as blocked.
  int Finish() {
    aai_tensor_set_layout(output_, AAI_LAYOUT_BLOCKED);
    return kOk;
  }

  void ClearOutput() const { std::memset(out_.data, 0, out_.size() * sizeof(float)); }

  ImageView<float> out_;
  ImageView<const float> in_;
  const float* weights_ = nullptr;
  int stride_ = 1;

 private:
  aai_tensor* output_ = nullptr;
  const aai_tensor* source_ = nullptr;
  aai_tensor* temporary_ = nullptr;
};

// The pair loop of the full and pointwise drivers: output blocks outermost, the input groups
// in ascending order inside, the weight cursor running through the pack.
int OneGroup(Shape shape, aai_tensor* output, const aai_tensor* input,
             const aai_conv_params* params, const aai_conv_weight_pack* pack) {
  Call call;
  int status = call.Check(shape, output, input, params, pack);
  if (status != kOk) return status;
  call.ClearOutput();
  status = call.PrepareInput();
  if (status != kOk) return status;
  const int taps = shape == Shape::kFull ? 9 : 1;
  const auto& out = call.out_;
  const auto& in = call.in_;
  float staging[kStagingFloats];
  ForEachChannelBlock(out.channels, [&](int oc0, int ob) {
    // The pack holds all weights of the earlier output channels first. With 12 inputs and 12
    // outputs at 3x3, output block 8 starts at 8 x 9 x 12 = 864, which is where the cursor of
    // block 0 ends: 576 for its 8x8 pair plus 288 for its 8x4 pair.
    const float* cursor = call.weights_ + int64_t{oc0} * taps * in.channels;
    ForEachChannelBlock(in.channels, [&](int ic0, int ib) {
      const int64_t block = int64_t{ob} * taps * ib;
      const float* w = cursor;
      BlockKernel kernel;
      if (shape == Shape::kFull) {
        kernel = FullBlockKernel(ob, ib, call.stride_);
        // copy_n returns the end of the copy, so subtracting the block size gives its start. The
        // largest pair, 8 x 9 x 8 = 576 floats, just fills the staging array.
        if (ob >= 4 && ib >= 4) w = std::copy_n(cursor, block, staging) - block;
      } else {
        kernel = PointwiseBlockKernel(ob, ib);
      }
      kernel(out.channel(oc0), out.height, out.width * ob, in.channel(ic0), in.height,
             in.width * ib, w);
      cursor += block;
    });
  });
  return call.Finish();
}

}  // namespace
}  // namespace aai_cpu

// Returns without writing for null pointers or an empty plane; a channel count below 1 visits no
// block.
extern "C" void aai_tensor_planar_to_blocked(uint32_t* destination, const uint32_t* source,
                                             int channels, int height, int width) {
  if (destination == nullptr || source == nullptr || height < 1 || width < 1) return;
  const int64_t plane = int64_t{height} * width;
  aai_cpu::ForEachChannelBlock(channels, [&](int c0, int block) {
    uint32_t* out = destination + c0 * plane;
    const uint32_t* in = source + c0 * plane;
    for (int64_t q = 0; q < plane; ++q) {
      // In a block of 4 with 6 pixels per plane, channel 2 at pixel 5 moves from in[2 x 6 + 5 =
      // 17] to out[5 x 4 + 2 = 22].
      for (int k = 0; k < block; ++k) out[q * block + k] = in[k * plane + q];
    }
  });
}

extern "C" int aai_conv3_blocked_real32(aai_tensor* output, const aai_tensor* input,
                                        const aai_tensor*, const aai_conv_params* params,
                                        const aai_conv_weight_pack* pack) {
  return aai_cpu::OneGroup(aai_cpu::Shape::kFull, output, input, params, pack);
}

extern "C" int aai_conv5_blocked_real32(aai_tensor* output, const aai_tensor* input,
                                        const aai_tensor*, const aai_conv_params* params,
                                        const aai_conv_weight_pack* pack) {
  return aai_cpu::OneGroup(aai_cpu::Shape::kPointwise, output, input, params, pack);
}

// Unlike the other two drivers it does not clear the output, so when the temporary cannot be
// allocated the output keeps its earlier values.
extern "C" int aai_conv4_blocked_real32(aai_tensor* output, const aai_tensor* input,
                                        const aai_tensor*, const aai_conv_params* params,
                                        const aai_conv_weight_pack* pack) {
  aai_cpu::Call call;
  int status = call.Check(aai_cpu::Shape::kDepthwise, output, input, params, pack);
  if (status != aai_cpu::kOk) return status;
  status = call.PrepareInput();
  if (status != aai_cpu::kOk) return status;
  const auto& out = call.out_;
  const auto& in = call.in_;
  float staging[8 * 9];
  aai_cpu::ForEachChannelBlock(out.channels, [&](int c0, int cb) {
    const float* w = call.weights_ + int64_t{c0} * 9;
    if (cb >= 4) w = std::copy_n(w, cb * 9, staging) - cb * 9;
    aai_cpu::DepthwiseBlockKernel(cb, call.stride_)(out.channel(c0), out.height, out.width * cb,
                                                    in.channel(c0), in.height, in.width * cb, w);
  });
  return call.Finish();
}
