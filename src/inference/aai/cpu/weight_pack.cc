// The weight pack of the channel-blocked kernels.
#include <algorithm>

#include "inference/aai/cpu/channel_blocks.h"
#include "inference/aai/cpu/conv_geometry.h"
#include "inference/aai/cpu/packed_plan.h"
#include "inference/aai/cpu/tensor_view.h"
#include "inference/aai/toolkit/memory.h"
#include "inference/aai/toolkit/status.h"

namespace {

constexpr int kMostThreads = 16;

}  // namespace

extern "C" void aai_conv_pack_weights_blocked(float* destination, const float* weights,
                                              int32_t in_channels, int32_t out_channels,
                                              int32_t kernel_w, int32_t kernel_h) {
  // The product is taken in 64 bits, so the offsets built from it below are 64-bit as well.
  const int64_t taps = int64_t{kernel_w} * kernel_h;
  aai_cpu::ForEachChannelBlock(out_channels, [&](int o0, int ob) {
    aai_cpu::ForEachChannelBlock(in_channels, [&](int c0, int ib) {
      // Output blocks before o0 hold o0 x in_channels x taps values and earlier input blocks of
      // this one ob x c0 x taps, so the blocks lie back to back. With 12 inputs, 8 outputs and 9
      // taps, the block at c0 = 8 starts at 9 x (0 + 8 x 8) = 576, right after the 8 x 9 x 8
      // values of the first.
      float* block = destination + taps * (int64_t{o0} * in_channels + int64_t{ob} * c0);
      for (int o = 0; o < ob; ++o) {
        for (int64_t t = 0; t < taps; ++t) {
          for (int c = 0; c < ib; ++c) {
            // The source runs through all taps of one input channel before the next; here the
            // input channel varies fastest, so the ib values of one tap are neighbours.
            block[(o * taps + t) * ib + c] =
                weights[(int64_t{o0 + o} * in_channels + c0 + c) * taps + t];
          }
        }
      }
    });
  });
}

extern "C" void aai_conv_pack_weights_depthwise_blocked(float* destination, const float* weights,
                                                        int32_t channels, int32_t kernel_w,
                                                        int32_t kernel_h) {
  const int64_t taps = int64_t{kernel_w} * kernel_h;
  aai_cpu::ForEachChannelBlock(channels, [&](int c0, int width) {
    // With 12 channels and 9 taps the second block has width 4 and starts at 72. Tap 2 of channel
    // 9 moves from 9 x 9 + 2 = 83 to 72 + 2 x 4 + 1 = 81.
    float* block = destination + int64_t{c0} * taps;
    for (int64_t t = 0; t < taps; ++t) {
      for (int c = 0; c < width; ++c) block[t * width + c] = weights[(c0 + c) * taps + t];
    }
  });
}

extern "C" aai_conv_weight_pack* aai_conv_create_weight_pack(const aai_tensor* input,
                                                             const aai_tensor* weights,
                                                             const aai_conv_params* params,
                                                             const int32_t* threads) {
  // The input only has to exist; neither its size nor its data affects the pack.
  if (input == nullptr || weights == nullptr || params == nullptr || threads == nullptr) {
    return nullptr;
  }
  const aai_conv_params& p = *params;
  // Only one group and one kernel per channel have a packed layout.
  const bool depthwise = aai_cpu::IsDepthwise(p);
  if (!depthwise && p.groups != 1) return nullptr;
  if (p.in_channels < 0 || p.out_channels < 0 || p.kernel_w < 0 || p.kernel_h < 0) return nullptr;
  // The kernels precede the bias, so the bias offset is also the number of values to pack, and
  // only that many must be present.
  const int64_t values = aai_cpu::BiasOffset(p);
  const float* source = aai_cpu::ElementsOf<float>(weights, values);
  // ElementsOf compares byte lengths only, so the element type needs its own test.
  if (source == nullptr || (weights->type & 7) != aai_cpu::kTypeFloat32) return nullptr;

  auto* pack = static_cast<aai_conv_weight_pack*>(aai_calloc(1, sizeof(aai_conv_weight_pack)));
  if (pack == nullptr) return nullptr;
  // A configured 0 or negative count becomes 1, and 40 becomes 16.
  pack->threads = std::max(std::min(*threads, kMostThreads), 1);
  pack->packed_weights = aai_tensor_clone_shape(weights);
  if (pack->packed_weights == nullptr) {
    aai_free(pack);
    return nullptr;
  }
  auto* destination = static_cast<float*>(pack->packed_weights->data);
  if (depthwise) {
    aai_conv_pack_weights_depthwise_blocked(destination, source, p.out_channels, p.kernel_w,
                                            p.kernel_h);
  } else {
    aai_conv_pack_weights_blocked(destination, source, p.in_channels, p.out_channels, p.kernel_w,
                                  p.kernel_h);
  }
  return pack;
}

extern "C" int aai_conv_destroy_weight_pack(aai_conv_weight_pack** pack) {
  if (pack == nullptr || *pack == nullptr) return AAI_RET_ERR_PARA;
  // The tensor goes first, because the pack holds the pointer to it.
  aai_tensor_destroy(&(*pack)->packed_weights);
  aai_free(*pack);
  *pack = nullptr;
  return AAI_RET_OK;
}
