/*
 * Each incoming frame is converted to I420, its luma is sharpened into a newly allocated frame,
 * and that frame goes downstream in place of the original. Chroma is copied as it is. The input
 * picture is only read, so neighbouring rows are still unsharpened when the filter needs them.
 */
#include "video/input/video_sharp_process_plugin.h"

#include <libyuv/planar_functions.h>

#include <algorithm>

namespace avcore {
namespace {

// An unsharp mask that adds a quarter of each sample's difference from the mean of its four
// neighbours.
void SharpenRow(const uint8_t* above, const uint8_t* row, const uint8_t* below,
                uint8_t* __restrict out, int width) {
  // The outermost columns lack a neighbour on one side, so they are copied.
  out[0] = row[0];
  for (int x = 1; x < width - 1; ++x) {
    const auto detail =
        static_cast<int16_t>(4 * row[x] - row[x - 1] - row[x + 1] - above[x] - below[x]);
    // Adding 8 rounds the division by 16. A sample of 100 among neighbours of 80 gives detail 80,
    // then 88 >> 4 = 5, so 105.
    const auto sharpened = static_cast<int16_t>(row[x] + (static_cast<int16_t>(detail + 8) >> 4));
    out[x] = static_cast<uint8_t>(std::clamp<int16_t>(sharpened, 0, UINT8_MAX));
  }
  out[width - 1] = row[width - 1];
}

std::shared_ptr<wend::VideoFrame> Sharpen(const avbase::VideoFrame& picture) {
  const int width = picture.width();
  const int height = picture.height();
  auto sharp = std::make_shared<wend::VideoFrame>(
      width, height, PlaneStrides{width, width / 2, width / 2}, ImageFormat::kI420,
      picture.timestamp_us(), picture.rotation());

  const auto row = [&](int y) {
    // Clamping lets the first and last rows stand in for their missing neighbours.
    return picture.DataY() + std::clamp(y, 0, height - 1) * picture.strides()[0];
  };
  for (int y = 0; y < height; ++y) {
    SharpenRow(row(y - 1), row(y), row(y + 1), sharp->plane(0) + y * width, width);
  }
  libyuv::CopyPlane(picture.DataU(), picture.strides()[1], sharp->plane(1), width / 2, width / 2,
                    height / 2);
  libyuv::CopyPlane(picture.DataV(), picture.strides()[2], sharp->plane(2), width / 2, width / 2,
                    height / 2);
  return sharp;
}

}  // namespace

VideoSharpProcessPlugin::VideoSharpProcessPlugin(MicroCoreHandler* handler, int id)
    : PluginInterface(handler, id, "VideoSharp", "vs") {}

int VideoSharpProcessPlugin::DataProcess(std::shared_ptr<PluginData> data,
                                         std::shared_ptr<PluginLinkInfo> /*link*/) {
  ConsumeStateNotifier notifier = TrackConsumption(data->type());
  const auto frame = std::dynamic_pointer_cast<wend::VideoFrame>(data);
  if (!frame) return kErrInvalidParam;
  if (const auto picture = converter_.Convert(*frame)) {
    const auto sharp = Sharpen(*picture);
    // The constructor took only the time stamp and rotation; the other metadata must be carried
    // over by hand.
    sharp->set_capture_time_ms(frame->capture_time_ms());
    sharp->set_render_begin_ms(frame->render_begin_ms());
    sharp->set_render_end_ms(frame->render_end_ms());
    sharp->set_source_plugin_id(frame->source_plugin_id());
    sharp->set_stream_id(frame->stream_id());
    sharp->set_frame_tag(frame->frame_tag());
    data = sharp;
  }
  // When conversion yielded nothing, `data` is still the original frame.
  if (SendDownstream(data) == kOk) notifier.MarkConsumed();
  return kOk;
}

}  // namespace avcore
