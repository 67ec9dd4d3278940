// The picture descriptor and the call records of the pre-processing methods. The records point at
// the caller's arrays and own nothing.
#pragma once

#include <cstdint>

namespace h264 {

struct SVpVaaInfo;

enum VpFormat : int32_t {
  kVpFormatI420 = 23,
  kVpFormatYv12 = 24,
};

struct SVpRect {
  int32_t top = 0;
  int32_t left = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// Two methods reach outside the picture, which the encoder's borders allow: the intra costs read
// one row above it and one column to its left, the screen complexity 8 samples past a scrolled
// reference.
struct SVpPicture {
  uint8_t* planes[3] = {};
  int32_t sampleBits = 8;
  int32_t strides[3] = {};
  SVpRect rect;  // The size is the luma plane's.
  int32_t format = kVpFormatI420;
};

struct SVpScrollParam {
  SVpRect maskRect;  // Where to look, when `maskAvailable` is set.
  bool maskAvailable = false;
  int32_t scrollMvX = 0;
  int32_t scrollMvY = 0;  // The line in the reference minus the line in the current picture.
  bool scrollDetected = false;
};

enum SceneChangeLevel : int32_t {
  kSceneSimilar = 0,
  kSceneMediumChange = 1,
  kSceneLargeChange = 2,
};

enum StaticBlockKind : uint8_t {
  kBlockChanged = 0,
  kBlockStatic = 1,
  kBlockScrolled = 2,
};

struct SVpSceneChangeResult {
  int32_t changeLevel = kSceneSimilar;
  int32_t motionBlockCount = 0;
  // The rest is for screen content.
  int64_t frameComplexity = 0;        // The SAD of the changed blocks.
  uint8_t* staticBlockMap = nullptr;  // Receives a StaticBlockKind per 8x8 block, row by row.
  SVpScrollParam scroll;              // Input.
};

struct SVpVaaParam {
  bool calcVariance = false;
  bool calcBackground = false;
  bool calcSsd = false;
  SVpVaaInfo* result = nullptr;
};

struct SVpBgdParam {
  int8_t* backgroundMbFlag = nullptr;  // Receives 1 for background, 0 for foreground.
  const SVpVaaInfo* vaaResult = nullptr;
};

struct MotionTextureUnit {
  uint32_t uiMotionVariance;
  uint32_t uiTextureVariance;
};

struct AdaptiveQuantParam {
  SVpVaaInfo* pVaaRecord = nullptr;
  MotionTextureUnit* pMotionTextureUnit = nullptr;
  float* pMotionTextureIndexToDeltaQp = nullptr;  // Never written: these offsets stay 0.
  float fAverageDeltaQp = 0;                      // The result that Get fetches.
};

enum ComplexityMode : int32_t {
  kComplexityFrameSad = 0,
  kComplexityGomSad = -1,
  kComplexityGomVariance = -2,
};

// A GOM is a run of macroblocks in raster order.
struct SVpComplexityParam {
  int32_t analysisMode = kComplexityFrameSad;
  bool calcBackground = false;
  int32_t mbNumInGom = 0;
  int64_t frameComplexity = 0;               // The result that Get fetches.
  int32_t* gomComplexity = nullptr;          // Written in the GOM modes.
  int32_t* gomForegroundBlockNum = nullptr;  // Counted up, never cleared.
  // Read only with `calcBackground`. A macroblock that was intra in the reference is foreground.
  const int8_t* backgroundMbFlag = nullptr;
  const uint32_t* refMbType = nullptr;
  const SVpVaaInfo* vaaResult = nullptr;
};

struct SVpScreenComplexityParam {
  int32_t mbRowsPerGom = 0;
  int32_t* gomComplexity = nullptr;
  int32_t gomCount = 0;         // Result.
  int64_t frameComplexity = 0;  // Result.
  bool idrFlag = false;         // Intra costs only; no reference is needed.
  SVpScrollParam scroll;
};

}  // namespace h264
