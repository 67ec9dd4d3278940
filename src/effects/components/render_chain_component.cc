#include "effects/components/render_chain_component.h"

#include <GLES3/gl3.h>

#include <algorithm>
#include <cmath>

#include "effects/base/log.h"
#include "effects/rhi/rhi_device.h"
#include "effects/scene/node.h"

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

// Whether `rect` through `matrix` lands corner (x, y) on (-1, -1) and the opposite corner on
// (1, 1): a draw that shows the picture unflipped over the whole viewport.
bool MapsOntoViewport(const Rect& rect, const Mat4& matrix) {
  constexpr float kTolerance = 1e-5f;
  const Vec4 low = matrix * Vec4{rect.x, rect.y, 0, 1};
  const Vec4 high = matrix * Vec4{rect.x + rect.width, rect.y + rect.height, 0, 1};
  auto near = [](float value, float expected) { return std::abs(value - expected) <= kTolerance; };
  return near(low.w, 1) && near(high.w, 1) && near(low.x, -1) && near(low.y, -1) &&
         near(high.x, 1) && near(high.y, 1);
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

bool RenderChainComponent::PlanRun(SSize size, DrawReach& reach) {
  for (const auto& step : steps_) {
    if (!step->IsEnabled() || step->GetYuvSource() != nullptr || step->ChangesNothing()) continue;
    if (!step->PlanDraw(size, reach)) {
      ForgetPlans();
      return false;
    }
  }
  return true;
}

void RenderChainComponent::ForgetPlans() {
  for (const auto& step : steps_) step->ForgetPlan();
}

bool RenderChainComponent::PrepareTargets(SSize size, PixelFormat format) {
  for (auto& target : targets_) {
    if (target && target->GetSize() == size && target->GetTexture() &&
        target->GetTexture()->GetFormat() == format) {
      continue;
    }
    target = GetScratchTarget(size, format);
    if (!target) return false;
  }
  return true;
}

RenderChainComponent::Draw RenderChainComponent::DrawAt(size_t index, bool hand_on_yuv) const {
  const size_t count = running_.size();
  Draw draw;
  draw.first = index;
  // A conversion from YUV is left out when the step after it reads the planes itself.
  if (hand_on_yuv && index + 1 < count && running_[index + 1]->ReadsYuvInput()) {
    draw.yuv = running_[index]->GetYuvSource();
    if (draw.yuv != nullptr) ++index;
  }
  draw.step = running_[index];
  if (index + 1 < count && draw.step->CanFold(*running_[index + 1])) {
    draw.folded = running_[++index];
  }
  draw.last = index;
  return draw;
}

bool RenderChainComponent::RunDraw(const Draw& draw, RHIRenderTarget& target) {
  RenderComponent& step = *draw.step;
  const SharedRef<RHITexture2D>& input = draw.yuv != nullptr ? draw.yuv->luma : output_;
  step.SetYuvInput(draw.yuv);
  const bool drawn = draw.folded != nullptr ? step.RenderStepFolded(input, *draw.folded, target)
                                            : step.RenderStep(input, target);
  step.SetYuvInput(nullptr);
  if (drawn) {
    for (size_t i = draw.first; i <= draw.last; ++i) running_[i]->NoteDrawn();
  }
  return drawn;
}

SharedRef<RHITexture2D> RenderChainComponent::RunSteps(const SharedRef<RHITexture2D>& input,
                                                       RHIRenderTarget* destination,
                                                       const BlendFunc* blend) {
  output_ = input;
  drew_straight_ = false;
  for (const auto& step : steps_) step->ForgetLastRun();
  // What the steps planned holds for this run alone.
  struct PlansEnd {
    RenderChainComponent& chain;
    ~PlansEnd() { chain.ForgetPlans(); }
  } plans_end{*this};
  GLDevice* device = GetDevice();
  if (device == nullptr || !input || input->GetSize().IsEmpty()) return output_;
  // The steps draw in the texels of the destination, which a BGRA picture may keep as such: a
  // last step that copies its input into the destination then does so by a blit.
  const SharedRef<RHITexture2D> kept =
      destination != nullptr ? destination->GetTexture() : SharedRef<RHITexture2D>();
  const bool bgra = kept && kept->GetFormat() == PixelFormat::kBgra8 &&
                    kept->GetBindTarget() == GL_TEXTURE_2D && !kept->ReadsThroughSwizzle() &&
                    device->CanStoreBgra();
  if (!PrepareTargets(input->GetSize(), bgra ? PixelFormat::kBgra8 : PixelFormat::kRgba8)) {
    return output_;
  }
  auto& state = device->GetStateManager();
  const uint32_t framebuffer = state.GetCurrentFramebuffer();
  GLint viewport[4] = {};
  glGetIntegerv(GL_VIEWPORT, viewport);
  running_.clear();
  for (const auto& step : steps_) {
    if (step->IsEnabled()) running_.push_back(step.get());
  }
  const size_t count = running_.size();
  int next = 0;
  // A conversion left to the next step that then drew nothing is drawn after all.
  size_t convert_at = count;
  for (size_t i = 0; i < count;) {
    const Draw draw = DrawAt(i, i != convert_at);
    i = draw.last + 1;
    RenderComponent& step = *draw.step;
    // The steps after this draw that would change nothing are not drawn after it.
    const bool last = std::all_of(running_.begin() + static_cast<ptrdiff_t>(i), running_.end(),
                                  [](const RenderComponent* s) { return s->ChangesNothing(); });
    // The destination must not be the picture the step reads.
    if (last && destination != nullptr && step.DrawsThroughOutputPass() &&
        destination->GetTexture()->GetTextureId() != output_->GetTextureId()) {
      step.SetOutputBlend(blend);
      const bool drawn = RunDraw(draw, *destination);
      step.SetOutputBlend(nullptr);
      if (drawn) {
        output_ = destination->GetTexture();
        drew_straight_ = true;
        for (size_t left = i; left < count; ++left) running_[left]->NoteLeftOut();
        break;
      }
    } else if (RunDraw(draw, *targets_[next])) {
      output_ = targets_[next]->GetTexture();
      next ^= 1;
      continue;
    }
    if (draw.yuv != nullptr) i = convert_at = draw.first;
  }
  state.BindFramebuffer(framebuffer);
  state.SetViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
  return output_;
}

bool RenderChainComponent::CopiesPlainly() const {
  return GetFlags() == 0 && GetVertexShader() == kDefaultVertexShader &&
         GetFragmentShader() == kDefaultFragmentShader && GetUniformFloat("u_premultiply") == 0;
}

RHIRenderTarget* RenderChainComponent::StraightDestination(const RenderContext& context,
                                                           SSize picture) const {
  if (IsFollowed() || context.opacity != 1.0f || !CopiesPlainly() ||
      !MapsOntoViewport(GetRect(), context.matrix)) {
    return nullptr;
  }
  // The components of a node draw where the node is drawn: into the target of the nearest node
  // above that renders its children into one.
  RHIRenderTarget* destination = nullptr;
  for (Node* node = GetOwner() != nullptr ? GetOwner()->GetParent() : nullptr; node != nullptr;
       node = node->GetParent()) {
    const SharedRef<RenderToComponent> render_to = node->GetRenderToComponent();
    if (render_to && render_to->IsEnabled() && render_to->GetRenderTarget()) {
      destination = render_to->GetRenderTarget().get();
      break;
    }
  }
  auto* target = dynamic_cast<GLRenderTarget*>(destination);
  if (target == nullptr || !target->GetTexture() || !(target->GetSize() == picture)) return nullptr;
  GLint bound = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  GLint viewport[4] = {};
  glGetIntegerv(GL_VIEWPORT, viewport);
  const bool whole = viewport[0] == 0 && viewport[1] == 0 && viewport[2] == picture.width &&
                     viewport[3] == picture.height;
  return static_cast<uint32_t>(bound) == target->GetFramebufferId() && whole ? target : nullptr;
}

bool RenderChainComponent::CoversViewport(const RenderContext& context) const {
  const SharedRef<RHITexture2D>& input = GetInputTexture();
  return input && !input->GetSize().IsEmpty() && !IsBlendEnabled() && !IsFollowed() &&
         context.opacity == 1.0f && CopiesPlainly() && MapsOntoViewport(GetRect(), context.matrix);
}

void RenderChainComponent::Render(const RenderContext& context) {
  const SharedRef<RHITexture2D>& input = GetInputTexture();
  RHIRenderTarget* destination = input ? StraightDestination(context, input->GetSize()) : nullptr;
  const SharedRef<RHITexture2D> result =
      RunSteps(input, destination, IsBlendEnabled() ? &GetBlendFunc() : nullptr);
  if (drew_straight_) return;
  // Where the steps could have drawn straight into the destination and none did, the picture goes
  // there unchanged, unblended and texel for texel: a copy, which a blit makes at a fraction of a
  // draw's cost.
  if (destination != nullptr && result && !IsBlendEnabled() && CopyPicture(result, *destination)) {
    return;
  }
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
  RHIRenderTarget* destination =
      CopiesPlainly() && input && output.GetTexture() && output.GetSize() == input->GetSize()
          ? &output
          : nullptr;
  const SharedRef<RHITexture2D> result = RunSteps(input, destination, nullptr);
  if (drew_straight_) return true;
  return SpriteComponent::RenderStep(result, output);
}

}  // namespace bellis
