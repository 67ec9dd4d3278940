// Takes in each input picture, derives the spatial layers from it, and analyses them against
// earlier source pictures, which it keeps. The results go to the context's SFrameAnalysis.
// Caller's thread only.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "h264/encoder/frame/encoder_context.h"
#include "h264/encoder/svc_encoder.h"
#include "h264/preprocess/vp_interface.h"

namespace h264 {

class CZuziPreProcess {
 public:
  explicit CZuziPreProcess(SZuziEncoderContext& ctx);
  virtual ~CZuziPreProcess() = default;

  bool AllocSpatialPictures();

  // Fills the context's `sLayerOrder`, which stays empty when no layer codes this position, and
  // raises the flags that call for an IDR picture.
  EncResult BuildSpatialPicList(const SourcePicture& input);

  // For the layer picture being coded: before its reference is chosen, after that, and once it is
  // finished.
  void AnalyzeLayerPicture();
  virtual void AnalyzeComplexity() = 0;
  virtual void RotateLayerPictures() {}

  bool has_seen_input() const { return input_size_.iWidth != 0; }

  // Scales the stored sources and the references of layer 0 to its new size.
  bool ResizePictures();

 protected:
  using PictureStore = std::vector<std::unique_ptr<SEncPicture>>;

  virtual size_t StoreSize(int layer) const = 0;
  // Where the layer's current source picture is kept.
  virtual SEncPicture& GetLayerPicture(int layer) = 0;
  // The source picture that the current layer's is measured against.
  virtual SEncPicture& AnalysisReference() = 0;
  // Of the top layer.
  virtual bool DetectSceneChange() = 0;
  // The steps after the block statistics that only camera content has.
  virtual void AnalyzeBlocks(SEncPicture& /*reference*/) {}

  // Sources held for short-term references, and the current one.
  size_t WorkingPictureCount(int layer) const;

  // Runs a method with its call record, and fetches the results into that if it succeeds.
  template <typename Record>
  bool Run(VpMethod method, Record& record, const SEncPicture& current,
           const SEncPicture* reference) {
    return vp_->Set(method, &record) == kVpOk && Process(method, current, reference) &&
           vp_->Get(method, &record) == kVpOk;
  }

  SZuziEncoderContext& ctx_;
  SZuziSvcCodingParam& param_;
  std::array<PictureStore, kMaxSpatialLayers> source_store_;

 private:
  bool Process(VpMethod method, const SEncPicture& current, const SEncPicture* reference);
  bool PrepareScaledSource(Resolution input_size);
  void ComputeScaledLayerSizes();
  void ListLayersToCode();
  void FillLayerPictures(const SourcePicture& input);
  void CopyOrScalePicture(const SEncPicture& from, Resolution from_size, SEncPicture& to,
                          Resolution to_size);
  bool ResizePicture(SEncPicture& picture, SEncPicture& scratch, SPictureExtras extras);

  const std::unique_ptr<IZuziVP> vp_;
  Resolution input_size_;
  std::unique_ptr<SEncPicture> input_copy_;  // Only for an input larger than the top layer.
  // How much of each layer the input fills at its own aspect ratio. The rest is black.
  std::array<Resolution, kMaxSpatialLayers> scaled_size_;
};

std::unique_ptr<CZuziPreProcess> CreatePreProcess(SZuziEncoderContext& ctx);

}  // namespace h264
