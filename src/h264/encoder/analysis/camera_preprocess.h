#pragma once

#include <array>

#include "h264/encoder/analysis/preprocess.h"

namespace h264 {

// Pre-processing of camera content. A layer's store holds the latest source of each temporal layer
// that is referred to, then the current source, then the sources of the long-term references.
class CZuziPreProcessVideo final : public CZuziPreProcess {
 public:
  explicit CZuziPreProcessVideo(SZuziEncoderContext& ctx);

  void AnalyzeComplexity() override;
  void RotateLayerPictures() override;

 private:
  size_t StoreSize(int layer) const override { return store_count_[layer] + param_.iLTRRefNum; }
  SEncPicture& GetLayerPicture(int layer) override {
    return *source_store_[layer][store_count_[layer] - 1];
  }
  SEncPicture& AnalysisReference() override;
  bool DetectSceneChange() override;
  void AnalyzeBlocks(SEncPicture& reference) override;

  void DetectBackground(SEncPicture& reference);
  SEncPicture& ConfirmedLtrSource(int layer) const;

  std::array<size_t, kMaxSpatialLayers> store_count_{};  // Entries before the long-term ones.
  std::array<const SEncPicture*, kMaxSpatialLayers> previous_source_{};  // The last one kept.
};

}  // namespace h264
