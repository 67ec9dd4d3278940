#include "effects/components/sprite_component.h"

#include <GLES3/gl3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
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

// Whether the convex quad, its corners in pixels in drawing order, holds the centre of one of the
// width x height pixels: the rasteriser fills only the pixels whose centres a triangle covers. A
// centre on an edge counts, as the rasteriser may take it. One pass per row of pixel centres
// that the quad spans, so never more than the picture's height.
struct Pixel {
  double x = 0, y = 0;
};

bool HoldsAPixelCentre(const std::array<Pixel, 4>& quad, int width, int height) {
  double lowest = std::numeric_limits<double>::infinity();
  double highest = -lowest;
  for (const Pixel& corner : quad) {
    lowest = std::min(lowest, corner.y);
    highest = std::max(highest, corner.y);
  }
  const double first_row = std::max(0.0, std::ceil(lowest - 0.5));
  const double last_row = std::min(height - 1.0, std::floor(highest - 0.5));
  for (double row = first_row; row <= last_row; ++row) {
    const double y = row + 0.5;
    double left = std::numeric_limits<double>::infinity();
    double right = -left;
    for (size_t i = 0; i < quad.size(); ++i) {
      const Pixel& a = quad[i];
      const Pixel& b = quad[(i + 1) % quad.size()];
      if (y < std::min(a.y, b.y) || y > std::max(a.y, b.y)) continue;
      if (a.y == b.y) {
        left = std::min({left, a.x, b.x});
        right = std::max({right, a.x, b.x});
        continue;
      }
      // Between the corners' rows, so within their columns: no overflow.
      const double x = a.x + (y - a.y) / (b.y - a.y) * (b.x - a.x);
      left = std::min(left, x);
      right = std::max(right, x);
    }
    const double first_column = std::max(0.0, std::ceil(left - 0.5));
    const double last_column = std::min(width - 1.0, std::floor(right - 0.5));
    if (first_column <= last_column) return true;
  }
  return false;
}

// Why the rectangle, drawn through the matrix at that opacity into a viewport of that size,
// could change no pixel: it lies wholly beyond the picture's edges or at no finite place, it is
// blended away, or it covers no pixel's centre where it lies in the picture (a scale of 0 or of a
// hundredth of a pixel, say). kNone when it may change one; a viewport of no known size asks only
// the first two.
SpriteComponent::Unseen WhyUnseen(const Rect& rect, const Mat4& mvp, float opacity, bool blended,
                                  int viewport_width, int viewport_height) {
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
  if (viewport_width > 0 && viewport_height > 0) {
    // From normalised device coordinates to the viewport's pixels, in doubles, which hold a
    // float's largest times a viewport's side.
    std::array<Pixel, 4> pixels;
    Pixel least{std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
    Pixel most{std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest()};
    for (size_t i = 0; i < corners.size(); ++i) {
      pixels[i] = {(corners[i].x + 1.0) * 0.5 * viewport_width,
                   (corners[i].y + 1.0) * 0.5 * viewport_height};
      least = {std::min(least.x, pixels[i].x), std::min(least.y, pixels[i].y)};
      most = {std::max(most.x, pixels[i].x), std::max(most.y, pixels[i].y)};
    }
    if (!HoldsAPixelCentre(pixels, viewport_width, viewport_height)) {
      // Turned or flipped beyond an edge, its corners on either side of no edge; or within the
      // picture, but too small or thin to cover a pixel's centre.
      const bool reaches_in =
          most.x > 0 && least.x < viewport_width && most.y > 0 && least.y < viewport_height;
      return reaches_in ? Unseen::kNoArea : Unseen::kOutside;
    }
  }
  // Each blend type adds the colour times its alpha, which the opacity scales, to what is there.
  if (blended && !(opacity > 0)) return Unseen::kTransparent;
  return Unseen::kNone;
}

}  // namespace

void SpriteComponent::DrawSprite(const SharedRef<RHITexture2D>& texture,
                                 const RenderContext& context) {
  if (GetDevice() == nullptr || !texture) return;
  // The viewport the draw lands in, which the frame's targets set.
  std::array<GLint, 4> viewport{};
  glGetIntegerv(GL_VIEWPORT, viewport.data());
  const Unseen unseen =
      WhyUnseen(rect_, context.matrix, context.opacity, IsBlendEnabled(), viewport[2], viewport[3]);
  const Unseen unseen_or_clear =
      unseen == Unseen::kNone && IsBlendEnabled() && BlendsToNothing(*texture)
          ? (texture->IsKnownClear() ? Unseen::kClearPicture : Unseen::kUnchangingPicture)
          : unseen;
  if (unseen_or_clear != Unseen::kNone) {
    unseen_ = unseen_or_clear;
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
