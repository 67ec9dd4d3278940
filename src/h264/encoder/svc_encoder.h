// The interface of the H.264 encoder: I420 pictures in, Annex B NAL units out, with no delay.
//
//   ISVCEncoder* encoder;
//   CreateSvcEncoder(&encoder);
//   SvcEncodeParamExt param;       // Defaults; set at least the size, frame rate and bitrate.
//   encoder->InitializeExt(&param);
//   encoder->EncodeFrame(&picture, &output);
//   DestroySvcEncoder(encoder);
//
// An encoder has no lock: any thread may call it, but only one at a time. Nothing is thrown.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "h264/encoder/encoder_options.h"
#include "h264/encoder/params/encode_params.h"

namespace h264 {

enum EncoderResult : int {
  cmResultOk = 0,
  cmInitParaError = 1,   // A bad argument, or a call before initialisation.
  cmUnknownFailure = 2,  // The picture is lost; the next one will be an IDR picture.
  cmMemoryError = 3,     // The encoder must be initialised again.
  cmNotInitialized = 4,
  cmUnsupportedSize = 5,
};

inline constexpr int COLOR_FORMAT_I420 = 23;

// A picture to encode. Its planes may be reused as soon as EncodeFrame returns.
struct SourcePicture {
  int32_t iColorFormat = COLOR_FORMAT_I420;
  std::array<int32_t, 4> iStride{};  // Y, U, V, in bytes.
  std::array<const uint8_t*, 4> pPlane{};
  int32_t iPicWidth = 0;
  int32_t iPicHeight = 0;
  int64_t uiTimeStamp = 0;  // Milliseconds.
};

enum FrameType : int32_t {
  videoFrameTypeNone = 0,
  videoFrameTypeIDR = 1,
  videoFrameTypeI = 2,
  videoFrameTypeP = 3,
  videoFrameTypeSkipped = 4,
  videoFrameTypeMixed = 5,  // Simulcast layers of different types.
};

enum LayerType : uint8_t { kNonVideoLayer = 0, kVideoLayer = 1 };

// A group of NAL units: parameter sets, filler data, or the slices of one spatial layer. The
// pointers lead into the encoder and hold until its next call.
struct LayerBsInfo {
  uint8_t uiTemporalId = 0;
  uint8_t uiSpatialId = 0;
  uint8_t uiQualityId = 0;
  FrameType eFrameType = videoFrameTypeNone;
  LayerType uiLayerType = kNonVideoLayer;
  int32_t iSubSeqId = 0;
  int32_t iNalCount = 0;
  int32_t* pNalLengthInByte = nullptr;  // Each with its four-byte start code.
  uint8_t* pPayload = nullptr;          // The units, back to back.
};

inline constexpr int MAX_LAYER_NUM_OF_FRAME = 128;

// What one call produced. The layers' payloads follow each other without a gap, so the whole
// access unit is the `iFrameSize` bytes at `sLayerInfo[0].pPayload`.
struct FrameBsInfo {
  int32_t iLayerNum = 0;
  std::array<LayerBsInfo, MAX_LAYER_NUM_OF_FRAME> sLayerInfo;
  int32_t iPicPoc = 0;
  int32_t iRefPicPoc = -1;  // -1 without a reference.
  uint32_t uiIdrPicId = 0;
  bool bLtrRefFlag = false;  // The picture answers a recovery request from a long-term reference.
  float fPsnrY = 0;          // In dB, with `bCalcPSNR`.
  float fPsnrU = 0;
  float fPsnrV = 0;
  FrameType eFrameType = videoFrameTypeNone;
  int32_t iFrameSize = 0;
  int64_t uiTimeStamp = 0;  // The picture's, moved forward if it did not advance.
};

// Unless noted, the operations return an EncoderResult.
class ISVCEncoder {
 public:
  virtual ~ISVCEncoder() = default;

  virtual int Initialize(const SvcEncodeParamBase* param) = 0;
  virtual int InitializeExt(const SvcEncodeParamExt* param) = 0;
  virtual int FillDefaultParams(SvcEncodeParamExt* param) = 0;
  virtual int Uninitialize() = 0;

  // Rate control may skip the picture: that is a success with no layers.
  virtual int EncodeFrame(const SourcePicture* picture, FrameBsInfo* output) = 0;

  // Gives the current parameter sets as one layer. Returns 0 on success.
  virtual int WriteParameterSets(FrameBsInfo* output) = 0;

  // Makes the next picture an IDR picture: in simulcast layer `layer`, or else in every layer.
  virtual int ForceIntraFrame(bool idr, int layer) = 0;

  // `option` is an EncoderOption, which says what `value` points to.
  virtual int SetOption(int option, const void* value) = 0;
  virtual int GetOption(int option, void* value) = 0;
};

int CreateSvcEncoder(ISVCEncoder** encoder);
void DestroySvcEncoder(ISVCEncoder* encoder);

// CreateSvcEncoder with the ownership in the type. Null when memory has run out.
inline std::unique_ptr<ISVCEncoder> MakeSvcEncoder() {
  ISVCEncoder* encoder = nullptr;
  CreateSvcEncoder(&encoder);
  return std::unique_ptr<ISVCEncoder>(encoder);
}

}  // namespace h264
