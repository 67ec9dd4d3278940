// NexoLivePusher: the pictures and the sound that the application supplies.

#include <string>
#include <utility>

#include "api/config_conversion.h"
#include "api/errors.h"
#include "api/media_conversion.h"
#include "api/public_classes.h"
#include "audio/mixing/default_audio_source.h"
#include "core/serial_task_queue.h"
#include "core/time_helpers.h"
#include "render/gl/png_reader.h"

namespace nexo {
namespace {

using api::CheckRange;
using api::FirstOf;
using api::InvalidArgument;
using engine::kErrInvalidState;

// The renderer draws a mixed stream turned by this many degrees; turning it again sets it upright.
constexpr int kMixViewTurn = 180;
constexpr int kMinSampleRate = 8000;
constexpr int kMaxSampleRate = 192'000;

// The rate is judged first, so when both are wrong the error names sampleRate. This check has to
// come before CheckWholeFrames, which divides by the number of channels.
NexoLivePushError CheckPcmFormat(int sample_rate, int channels) {
  if (auto error = CheckRange("sampleRate", sample_rate, kMinSampleRate, kMaxSampleRate))
    return error;
  return CheckRange("channels", channels, 1, 2);
}

// Interleaved samples hold whole frames, one sample of each channel; the rest would be dropped.
NexoLivePushError CheckWholeFrames(std::span<const int16_t> samples, int channels) {
  // Two channels make 960 samples 480 whole frames, while 961 are refused. An empty span passes.
  // The number of channels must be at least 1 here, since zero would divide by zero and a negative
  // one would become a huge unsigned number.
  if (samples.size() % static_cast<size_t>(channels) == 0) return {};
  return InvalidArgument("samples has " + std::to_string(samples.size()) +
                         " samples, which is no whole number of frames of " +
                         std::to_string(channels) + " channels.");
}

// The mixer holds a stream's sound at its own rate, in a buffer of a fixed number of frames. A
// block that would not fit into it even empty would be dropped whole after the call returned.
NexoLivePushError CheckHeldWhole(std::span<const int16_t> samples, platform::PcmFormat format,
                                 int mix_rate) {
  constexpr uint64_t kHeld = audio_process::DefaultAudioSource::kBufferFrames;
  // A format without channels or rate would divide by zero below, and a negative rate would turn
  // into a huge unsigned one. Such a block is not judged here but let through to the engine.
  if (mix_rate <= 0 || format.channels == 0 || format.sample_rate <= 0) return {};
  // The product below is taken in 64 bits, since one second at 48000 Hz for a mix of 48000 Hz
  // already gives 2,304,000,000, more than a 32-bit int holds. For a mix of 48000 Hz, 441 frames
  // of 44100 Hz count as 480, and 100 frames as 108 (108.8 rounded down).
  const uint64_t frames = samples.size() / format.channels;
  // As the mixer measures it: in its own rate's frames, rounded down.
  if (frames * static_cast<uint64_t>(mix_rate) / static_cast<uint64_t>(format.sample_rate) <=
      kHeld) {
    return {};
  }
  // The block is counted at its own rate and the limit at the mixer's, so the message has to name
  // both rates to be understood.
  return InvalidArgument("samples has " + std::to_string(frames) + " frames of " +
                         std::to_string(format.sample_rate) + " Hz, more than the " +
                         std::to_string(kHeld) + " frames of " + std::to_string(mix_rate) +
                         " Hz that the mixer holds for a stream: send it in smaller blocks as it "
                         "falls due.");
}

// What a queue refused at its door is lost; the refusal says which queue and why.
NexoLivePushError DescribeFullQueue(const api::PushSession& session, const char* name, int result,
                                    const char* queue, const char* items, const char* item,
                                    const char* advice) {
  // The session's description stands for every result but kErrFailed, which the input calls are
  // taken to return for a full queue. Then only the words are replaced; the error code stays the
  // one that Describe chose.
  NexoLivePushError error = session.Describe(name, result);
  if (result == engine::kErrFailed) {
    error.description = std::string(name) + ": " + queue + " is full (" +
                        std::to_string(avcore::SerialTaskQueue::kDataLimit) + " " + items +
                        " wait), and this " + item + " was dropped: " + advice;
  }
  return error;
}

NexoLivePushError DescribeSound(const api::PushSession& session, const char* name, int result) {
  return DescribeFullQueue(session, name, result, "the sound's processing queue", "blocks", "block",
                           "feed the sound as it falls due.");
}

// The application's pictures wait in one queue before they are drawn or encoded.
NexoLivePushError DescribePicture(const api::PushSession& session, const char* name, int result) {
  return DescribeFullQueue(session, name, result, "the pictures' queue", "pictures", "picture",
                           "send the pictures as they fall due.");
}

// The application's own encoded pictures wait with the sound's packets in the pusher's queue.
NexoLivePushError DescribePacket(const api::PushSession& session, const char* name, int result) {
  return DescribeFullQueue(session, name, result, "the pusher's queue", "packets", "picture",
                           "send the pictures as they fall due.");
}

NexoLivePushError UnknownMixVideo() { return InvalidArgument("id names no mixed video stream."); }

// Where a picture of this size goes, as the renderer wants it.
avcore::NormalizedRect PlaceOverlay(const engine::NativeLivePusher& engine, const NexoRect& rect,
                                    int width, int height) {
  // The sides become floats before they are divided: as integers 1280 / 720 would be 1 instead of
  // about 1.78.
  const auto aspect = [](int w, int h) { return static_cast<float>(w) / static_cast<float>(h); };
  // One copy of the configuration gives both sides, so width and height belong together. The place
  // is worked out from the size configured at the time of the call, and the queued operation
  // carries that result.
  const avcore::LivePusherConfig config = engine.config();
  return api::ByCentre(
      api::FitRect(rect, aspect(width, height), aspect(config.width, config.height)));
}

// The operation is handed on by value and runs on the queue, so it must own its pictures, paths
// and places; the callers capture only the engine by reference. `setting` is a bare pointer and
// must outlive the work, as a literal does. Empty, it marks an overlay that adds to the earlier
// ones.
NexoLivePushError AddOverlay(api::PushSession& session, const char* name,
                             api::PushSession::Operation overlay, const char* setting = "") {
  return session.CallOnQueue(name, [&session, overlay = std::move(overlay), setting] {
    return session.AddOverlay(overlay, setting);
  });
}

// The same for a call that undoes its own earlier ones.
NexoLivePushError SetOverlay(api::PushSession& session, const char* name,
                             api::PushSession::Operation overlay) {
  // The call's name serves twice, as the name in errors and as the setting by which the session
  // can tell a later call from an earlier one of the same kind.
  return AddOverlay(session, name, std::move(overlay), name);
}

}  // namespace

// ---- The main stream ----

namespace {

// Where the pictures of a push that takes no unencoded ones from the application come from.
std::string_view PicturesFrom(const api::PushSession::InputMode& mode) {
  // Callers come here when the push is not external or is encoded. `encoded` is tested first, so
  // the second text is given only for a push whose pictures are not external. Both texts are
  // literals, so the view stays valid after the return.
  return mode.encoded ? "with externVideoEncoded its pictures come encoded, through "
                        "sendEncodedVideoFrame"
                      : "its pictures come from the camera unless externMainStream is set";
}

}  // namespace

// The mode is judged before the frame, so a call that does not suit the push is refused as such,
// whatever the picture holds. The callback that fills the copy refers to the frame and to locals
// of this method, so the engine must run it before InputStreamVideoData returns, not later on its
// queue.
NexoLivePushError NexoLivePusher::sendVideoFrame(const NexoVideoFrame& frame) {
  // Read once, so that the check, the description of the copy and the copying go by the same
  // format.
  const auto mode = impl_->input_mode();
  if (!mode.external || mode.encoded)
    return impl_->RefuseInput("sendVideoFrame", PicturesFrom(mode));
  if (auto error = api::CheckVideoFrame(frame, mode.format)) return error;
  // Without a renderer the pictures go to the encoder directly, and FillCopy is told which of the
  // two will read the copy.
  const auto reader =
      impl_->engine().HasRenderer() ? api::Reader::kRenderer : api::Reader::kEncoder;
  // The picture is copied once its queue has room for it.
  return DescribePicture(
      *impl_, "sendVideoFrame",
      impl_->engine().InputStreamVideoData(
          api::DescribeCopy(frame, mode.format, mode.orientation),
          [&](wend::CustomVideoFrame& copy) { api::FillCopy(frame, mode.format, reader, copy); }));
}

NexoLivePushError NexoLivePusher::sendPixelBuffer(NexoPixelBuffer buffer) {
  const auto mode = impl_->input_mode();
  // The buffer is wrapped before anything is refused, so it is taken over whatever the answer:
  // after a refusal the wrapper ends with this call. The test for an empty wrapper waits until the
  // mode has been judged.
  auto frame = api::WrapPixelBuffer(std::move(buffer), mode.orientation);
  if (!mode.external || mode.encoded)
    return impl_->RefuseInput("sendPixelBuffer", PicturesFrom(mode));
  if (!frame) return InvalidArgument("format, planes, size and rotation describe no picture.");
  return DescribePicture(*impl_, "sendPixelBuffer",
                         impl_->engine().InputStreamPixelBuffer(std::move(frame)));
}

NexoLivePushError NexoLivePusher::sendEncodedVideoFrame(const NexoEncodedVideoFrame& frame) {
  if (!impl_->input_mode().encoded) {
    return impl_->RefuseInput("sendEncodedVideoFrame",
                              "encoded pictures are taken with externMainStream and "
                              "externVideoEncoded set");
  }
  if (auto error = api::CheckEncodedVideoFrame(frame)) return error;
  // Zero stands for a time not given. With both zero, both become the present time; with ptsUs
  // 40000 and dtsUs 0, both are 40000. A stream whose pictures are reordered must give dtsUs
  // itself, because there a picture is decoded before it is due to be shown.
  const int64_t pts_us = frame.ptsUs != 0 ? frame.ptsUs : avcore::GetNowUs();
  const engine::EncodedVideoData video = {
      .data = frame.data,
      .pts_us = pts_us,
      .dts_us = frame.dtsUs != 0 ? frame.dtsUs : pts_us,
      .kind = frame.keyFrame ? avcore::FrameKind::kVideoKey : avcore::FrameKind::kVideo,
      .width = frame.width,
      .height = frame.height};
  return DescribePacket(*impl_, "sendEncodedVideoFrame",
                        impl_->engine().InputEncodedVideoData(video));
}

NexoLivePushError NexoLivePusher::sendAudioFrame(const NexoAudioFrame& frame) {
  // `encoded` is not asked here: a push that takes encoded pictures still takes its sound as plain
  // samples.
  if (!impl_->input_mode().external) {
    return impl_->RefuseInput("sendAudioFrame",
                              "its sound comes from the microphone unless externMainStream is set");
  }
  if (auto error = CheckPcmFormat(frame.sampleRate, frame.channels)) return error;
  if (auto error = CheckWholeFrames(frame.samples, frame.channels)) return error;
  const platform::PcmFormat format = avcore::MakePcmFormat(frame.sampleRate, frame.channels);
  // The limit is measured at the configured audioSample, the rate of the mix, not at the frame's
  // own rate. The samples are then stamped with the time of this call, so the pace at which the
  // application feeds them sets their times.
  if (auto error = CheckHeldWhole(frame.samples, format, impl_->engine().config().audioSample)) {
    return error;
  }
  return DescribeSound(
      *impl_, "sendAudioFrame",
      impl_->engine().InputStreamAudioData(frame.samples, format, avcore::GetNowUs()));
}

// ---- Pictures on top ----

NexoLivePushError NexoLivePusher::addWatermark(const std::string& pngPath, NexoRect rect) {
  if (auto error = api::CheckRect(rect)) return error;
  // The renderer reads the file too, but too late to refuse it.
  const auto bitmap = avcore::PngReader(pngPath);
  if (!bitmap) return InvalidArgument("pngPath is not a readable PNG file: " + pngPath);
  // Only the size of the decoded picture is used here. The operation carries the path, so the file
  // must still be there when the renderer reads it.
  const auto place = PlaceOverlay(impl_->engine(), rect, bitmap->width, bitmap->height);
  // Reported once the arguments have passed, before the queue has answered, so an overlay that the
  // engine then refuses is counted as well.
  impl_->reporter().WatermarkAdded();
  return AddOverlay(*impl_, "addWatermark",
                    [=, &engine = impl_->engine()] { return engine.AddWaterMark(pngPath, place); });
}

NexoLivePushError NexoLivePusher::addWatermark(const NexoImage& image, NexoRect rect) {
  // Both checks run, and the image's error wins when both fail. They come before PlaceOverlay,
  // which divides by the image's height.
  if (auto error = FirstOf({api::CheckImage(image), api::CheckRect(rect)})) return error;
  const auto place = PlaceOverlay(impl_->engine(), rect, image.width, image.height);
  impl_->reporter().WatermarkAdded();
  // The pixels are converted while the operation is being built, on the caller's thread, and the
  // operation keeps the result instead of a reference to `image`.
  return AddOverlay(*impl_, "addWatermark",
                    [&engine = impl_->engine(), pixels = api::Premultiply(image), place] {
                      return engine.AddWaterMarkBuffer(pixels, place);
                    });
}

// This goes through SetOverlay because a later call replaces the earlier one, while each
// addWatermark adds a picture.
NexoLivePushError NexoLivePusher::setWatermarkVisible(bool visible) {
  return SetOverlay(*impl_, "setWatermarkVisible",
                    [=, &engine = impl_->engine()] { return engine.SetWaterMarkVisible(visible); });
}

NexoIdResult NexoLivePusher::addAnimatedImages(const std::string& directory, NexoRect rect,
                                               bool flip) {
  if (auto error = api::CheckRect(rect)) return {.error = error};
  avcore::RenderAddDynamicAdonsReq request;
  request.path = directory;
  request.start_time_us = avcore::GetNowUs();
  // Unlike a watermark's, this rectangle is not fitted to the shape of a picture; it is only
  // brought into the renderer's form.
  request.rect = api::ByCentre({rect.x, rect.y, rect.width, rect.height});
  request.flip = flip;
  NexoIdResult result = impl_->CallForId(
      "addAnimatedImages", [&] { return impl_->engine().AddAnimatedImages(request); });
  // A plain failure of this call is reported as a fault of the directory; other codes pass
  // unchanged. A new cause of failure in the engine needs another code, or it would be blamed on
  // config.json.
  if (result.error.code == NexoErrorCode::kFailed) {
    result.error = InvalidArgument("directory has no usable config.json: " + directory);
  }
  return result;
}

NexoLivePushError NexoLivePusher::removeAnimatedImages(int id) {
  return impl_->Call("removeAnimatedImages",
                     [=, &engine = impl_->engine()] { return engine.RemoveAnimatedImages(id); });
}

NexoLivePushError NexoLivePusher::setPushImages(const NexoImage& paused,
                                                const NexoImage& networkPoor) {
  for (const NexoImage* image : {&paused, &networkPoor}) {
    // An image without pixels is allowed and goes on unchecked. Both images are judged before
    // either is handed over, so a bad second one leaves the first unapplied too. They are set as a
    // pair: a call that means to change one must give the other again.
    if (image->rgba.empty()) continue;
    if (auto error = api::CheckImage(*image)) return error;
  }
  return SetOverlay(
      *impl_, "setPushImages",
      [&engine = impl_->engine(), pause = api::Premultiply(paused),
       poor = api::Premultiply(networkPoor)] { return engine.AddPushImage(pause, poor); });
}

// ---- Mixed streams ----

NexoIdResult NexoLivePusher::addMixVideo(const NexoMixVideoStream& stream) {
  constexpr int kMaxSide = platform::PixelBuffer::kMaxDimension;
  // A number that names no format was taken, and its pictures read as I420.
  if (auto error = FirstOf({api::CheckPixelFormat("format", stream.format),
                            CheckRange("width", stream.width, 2, kMaxSide),
                            CheckRange("height", stream.height, 2, kMaxSide),
                            api::CheckRect(stream.rect)})) {
    return {.error = error};
  }
  // Added through the session and not directly to the engine, because the later calls ask the
  // session for the stream's format by this id.
  return impl_->CallForId("addMixVideo", [&] { return impl_->AddMixVideo(stream); });
}

NexoLivePushError NexoLivePusher::sendMixVideoFrame(int id, const NexoVideoFrame& frame) {
  // The format was fixed when the stream was added, and each frame is judged and copied by it. The
  // lookup also tells whether the id is known.
  const std::optional<NexoPixelFormat> format = impl_->MixVideoFormat(id);
  if (!format) return UnknownMixVideo();
  if (auto error = api::CheckVideoFrame(frame, *format)) return error;
  // The reader is the renderer without a question, unlike in sendVideoFrame, and the fixed turn
  // takes the place of the push's orientation.
  return DescribePicture(
      *impl_, "sendMixVideoFrame",
      impl_->engine().InputMixVideoStreamData(
          id, api::DescribeCopy(frame, *format, kMixViewTurn), [&](wend::CustomVideoFrame& copy) {
            api::FillCopy(frame, *format, api::Reader::kRenderer, copy);
          }));
}

NexoLivePushError NexoLivePusher::moveMixVideo(int id, NexoRect rect) {
  if (!impl_->MixVideoFormat(id)) return UnknownMixVideo();
  if (auto error = api::CheckRect(rect)) return error;
  // The rectangle goes on as the caller gave it, without the ByCentre step that overlays need.
  return impl_->Call("moveMixVideo", [=, &engine = impl_->engine()] {
    return engine.MixVideoChangePosition(id, {rect.x, rect.y, rect.width, rect.height});
  });
}

NexoLivePushError NexoLivePusher::mirrorMixVideo(int id) {
  if (!impl_->MixVideoFormat(id)) return UnknownMixVideo();
  return impl_->Call("mirrorMixVideo",
                     [=, &engine = impl_->engine()] { return engine.MixVideoMirror(id); });
}

NexoLivePushError NexoLivePusher::removeMixVideo(int id) {
  if (!impl_->MixVideoFormat(id)) return UnknownMixVideo();
  // Removal runs on the queue and through the session, as the session knows the stream too; moving
  // and mirroring concern the engine alone.
  return impl_->CallOnQueue("removeMixVideo",
                            [=, &session = *impl_] { return session.RemoveMixVideo(id); });
}

NexoIdResult NexoLivePusher::addMixAudio(const NexoMixAudioStream& stream) {
  // This check also serves sendMixAudioSamples, which later divides by the channels of the format
  // stored here.
  if (auto error = CheckPcmFormat(stream.sampleRate, stream.channels)) return {.error = error};
  return impl_->CallForId("addMixAudio", [&] {
    return impl_->engine().AddMixAudioStream(
        avcore::MakePcmFormat(stream.sampleRate, stream.channels));
  });
}

NexoLivePushError NexoLivePusher::sendMixAudioSamples(int id, std::span<const int16_t> samples) {
  // An unknown id skips the checks, as there is no format to judge by, and the input call below
  // refuses it. A stream removed between the two calls therefore gets the same answer.
  if (const auto format = impl_->engine().MixAudioFormat(id)) {
    if (auto error = CheckWholeFrames(samples, format->channels)) return error;
    if (auto error = CheckHeldWhole(samples, *format, impl_->engine().config().audioSample)) {
      return error;
    }
  }
  const int result = impl_->engine().InputMixAudioStreamData(id, samples, avcore::GetNowUs());
  // This result has to be singled out before DescribeSound, which would give it the session's
  // general words instead of naming the id.
  if (result == engine::kErrInvalidParam) return InvalidArgument("id names no mixed audio stream.");
  return DescribeSound(*impl_, "sendMixAudioSamples", result);
}

NexoLivePushError NexoLivePusher::removeMixAudio(int id) {
  return impl_->Call("removeMixAudio",
                     [=, &engine = impl_->engine()] { return engine.RemoveMixAudioStream(id); });
}

}  // namespace nexo
