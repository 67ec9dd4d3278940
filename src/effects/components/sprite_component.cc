#include "effects/components/sprite_component.h"

#include <array>
#include <cmath>
#include <utility>

#include "effects/scene/engine.h"

namespace bellis {

SharedRef<SpriteComponent> SpriteComponent::Create(Engine* engine) {
  return MakeRef<SpriteComponent>(engine);
}

void SpriteComponent::SetInputTexture(SharedRef<RHITexture2D> texture) {
  SetInputTextureAutoSize(std::move(texture), !rect_fixed_);
}

void SpriteComponent::SetInputTextureAutoSize(SharedRef<RHITexture2D> texture, bool auto_size) {
  input_ = std::move(texture);
  if (auto_size && input_) {
    const SSize size = input_->GetSize();
    const Rect rect{0, 0, static_cast<float>(size.width), static_cast<float>(size.height)};
    if (!(rect == rect_)) {
      rect_ = rect;
      dirty_ = true;
    }
  }
}

void SpriteComponent::SetRect(const Rect& rect, bool fixed) {
  if (!(rect == rect_)) dirty_ = true;
  rect_ = rect;
  rect_fixed_ = fixed;
}

void SpriteComponent::SetFlipX(bool flip) {
  SetFlags(flip ? (flags_ | kFlipX) : (flags_ & ~kFlipX));
}

void SpriteComponent::SetFlipY(bool flip) {
  SetFlags(flip ? (flags_ | kFlipY) : (flags_ & ~kFlipY));
}

void SpriteComponent::SetFlags(uint8_t flags) {
  if (flags == flags_) return;
  flags_ = flags;
  dirty_ = true;
}

std::array<float, 4> SpriteComponent::FlippedTexcoords() const {
  std::array<float, 4> st = {0, 0, 1, 1};
  if ((flags_ & kFlipX) != 0) std::swap(st[0], st[2]);
  if ((flags_ & kFlipY) != 0) std::swap(st[1], st[3]);
  return st;
}

namespace {

// Why the rectangle, drawn through the matrix at that opacity, could change no pixel: it lies
// wholly beyond one edge of the picture or at no finite place, it is blended away, or it covers
// no area. kNone when it may change one.
SpriteComponent::Unseen WhyUnseen(const Rect& rect, const Mat4& mvp, float opacity, bool blended) {
  using Unseen = SpriteComponent::Unseen;
  int left = 0, right = 0, below = 0, above = 0;
  std::array<Vec2, 4> corners;  // In drawing order around the rectangle.
  const std::array<Vec2, 4> points = {Vec2{rect.x, rect.y}, Vec2{rect.x + rect.width, rect.y},
                                      Vec2{rect.x + rect.width, rect.y + rect.height},
                                      Vec2{rect.x, rect.y + rect.height}};
  for (size_t i = 0; i < points.size(); ++i) {
    const Vec4 corner = mvp * Vec4{points[i].x, points[i].y, 0, 1};
    if (!std::isfinite(corner.x) || !std::isfinite(corner.y) || !std::isfinite(corner.w) ||
        corner.w <= 0) {
      return Unseen::kOutside;
    }
    left += corner.x < -corner.w ? 1 : 0;
    right += corner.x > corner.w ? 1 : 0;
    below += corner.y < -corner.w ? 1 : 0;
    above += corner.y > corner.w ? 1 : 0;
    corners[i] = {corner.x / corner.w, corner.y / corner.w};
  }
  if (left == 4 || right == 4 || below == 4 || above == 4) return Unseen::kOutside;
  // Twice the area the two triangles of the quad cover, by the shoelace rule.
  double area = 0;
  for (size_t i = 0; i < corners.size(); ++i) {
    const Vec2& a = corners[i];
    const Vec2& b = corners[(i + 1) % corners.size()];
    area += static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
  }
  if (area == 0) return Unseen::kNoArea;
  // Each blend type adds the colour times its alpha, which the opacity scales, to what is there.
  if (blended && !(opacity > 0)) return Unseen::kTransparent;
  return Unseen::kNone;
}

}  // namespace

void SpriteComponent::DrawSprite(const SharedRef<RHITexture2D>& texture,
                                 const RenderContext& context) {
  if (GetDevice() == nullptr || !texture) return;
  const Unseen unseen = WhyUnseen(rect_, context.matrix, context.opacity, IsBlendEnabled());
  if (unseen != Unseen::kNone) {
    unseen_ = unseen;
    unseen_frame_ = GetEngine()->GetFrameNumber();
    return;
  }
  ShaderProgram* program = GetPipelineProgram();
  if (program == nullptr) return;
  ApplyBlend(true);
  UseProgram(*program, texture, context.matrix, context.opacity);
  const auto st = FlippedTexcoords();
  DrawRect(*program, rect_, st[0], st[1], st[2], st[3]);
  dirty_ = false;
  drawn_frame_ = GetEngine()->GetFrameNumber();
}

void SpriteComponent::Render(const RenderContext& context) {
  if (!followed_) DrawSprite(GetDrawTexture(), context);
}

bool SpriteComponent::RenderStep(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) {
  if (GetDevice() == nullptr || !input) return false;
  ShaderProgram* program = GetPipelineProgram();
  if (program == nullptr || !output.Bind()) return false;
  ApplyBlend(false);
  UseProgram(*program, input, Mat4::Identity(), 1.0f);
  const auto st = FlippedTexcoords();
  DrawRect(*program, {-1, -1, 2, 2}, st[0], st[1], st[2], st[3]);
  return true;
}

}  // namespace bellis
