// What the owner of an algorithm engine may set on its AI segmentation (BizType 10), whichever
// algorithm serves that type: it derives from AlgBizBase and from this. Written on the frame
// thread, read by the segmentation on its own.

#pragma once

#include <atomic>
#include <cstdint>

namespace bellis::algorithm {

class AlgAiSegmentSettings {
 public:
  virtual ~AlgAiSegmentSettings() = default;

  // Pixels by which the person mask is grown before it is delivered.
  std::atomic<int32_t> foreground_padding{0};
};

}  // namespace bellis::algorithm
