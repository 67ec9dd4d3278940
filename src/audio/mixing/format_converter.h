#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/mixing/cubic_resampler.h"
#include "platform/sound/pcm_format.h"

namespace audio_process {

// A `CubicResampler` that is made when first needed and replaced whenever either format changes.
// One thread at a time.
class FormatConverter {
 public:
  static constexpr bool Supports(platform::PcmFormat format) {
    return format.sample_rate >= 1 && (format.channels == 1 || format.channels == 2);
  }

  // Each replacement is logged under `tag`, beginning with `description`. Both are literals.
  FormatConverter(const char* tag, const char* description)
      : tag_(tag), description_(description) {}

  // Both formats must be supported. Returns `samples` itself if they are equal, and otherwise a
  // view that is good until the next call.
  std::span<const int16_t> Convert(std::span<const int16_t> samples, platform::PcmFormat from,
                                   platform::PcmFormat to);

 private:
  const char* const tag_;
  const char* const description_;
  platform::PcmFormat from_;
  platform::PcmFormat to_;
  std::optional<CubicResampler> resampler_;
  std::vector<int16_t> converted_;
};

}  // namespace audio_process
