// Between the application's pictures and the pipeline's. A `Check…` function says what is wrong
// with its argument; the conversions take only what has passed.

#pragma once

#include <memory>

#include "core/render_requests.h"
#include "media/frame_wrappers.h"
#include "media/pipeline_video_frame.h"
#include "nexo/error.h"
#include "nexo/media.h"

namespace nexo::api {

// Who reads a picture next. The renderer draws YUV as full range and RGB from the bottom row up;
// the encoder takes both as the application gives them.
enum class Reader { kRenderer, kEncoder };

// The format of the copy that `CopyVideoFrame` makes.
avcore::ImageFormat PipelineFormatOf(NexoPixelFormat format);

NexoLivePushError CheckVideoFrame(const NexoVideoFrame& frame, NexoPixelFormat format);
// The one copy that is needed anyway also makes the picture what `reader` expects. `orientation` is
// added to the frame's own rotation.
std::shared_ptr<wend::CustomVideoFrame> CopyVideoFrame(const NexoVideoFrame& frame,
                                                       NexoPixelFormat format, int orientation,
                                                       Reader reader);
// The same in two steps: the copy described, without its bytes, and then its bytes made.
std::shared_ptr<wend::CustomVideoFrame> DescribeCopy(const NexoVideoFrame& frame,
                                                     NexoPixelFormat format, int orientation);
void FillCopy(const NexoVideoFrame& frame, NexoPixelFormat format, Reader reader,
              wend::CustomVideoFrame& copy);

// Whether `frame` is one picture as the pusher's header describes it: NAL units that each stand
// behind a 4-byte big-endian length and fill the data exactly, at least one of them a slice, and,
// in a key frame, an SPS and a PPS first. A frame that is not would reach the server garbled, or be
// dropped by it, after the call had succeeded.
NexoLivePushError CheckEncodedVideoFrame(const NexoEncodedVideoFrame& frame);

// Null, after releasing the planes, if they cannot be such a picture.
std::shared_ptr<wend::CustomVideoFrame> WrapPixelBuffer(NexoPixelBuffer buffer, int orientation);

NexoLivePushError CheckImage(const NexoImage& image);
avcore::RgbaPixels Premultiply(const NexoImage& image);
NexoImage ToImage(const wend::VideoFrame& snapshot);

NexoLivePushError CheckRect(const NexoRect& rect);
// Derives a height of 0 from the aspects, width over height, of the content and of the output.
avcore::NormalizedRect FitRect(const NexoRect& rect, float content_aspect, float output_aspect);
// Overlays are placed by their centre.
avcore::NormalizedRect ByCentre(avcore::NormalizedRect rect);

}  // namespace nexo::api
