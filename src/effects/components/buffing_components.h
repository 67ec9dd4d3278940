// Skin smoothing, a render-chain step: an edge-preserving blur of the picture at half size (two
// directional passes whose taps are weighted by colour distance), mixed into the picture by the
// smoothing strength, then an unsharp mask by the sharpening strength. Both hold the smoothing to
// the skin of the faces found (FaceSkinMask) while there are any: SkinBuffingComponent weighs it
// further by the skin likelihood of each pixel's colour, and with no face found by that likelihood
// alone; SurfaceBuffingComponent, with no face found, smooths every surface alike. With faces, the
// blur covers only the box that holds their skin, and the rest of the picture takes the pass
// without the mix. Below the nose of a face found, the blur's texture measure also weighs the
// finest detail, so that stubble and beards are kept as hair. Strengths run from 0 to 1. Followed
// straight by the beauty filter in a chain, the mix takes the filter's colour stage into its own
// pass. A YUV input is read by its planes. GL thread.

#pragma once

#include <memory>
#include <optional>
#include <string>

#include "effects/components/alg_link.h"
#include "effects/components/beauty_filter_component.h"
#include "effects/components/face_skin_mask.h"
#include "effects/components/sprite_component.h"

namespace bellis {

class SkinBuffingComponent : public SpriteComponent, protected AlgLink {
  BELLIS_COMPONENT_TYPE(SkinBuffingComponent, SpriteComponent)

 public:
  // The blur passes run only above this smoothing strength.
  static constexpr float kBlurThreshold = 0.01f;
  // Colour distance (0 to 1 a channel) at which a tap's weight falls to e^-1/2: noise below it is
  // smoothed away, edges well above it are kept.
  static constexpr float kRangeSigma = 0.15f;
  // How many pixels either side of its own one a blur pass reads (the shader's BLUR_REACH), and
  // the spread of their distance weights in pixels (BLUR_SIGMA); both at half size.
  static constexpr int kBlurReach = 4;
  static constexpr float kBlurSigma = 3.0f;
  // The texture measure of the blur, at half size: the mean |second difference| of luma (0 to 1)
  // over the taps within about kDetailSigma pixels, over the pixel's luma plus kDarkLuma (a
  // contrast, so that dark hair counts as fair hair does), times kDetailGain. Smoothing is full
  // below kFlatDetail and none from kEdgeDetail on, so that it takes pores and blotches but
  // leaves eyes, hair and lines alone.
  static constexpr float kDetailSigma = 1.5f;
  static constexpr float kDarkLuma = 0.1f;
  static constexpr float kDetailGain = 13.0f;
  static constexpr float kFlatDetail = 0.31f;
  static constexpr float kEdgeDetail = 0.5f;
  // Hair in a beard's part of a face (FaceSkinMask's second channel), which the half size would
  // take for skin, joins the measure there: the mean contrast among each 2 x 2 block of the
  // picture's pixels (mean |luma - their mean| over their mean luma plus kDarkLuma), times
  // kBeardGain. Stubble's strokes, a pixel or two wide and some 15% darker than the skin between
  // them, give about half the blocks a contrast of 0.07, a mean of 0.035, which alone reaches
  // kEdgeDetail once the second direction has halved it; bare skin's blocks differ by its grain.
  static constexpr float kBeardGain = 28.0f;

  explicit SkinBuffingComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine);
  ~SkinBuffingComponent() override;

  void SetSmoothStrength(float strength);
  float GetSmoothStrength() const { return smooth_; }
  void SetSharpenStrength(float strength);
  float GetSharpenStrength() const { return sharpen_; }

  bool RenderStep(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) override;
  // Folds a BeautyFilterComponent that follows, while this step draws at all and the filter is
  // not flipped.
  bool CanFold(const RenderComponent& next) const override;
  bool RenderStepFolded(const SharedRef<RHITexture2D>& input, RenderComponent& next,
                        RHIRenderTarget& output) override;
  bool DrawsThroughOutputPass() const override { return true; }
  // While it draws at all: the half-size copy that the blur starts from and the full-size pass
  // read the input.
  bool ReadsYuvInput() const override { return IsDrawing(); }

 protected:
  // Whether the mix is weighted by skin likelihood.
  virtual bool IsSkinOnly() const { return true; }

 private:
  // Draws the YUV picture into `output` at `half` its size, in RGB, with kBlurReach more
  // pixels on the left and right that hold the picture's edge columns; only over `box` of the
  // output when given.
  bool DrawHalfSize(const YuvPicture& picture, SSize half, RHIRenderTarget& output,
                    const PixelBox* box);
  // The blurred picture at half size; with `reach`, a box of the full picture's pixels, only as
  // far as the full-size pass reads it there. With `beard`, the first direction weighs a face's
  // beard part by the contrast of the picture's 2 x 2 blocks.
  SharedRef<RHITexture2D> BlurAtHalfSize(const SharedRef<RHITexture2D>& input,
                                         SharedRef<RHIRenderTarget> (&targets)[2],
                                         const PixelBox* reach, bool beard);
  bool IsDrawing() const;
  // Keeps the faces' skin up to date while `on`.
  void FollowFaces(bool on);
  // The blur and the full-size pass, with the colour stage of `filter` when given.
  bool Draw(const SharedRef<RHITexture2D>& input, BeautyFilterComponent* filter,
            RHIRenderTarget& output);
  // Builds, after a picture drawn without a face, the programs that Draw would take for one
  // with `face` (the stages of that picture, the faces' mask added) and the same input, filter
  // and output (`same_size`: of the input's size), so that the picture of the first face found
  // waits for none: a renderer builds a program in milliseconds. Once for each form of picture.
  void ReadyFacePrograms(BeautyPassStages face, BeautyFilterComponent::ColourStage* colour,
                         bool same_size);

  float smooth_ = 0;
  float sharpen_ = 0;
  // The faces' skin, which skin smoothing follows while faces are found.
  FaceSkinMask skin_;
  SharedRef<algorithm::AlgFaceInfoFunc> faces_func_;
  std::string defines_;
  std::string outside_defines_;
  std::string half_defines_;
  const std::string blur_defines_;
  // The form of picture whose face programs ReadyFacePrograms has built: the defines of its pass
  // without a face, whether the output was of the input's size, and whether it was blended.
  struct ReadiedFor {
    std::string defines;
    bool same_size = false;
    bool blends = false;
  };
  std::optional<ReadiedFor> faces_readied_;
};

class SurfaceBuffingComponent : public SkinBuffingComponent {
  BELLIS_COMPONENT_TYPE(SurfaceBuffingComponent, SkinBuffingComponent)

 public:
  using SkinBuffingComponent::SkinBuffingComponent;

 protected:
  bool IsSkinOnly() const override { return false; }
};

}  // namespace bellis
