// A 4:2:0 picture with margins, as the encoder keeps its sources and reconstructions.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "h264/common/memory_align.h"
#include "h264/encoder/macroblock/macroblock.h"
#include "h264/encoder/syntax/slice_header.h"

namespace h264 {

struct SBlockFeatureStore;
struct SZuziFuncPtrList;

// Samples around the luma plane; chroma has half as many. Motion search never tests for an edge.
inline constexpr int kLumaMargin = 32;

enum LtrConfirmation : uint8_t { kLtrUnconfirmed = 0, kLtrConfirmed = 1, kLtrNeverReported = 2 };

// What a picture is to the reference lists. The defaults describe a picture that is free.
struct SReferenceMarks {
  int32_t iPoc = -1;
  int32_t iFrameNum = -1;
  int32_t iMarkFrameNum = -1;
  int32_t iLongTermPicNum = -1;
  bool bUsedAsRef = false;
  bool bIsLongRef = false;
  bool bIsSceneLTR = false;
  LtrConfirmation uiRecieveConfirmed = kLtrNeverReported;
  uint8_t uiTemporalId = 255;
  uint8_t uiPicSpatialId = 255;
};

struct SEncPicture : SReferenceMarks {
  SEncPicture();
  ~SEncPicture();

  AlignedArray<uint8_t> pBuffer;
  std::array<uint8_t*, 3> pPlaneData{};  // Y, Cb, Cr, inside the margins.
  std::array<int32_t, 3> iPlaneStride{};
  int32_t iPixelWidth = 0;
  int32_t iPixelHeight = 0;

  // With sub-sample planes: whole samples, then the horizontal, vertical and centre half samples.
  AlignedArray<uint8_t> pSubPelBuf;
  std::array<uint8_t*, 4> pLumaPlanes{};
  bool bHalfPelReady = false;

  // Of each macroblock of a reconstruction, for the pictures that will refer to it.
  AlignedArray<uint32_t> uiRefMbType;
  AlignedArray<uint8_t> pRefMbQp;
  AlignedArray<int32_t> pMbSkipSad;
  AlignedArray<MotionVector> sMvList;
  std::unique_ptr<SBlockFeatureStore> pScreenBlockFeatureStorage;

  SliceType iPictureType = kSliceI;
  int32_t iAverageQp = 0;
  bool bRefIsConfirmedLtr = false;
};

struct SPictureExtras {
  bool bMacroblockInfo = false;
  bool bBlockFeatures = false;
  bool bSubPelPlanes = false;
};

// A mid-grey picture, or null when memory has run out.
std::unique_ptr<SEncPicture> AllocPicture(CMemoryAlign& memory, int width, int height,
                                          SPictureExtras extras = {});

// Gives the picture new, mid-grey buffers and keeps its marks.
bool AllocPictureBuffers(CMemoryAlign& memory, SEncPicture& picture, int width, int height,
                         SPictureExtras extras);

// Margins included.
void FillWithMidGrey(SEncPicture& picture);

// Fills a finished reconstruction's margins, and its half-sample planes if it has them. `scratch`
// is needed for those, with HalfPelScratchSize values.
void PrepareForPrediction(const SZuziFuncPtrList& kernels, SEncPicture& picture, int16_t* scratch);
constexpr int HalfPelScratchSize(int width) { return 2 * width + 160; }

void ReleaseReferencePicture(SEncPicture& picture);

}  // namespace h264
