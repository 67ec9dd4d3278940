/*
 * Puts watermarks and add-ons on the canvas, each as three image views in the output, screen and
 * snapshot layers. Requests become posted operations, and the snapshot copy gets a mirrored
 * geometry. Add-ons also get an endless animation for each copy and are remembered by the id of
 * the output's view, so that RemoveAddon can undo them; watermarks leave no record here and can
 * only be hidden. Visibility is set for whole layers, after pending operations have been applied.
 */
#include "render/overlays.h"

#include <filesystem>
#include <limits>
#include <numbers>
#include <utility>

#include "base/logging.h"
#include "render/animation/addon_config.h"

namespace avcore {
namespace {

using enum OperationType;

constexpr char kTag[] = "VideoRender";
constexpr Canvas::OverlayLayers kAllLayers[] = {Canvas::kOutputLayers, Canvas::kScreenLayers,
                                                Canvas::kSnapshotLayers};

// Snapshots are drawn upside down, so that GL reads their top row first.
ViewGeometry ForSnapshot(ViewGeometry watermark) {
  // The position is the centre, so mirroring needs no height: 0.2 becomes 0.8.
  watermark.position.y = 1 - watermark.position.y;
  watermark.flip_vertically = true;
  return watermark;
}

// The same for a pose, which can flip only horizontally: that and half a turn flip vertically.
ViewGeometry PoseForSnapshot(ViewGeometry pose) {
  pose.position.y = 1 - pose.position.y;
  // Mirroring also reverses the sense of the turn, hence pi minus the angle: pi/6 becomes 5 pi/6,
  // and an upright pose gets half a turn.
  pose.rotation.radians = std::numbers::pi_v<float> - pose.rotation.radians;
  pose.flip_horizontally = !pose.flip_horizontally;
  return pose;
}

ViewGeometry AddonPose(const RenderAddDynamicAdonsReq& request, const AddonConfig& config,
                       PixelSize output) {
  ViewGeometry pose = CentredGeometry(request.rect);
  // Width 0.5 of a 720x1280 output is 360 pixels. A 200x100 add-on is then 180 high, which is 0.5
  // * 0.5625 * 100 / 200 = 0.1406 of 1280. Without these sizes the request's height stays.
  if (config.w * config.h > 0 && !output.empty()) {
    pose.size.y = pose.size.x * output.aspect() * config.h / config.w;
  }
  pose.rotation.radians = static_cast<float>(request.rotation);
  pose.flip_horizontally = request.flip;
  return pose;
}

AnimationParams EndlessLoop(const AddonConfig& config, const ViewGeometry& pose) {
  const std::vector<int64_t>& times = config.sequence.times;
  // The gap fills the clip's length after the last entry: a length of 1000 with a last time of 900
  // leaves 100. An empty list must not reach back().
  return {.gap = times.empty() ? 0 : config.du - times.back(),
          .hold = std::numeric_limits<int32_t>::max(),
          .repeat = AnimationParams::kRepeatForever,
          .curve_type = static_cast<int>(CurveType::kLinear),
          .cache_count = AnimationParams::kCacheEverything,
          .source_length = config.du,
          .sequence = config.sequence,
          .pose = pose};
}

}  // namespace

ViewGeometry CentredGeometry(const NormalizedRect& rect) {
  return {.position = {rect.x, rect.y, 0}, .size = {rect.width, rect.height, 1}};
}

std::shared_ptr<const DrawBitmap> ShareBitmap(std::shared_ptr<const PluginMsg> request,
                                              const RgbaPixels& pixels) {
  if (pixels.width <= 0 || pixels.height <= 0 || pixels.stride < pixels.width) return nullptr;
  // Stride counts pixels of 4 bytes: 128 by 50 needs 25600 bytes. The product is taken in 64 bits
  // so that large sizes cannot wrap.
  if (int64_t{pixels.stride} * pixels.height > std::ssize(pixels.data) / 4) return nullptr;
  // The pixel pointer shares ownership with the request, so no pixels are copied here. The pixels
  // must belong to that request, or the pointer could outlive them.
  return std::make_shared<DrawBitmap>(DrawBitmap{
      {std::move(request), pixels.data.data()}, pixels.width, pixels.stride, pixels.height});
}

int Overlays::CreateImageView(Canvas& canvas, int layer) {
  const int id = view_ids_.Next();
  canvas.postOperation(RenderOperation::Command(kCanvasCmdCreateImageView, id, layer));
  return id;
}

void Overlays::PlaceWatermark(Canvas& canvas, OperationType type, ImageContent content) {
  const auto place = [&](int layer, const ViewGeometry& geometry) {
    content.geometry = geometry;
    canvas.postOperation(
        RenderOperation::ViewMessage(type, CreateImageView(canvas, layer), content));
  };
  // The lambda overwrites content.geometry, so each copy is derived from this one.
  const ViewGeometry geometry = content.geometry;
  place(Canvas::kOutputLayers.watermarks, geometry);
  place(Canvas::kScreenLayers.watermarks, geometry);
  place(Canvas::kSnapshotLayers.watermarks, ForSnapshot(geometry));
}

void Overlays::AddWatermark(Canvas& canvas, const RenderAddWatermarkReq& request) {
  const NormalizedRect& rect = request.rect;
  if (std::error_code error; !std::filesystem::exists(request.path, error)) {
    NEXO_LOGF(LS_WARNING, kTag, "RenderAddWatermarkReq watermark path %s not exits",
              request.path.c_str());
    return;
  }
  NEXO_LOGF(LS_WARNING, kTag, "00 x = %f, y = %f, w = %f, h = %f", rect.x, rect.y, rect.width,
            rect.height);
  PlaceWatermark(
      canvas, kViewMsgSetImageFile,
      {.path = request.path, .geometry = CentredGeometry(rect), .texture_flags = kTextureMipmaps});
}

void Overlays::AddWatermarkByBuffer(
    Canvas& canvas, const std::shared_ptr<const RenderAddWatermarkByBufferReq>& request) {
  std::shared_ptr<const DrawBitmap> bitmap = ShareBitmap(request, request->pixels);
  if (!bitmap) {
    NEXO_LOGF(LS_WARNING, kTag, "RenderAddWatermarkReq watermark null");
    return;
  }
  PlaceWatermark(canvas, kViewMsgSetImageBitmap,
                 {.bitmap = std::move(bitmap),
                  .geometry = CentredGeometry(request->rect),
                  .texture_flags = kTextureMipmaps | kTextureNearest});
}

std::optional<int> Overlays::AddAddon(Canvas& canvas, const RenderAddDynamicAdonsReq& request) {
  const std::optional<AddonConfig> config = LoadAddonConfig(request.path);
  // Nothing has been posted yet, so a failed load leaves no views behind.
  if (!config) return std::nullopt;

  const auto place = [&](int layer, const ViewGeometry& pose) {
    const AddonCopy copy = {layer, CreateImageView(canvas, layer), ++last_animation_id_};
    canvas.postOperation({.start_time_ = request.start_time_us,
                          .duration_ = config->du,
                          .type_ = kCanvasCmdAddFramesAnimation,
                          .id_ = copy.animation_id,
                          .target_id_ = copy.view_id,
                          .payload_ = EndlessLoop(*config, pose)});
    return copy;
  };
  const ViewGeometry pose = AddonPose(request, *config, canvas.output_size());
  // Braces evaluate in order, so the output's copy comes first, and its view id becomes the
  // add-on's.
  const std::array copies = {place(Canvas::kOutputLayers.addons, pose),
                             place(Canvas::kScreenLayers.addons, pose),
                             place(Canvas::kSnapshotLayers.addons, PoseForSnapshot(pose))};
  addons_[copies.front().view_id] = copies;
  return copies.front().view_id;
}

void Overlays::RemoveAddon(Canvas& canvas, int addon_id) {
  const auto addon = addons_.extract(addon_id);
  if (addon.empty()) return;
  // The names bind by position and must follow the field order of AddonCopy; all three are ints,
  // so a swap would still compile. The animation is removed before the view it targets.
  for (const auto [layer, view_id, animation_id] : addon.mapped()) {
    canvas.postOperation(
        RenderOperation::Command(kCanvasCmdRemoveAnimation, animation_id, layer, view_id));
    canvas.postOperation(RenderOperation::Command(kCanvasCmdDestroyView, view_id, layer));
  }
}

void Overlays::SetWatermarksVisible(Canvas& canvas, bool visible) {
  canvas.applyPendingOperations();  // The layers may be among them.
  for (const auto& layers : kAllLayers) canvas.setLayerVisible(layers.watermarks, visible);
}

void Overlays::SetAllVisible(Canvas& canvas, bool visible) {
  SetWatermarksVisible(canvas, visible);
  // The call above has applied the pending operations, so add-on layers posted earlier are covered
  // too.
  for (const auto& layers : kAllLayers) canvas.setLayerVisible(layers.addons, visible);
}

}  // namespace avcore
