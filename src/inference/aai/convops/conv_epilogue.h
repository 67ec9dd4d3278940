// The passes that follow a convolution kernel: the channel bias and the activation, applied in
// place (or from a source of the same shape) over planar or channel-blocked float32 data, or
// over int16 data between fixed-point shifts. Every convolution path of the fused operators ends
// in one of these, so the activations mean the same on every path. Stateless; any thread.
#pragma once

#include <cstdint>

#include "inference/aai/cpu/conv_params.h"
#include "inference/aai/toolkit/tensor.h"

namespace aai_convops {

// The float32 activation of an aai_active_type code; codes outside 0..6 leave y unchanged.
float Activate(int32_t code, float y);

// The int16 activation of code `code` of a biased value d with shift s, before its low 16 bits
// are stored. Codes 1 to 3 are integer formulas; 4 to 6 go through float32 and round to nearest.
int32_t ActivateFixed(int32_t code, int32_t d, int32_t s);

// destination = activation(source [+ channel bias]); the bias of channel c is
// weights[bias offset + c]. `blocked` walks channels in the blocked layout. 0; 1 for null
// tensors or data, shapes that differ, a channel count other than out_channels, or short
// weights. No channels or no pixels: 0, nothing changed.
int32_t BiasActivationReal32(aai_tensor* destination, const aai_tensor* source,
                             const aai_tensor* weights, const aai_conv_params& params,
                             bool with_bias, int32_t code, bool blocked);

// The int16 counterpart, source shift s, weight shift t, destination shift a. Without a bias
// the two shifts must be equal. 0; 1 as above or for shifts outside what 32 bits can apply.
int32_t BiasActivationFixed(aai_tensor* destination, int32_t a, const aai_tensor* source, int32_t s,
                            const aai_tensor* weights, int32_t t, const aai_conv_params& params,
                            bool with_bias, int32_t code);

}  // namespace aai_convops
