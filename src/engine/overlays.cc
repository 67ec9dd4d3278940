// NativeLivePusher: what is added to the video, and snapshots of it.

#include "engine/native_live_pusher.h"

namespace engine {
namespace {

std::ostream& operator<<(std::ostream& out, const avcore::NormalizedRect& rect) {
  return out << "x=" << rect.x << ", y=" << rect.y << ", w=" << rect.width << ", h=" << rect.height;
}

}  // namespace

// The state is checked before the path, so an empty path without a usable renderer gives
// kErrInvalidState, not kErrInvalidParam. Once accepted, the result is the renderer's own.
int NativeLivePusher::AddWaterMark(const std::string& path, const avcore::NormalizedRect& rect) {
  const auto render = RenderFor(LS_ERROR, "AddWaterMark invalid state");
  if (!render) return kErrInvalidState;
  if (path.empty())
    return Refuse(LS_ERROR, "AddWaterMark watermark path is null", kErrInvalidParam);
  NEXO_LOG(LS_INFO) << "AddWaterMark addr=" << path << ", " << rect;
  auto request = std::make_shared<avcore::RenderAddWatermarkReq>();
  request->path = path;
  request->rect = rect;
  return render->AddWatermark(std::move(request));
}

int NativeLivePusher::AddWaterMarkBuffer(avcore::RgbaPixels pixels,
                                         const avcore::NormalizedRect& rect) {
  const auto render = RenderFor(LS_ERROR, "AddWaterMarkBuffer() invalid state");
  if (!render) return kErrInvalidState;
  // Only emptiness is checked; width, height and stride go to the renderer as the caller gave
  // them.
  if (pixels.data.empty()) {
    return Refuse(LS_ERROR, "AddWaterMarkBuffer() watermark buffer is null", kErrInvalidParam);
  }
  NEXO_LOG(LS_INFO) << "AddWaterMarkBuffer() width=" << pixels.width << ", height=" << pixels.height
                    << ", stride=" << pixels.stride << ", " << rect;
  auto request = std::make_shared<avcore::RenderAddWatermarkByBufferReq>();
  request->pixels = std::move(pixels);
  request->rect = rect;
  return render->AddWatermarkByBuffer(std::move(request));
}

int NativeLivePusher::SetWaterMarkVisible(bool visible) {
  const auto render = RenderFor(LS_ERROR, "SetWaterMarkVisible invalid state");
  if (!render) return kErrInvalidState;
  NEXO_LOG(LS_INFO) << "SetWaterMarkVisible visible " << visible;
  return render->SetWaterMarkVisible(visible);
}

int NativeLivePusher::AddAnimatedImages(const avcore::RenderAddDynamicAdonsReq& request) {
  NEXO_LOG(LS_INFO) << "AddAnimatedImages() addr=" << request.path
                    << ", startTime=" << request.start_time_us
                    << ", duration=" << request.duration_ms << ", " << request.rect
                    << ", rotation=" << request.rotation << ", flip=" << request.flip;
  const auto render = RenderFor(LS_ERROR, "AddAnimatedImages invalid state");
  if (!render) return kErrInvalidState;
  if (request.path.empty()) {
    return Refuse(LS_ERROR, "AddAnimatedImages watermark buffer is null", kErrInvalidParam);
  }
  // Stays a failure code unless the renderer writes an id.
  int id = kErrFailed;
  const int result =
      render->AddDynamicAdons(std::make_shared<avcore::RenderAddDynamicAdonsReq>(request), &id);
  // The renderer's own error code reaches the log only: if it returns, say, -5, the caller gets
  // kErrFailed, so that no result but kOk can pass for an id.
  return Logged(LS_VERBOSE, "AddAnimatedImages result ", result) == kOk ? id : kErrFailed;
}

int NativeLivePusher::RemoveAnimatedImages(int id) {
  NEXO_LOG(LS_INFO) << "RemoveAnimatedImages() vid=" << id;
  const auto render = RenderFor(LS_ERROR, "RemoveAnimatedImages invalid state");
  return render ? render->RemoveDynamicAdons(id) : kErrInvalidState;
}

int NativeLivePusher::AddPushImage(avcore::RgbaPixels pause_image,
                                   avcore::RgbaPixels network_poor_image) {
  // One image is enough: with a pause image alone, the request still goes out, its other image
  // empty. Unlike the watermark calls, this checks arguments before state, so two empty images
  // give kErrInvalidParam even without a preview.
  if (pause_image.data.empty() && network_poor_image.data.empty()) {
    return Refuse(LS_ERROR, "AddPushImage image buffer is null", kErrInvalidParam);
  }
  const auto render = RenderFor(LS_ERROR, "AddPushImage invalid state");
  if (!render) return kErrInvalidState;
  auto request = std::make_shared<avcore::RenderSetImageReq>();
  request->pause_image.pixels = std::move(pause_image);
  request->network_poor_image.pixels = std::move(network_poor_image);
  return Logged(LS_VERBOSE, "AddPushImage result ", render->SetImage(std::move(request)));
}

int NativeLivePusher::AddSeiInfo(std::span<const uint8_t> data, const avcore::SeiRules& rules) {
  const bool is_delay_report = rules.source == avcore::SeiSource::kDelayReport;
  NEXO_LOG(LS_VERBOSE) << "AddSeiInfo size=" << data.size() << ", repeat=" << rules.repeat_count
                       << ", delay=" << rules.delay_ms << ", keyFrameOnly=" << rules.key_frames_only
                       << ", GDelay=" << is_delay_report;
  // Needs a push with video but no renderer, so it also works in a stream push without a preview.
  const auto pusher = plugins().pusher;
  if (!pushing_ || !pusher || config().audioOnly)
    return Refuse(LS_ERROR, "AddSeiInfo invalid state");
  if (data.empty()) return Refuse(LS_ERROR, "AddSeiInfo SEI info is null", kErrInvalidParam);
  // On another transport a delay report is dropped and counts as success, so callers need not know
  // the transport. Empty data was refused before this, whatever the transport.
  if (is_delay_report && pusher->transport() != Transport::kRtmp) return kOk;
  return pusher->AddSei(data, rules);
}

// The result tells how the renderer took the request; count and interval are passed on unchecked.
int NativeLivePusher::Snapshot(int count, int interval_ms) {
  const auto render = RenderFor(LS_WARNING, "Snapshot return invalid state");
  if (!render) return kErrInvalidState;
  NEXO_LOG(LS_INFO) << "Snapshot() count " << count << ", interval " << interval_ms;
  return render->Snapshot(count, interval_ms);
}

}  // namespace engine
