#pragma once

#include <vector>

#include "h264/encoder/analysis/preprocess.h"

namespace h264 {

// Pre-processing of screen content, which has one spatial layer. Entry 0 of the store is the
// current source; the others are the sources of the references, and carry their marks.
class CZuziPreProcessScreen final : public CZuziPreProcess {
 public:
  explicit CZuziPreProcessScreen(SZuziEncoderContext& ctx);

  void AnalyzeComplexity() override;

  // The source that `reference` was coded from, if the store still holds it.
  SEncPicture* FindSource(const SEncPicture& reference) const;
  // Maps the static blocks against `reference`, unless the best candidate's map already does.
  void ComputeRefStaticIdc(const SEncPicture& reference);

  // Keep the current source, whose picture has become a reference: in the order of the short-term
  // list, or by long-term index.
  void UpdateScreenPicStore();
  void UpdateScreenPicStoreLossless();

 private:
  size_t StoreSize(int layer) const override;
  SEncPicture& GetLayerPicture(int /*layer*/) override { return *store_.front(); }
  SEncPicture& AnalysisReference() override;
  bool DetectSceneChange() override;

  // Finds the best references. Only the lack of any counts as a change of scene.
  SceneChangeLevel SceneChangeDetect();
  void ListCandidates(int temporal_id);
  uint8_t* StaticMap(size_t index) const;

  PictureStore& store_ = source_store_[0];
  std::vector<SEncPicture*> candidates_;
};

}  // namespace h264
