// The reference pictures of one spatial layer, and the state of its long-term marking.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "h264/encoder/encoder_options.h"
#include "h264/encoder/frame/picture.h"
#include "h264/encoder/params/encode_params.h"

namespace h264 {

struct SReferenceList {
  // The lists point into the pool and never outgrow it, so they allocate only at set-up.
  std::vector<std::unique_ptr<SEncPicture>> pPicturePool;
  std::vector<SEncPicture*> pShortTermList;  // Newest first.
  std::vector<SEncPicture*> pLongRefList;    // Newest first; on a lossless link, by index.
  SEncPicture* pNextReconPic = nullptr;
};

struct SLTRState {
  LtrFeedbackType uiLtrMarkState = kLtrNoFeedback;
  int32_t iLtrMarkFbFrameNum = -1;  // Named by the last marking feedback.
  int32_t iLtrMarkFbDelay = 0;      // Frame numbers from a marking to its feedback.
  int32_t iLastRecoverFrameNum = 0;
  int32_t iLastCorFrameNumDec = -1;  // The decoder's last correct picture, as far as we know.
  int32_t iCurFrameNumInDec = -1;
  int32_t iLTRMarkSuccessNum = 0;  // Saturates at 7.
  int32_t iCurLtrIdx = 0;          // Long-term index of the next marking.
  std::array<int32_t, kMaxTemporalLayers> iLtrIdxByTid{};
  uint32_t iSceneLtrCounter = 0;
  int32_t iPicsSinceMark = 0;
  bool bMarkCurPicAsLtr = false;
  bool bLtrMarkPending = false;
  bool bRecoveryRequested = false;
};

}  // namespace h264
