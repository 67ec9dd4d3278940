#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "core/render_requests.h"
#include "render/canvas/canvas.h"
#include "render/view_ids.h"

namespace avcore {

// The place of a picture whose centre is the x and y of `rect`.
ViewGeometry CentredGeometry(const NormalizedRect& rect);

// A bitmap over the pixels of a request, which it keeps alive. Null if there are none, or fewer
// than their size claims.
std::shared_ptr<const DrawBitmap> ShareBitmap(std::shared_ptr<const PluginMsg> request,
                                              const RgbaPixels& pixels);

// Watermarks and animated add-ons. Each is three image views, for the output, the screen and
// snapshots, because those are mirrored separately and an overlay must not be.
// Render thread only.
class Overlays {
 public:
  explicit Overlays(ViewIds& view_ids) : view_ids_(view_ids) {}

  void AddWatermark(Canvas& canvas, const RenderAddWatermarkReq& request);
  void AddWatermarkByBuffer(Canvas& canvas,
                            const std::shared_ptr<const RenderAddWatermarkByBufferReq>& request);
  // Returns the add-on's id; nothing if its configuration cannot be read.
  std::optional<int> AddAddon(Canvas& canvas, const RenderAddDynamicAdonsReq& request);
  void RemoveAddon(Canvas& canvas, int addon_id);

  static void SetWatermarksVisible(Canvas& canvas, bool visible);
  static void SetAllVisible(Canvas& canvas, bool visible);

 private:
  struct AddonCopy {
    int layer = 0;
    int view_id = 0;
    int animation_id = 0;
  };

  int CreateImageView(Canvas& canvas, int layer);
  void PlaceWatermark(Canvas& canvas, OperationType type, ImageContent content);

  ViewIds& view_ids_;
  int last_animation_id_ = 10;
  std::map<int, std::array<AddonCopy, 3>> addons_;  // By the id of the output's view.
};

}  // namespace avcore
