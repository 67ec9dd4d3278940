// The methods behind the pre-processing interface. A strategy is not thread-safe: it relies on the
// frame work's lock. The kernel table outlives the strategies that are made with it.
#pragma once

#include <memory>

#include "h264/common/preprocess_kernels.h"
#include "h264/preprocess/vp_interface.h"

namespace h264 {

inline constexpr int kVpMbSize = 16;

// The frame work has validated the pictures that are present, and passes no null record.
class IStrategy {
 public:
  virtual ~IStrategy() = default;
  virtual VpResult Process(const SVpPicture& source, const SVpPicture& destination) = 0;
  virtual VpResult Get(void* /*param*/) { return kVpOk; }
  virtual VpResult Set(const void* /*param*/) { return kVpOk; }
};

// A strategy that works on a copy of the caller's record and hands the whole of it back.
template <typename Record>
class RecordStrategy : public IStrategy {
 public:
  VpResult Get(void* param) override {
    *static_cast<Record*>(param) = record_;
    return kVpOk;
  }
  VpResult Set(const void* param) override {
    record_ = *static_cast<const Record*>(param);
    return kVpOk;
  }

 protected:
  Record record_;
};

inline bool IsPresent(const SVpPicture& picture) { return picture.planes[0] != nullptr; }

inline bool HasAllPlanes(const SVpPicture& picture) {
  return picture.planes[0] && picture.planes[1] && picture.planes[2];
}

// Both pictures are there, and the reference is at least as large as the current one.
inline bool CanCompare(const SVpPicture& current, const SVpPicture& reference) {
  return IsPresent(current) && IsPresent(reference) && reference.rect.width >= current.rect.width &&
         reference.rect.height >= current.rect.height;
}

inline uint8_t* SampleAt(const SVpPicture& picture, int x, int y, int plane = 0) {
  return picture.planes[plane] + y * picture.strides[plane] + x;
}

inline int MbColumns(const SVpPicture& picture) { return picture.rect.width / kVpMbSize; }
inline int MbRows(const SVpPicture& picture) { return picture.rect.height / kVpMbSize; }

// How far a square luma block is from its prediction out of its own neighbours.
inline int32_t IntraSad(const SVpKernels& kernels, IntraPredFunc predict, int size,
                        const SVpPicture& picture, int x, int y) {
  uint8_t prediction[kVpMbSize * kVpMbSize];
  const uint8_t* block = SampleAt(picture, x, y);
  predict(prediction, block, picture.strides[0]);
  const BlockCostFunc sad = size == kVpMbSize ? kernels.sad16x16 : kernels.sad8x8;
  return sad(block, picture.strides[0], prediction, size);
}

std::unique_ptr<IStrategy> CreateDenoiser(const SVpKernels& kernels);
std::unique_ptr<IStrategy> CreateSceneChangeDetection(const SVpKernels& kernels, bool screen);
std::unique_ptr<IStrategy> CreateDownsampling(const SVpKernels& kernels);
std::unique_ptr<IStrategy> CreateVaaCalculation(const SVpKernels& kernels);
std::unique_ptr<IStrategy> CreateBackgroundDetection();
std::unique_ptr<IStrategy> CreateAdaptiveQuantization();
std::unique_ptr<IStrategy> CreateComplexityAnalysis();
std::unique_ptr<IStrategy> CreateComplexityAnalysisScreen(const SVpKernels& kernels);
std::unique_ptr<IStrategy> CreateScrollDetection();

}  // namespace h264
