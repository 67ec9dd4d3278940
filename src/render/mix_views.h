#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "core/render_requests.h"
#include "render/canvas/canvas.h"
#include "render/view_ids.h"

namespace avcore {

// Where the camera and the mixed-in video streams lie in the picture, and whose frames set its
// pace. Each stream has a view, whose id its frames carry, in a layer of its own. Rectangles come
// with their origin at the top left. Render thread only.
class MixViews {
 public:
  // As an id, names the camera's picture.
  static constexpr int kCamera = 0;

  explicit MixViews(ViewIds& view_ids) : view_ids_(view_ids) {}

  // Returns the id of the view, which is hidden at first.
  int Create(Canvas& canvas, const MixViewReq& request);
  void Destroy(Canvas& canvas, int view_id);
  // A stream keeps its aspect: the height follows from the width. False for an unknown id.
  bool Move(int view_id, const NormalizedRect& rect, PixelSize output);
  void SetVisible(Canvas& canvas, const MixViewVisibleReq& request);

  bool Contains(int view_id) const { return views_.contains(view_id); }
  // Whether a frame of that stream starts a new picture, or only updates its view.
  bool ShouldDriveRender(int stream_id) const;
  bool CameraCoversOutput() const;
  // Whether the camera alone is drawn, exactly over the whole output: no stream is shown.
  bool CameraAloneFillsOutput(const Canvas& canvas) const;

  // The camera, then the streams in the order of their creation.
  void Draw(Canvas& canvas, int64_t pts) const;
  // One stream alone over the whole preview. False for an unknown id.
  bool DrawToDisplay(Canvas& canvas, int view_id, int64_t pts) const;

 private:
  struct MixView {
    int layer;
    PixelSize source;
    NormalizedRect rect;  // From the bottom left, as is the camera's.
    float aspect;
  };

  ViewIds& view_ids_;
  int next_layer_ = Canvas::kFirstHiddenLayer + 1;
  std::map<int, MixView> views_;  // Ids and layers rise together.
  NormalizedRect camera_rect_ = {0, 0, 1, 1};
  std::optional<int> clock_view_id_;  // Without one, the camera drives.
};

}  // namespace avcore
