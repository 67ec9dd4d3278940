/*
 * Brings a detector's points from the picture the algorithm read to the render area and draws them
 * as debug geometry. ConvertPoints drives the first part in a fixed order: MoveDetections shifts
 * each detection by the motion measured under its box, the points are turned back by the output
 * angle, and then they are scaled into the render area. The points stay with the subclass and are
 * changed one at a time through its virtual methods. The drawing part records the names of the
 * nodes it fills, and ResetDebugNodes later finds them by those names to empty them.
 */
#include "vision/framework/alg_point_detect_base.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "effects/base/log.h"
#include "effects/scene/node.h"
#include "vision/framework/alg_engine.h"
#include "vision/framework/alg_motion.h"
#include "vision/framework/debug_draw.h"

namespace bellis::algorithm {
namespace {

// The least reach of the motion search, in pixels.
constexpr int kLeastMotionReach = 16;

// The named child of `parent`, made when missing.
SharedRef<Node> FindOrMakeChild(const SharedRef<Node>& parent, const std::string& name) {
  if (auto child = parent->GetChildByName(name)) return child;
  auto child = MakeRef<Node>(parent->GetEngine());
  child->SetName(name);
  parent->AddChild(child);
  return child;
}

// Keeps one T per node: the component found is used again frame after frame, so its contents are
// replaced rather than piled up.
template <class T>
SharedRef<T> FindOrMakeComponent(const SharedRef<Node>& node) {
  if (auto component = node->GetComponent<T>()) return component;
  auto component = MakeRef<T>(node->GetEngine());
  node->AddComponent(component);
  return component;
}

// The factors that mirror signed debug coordinates with the picture, as the render chain draws it
// with the engine's input flip (bit 0 across, bit 1 down): -1 on a flipped axis, else 1.
Vec2 DebugMirror(const AlgEngine& engine) {
  // Negating a coordinate mirrors it only when 0 is the centre, so these factors suit the signed
  // range and not [0, 1]. A flip of 1 gives (-1, 1), a flip of 3 gives (-1, -1).
  const uint8_t flip = engine.input_flip;
  return {(flip & 1) != 0 ? -1.0f : 1.0f, (flip & 2) != 0 ? -1.0f : 1.0f};
}

}  // namespace

void AlgPointDetectBase::ShowDebugOverlay(bool show, const DebugOverlayStyle& style) {
  if (!show) return ResetDebugNodes();
  DrawDebugPoints(style.point_node, style.point_size, style.point_color);
  if (style.line_node != nullptr) DrawDebugLines(style.line_node, true, style.line_color);
}

void AlgPointDetectBase::RotateBack(float& x, float& y, const Vec2& pivot, const Vec2& offset,
                                    float radians) {
  // The turn comes first and the offset is added to its result, so the offset is counted along the
  // axes of the turned picture.
  const Vec2 turned = RotatePoint({x, y}, pivot, radians);
  x = turned.x + offset.x;
  y = turned.y + offset.y;
}

void AlgPointDetectBase::MapToRender(float& x, float& y, bool flip_y, const RenderMapping& mapping,
                                     SSize render_size) {
  // The flip is taken on the scaled y and before the offset is subtracted. With y = 10, a scale of
  // 2, a render height of 100 and an offset of 5, the result is 100 - 20 - 5 = 75 flipped and 20 -
  // 5 = 15 otherwise.
  const float scaled = y * mapping.scale_y;
  x = x * mapping.scale_x - mapping.offset_x;
  y = (flip_y ? static_cast<float>(render_size.height) - scaled : scaled) - mapping.offset_y;
}

// The subclass is already gone when this runs, so the call names this class's own version, which
// needs nothing but the engine and the recorded names.
AlgPointDetectBase::~AlgPointDetectBase() { AlgPointDetectBase::ResetDebugNodes(); }

bool AlgPointDetectBase::Run(const SharedRef<AlgInputData>& input, int flag) {
  const bool ran = AlgBizBase::Run(input, flag);
  if (!ran && HasNoFunc()) ResetDebugNodes();
  return ran;
}

void AlgPointDetectBase::ResetDebugNodes() {
  if (engine_ == nullptr || (debug_point_node_.empty() && debug_line_nodes_.empty())) return;
  const SharedRef<Node> parent = engine_->GetDebugParentNode(false);
  if (!parent) return;
  // Nodes are looked up by name instead of being held, so one that has left the scene is simply
  // passed over. The names are kept, and a later reset can use them again.
  if (!debug_point_node_.empty()) {
    if (auto node = parent->GetChildByName(debug_point_node_)) {
      if (auto points = node->GetComponent<DebugPointsComponent>()) points->ClearPoints();
    }
  }
  for (const std::string& name : debug_line_nodes_) {
    if (auto node = parent->GetChildByName(name)) {
      if (auto lines = node->GetComponent<DebugLinesComponent>()) lines->ClearLines();
    }
  }
}

std::vector<std::vector<Vec2>> AlgPointDetectBase::GetDebugLines(bool /*is_signed*/) { return {}; }

AlgPointDetectBase::TurnBackStep AlgPointDetectBase::TurnBackFor(const AlgInputData& input) {
  TurnBackStep step;
  const int32_t angle = input.GetOutputAngle();
  // With no angle `turns` stays false, and ConvertPoints skips its whole rotation loop.
  if (angle == 0) return step;
  const SSize upright = input.GetUprightSize();
  const float w = static_cast<float>(upright.width);
  const float h = static_cast<float>(upright.height);
  const int back = TurnBack(angle);
  step.turns = true;
  step.radians = static_cast<float>(back) / 180.0f * std::numbers::pi_v<float>;
  // A half turn about the centre lays the picture on itself, so 180 needs no offset.
  step.pivot = {w / 2, h / 2};
  if (back == 270) step.offset = {(h - w) / 2, (h - w) / 2};
  if (back == 90) step.offset = {(w - h) / 2, (w - h) / 2};
  return step;
}

void AlgPointDetectBase::FollowMotion(SharedRef<AlgInputData> found_on,
                                      SharedRef<AlgInputData> now) {
  // Both frames are held until the next conversion, because their pixels are read only then. A
  // second call before that replaces the pair.
  motion_from_ = std::move(found_on);
  motion_to_ = std::move(now);
}

void AlgPointDetectBase::MoveDetections() {
  // Taken out ahead of the checks, so that a pair they turn down is dropped as well and not tried
  // again on a later frame's points.
  const SharedRef<AlgInputData> from = std::move(motion_from_);
  const SharedRef<AlgInputData> to = std::move(motion_to_);
  if (!from || !to || from.get() == to.get()) return;
  // GreyOf reads the pixels as they are stored. On a turned frame the box, which lies on the
  // upright picture, would cover other pixels.
  if (RightAngleTurn(from->GetInputAngle()) != 0 || RightAngleTurn(to->GetInputAngle()) != 0) {
    return;
  }
  const GreyView before = GreyOf(*from);
  const GreyView after = GreyOf(*to);
  if (before.IsEmpty() || after.IsEmpty() || !(before.size == after.size)) return;
  // Up to an eighth of the picture's shorter side a frame.
  const int reach =
      std::max(kLeastMotionReach, std::min(before.size.width, before.size.height) / 8);
  const std::span<const int32_t> groups = GetPointGroups();
  for (int d = 0; d < GetDetectCount(); ++d) {
    // The box is read before this detection's points move, since it has to lie on the earlier
    // frame. The reach is 90 for a 720x1280 picture, and 16 for a 100x80 one, whose eighth would
    // be 10. A zero shift also stands for a motion that could not be followed, and leaves the
    // points alone.
    const Vec2 shift = EstimateShift(before, after, GetDetectionBox(d), reach);
    if (shift.x == 0 && shift.y == 0) continue;
    for (int g = 0; g < static_cast<int>(groups.size()); ++g) {
      // With an angle of 0 the turn does nothing, and the point is just moved by the shift.
      for (int i = 0; i < groups[g]; ++i) RotatePointBack(d, g, i, Vec2{}, shift, 0.0f);
    }
  }
}

void AlgPointDetectBase::ConvertPoints(const SharedRef<AlgInputData>& input) {
  // Must precede the rotation, as the boxes and shifts are in the algorithm's own picture. It also
  // comes before the null check, so a waiting pair is used up even without an input.
  MoveDetections();
  if (!input) return;
  const SSize upright = input->GetUprightSize();
  const float w = static_cast<float>(upright.width);
  const float h = static_cast<float>(upright.height);
  const int detections = GetDetectCount();
  const std::span<const int32_t> groups = GetPointGroups();
  if (const TurnBackStep step = TurnBackFor(*input); step.turns) {
    for (int d = 0; d < detections; ++d) {
      for (int g = 0; g < static_cast<int>(groups.size()); ++g) {
        for (int i = 0; i < groups[g]; ++i) {
          RotatePointBack(d, g, i, step.pivot, step.offset, step.radians);
        }
      }
    }
  }
  // The later read of engine_ relies on a default RenderMapping being disabled.
  const RenderMapping mapping = engine_ != nullptr ? engine_->GetRenderMapping() : RenderMapping{};
  if (!mapping.enabled) {
    render_width_ = upright.width;
    render_height_ = upright.height;
    return;
  }
  // Set before the loop, because GetRenderSize hands this height to the vertical flip. Fractions
  // are dropped: 721 scaled by 1.5 gives 1081.
  render_width_ = static_cast<int32_t>(std::trunc(mapping.scale_x * w));
  render_height_ = static_cast<int32_t>(std::trunc(mapping.scale_y * h));
  const bool flip_y = engine_->render_flip_y;
  for (int d = 0; d < detections; ++d) {
    for (int g = 0; g < static_cast<int>(groups.size()); ++g) {
      for (int i = 0; i < groups[g]; ++i) {
        MapPointToRender(d, g, i, flip_y, mapping, GetRenderSize());
      }
    }
  }
}

void AlgPointDetectBase::DrawDebugPoints(const std::string& node_name, float point_size,
                                         uint32_t color) {
  debug_point_node_ = node_name;
  if (engine_ == nullptr) return;
  const SharedRef<Node> parent = engine_->GetDebugParentNode();
  if (!parent) return;
  const SharedRef<Node> node = FindOrMakeChild(parent, node_name);
  std::vector<float> points = GetNormalizedPoints(true);
  const Vec2 mirror = DebugMirror(*engine_);
  for (size_t i = 0; i + 1 < points.size(); i += 2) {
    points[i] *= mirror.x;
    points[i + 1] *= mirror.y;
  }
  auto component = node->GetComponent<DebugPointsComponent>();
  // Without points no component is made just to be empty, but one that exists is still given the
  // empty list, which wipes the last frame's points.
  if (!component && points.empty()) return;
  if (!component) component = FindOrMakeComponent<DebugPointsComponent>(node);
  component->SetPoints(std::move(points), point_size, color);
}

void AlgPointDetectBase::DrawDebugLines(const std::string& base_name, bool is_signed,
                                        uint32_t color) {
  if (engine_ == nullptr) return;
  const SharedRef<Node> parent = engine_->GetDebugParentNode();
  if (!parent) return;
  std::vector<std::vector<Vec2>> lines = GetDebugLines(is_signed);
  if (is_signed) {
    const Vec2 mirror = DebugMirror(*engine_);
    for (std::vector<Vec2>& line : lines) {
      for (Vec2& v : line) v = {v.x * mirror.x, v.y * mirror.y};
    }
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string name = base_name + "_" + std::to_string(i);
    const SharedRef<Node> node = FindOrMakeChild(parent, name);
    FindOrMakeComponent<DebugLinesComponent>(node)->SetLines(std::move(lines[i]), color);
    // Each name is recorded once, so the list does not grow with every frame drawn.
    if (std::find(debug_line_nodes_.begin(), debug_line_nodes_.end(), name) ==
        debug_line_nodes_.end()) {
      debug_line_nodes_.push_back(name);
    }
  }
  // Polylines of detections that went away are cleared, not left on screen.
  for (size_t i = lines.size();; ++i) {
    const std::string name = base_name + "_" + std::to_string(i);
    const SharedRef<Node> node = parent->GetChildByName(name);
    // Nodes are numbered from 0 without gaps, so the first missing name ends the search. After
    // three lines and then one, _1 and _2 are cleared and _3 stops the loop.
    if (!node) break;
    if (auto component = node->GetComponent<DebugLinesComponent>()) component->ClearLines();
  }
}

}  // namespace bellis::algorithm
