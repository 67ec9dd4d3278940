// The encoder object behind ISVCEncoder. It checks each call against its state, and turns the
// results of the steps inside into public ones.
#pragma once

#include <memory>

#include "h264/common/codec_trace.h"
#include "h264/encoder/frame/encoder_context.h"
#include "h264/encoder/svc_encoder.h"

namespace h264 {

class CZuziH264SVCEncoder final : public ISVCEncoder {
 public:
  CZuziH264SVCEncoder();
  ~CZuziH264SVCEncoder() override;

  int Initialize(const SvcEncodeParamBase* param) override;
  int InitializeExt(const SvcEncodeParamExt* param) override;
  int FillDefaultParams(SvcEncodeParamExt* param) override;
  int Uninitialize() override;
  int EncodeFrame(const SourcePicture* picture, FrameBsInfo* output) override;
  int WriteParameterSets(FrameBsInfo* output) override;
  int ForceIntraFrame(bool idr, int layer) override;
  int SetOption(int option, const void* value) override;
  int GetOption(int option, void* value) override;

 private:
  bool AcceptsArgument(const char* operation, const void* param) const;
  int InitializeFromCodingParam(SZuziSvcCodingParam& param);
  int EncodeFrameInternal(const SourcePicture& picture, FrameBsInfo& output);
  int HandleEncodeFailure(EncResult result, FrameBsInfo& output);
  bool SetTraceOption(int option, const void* value);
  const ZuziTraceHandle* trace() const { return trace_.handle(); }

  ZuziTraceContext trace_;
  std::unique_ptr<SZuziEncoderContext> context_;
  // Stays set when a failure takes the context away, so that later calls report that failure.
  bool m_bInitialFlag = false;
  int m_iCspInternal = 0;
};

}  // namespace h264
