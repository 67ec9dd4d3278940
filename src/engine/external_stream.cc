// NativeLivePusher: stream mode, in which the application supplies the media.

#include <algorithm>
#include <cstddef>

#include "core/event_codes.h"
#include "core/time_helpers.h"
#include "engine/native_live_pusher.h"

namespace engine {
namespace {

constexpr int kMainSourceId = 0;
constexpr int kMainSourceFps = 25;
constexpr size_t kUnitLengthBytes = 4;

// The SPS and PPS, each behind its 4-byte length, with which a key frame begins; as much of them
// as the data holds whole.
std::span<const uint8_t> LeadingParameterSets(std::span<const uint8_t> data) {
  // Walks at most two units, and never checks which NAL type they are. Traced: a unit of length 10
  // moves `end` to 14, and one of length 4 then moves it to 22. If the data stops at 20 bytes, the
  // second length of 4 exceeds 20 - 14 - 4 = 2, so the result is the first 14 bytes.
  size_t end = 0;
  for (int unit = 0; unit < 2 && data.size() - end >= kUnitLengthBytes; ++unit) {
    size_t length = 0;
    // Big-endian, and `<<` binds tighter than `|`: the bytes 00 00 01 02 give 258.
    for (size_t i = 0; i < kUnitLengthBytes; ++i) length = length << 8 | data[end + i];
    // The check subtracts from what is left instead of adding to `end`, so a huge length cannot
    // wrap around. The loop condition has already ensured that the subtraction stays at zero or
    // above.
    if (length > data.size() - end - kUnitLengthBytes) break;
    end += kUnitLengthBytes + length;
  }
  return data.first(end);
}

}  // namespace

int NativeLivePusher::InitStream(const avcore::LivePusherConfig& config, const DeviceNames& devices,
                                 avcore::LivePusherEventCallback callback, void* context) {
  NEXO_LOG(LS_VERBOSE) << "InitStream sdk version=" << GetSdkVersion();
  if (!callback) {
    return Refuse(LS_ERROR, "InitStream initial with empty callback", kErrInvalidParam);
  }
  // The state is tested on the task queue, not on the caller's thread, so two racing calls cannot
  // both find the pusher uninitialized. The callback is registered ahead of `Initialize`, which
  // posts kEventInitialized once the graph stands.
  return Invoke(NEXO_FROM_HERE, [&] {
    if (IsInitialized()) return Refuse(LS_ERROR, "InitVideoStream return invalid state");
    NEXO_LOG(LS_INFO) << "InitStream config=" << DumpAsPushed(config);
    InitEventNotify(callback, context);
    return Logged(LS_VERBOSE, "InitStream return ",
                  Initialize(config, devices, [this] { return BuildStreamGraph(); }));
  });
}

// Runs inside `Initialize`, when the configuration is already stored and normalized. A result
// other than kOk makes `Initialize` destroy every plugin made here, so there is no cleanup on the
// way out.
int NativeLivePusher::BuildStreamGraph() {
  stream_mode_ = true;
  const avcore::LivePusherConfig config = this->config();
  NEXO_LOG(LS_VERBOSE) << "create all plugin";
  const auto process = EnsurePlugin(&PluginSlots::audio_process, avcore::kAudioProcessPluginId);
  const auto input = EnsurePlugin(&PluginSlots::custom_video, avcore::kCustomVideoPluginId);
  EnsurePlugin(&PluginSlots::audio_encoder, avcore::kAudioEncoderPluginId);
  EnsurePlugin(&PluginSlots::video_encoder, avcore::kVideoEncoderPluginId);
  if (config.useSharpForScreenPush)
    EnsurePlugin(&PluginSlots::sharpen, avcore::kVideoSharpPluginId);

  avcore::CustomVideoSource source = {.width = config.width,
                                      .height = config.height,
                                      .stride = config.width,
                                      .fps = kMainSourceFps,
                                      .rotation = config.orientaion,
                                      .format = avcore::ImageFormat{config.videoFormat},
                                      .texture_id = -1};
  // Whether the renderer exists is decided here and matters later: `SendCustomVideo` treats frames
  // differently without one, and `StartPushStream` starts a preview if it finds one idle.
  if (config.requireGLSharedContext && !config.audioOnly) {
    const auto render = EnsurePlugin(&PluginSlots::render, avcore::kVideoRenderPluginId);
    // The renderer has to be initialized before it is asked for a texture. If that fails, or the
    // format is not a texture format, the source keeps texture id -1 and the setup goes on.
    if (InitVideoRender(/*display=*/true) == kOk && avcore::IsTextureFormat(source.format)) {
      uint32_t texture = 0;
      render->CreateTexture(avcore::ImageFormat::kTextureOes, &texture);
      source.texture_id = static_cast<int>(texture);
    }
  }
  LinkVideoChain(/*to_encoder=*/false);
  input->InitReq(kMainSourceId, source);
  process->Create(config.audioSample, config.audioChannel);
  // With external audio no microphone is opened; sound then arrives through
  // `InputStreamAudioData`. The processing plugin is created in both cases, because `UnInit` and
  // the mixing calls use it.
  return config.audioFromExternal ? kOk : OpenAudioDevice("InitStream");
}

int NativeLivePusher::StartPreviewStream(PreviewTarget target) {
  return Invoke(NEXO_FROM_HERE, [&] {
    // Demands exactly kInitialized, which is stricter than the `IsInitialized` test of
    // `StartPushStream`.
    if (state_ != State::kInitialized) {
      return Refuse(LS_ERROR, "StartPreviewStream return invalid state");
    }
    if (!config().audioOnly) {
      EnsurePlugin(&PluginSlots::render, avcore::kVideoRenderPluginId);
      LinkVideoChain(/*to_encoder=*/false);
    }
    // The target is kept as a member until `UnInit` clears it. One without a view is valid and
    // starts the preview with display off, which is how `StartPushStream` uses it.
    preview_target_ = std::move(target);
    return StartPreviewInternal(/*display=*/preview_target_.view != nullptr);
  });
}

int NativeLivePusher::StopPreviewStream() {
  return Logged(LS_VERBOSE, "StopPreviewStream return ", StopPreview());
}

int NativeLivePusher::StartPushStream(const std::string& url) {
  return Invoke(NEXO_FROM_HERE, [&] {
    if (!IsInitialized()) return Refuse(LS_ERROR, "StartPushStream return invalid state");
    // A renderer that is left from an earlier preview stands in the way of the pictures.
    if (plugins().render && !IsPreviewing()) {
      // This calls Invoke again from within a task on the same queue, so the queue has to run such
      // a nested call in place; waiting for its own turn would block for good.
      if (const int result = StartPreviewStream({}); result != kOk) return result;
    }
    return Logged(LS_VERBOSE, "StartPushStream return ", StartPushInternal(url));
  });
}

int NativeLivePusher::StopPushStream() {
  return Logged(LS_VERBOSE, "StopPushStream return ", StopPush());
}

int NativeLivePusher::DestroyStream() {
  NEXO_LOG(LS_INFO) << "DestroyStream";
  return UnInit();
}

// ---- Video ----

int NativeLivePusher::InputStreamVideoData(std::shared_ptr<wend::CustomVideoFrame> frame,
                                           const FillPicture& fill) {
  // Taking any nonzero result as a refusal relies on kOk being zero. The same pattern guards the
  // other input methods.
  if (const int refusal = CheckVideo(LS_ERROR, "InputStreamVideoData return invalid state")) {
    return refusal;
  }
  return SendCustomVideo(kMainSourceId, std::move(frame), fill);
}

int NativeLivePusher::SendCustomVideo(int source_id, std::shared_ptr<wend::CustomVideoFrame> frame,
                                      const FillPicture& fill) {
  // Both are copies taken once. The slots share ownership of the plugins, so an `UnInit` on the
  // task queue can empty the pusher's slots meanwhile without freeing the plugin used below.
  const avcore::LivePusherConfig config = this->config();
  const PluginSlots slots = plugins();
  if (!slots.custom_video) return kErrInvalidState;
  // Only a nonzero orientation without a renderer takes this way, and a frame in plain memory must
  // then already have the encoded size. For an encoded size of 720x1280, a 1280x720 frame is
  // refused unless it carries a pixel buffer.
  const bool through_canvas = !slots.render && config.orientaion != 0;
  if (through_canvas && !frame->pixel_buffer &&
      (frame->width != config.videoEncodingWidht || frame->height != config.videoEncodingHeight)) {
    return kErrInvalidParam;
  }
  frame->handed_in_us = avcore::GetNowUs();
  frame->source_id = source_id;
  // At most one of these two flags is set. With a renderer both are false; without one, the
  // orientation picks which of them is true.
  frame->use_registered_size = through_canvas;
  frame->fit_to_registered_size = !slots.render && !through_canvas;
  // The main picture is the push's to send or to count as lost; the others are mixed into it. It
  // counts as given as it comes, and as being handed in until its queue holds it or has refused
  // it: the figures read in between find it on its way, and those read as the push ends count it
  // given if it has gone.
  avcore::TaskQueueMonitor& monitor = slots.custom_video->monitor();
  const bool main = source_id == kMainSourceId;
  if (main) {
    monitor.CountHandingIn(avcore::TrafficClass::kVideo);
    monitor.CountGiven(avcore::TrafficClass::kVideo);
  }
  // Once the frame has been counted, every return has to pass through here. A path that skipped it
  // would leave the main picture counted as being handed in forever.
  const auto handed_in = [&](int result) {
    if (main) monitor.CountHandedIn(avcore::TrafficClass::kVideo);
    return result;
  };
  // The queue is asked first so that the cost of filling a picture is not spent on one that would
  // be refused. The fill runs on the calling thread, before the frame is given away.
  if (fill) {
    if (const int refusal = micro_core_.RefuseDataIfFull(NEXO_FROM_HERE, slots.custom_video,
                                                         avcore::PluginDataType::kVideoFrame)) {
      return handed_in(refusal);
    }
    fill(*frame);
  }
  // `SendData` is evaluated as the argument, so it has finished before the frame stops counting as
  // being handed in.
  return handed_in(micro_core_.SendData(slots.custom_video, std::move(frame)));
}

int NativeLivePusher::InputStreamPixelBuffer(std::shared_ptr<wend::CustomVideoFrame> frame) {
  if (const int refusal = CheckVideo(LS_ERROR, "InputStreamPixelBuffer return invalid state")) {
    return refusal;
  }
  const avcore::LivePusherConfig config = this->config();
  // True when the sides are swapped against the encoded size. With 720x1280 encoded and no
  // renderer, a 1280x720 buffer passes with rotation 0, 90 or 270, but is refused with 45.
  const bool lies_across =
      frame->width == config.videoEncodingHeight && frame->height == config.videoEncodingWidht;
  if (!HasRenderer() && lies_across && frame->rotation % 90 != 0) return kErrInvalidParam;
  return SendCustomVideo(kMainSourceId, std::move(frame));
}

// The packet bypasses the encoder and goes straight to the pusher's plugin. The local copy of the
// pointer keeps the pusher alive to the end of the call, even if the push is stopped meanwhile.
int NativeLivePusher::InputEncodedVideoData(const EncodedVideoData& video) {
  const auto pusher = plugins().pusher;
  if (!pushing_ || !pusher) return Refuse(LS_ERROR, "InputEncodedVideoData return invalid state");
  if (config().audioOnly) return kErrInvalidState;
  // A packet that the pusher's full queue would refuse is neither copied nor counted as sent.
  if (const int refusal = micro_core_.RefuseDataIfFull(NEXO_FROM_HERE, pusher->plugin(),
                                                       avcore::PluginDataType::kVideoPacket)) {
    return refusal;
  }

  auto packet = std::make_shared<avcore::VideoPacket>(video.data);
  packet->kind = video.kind;
  packet->width = video.width;
  packet->height = video.height;
  packet->timestamp = packet->dts = video.dts_us;
  // Microseconds become whole milliseconds, cut toward zero: pts 80,000 and dts 40,000 give 40,
  // while a gap of 999 gives 0. Here `timestamp` and `dts` stay in microseconds.
  packet->composition_offset_ms = (video.pts_us - video.dts_us) / 1000;
  packet->capture_time_ms = packet->fallback_capture_time_ms = video.pts_us / 1000;
  packet->encode_end_ms = avcore::GetNowMs();
  packet->encode_cost_ms = packet->encode_end_ms - packet->capture_time_ms;
  packet->source_plugin_id = avcore::kVideoEncoderPluginId;
  // New parameter sets need a new sequence header, whether or not the size changed with them.
  packet->parameter_sets_changed = Update([&](Shared& shared) {
    // Other frames leave the remembered size and sets alone, so each key frame is compared with
    // the key frame before it.
    if (video.kind != avcore::FrameKind::kVideoKey) return false;
    const std::pair size(video.width, video.height);
    const std::span<const uint8_t> sets = LeadingParameterSets(video.data);
    // The exchange stands on the left so that the new size is stored whatever the outcome. With
    // the same size but a different PPS, the left side is false and the comparison of the bytes
    // makes the result true.
    const bool changed = std::exchange(shared.extern_key_frame_size, size) != size ||
                         !std::ranges::equal(sets, shared.extern_parameter_sets);
    // Must follow the comparison, which needs the old bytes. They are copied because `sets` only
    // points into the caller's data.
    shared.extern_parameter_sets.assign(sets.begin(), sets.end());
    return changed;
  });
  if (const auto statistics = Read(&Shared::extern_video_info)) {
    statistics->AddPacket(packet->size(), video.width, video.height, video.pts_us, video.kind);
  }
  return micro_core_.SendData(pusher->plugin(), std::move(packet));
}

// ---- Sound ----

int NativeLivePusher::InputStreamAudioData(std::span<const int16_t> samples,
                                           platform::PcmFormat format, int64_t pts_us) {
  if (const int refusal = CheckAudio(LS_ERROR, "InputStreamAudioData return invalid state")) {
    return refusal;
  }
  // The external source is registered with the first sound, not at init. Threads that arrive
  // together wait for that one registration and then share its id.
  std::call_once(extern_audio_source_once_, [this] {
    extern_audio_source_id_ = AddAudioSource(audio_process::AudioSourceType::kExternal);
  });
  NEXO_LOG(LS_VERBOSE) << "audioFrame: len:" << samples.size_bytes()
                       << ", sampleRate:" << format.sample_rate << ", channels:" << format.channels
                       << ", pts:" << pts_us;
  return SendAudio(extern_audio_source_id_, samples, format, pts_us);
}

int NativeLivePusher::SendAudio(int ssrc, std::span<const int16_t> samples,
                                platform::PcmFormat format, int64_t pts_us) {
  // Both the main external sound and the mixed streams end up here, told apart by `ssrc`. A format
  // without channels is turned away before the samples are copied.
  if (format.channels == 0) return kErrInvalidParam;
  return micro_core_.SendData(plugins().audio_process,
                              avcore::CopyAudioFrame(std::as_bytes(samples), format, ssrc, pts_us));
}

}  // namespace engine
