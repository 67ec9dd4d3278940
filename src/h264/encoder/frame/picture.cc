#include "h264/encoder/frame/picture.h"

#include <algorithm>

#include "h264/common/expand_picture.h"
#include "h264/encoder/params/coding_param.h"
#include "h264/encoder/screen/block_features.h"

namespace h264 {
namespace {

constexpr uint8_t kMidGrey = 128;
constexpr size_t kVectorSlack = 64;  // A vector load may pass the end of the last row.

constexpr int RoundUp(int value, int multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

bool AllocPlanes(CMemoryAlign& memory, SEncPicture& picture, bool sub_pel_planes) {
  const int padded_width = RoundUp(picture.iPixelWidth, 16) + 2 * kLumaMargin;
  const size_t padded_height = RoundUp(picture.iPixelHeight, 16) + 2 * kLumaMargin;
  const int luma_stride = RoundUp(padded_width, 32);
  const int chroma_stride = RoundUp(padded_width / 2, 16);
  const size_t luma_size = luma_stride * padded_height;
  const size_t chroma_size = chroma_stride * padded_height / 2;
  const size_t luma_origin = kLumaMargin * (luma_stride + 1);
  const size_t chroma_origin = kLumaMargin / 2 * (chroma_stride + 1);

  if (!picture.pBuffer.Allocate(memory, luma_size + 2 * chroma_size + kVectorSlack)) return false;
  std::ranges::fill(picture.pBuffer, kMidGrey);
  uint8_t* const chroma = picture.pBuffer.data() + luma_size + chroma_origin;
  picture.pPlaneData = {picture.pBuffer.data() + luma_origin, chroma, chroma + chroma_size};
  picture.iPlaneStride = {luma_stride, chroma_stride, chroma_stride};
  if (!sub_pel_planes) return true;

  if (!picture.pSubPelBuf.Allocate(memory, 3 * luma_size + kVectorSlack)) return false;
  uint8_t* const half = picture.pSubPelBuf.data() + luma_origin;
  picture.pLumaPlanes = {picture.pPlaneData[0], half, half + luma_size, half + 2 * luma_size};
  return true;
}

bool AllocMacroblockInfo(CMemoryAlign& memory, SEncPicture& picture) {
  const int count =
      MacroblocksAcross(picture.iPixelWidth) * MacroblocksAcross(picture.iPixelHeight);
  return picture.uiRefMbType.Allocate(memory, count) && picture.pRefMbQp.Allocate(memory, count) &&
         picture.pMbSkipSad.Allocate(memory, count) && picture.sMvList.Allocate(memory, count);
}

bool AllocBlockFeatures(CMemoryAlign& memory, SEncPicture& picture) {
  picture.pScreenBlockFeatureStorage = std::make_unique<SBlockFeatureStore>();
  return AllocScreenBlockFeatureStorage(memory, picture.iPixelWidth, picture.iPixelHeight,
                                        kScreenFeatureFlags,
                                        *picture.pScreenBlockFeatureStorage) == EncResultOk;
}

// The filter is run this far beyond the picture. From half as far on, its results no longer change
// along a row, so the rest of the margin is a copy.
constexpr int kFilteredMargin = 8;

void PadHalfPelPlane(uint8_t* plane, int stride, int width, int height) {
  constexpr int kExact = kFilteredMargin / 2;
  for (int y = -kFilteredMargin; y < height + kFilteredMargin; ++y) {
    uint8_t* const row = plane + y * stride;
    std::fill(row - kLumaMargin, row - kExact, row[-kExact]);
    std::fill(row + width + kExact, row + width + kLumaMargin, row[width + kExact - 1]);
  }
  uint8_t* const top = plane - kFilteredMargin * stride - kLumaMargin;
  uint8_t* const bottom = plane + (height + kFilteredMargin - 1) * stride - kLumaMargin;
  for (int y = 1; y <= kLumaMargin - kFilteredMargin; ++y) {
    std::copy_n(top, width + 2 * kLumaMargin, top - y * stride);
    std::copy_n(bottom, width + 2 * kLumaMargin, bottom + y * stride);
  }
}

void PrepareHalfPelPlanes(const SZuziFuncPtrList& kernels, SEncPicture& picture, int16_t* scratch) {
  const int stride = picture.iPlaneStride[0];
  const int corner = -kFilteredMargin * (stride + 1);
  const auto& planes = picture.pLumaPlanes;
  kernels.pfBuildHalfPelPlanes(planes[1] + corner, planes[2] + corner, planes[3] + corner,
                               planes[0] + corner, stride,
                               picture.iPixelWidth + 2 * kFilteredMargin,
                               picture.iPixelHeight + 2 * kFilteredMargin, scratch);
  for (int i = 1; i < 4; ++i) {
    PadHalfPelPlane(planes[i], stride, picture.iPixelWidth, picture.iPixelHeight);
  }
  picture.bHalfPelReady = true;
}

}  // namespace

SEncPicture::SEncPicture() = default;
SEncPicture::~SEncPicture() = default;

std::unique_ptr<SEncPicture> AllocPicture(CMemoryAlign& memory, int width, int height,
                                          SPictureExtras extras) {
  auto picture = std::make_unique<SEncPicture>();
  if (!AllocPictureBuffers(memory, *picture, width, height, extras)) return nullptr;
  return picture;
}

bool AllocPictureBuffers(CMemoryAlign& memory, SEncPicture& picture, int width, int height,
                         SPictureExtras extras) {
  picture.iPixelWidth = width;
  picture.iPixelHeight = height;
  picture.bHalfPelReady = false;
  return AllocPlanes(memory, picture, extras.bSubPelPlanes) &&
         (!extras.bMacroblockInfo || AllocMacroblockInfo(memory, picture)) &&
         (!extras.bBlockFeatures || AllocBlockFeatures(memory, picture));
}

void FillWithMidGrey(SEncPicture& picture) { std::ranges::fill(picture.pBuffer, kMidGrey); }

void PrepareForPrediction(const SZuziFuncPtrList& kernels, SEncPicture& picture, int16_t* scratch) {
  ExpandReferencePicture(picture.pPlaneData.data(), picture.iPixelWidth, picture.iPixelHeight,
                         picture.iPlaneStride.data(), kernels);
  if (!picture.pSubPelBuf.empty()) PrepareHalfPelPlanes(kernels, picture, scratch);
}

void ReleaseReferencePicture(SEncPicture& picture) {
  static_cast<SReferenceMarks&>(picture) = {};
  picture.bHalfPelReady = false;
  if (picture.pScreenBlockFeatureStorage)
    picture.pScreenBlockFeatureStorage->bFeaturesValid = false;
}

}  // namespace h264
