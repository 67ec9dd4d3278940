/*
 * Carries faces from the detector's results to the draws. The normalizing functions turn landmarks
 * in frame pixels into fractions of the frame and give every list the same face order, so one
 * index finds a face's rectangle, turn, lips and eyes. LatestFaceRects passes these lists between
 * threads as copies made under its mutex. The box functions then work in whole pixels of the
 * picture drawn, with exclusive right and bottom edges, and their boxes limit draws through the
 * scissor test.
 */
#include "effects/components/face_rects.h"

#include <GLES3/gl3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "effects/components/render_component.h"

namespace bellis {

std::vector<Rect> NormalizedFaceRects(const algorithm::TFaceInfos* infos) {
  std::vector<Rect> rects;
  // An empty frame has to stop here, since its size is the divisor below.
  if (infos == nullptr || infos->frame.IsEmpty()) return rects;
  const float width = static_cast<float>(infos->frame.width);
  const float height = static_cast<float>(infos->frame.height);
  for (const Rect& r : algorithm::ToFaceRects(infos, true)) {
    // In a 200 by 100 frame, a 40 by 50 rectangle at (50, 25) becomes {0.25, 0.25, 0.2, 0.5}.
    rects.push_back({r.x / width, r.y / height, r.width / width, r.height / height});
  }
  return rects;
}

// Starts from the detector's rectangles and replaces those whose landmarks give a usable shape.
// Each `continue` in the loop leaves a face its detector rectangle and a turn of 0, so no index
// shifts.
std::vector<Rect> NormalizedFeatureRects(const algorithm::TFaceInfos* infos,
                                         std::vector<float>* turns) {
  std::vector<Rect> rects = NormalizedFaceRects(infos);
  // Reset before the early return, so that a reused vector keeps no turns from an earlier frame.
  if (turns != nullptr) turns->assign(rects.size(), 0.0f);
  if (rects.empty()) return rects;
  const float width = static_cast<float>(infos->frame.width);
  const float height = static_cast<float>(infos->frame.height);
  // Landmarks 74 and 77 are the eye centres, 87 and 93 the top and bottom of the lips.
  constexpr int kRightEye = 74, kLeftEye = 77, kUpperLip = 87, kLowerLip = 93;
  for (size_t i = 0; i < rects.size(); ++i) {
    const float* p = infos->GetLandmarks(static_cast<int>(i));
    if (p == nullptr) continue;
    const float eyes_x = (p[2 * kRightEye] + p[2 * kLeftEye]) / 2;
    const float eyes_y = (p[2 * kRightEye + 1] + p[2 * kLeftEye + 1]) / 2;
    const float across_x = p[2 * kLeftEye] - p[2 * kRightEye];
    const float across_y = p[2 * kLeftEye + 1] - p[2 * kRightEye + 1];
    const float span = std::hypot(across_x, across_y);
    // The negated test also skips a NaN span, which `span <= 0` would let through to the
    // divisions.
    if (!(span > 0)) continue;
    // The face's own axes: along the eye line, and down it at a right angle.
    const float cos_turn = across_x / span, sin_turn = across_y / span;
    const float mouth_x = (p[2 * kUpperLip] + p[2 * kLowerLip]) / 2;
    const float mouth_y = (p[2 * kUpperLip + 1] + p[2 * kLowerLip + 1]) / 2;
    // The vector from the eyes' middle to the lips' middle, projected on the face's downward axis
    // (-sin, cos).
    const float down = -sin_turn * (mouth_x - eyes_x) + cos_turn * (mouth_y - eyes_y);
    const float w = span / (1 - 2 * kFeatureEyeX);
    // Negative when the rows run bottom-up (the render flip): the rectangle is then mirrored down,
    // its first row at the chin, and so is every mask drawn over it.
    const float h = down / (kFeatureMouthY - kFeatureEyeY);
    // Only a height of exactly 0 is refused, as a negative one is meaningful; the sum is not
    // finite if either size is not.
    if (!(w > 0) || h == 0 || !std::isfinite(w + h)) continue;
    // The rectangle's centre lies (0.5 - kFeatureEyeY) of its height below the eyes' middle.
    const float centre_x = eyes_x - sin_turn * (0.5f - kFeatureEyeY) * h;
    const float centre_y = eyes_y + cos_turn * (0.5f - kFeatureEyeY) * h;
    // Eyes at (100, 100) and (140, 100) with the lips' middle at (120, 138) give span 40, w = 40 /
    // 0.4 = 100 and h = 38 / 0.38 = 100. The centre is (120, 110), so the rectangle starts at
    // pixel (70, 60).
    rects[i] = {(centre_x - 0.5f * w) / width, (centre_y - 0.5f * h) / height, w / width,
                h / height};
    if (turns != nullptr) (*turns)[i] = std::atan2(sin_turn, cos_turn);
  }
  return rects;
}

std::vector<LipOutline> NormalizedLips(const algorithm::TFaceInfos* infos) {
  std::vector<LipOutline> lips;
  if (infos == nullptr || infos->frame.IsEmpty()) return lips;
  const float width = static_cast<float>(infos->frame.width);
  const float height = static_cast<float>(infos->frame.height);
  constexpr int kFirstLipPoint = 84;
  for (int i = 0; i < infos->GetFaceCount(); ++i) {
    // Added before the landmarks are checked, so that a face without them still takes its place in
    // the list.
    LipOutline& outline = lips.emplace_back();
    const float* p = infos->GetLandmarks(i);
    if (p == nullptr) continue;
    // Coordinates are interleaved: point 84 is p[168] and p[169]. An outline ends up with 20
    // points or none.
    for (int k = kFirstLipPoint; k < kFirstLipPoint + kOuterLipPoints + kInnerLipPoints; ++k) {
      outline.push_back({p[2 * k] / width, p[2 * k + 1] / height});
    }
  }
  return lips;
}

std::vector<EyeOutlines> NormalizedEyes(const algorithm::TFaceInfos* infos) {
  std::vector<EyeOutlines> eyes;
  if (infos == nullptr || infos->frame.IsEmpty()) return eyes;
  const float width = static_cast<float>(infos->frame.width);
  const float height = static_cast<float>(infos->frame.height);
  // The order matters: WeighEyes takes entries 0 and 4 of each eye as its corners and 2 and 6 as
  // the middles of its lids.
  constexpr int kOutline[2 * kEyeOutlinePoints] = {52, 53, 72, 54, 55, 56, 73, 57,
                                                   58, 59, 75, 60, 61, 62, 76, 63};
  for (int i = 0; i < infos->GetFaceCount(); ++i) {
    EyeOutlines& outline = eyes.emplace_back();
    const float* p = infos->GetLandmarks(i);
    if (p == nullptr) continue;
    for (const int k : kOutline) outline.push_back({p[2 * k] / width, p[2 * k + 1] / height});
  }
  return eyes;
}

void LatestFaceRects::Set(const std::vector<Rect>& rects, const std::vector<float>& turns,
                          const std::vector<LipOutline>& lips,
                          const std::vector<EyeOutlines>& eyes) {
  std::lock_guard lock(mutex_);
  faces_.assign(rects.begin(), rects.begin() + std::min(rects.size(), max_faces_));
  // All lists get the length of faces_, so readers can share one index. Three kept rectangles with
  // the single turn 0.2 store {0.2, 0, 0}.
  turns_.assign(faces_.size(), 0.0f);
  std::copy_n(turns.begin(), std::min(turns.size(), turns_.size()), turns_.begin());
  lips_.assign(faces_.size(), {});
  std::copy_n(lips.begin(), std::min(lips.size(), lips_.size()), lips_.begin());
  eyes_.assign(faces_.size(), {});
  std::copy_n(eyes.begin(), std::min(eyes.size(), eyes_.size()), eyes_.begin());
}

std::vector<Rect> LatestFaceRects::Get(std::vector<float>* turns, std::vector<LipOutline>* lips,
                                       std::vector<EyeOutlines>* eyes) const {
  // One lock spans all the copies, so they come from the same Set.
  std::lock_guard lock(mutex_);
  if (turns != nullptr) *turns = turns_;
  if (lips != nullptr) *lips = lips_;
  if (eyes != nullptr) *eyes = eyes_;
  return faces_;
}

PixelBox BoundingPixels(std::span<const Vec2> points, float margin, SSize size) {
  if (points.empty() || size.IsEmpty()) return {};
  float x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (const Vec2& p : points) {
    x0 = std::min(x0, p.x);
    y0 = std::min(y0, p.y);
    x1 = std::max(x1, p.x);
    y1 = std::max(y1, p.y);
  }
  // std::min and std::max pass over a NaN coordinate here; an infinite one, or an axis without any
  // number, makes the sum non-finite.
  if (!std::isfinite(x0 + y0 + x1 + y1)) return {};
  const auto clip = [](float v, int limit) {
    // Clamped while still a float, because converting a value outside int's range is undefined.
    return static_cast<int>(std::clamp(v, 0.0f, static_cast<float>(limit)));
  };
  // Rounding outwards keeps partly covered pixels: x from 10.4 to 20.3 with margin 1 gives 9 to
  // 22.
  return {clip(std::floor(x0 - margin), size.width), clip(std::floor(y0 - margin), size.height),
          clip(std::ceil(x1 + margin), size.width), clip(std::ceil(y1 + margin), size.height)};
}

PixelBox Grown(const PixelBox& box, int margin, SSize size) {
  // Without this, an empty box would grow into one with pixels.
  if (box.IsEmpty()) return {};
  return {std::max(0, box.x0 - margin), std::max(0, box.y0 - margin),
          std::min(size.width, box.x1 + margin), std::min(size.height, box.y1 + margin)};
}

std::vector<PixelBox> MergedBoxes(std::span<const PixelBox> boxes) {
  std::vector<PixelBox> merged;
  for (const PixelBox& b : boxes) {
    if (!b.IsEmpty()) merged.push_back(b);
  }
  const auto meet = [](const PixelBox& a, const PixelBox& b) {
    return a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1;
  };
  // A merged box may reach one already passed, so the search restarts after each merge. With x
  // ranges 0-2, 5-7 and 2-5 in the same rows, the first joins the third, and only then meets the
  // second. Each merge removes a box, so the loop ends.
  for (bool again = true; again;) {
    again = false;
    for (size_t i = 0; i < merged.size() && !again; ++i) {
      for (size_t j = i + 1; j < merged.size() && !again; ++j) {
        if (!meet(merged[i], merged[j])) continue;
        const PixelBox& b = merged[j];
        merged[i] = {std::min(merged[i].x0, b.x0), std::min(merged[i].y0, b.y0),
                     std::max(merged[i].x1, b.x1), std::max(merged[i].y1, b.y1)};
        merged.erase(merged.begin() + static_cast<ptrdiff_t>(j));
        again = true;
      }
    }
  }
  return merged;
}

// The boxes' edges form a grid whose cells lie wholly inside or wholly outside each box. In a 10
// by 10 picture, the box {2, 3, 5, 6} is the one inside piece, with {0, 0, 10, 3}, {0, 3, 2, 6},
// {5, 3, 10, 6} and {0, 6, 10, 10} outside.
PictureCut CutPicture(std::span<const PixelBox> boxes, SSize size) {
  PictureCut cut;
  if (size.IsEmpty()) return cut;
  std::vector<PixelBox> kept;
  std::vector<int> xs = {0, size.width}, ys = {0, size.height};
  for (const PixelBox& b : boxes) {
    const PixelBox c{std::max(b.x0, 0), std::max(b.y0, 0), std::min(b.x1, size.width),
                     std::min(b.y1, size.height)};
    if (c.IsEmpty()) continue;
    kept.push_back(c);
    xs.insert(xs.end(), {c.x0, c.x1});
    ys.insert(ys.end(), {c.y0, c.y1});
  }
  for (auto* edges : {&xs, &ys}) {
    // std::unique drops only adjacent repeats, hence the sort; a repeated edge would make cells
    // without area.
    std::sort(edges->begin(), edges->end());
    edges->erase(std::unique(edges->begin(), edges->end()), edges->end());
  }
  // Band by band, the runs of cells that one state covers.
  for (size_t j = 0; j + 1 < ys.size(); ++j) {
    size_t start = 0;
    bool start_inside = false;
    for (size_t i = 0; i + 1 < xs.size(); ++i) {
      const bool inside = std::ranges::any_of(kept, [&](const PixelBox& b) {
        return b.x0 <= xs[i] && xs[i + 1] <= b.x1 && b.y0 <= ys[j] && ys[j + 1] <= b.y1;
      });
      if (i == 0) {
        start_inside = inside;
      } else if (inside != start_inside) {
        (start_inside ? cut.inside : cut.outside).push_back({xs[start], ys[j], xs[i], ys[j + 1]});
        // The run just ended is stored above; the band's last run is stored after the loop.
        start = i;
        start_inside = inside;
      }
    }
    (start_inside ? cut.inside : cut.outside)
        .push_back({xs[start], ys[j], xs[xs.size() - 1], ys[j + 1]});
  }
  return cut;
}

void DrawInBoxes(std::span<const PixelBox> boxes, const std::function<void()>& draw) {
  if (boxes.empty()) return;
  glEnable(GL_SCISSOR_TEST);
  for (const PixelBox& b : boxes) {
    // The scissor takes a size, not a far corner: {2, 3, 5, 6} becomes (2, 3, 3, 3).
    glScissor(b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0);
    draw();
  }
  glDisable(GL_SCISSOR_TEST);
}

namespace {

// "NAME[0]" to "NAME[kMaxShaderFaceRects - 1]".
std::array<std::string, kMaxShaderFaceRects> ElementNames(const std::string& name) {
  std::array<std::string, kMaxShaderFaceRects> names;
  for (size_t i = 0; i < names.size(); ++i) names[i] = name + "[" + std::to_string(i) + "]";
  return names;
}

}  // namespace

void SendFaceRects(RenderComponent& step, std::span<const Rect> faces) {
  // Built on the first call and reused, so that later draws assemble no strings.
  static const auto kNames = ElementNames("u_faceRects");
  for (size_t i = 0; i < faces.size() && i < kNames.size(); ++i) {
    const Rect& r = faces[i];
    step.SetUniform(kNames[i], Vec4{r.x, r.y, r.width, r.height});
  }
  // The count is not capped as the loop is, so callers must pass at most kMaxShaderFaceRects
  // faces; the mosaic's LatestFaceRects limit ensures that.
  step.SetUniform("u_faceCount", static_cast<int>(faces.size()));
}

// Sends no count of its own: turns go in the order of the faces given to SendFaceRects. A turn of
// 0 is sent as (1, 0).
void SendFaceTurns(RenderComponent& step, std::span<const float> turns) {
  static const auto kNames = ElementNames("u_faceTurns");
  for (size_t i = 0; i < turns.size() && i < kNames.size(); ++i) {
    step.SetUniform(kNames[i], Vec2{std::cos(turns[i]), std::sin(turns[i])});
  }
}

}  // namespace bellis
