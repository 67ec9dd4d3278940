/*
 * Takes pictures handed in by the application, stamps them on a common time line and sends them
 * downstream as video frames. Each source is registered under an id with InitReq and has its own
 * timestamp aligner, frame counter and fitter, so sources do not disturb one another. The table of
 * sources is used only in calls passed through Invoke or InvokeOr and in DataProcess. The pixels
 * are moved out of the input, and a picture is fitted to the registered size only on request.
 */
#include "video/input/custom_video_plugin.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <utility>

#include "base/logging.h"
#include "core/time_helpers.h"
#include "video/common/i420_converter.h"

namespace avcore {
namespace {

constexpr char kTag[] = "CustomVideo";
constexpr int kMaxDimension = platform::PixelBuffer::kMaxDimension;

// The strides of a picture whose first plane has rows of `stride` bytes (0 for no padding), if
// `size` bytes can hold it.
std::optional<PlaneStrides> CheckLayout(ImageFormat format, int width, int height, int stride,
                                        int size) {
  const PlaneLayout layout = GetPlaneLayout(format);
  const int pixel_bytes = BytesPerPixel(format);
  // The stride comes in bytes but is checked in pixels: 5120 bytes at four per pixel make 1280.
  // Planar formats have one byte per pixel here, so their stride passes unchanged.
  const int row_pixels = stride == 0 ? width : stride / pixel_bytes;
  // Zero or negative sizes, unknown formats and strides that end within a pixel are refused, and
  // so is a negative stride, as its rows are shorter than the width. The upper limit bounds the
  // products formed below.
  if (layout.plane_count == 0 || std::min(width, height) < 1 || stride % pixel_bytes != 0 ||
      row_pixels < width || std::max(row_pixels, height) > kMaxDimension) {
    return std::nullopt;
  }
  if (pixel_bytes > 1) {
    // The last row must be there with its padding: 1280x720 at four bytes per pixel takes 5120 *
    // 720 = 3686400 bytes.
    if (size < row_pixels * pixel_bytes * height) return std::nullopt;
    // For packed formats the stride is passed on in pixels, not bytes.
    return PlaneStrides{row_pixels};
  }

  const bool subsampled = layout.height_factors[1] < 1;
  // Halved chroma planes need even sides, and an even stride to halve with them.
  if (subsampled && (width | height | row_pixels) % 2 != 0) return std::nullopt;
  PlaneStrides strides = {};
  for (int plane = 0; plane < layout.plane_count; ++plane) {
    strides[plane] = static_cast<int>(static_cast<float>(row_pixels) * layout.width_factors[plane]);
  }
  const PlaneSizes sizes = ComputePlaneSizes(format, strides, height);
  // I420 of 640x480 without padding needs 307200 + 2 * 76800 = 460800 bytes. A larger buffer is
  // accepted.
  if (size < std::accumulate(sizes.begin(), sizes.end(), 0)) return std::nullopt;
  return strides;
}

// Moves the pixels out of `input`. Null if they cannot be what it says.
std::shared_ptr<wend::VideoFrame> TakePicture(wend::CustomVideoFrame& input,
                                              const CustomVideoSource& source, int64_t pts) {
  // A pixel buffer goes before a texture, and a texture before bytes in memory. The buffer's own
  // size counts here, whatever size was stated or registered.
  if (const auto buffer = std::move(input.pixel_buffer)) {
    return std::make_shared<wend::VideoFrame>(buffer, buffer->width(), buffer->height(),
                                              source.format, input.plane_strides, pts,
                                              input.rotation);
  }
  const int width = input.use_registered_size ? source.width : input.width;
  const int height = input.use_registered_size ? source.height : input.height;
  // 0 is no texture name in OpenGL, so such an input is read from memory.
  if (input.texture_id >= 1) {
    auto frame = std::make_shared<wend::VideoFrame>(static_cast<uint32_t>(input.texture_id), width,
                                                    height, ImageFormat::kTexture2d, pts);
    frame->set_is_texture_frame(true);
    return frame;
  }
  const auto strides = CheckLayout(source.format, width, height, input.stride, input.size);
  if (!input.data || !strides) {
    NEXO_LOGF(LS_ERROR, kTag, "%d bytes are no picture of %dx%d, stride %d, format %d", input.size,
              width, height, input.stride, static_cast<int>(source.format));
    return nullptr;
  }
  // The bytes are moved only after all checks, so a refused input still holds them.
  return std::make_shared<wend::VideoFrame>(std::move(input.data), input.size, width, height,
                                            *strides, source.format, pts, input.rotation);
}

}  // namespace

CustomVideoPlugin::CustomVideoPlugin(MicroCoreHandler* handler, int id)
    : PluginInterface(handler, id, kTag, "cv") {}

int CustomVideoPlugin::InitReq(int source_id, const CustomVideoSource& description) {
  return Invoke(NEXO_FROM_HERE, [&] {
    // Registering an id again replaces the whole entry, so its timing and frame count start
    // afresh. UpdateResolution changes only the size and keeps them.
    sources_[source_id] = {description};
    return kOk;
  });
}

int CustomVideoPlugin::UnInitReq(int source_id) {
  return Invoke(NEXO_FROM_HERE, [&] { return sources_.erase(source_id) > 0 ? kOk : kErrNotFound; });
}

int CustomVideoPlugin::UpdateResolution(int source_id, int width, int height) {
  return Invoke(NEXO_FROM_HERE, [&] {
    const auto source = sources_.find(source_id);
    if (source == sources_.end()) return kErrNotFound;
    source->second.description.width = width;
    source->second.description.height = height;
    return kOk;
  });
}

int CustomVideoPlugin::GetTextureId(int source_id) {
  // -1 also stands for a source that is not registered.
  return InvokeOr(NEXO_FROM_HERE, -1, [&] {
    const auto source = sources_.find(source_id);
    return source == sources_.end() ? -1 : source->second.description.texture_id;
  });
}

int CustomVideoPlugin::DataProcess(std::shared_ptr<PluginData> data,
                                   std::shared_ptr<PluginLinkInfo> /*link*/) {
  ConsumeStateNotifier notifier = TrackConsumption(data->type());
  auto* const input = dynamic_cast<wend::CustomVideoFrame*>(data.get());
  if (input == nullptr) return kErrInvalidParam;
  const auto found = sources_.find(input->source_id);
  if (found == sources_.end()) {
    NEXO_LOGF(LS_DEBUG, kTag, "data process a unint src.id=%d video data=%p, plugin=%p",
              input->source_id, static_cast<void*>(input), static_cast<void*>(this));
    return kErrNotFound;
  }

  Source& source = found->second;
  const int64_t now_us = GetNowUs();
  // A picture is timed by when it was handed in: read against the time it reached this thread, one
  // that waited here would be stamped later than it came, and the next, on time, close behind it.
  const int64_t handed_in_us =
      input->handed_in_us > 0 ? std::min(input->handed_in_us, now_us) : now_us;
  // Without a time of handing in the present serves instead, and a time that lies ahead is cut to
  // the present.
  const int64_t pts = source.aligner.TranslateTimestamp(input->pts, handed_in_us);
  // What the translation made of each picture's time stamp, for following its pictures' timing.
  NEXO_LOGF(LS_VERBOSE, kTag,
            "source %d picture of %lld us read at %lld us stamped %lld us, handed in at %lld us",
            input->source_id, static_cast<long long>(input->pts), static_cast<long long>(now_us),
            static_cast<long long>(pts), static_cast<long long>(handed_in_us));
  if (const auto fps = source.counter.Count(pts)) {
    NEXO_LOGF(LS_INFO, kTag, "Custom Capture video fps %d", *fps);
  }
  // From here on `input` no longer owns the pixels, and only its plain fields are read.
  auto frame = TakePicture(*input, source.description, pts);
  const int width = source.description.width;
  const int height = source.description.height;
  // A rotated picture is fitted even if its size matches, because the result must be upright. In a
  // source of 1280x720, an upright 1280x720 picture passes untouched, while one turned by 90
  // degrees is cropped and scaled. A texture cannot be fitted and ends as an invalid parameter.
  if (frame && input->fit_to_registered_size &&
      (frame->width() != width || frame->height() != height || frame->rotation() != 0)) {
    frame = source.fitter.Fit(*frame, width, height);
  }
  if (!frame) return kErrInvalidParam;
  // These are set after the fitting, since Fit returns a new frame that takes over only the pts.
  frame->set_capture_time_ms(now_us / 1000);
  frame->set_source_plugin_id(id());
  frame->set_stream_id(input->source_id);
  // A picture refused downstream is not marked as consumed, yet the call still reports success.
  if (SendDownstream(frame) == kOk) notifier.MarkConsumed();
  return kOk;
}

}  // namespace avcore
