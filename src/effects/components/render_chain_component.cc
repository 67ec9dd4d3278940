#include "effects/components/render_chain_component.h"

#include <GLES3/gl3.h>

#include <algorithm>
#include <cmath>

#include "effects/base/log.h"
#include "effects/rhi/rhi_device.h"

namespace bellis {
namespace {

// Whether `rect`, drawn through `matrix`, lands with each corner on a corner of a viewport the
// size of `picture`: then every pixel centre of the draw is a texel centre of the picture.
bool CoversViewportTexelForTexel(const Rect& rect, const Mat4& matrix, SSize picture) {
  GLint viewport[4] = {};
  glGetIntegerv(GL_VIEWPORT, viewport);
  if (viewport[2] != picture.width || viewport[3] != picture.height) return false;
  constexpr float kTolerance = 1e-5f;
  const float xs[] = {rect.x, rect.x + rect.width};
  const float ys[] = {rect.y, rect.y + rect.height};
  int corners_seen = 0;
  for (float x : xs) {
    for (float y : ys) {
      const Vec4 corner = matrix * Vec4{x, y, 0, 1};
      if (std::abs(corner.w - 1) > kTolerance || std::abs(std::abs(corner.x) - 1) > kTolerance ||
          std::abs(std::abs(corner.y) - 1) > kTolerance) {
        return false;
      }
      corners_seen |= 1 << ((corner.x > 0 ? 1 : 0) + (corner.y > 0 ? 2 : 0));
    }
  }
  return corners_seen == 0xf;
}

}  // namespace

SharedRef<RenderChainComponent> RenderChainComponent::Create(Engine* engine) {
  return MakeRef<RenderChainComponent>(engine);
}

void RenderChainComponent::AddStep(const SharedRef<RenderComponent>& step, int key) {
  BELLIS_ASSERT(step, LogLevel::kError, "invalid step");
  if (!step) return;
  step->step_key = key;
  const auto after = std::upper_bound(
      steps_.begin(), steps_.end(), key,
      [](int value, const SharedRef<RenderComponent>& s) { return value < s->step_key; });
  steps_.insert(after, step);
}

void RenderChainComponent::RemoveStep(int key) {
  std::erase_if(steps_, [key](const SharedRef<RenderComponent>& s) { return s->step_key == key; });
}

SharedRef<RenderComponent> RenderChainComponent::FindStep(TypeId type) const {
  for (const auto& step : steps_) {
    if (Component::IsKindOf(step.get(), type)) return step;
  }
  return nullptr;
}

bool RenderChainComponent::PrepareTargets(SSize size) {
  for (auto& target : targets_) {
    if (target && target->GetSize() == size) continue;
    target = GetScratchTarget(size);
    if (!target) return false;
  }
  return true;
}

SharedRef<RHITexture2D> RenderChainComponent::RunSteps(const SharedRef<RHITexture2D>& input) {
  output_ = input;
  GLDevice* device = GetDevice();
  if (device == nullptr || !input || input->GetSize().IsEmpty()) return output_;
  if (!PrepareTargets(input->GetSize())) return output_;
  auto& state = device->GetStateManager();
  const uint32_t framebuffer = state.GetCurrentFramebuffer();
  GLint viewport[4] = {};
  glGetIntegerv(GL_VIEWPORT, viewport);
  int next = 0;
  for (const auto& step : steps_) {
    if (!step->IsEnabled()) continue;
    RHIRenderTarget& target = *targets_[next];
    if (!step->RenderStep(output_, target)) continue;
    output_ = target.GetTexture();
    next ^= 1;
  }
  state.BindFramebuffer(framebuffer);
  state.SetViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
  return output_;
}

void RenderChainComponent::Render(const RenderContext& context) {
  const SharedRef<RHITexture2D> result = RunSteps(GetInputTexture());
  // The usual case copies the picture onto a viewport of its own size: nearest sampling reads the
  // same texels as filtering would, at a fraction of the software renderer's cost.
  const bool exact =
      result && CoversViewportTexelForTexel(GetRect(), context.matrix, result->GetSize());
  SampleInputExactly(exact);
  DrawSprite(result, context);
  SampleInputExactly(false);
}

bool RenderChainComponent::RenderStep(const SharedRef<RHITexture2D>& input,
                                      RHIRenderTarget& output) {
  const SharedRef<RHITexture2D> result = RunSteps(input);
  return SpriteComponent::RenderStep(result, output);
}

}  // namespace bellis
