// The media engine's frame pipeline: a sprite whose steps (render components) each turn the
// picture into a new one, run in the order of their integer keys (equal keys in the order they
// were added). Steps alternate between two targets of the input's size, of RGBA texels, or of
// BGRA ones where the run may end straight in a destination that keeps BGRA texels, so that a
// last step that copies its input there does so by a blit; a disabled step, or one that draws
// nothing, passes its input on; steps that say they would change nothing
// (RenderComponent::ChangesNothing) at the end of the run are not drawn, so that the step before
// them may draw into the chain's destination. The result is drawn as the chain's sprite. Two steps
// in a row that can be drawn as one (RenderComponent::CanFold) are, and where drawing the result
// would only copy it into the chain's destination, the last step draws there itself. A step that
// only converts a YUV picture to RGB is left out when the step after it reads the picture's planes
// itself (RenderComponent::ReadsYuvInput). A run may be planned first, so that the steps' reach is
// known before they draw. GL thread.

#pragma once

#include <cstddef>
#include <vector>

#include "effects/components/sprite_component.h"

namespace bellis {

class RenderChainComponent : public SpriteComponent {
  BELLIS_COMPONENT_TYPE(RenderChainComponent, SpriteComponent)

 public:
  static SharedRef<RenderChainComponent> Create(Engine* engine);

  // Stores `key` in the step and inserts it after every step of a lower or equal key; a null step
  // only logs "Assert failed: invalid step".
  void AddStep(const SharedRef<RenderComponent>& step, int key);
  // Removes every step with that key.
  void RemoveStep(int key);
  const std::vector<SharedRef<RenderComponent>>& GetSteps() const { return steps_; }
  // The first step, in chain order, that is a kind of `type`.
  SharedRef<RenderComponent> FindStep(TypeId type) const;
  template <class T>
  SharedRef<T> FindStep() const {
    return StaticRefCast<T>(FindStep(T::GetTypeId()));
  }

  // Runs the enabled steps over `input` and gives the last picture drawn (`input` itself when no
  // step drew). Leaves the framebuffer and viewport as they were.
  SharedRef<RHITexture2D> RunSteps(const SharedRef<RHITexture2D>& input) {
    return RunSteps(input, nullptr, nullptr);
  }
  // For a picture of `size` made only where the steps reach: whether every enabled step that may
  // change the picture, but for a conversion of a YUV picture, knows its reach before it draws
  // (RenderComponent::PlanDraw), with their reaches added to `reach`. Each such step holds what it
  // planned until the next run ends; on false none does.
  bool PlanRun(SSize size, DrawReach& reach);
  // Lets every step go of what it planned; each run ends so.
  void ForgetPlans();
  // The result of the last run; empty before one.
  const SharedRef<RHITexture2D>& GetOutputTexture() const { return output_; }

  // Runs the steps over the input texture and draws the result at the rectangle.
  void Render(const RenderContext& context) override;
  // With an input and without blending, a plain copy whose rectangle lands on the viewport
  // corner to corner at full opacity writes every pixel, whichever steps run.
  bool CoversViewport(const RenderContext& context) const override;
  // As a step of another chain: runs the steps and copies the result into `output`.
  bool RenderStep(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) override;

 private:
  // Makes the two targets the steps alternate between of `size` and `format` (kRgba8, or kBgra8
  // kept as such where the device can).
  bool PrepareTargets(SSize size, PixelFormat format);
  // As above; with a `destination`, a last step that draws through its output pass draws into it
  // (blended by `blend` when given) and the run gives the destination's texture.
  SharedRef<RHITexture2D> RunSteps(const SharedRef<RHITexture2D>& input,
                                   RHIRenderTarget* destination, const BlendFunc* blend);
  // The target Render draws into when drawing the result there would be a plain copy: bound now,
  // of the picture's size, covered by the rectangle corner to corner unflipped, at full opacity
  // through the plain sprite shader. Null otherwise.
  RHIRenderTarget* StraightDestination(const RenderContext& context, SSize picture) const;
  // Whether the result's copy into a target would be a plain one.
  bool CopiesPlainly() const;

  // One draw of a run: `step`, with `folded` taken into its pass and reading `yuv` in place of
  // the picture so far when given; running_[first..last] are the steps it stands for.
  struct Draw {
    size_t first = 0;
    size_t last = 0;
    const YuvPicture* yuv = nullptr;
    RenderComponent* step = nullptr;
    RenderComponent* folded = nullptr;
  };
  // The draw that starts at running_[index]; a YUV conversion there is left to the next step
  // only with `hand_on_yuv`.
  Draw DrawAt(size_t index, bool hand_on_yuv) const;
  bool RunDraw(const Draw& draw, RHIRenderTarget& target);

  std::vector<SharedRef<RenderComponent>> steps_;
  std::vector<RenderComponent*> running_;
  SharedRef<RHIRenderTarget> targets_[2];
  SharedRef<RHITexture2D> output_;
  // Whether the last run's last step drew into the destination itself.
  bool drew_straight_ = false;
};

}  // namespace bellis
