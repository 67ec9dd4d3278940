// The settings with which the pusher, and nexo-encode by default, run the encoder.
#pragma once

#include <cstdint>

#include "h264/encoder/params/encode_params.h"

namespace h264 {

struct PusherStream {
  int32_t width = 0;
  int32_t height = 0;
  float frame_rate = 20;
  int32_t bitrate = 800'000;         // Bits a second.
  uint32_t key_frame_interval = 40;  // Pictures.
  bool screen_content = false;
  int32_t threads = 1;  // Each codes one slice of every picture.
};

// One layer, with the tools that bench/h264 found to be the best trade.
SvcEncodeParamExt PusherEncodeParams(const PusherStream& stream);

}  // namespace h264
