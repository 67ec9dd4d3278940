// What is known of the picture being coded before any of it is. Written on the caller's thread;
// read-only while the slices run.
#pragma once

#include <cstdint>

#include "h264/common/memory_align.h"
#include "h264/preprocess/vaa_info.h"
#include "h264/preprocess/vp_params.h"

namespace h264 {

struct SEncPicture;

// A stored source picture that the current one was compared with.
struct SReferenceCandidate {
  SEncPicture* pSource = nullptr;
  uint8_t* pStaticIdc = nullptr;
};

struct SFrameAnalysis : SVpVaaInfo {
  const SReferenceCandidate& GetScreenRefCandidate(bool scene_picture) const {
    return scene_picture ? sBestSceneLtr : sBestReference;
  }

  bool bIdrPeriodFlag = false;
  bool bSceneChangeFlag = false;
  int64_t iFrameComplexity = 0;

  // Camera content. The arrays hold one entry for each macroblock.
  AlignedArray<int8_t> pVaaBackgroundMbFlag;
  SEncPicture* pBackgroundReference = nullptr;  // Receives the macroblocks skipped as background.
  AlignedArray<MotionTextureUnit> pMotionTextureUnit;
  AlignedArray<float> pMotionTextureIndexToDeltaQp;
  float fAverageDeltaQp = 0;
  uint8_t uiConfirmedLtrIdx = 0;  // Long-term indices, which locate their source pictures.
  uint8_t uiMarkedLtrIdx = 0;

  // Screen content. A static map holds a StaticBlockKind for each 8x8 block, row by row.
  SceneChangeLevel iSceneChangeIdc = kSceneSimilar;
  SVpScrollParam sScroll;
  AlignedArray<uint8_t> pStaticIdcMaps;   // One for each reference there can be.
  uint8_t* pVaaBlockStaticIdc = nullptr;  // The one against the picture's reference.
  SReferenceCandidate sBestReference;
  SReferenceCandidate sBestSceneLtr;
};

}  // namespace h264
