// The base of the detectors that report points (faces, hands, bodies, strokes): it brings the
// points back from the algorithm's upright picture to the screen, in two steps (rotation back by
// the output angle about the picture's centre, then the engine's render mapping), and draws them
// as debug geometry under the engine's debug node when asked. Subclasses address their points by
// detection, group and index.

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "effects/base/types.h"
#include "vision/framework/alg_biz_base.h"

namespace bellis::algorithm {

// How a detector draws its debug overlay: its points, and its lines when `line_node` is set.
struct DebugOverlayStyle {
  const char* point_node;
  float point_size;
  uint32_t point_color;  // ARGB
  const char* line_node = nullptr;
  uint32_t line_color = 0;
};

class AlgPointDetectBase : public AlgBizBase {
 public:
  using AlgBizBase::AlgBizBase;
  // Clears its debug nodes.
  ~AlgPointDetectBase() override;

  // The base Run; when nothing ran and no subscription is left, ResetDebugNodes.
  bool Run(const SharedRef<AlgInputData>& input, int flag) override;
  // Clears the points of the debug point node and the lines of the debug line nodes.
  void ResetDebugNodes() override;

  // Rotates every point back by the input's output angle, then maps it to the render area when
  // the engine asks for it; sets the render size.
  virtual void ConvertPoints(const SharedRef<AlgInputData>& input);
  // Flat (x, y) pairs relative to the output rectangle, in [0, 1] or, signed, [-1, 1].
  virtual std::vector<float> GetNormalizedPoints(bool is_signed) = 0;
  // Polylines of (x, y) for the debug drawing; none here.
  virtual std::vector<std::vector<Vec2>> GetDebugLines(bool is_signed);
  virtual int GetDetectCount() = 0;
  // The point count of each group of one detection, held by the algorithm (a frame asks for them
  // without allocating).
  virtual std::span<const int32_t> GetPointGroups() = 0;
  virtual void RotatePointBack(int detection, int group, int index, const Vec2& pivot,
                               const Vec2& offset, float radians) = 0;
  virtual void MapPointToRender(int detection, int group, int index, bool flip_y,
                                const RenderMapping& mapping, SSize render_size) = 0;

  // Draws GetNormalizedPoints(true) into the named child of the engine's debug node.
  void DrawDebugPoints(const std::string& node_name, float point_size, uint32_t color);
  // Draws each polyline i of GetDebugLines into the node "<base_name>_<i>".
  void DrawDebugLines(const std::string& base_name, bool is_signed, uint32_t color);

  // Draws this frame's overlay when `show` (the engine's switch for it), else clears it.
  void ShowDebugOverlay(bool show, const DebugOverlayStyle& style);

  SSize GetRenderSize() const { return {render_width_, render_height_, 0}; }

  // A detection's region on the picture the algorithm read (before ConvertPoints), by which its
  // motion is followed; empty, as here, leaves it where it was found.
  virtual Rect GetDetectionBox(int /*detection*/) { return {}; }

 protected:
  // For a detector that runs beside the frames: the detections about to be converted were found
  // on `found_on`, and the frame in hand is `now`. The next ConvertPoints first moves each one by
  // how the picture in its box moved from the one to the other (MoveDetections), so that what is
  // drawn by it lands on the frame in hand. Only frames that the algorithm reads as they lie (input
  // angle 0) and of one size are followed.
  void FollowMotion(SharedRef<AlgInputData> found_on, SharedRef<AlgInputData> now);
  // Moves the detections as FollowMotion asked, once; ConvertPoints calls it first.
  void MoveDetections();

  // The two steps for one point, for the subclasses' RotatePointBack and MapPointToRender: turned
  // by `radians` about `pivot`, then moved by `offset`; scaled by the mapping, counted from the
  // bottom of the render area when `flip_y`, then moved back by the mapping's offset.
  static void RotateBack(float& x, float& y, const Vec2& pivot, const Vec2& offset, float radians);
  static void MapToRender(float& x, float& y, bool flip_y, const RenderMapping& mapping,
                          SSize render_size);
  // The turn of ConvertPoints back from the upright picture onto the frame, for `input`'s output
  // angle: `turns` is false for an angle of 0.
  struct TurnBackStep {
    bool turns = false;
    Vec2 pivot;
    Vec2 offset;
    float radians = 0;
  };
  static TurnBackStep TurnBackFor(const AlgInputData& input);

  int32_t render_width_ = 0;
  int32_t render_height_ = 0;
  SharedRef<AlgInputData> motion_from_;
  SharedRef<AlgInputData> motion_to_;
  std::string debug_point_node_;
  std::vector<std::string> debug_line_nodes_;
};

}  // namespace bellis::algorithm
