// The settings that ISVCEncoder::SetOption changes between two pictures, and the records they take.
#pragma once

#include <cstdint>

namespace h264 {

// Beside each option stands what its value points to; "get" marks those GetOption answers too.
// The three trace options also work before initialisation.
enum EncoderOption : int {
  ENCODER_OPTION_DATAFORMAT = 0,                // int; get
  ENCODER_OPTION_IDR_INTERVAL = 1,              // int, pictures; get
  ENCODER_OPTION_SVC_ENCODE_PARAM_BASE = 2,     // SvcEncodeParamBase; get
  ENCODER_OPTION_SVC_ENCODE_PARAM_EXT = 3,      // SvcEncodeParamExt; get
  ENCODER_OPTION_FRAME_RATE = 4,                // float; get
  ENCODER_OPTION_BITRATE = 5,                   // BitrateRequest; get
  ENCODER_OPTION_MAX_BITRATE = 6,               // BitrateRequest; get
  ENCODER_OPTION_INTER_SPATIAL_PRED = 7,        // Not supported.
  ENCODER_OPTION_RC_MODE = 8,                   // RateControlMode
  ENCODER_OPTION_RC_FRAME_SKIP = 9,             // bool
  ENCODER_PADDING_PADDING = 10,                 // int
  ENCODER_OPTION_TL_WEIGHTS = 11,               // int, 0 or 1
  ENCODER_OPTION_MINMAX_QP = 12,                // QpRange
  ENCODER_OPTION_SPEEDUP = 13,                  // int
  ENCODER_OPTION_PROFILE = 14,                  // LayerValueRequest
  ENCODER_OPTION_LEVEL = 15,                    // LayerValueRequest
  ENCODER_OPTION_NUMBER_REF = 16,               // int
  ENCODER_OPTION_DELIVERY_STATUS = 17,          // DeliveryStatus
  ENCODER_OPTION_LTR_RECOVER_REQ = 18,          // LtrRecoveryRequest
  ENCODER_OPTION_LTR_MARK_FEEDBACK = 19,        // LtrMarkingFeedback
  ENCODER_LTR_MARKING_PERIOD = 20,              // int, pictures
  ENCODER_OPTION_LTR = 21,                      // LtrRequest
  ENCODER_OPTION_COMPLEXITY = 22,               // CodingEffort; get
  ENCODER_INITIATIVE_LTR = 23,                  // bool
  ENCODER_OPTION_RC_FAST_CONVERGE = 24,         // FastConvergence
  ENCODER_OPTION_SCENE_CHANGE_T0 = 25,          // bool
  ENCODER_OPTION_SSEI = 26,                     // bool
  ENCODER_OPTION_PREFIX_NAL = 27,               // bool
  ENCODER_OPTION_PARAMSET_ID_STRATEGY = 28,     // ParameterSetIdStrategy
  ENCODER_OPTION_INSERT_PARASET = 29,           // bool
  ENCODER_OPTION_RESERVED = 30,                 // Ignored.
  ENCODER_OPTION_RECON_DUMP_FILE = 31,          // DumpFileRequest
  ENCODER_OPTION_LOG_LEVEL = 32,                // int: 1 error, 2 warning, 4 info, 8 debug
  ENCODER_OPTION_TRACE_CALLBACK = 33,           // TraceCallback
  ENCODER_OPTION_TRACE_CONTEXT = 34,            // void*, the callback's first argument
  ENCODER_OPTION_CALC_PSNR = 35,                // bool
  ENCODER_OPTION_GET_STATISTICS = 36,           // EncoderStatistics of the top layer; get only
  ENCODER_OPTION_STATISTICS_LOG_INTERVAL = 37,  // int, milliseconds; get
  ENCODER_OPTION_IS_LOSSLESS_LINK = 38,         // bool
  ENCODER_OPTION_BITS_VARY_PERCENTAGE = 39,     // int, 0 to 100
  ENCODER_OPTION_PRESET = 40,                   // int, 0 (fastest) to 2
  ENCODER_OPTION_RESOLUTION_CHANGE = 41,        // Resolution; needs `bEnableRCC`
};

// Receives each finished trace line, possibly on a slice thread. Its result is ignored.
using TraceCallback = int (*)(void* context, int level, const char* line);

inline constexpr int SPATIAL_LAYER_ALL = 4;

struct BitrateRequest {
  int32_t iLayer = SPATIAL_LAYER_ALL;
  int32_t iBitrate = 0;  // Bits a second.
};

struct LayerValueRequest {
  int32_t iLayer = 0;
  int32_t iValue = 0;
};

struct QpRange {
  int32_t iMinQp = 0;
  int32_t iMaxQp = 0;
};

struct LtrRequest {
  bool bEnableLongTermReference = false;
  int32_t iLTRRefNum = 0;  // Only logged: the encoder chooses the count.
};

struct FastConvergence {
  bool bRCFastConverge = false;
  int32_t iQpFrameDiff = 0;
};

struct DeliveryStatus {
  bool bDeliveryFlag = true;
};

struct DumpFileRequest {
  int32_t iLayer = 0;
  const char* pFileName = nullptr;
};

struct Resolution {
  bool operator==(const Resolution&) const = default;

  int32_t iWidth = 0;
  int32_t iHeight = 0;
};

enum LtrFeedbackType : int32_t {
  kLtrRecoveryRequest = 1,
  kLtrNoFeedback = 3,
  kLtrMarkingReceived = 4,
  kLtrMarkingLost = 5,
};

// A decoder's plea for a picture it can decode. The one pair of frame numbers that is honoured,
// last correct 1 and current 0, means "nothing decodable for a long time".
struct LtrRecoveryRequest {
  LtrFeedbackType iRequestType = kLtrRecoveryRequest;
  uint32_t uiIDRPicId = 0;
  uint32_t uiPPSId = 0;
  int32_t iLastCorrectFrameNum = 1;  // -1 when the decoder has no picture at all.
  int32_t iCurrentFrameNum = 0;
  int32_t iLayer = 0;
  bool bIDRFrameAllowed = true;
};

// A decoder's word on whether a picture marked as a long-term reference arrived.
struct LtrMarkingFeedback {
  LtrFeedbackType iRequestType = kLtrMarkingReceived;
  uint32_t uiIDRPicId = 0;
  int32_t iLtrFrameNum = 0;
  int32_t iLayer = 0;
};

struct EncoderStatistics {
  uint32_t uiWidth = 0;
  uint32_t uiHeight = 0;
  float fAverageFrameSpeedInMs = 0;  // Time taken by a coded picture.
  float fAverageFrameRate = 0;       // Of the input, since the first picture.
  float fLatestFrameRate = 0;        // Of the input, over the last statistics period.
  uint32_t uiBitRate = 0;            // Over the last statistics period.
  uint32_t uiAverageFrameQP = 0;     // Of the last picture.
  uint32_t uiInputFrameCount = 0;
  uint32_t uiSkippedFrameCount = 0;
  uint32_t uiResolutionChangeTimes = 0;
  uint32_t uIDRReqNum = 0;
  uint32_t uIDRSentNum = 0;
  uint32_t uLTRSentNum = 0;

  // Bookkeeping of the running period, which GetOption leaves untouched.
  uint64_t iTotalEncodedBytes = 0;
  uint64_t iInputCountAtPeriodStart = 0;

  // Percentages of the last picture's macroblocks.
  int32_t iShareZeroMotion = 0;
  int32_t iShareAxisMotion = 0;  // A long vector along one axis.
  int32_t iShareTwoAxisMotion = 0;
  int32_t iShareIntra = 0;
};

}  // namespace h264
