// NativeLivePusher: further pictures and sounds from the application.

#include "engine/native_live_pusher.h"

namespace engine {

// ---- Video ----

int NativeLivePusher::AddMixVideoStream(const MixVideoStreamInfo& stream) {
  // A copy, because the texture id is replaced below; whatever id the caller set is not used.
  avcore::CustomVideoSource source = stream.source;
  const avcore::NormalizedRect& rect = stream.rect;
  NEXO_LOG(LS_INFO) << "AddMixVideoStream width=" << source.width << ", height=" << source.height
                    << ", stride=" << source.stride << ", fps=" << source.fps
                    << ", format=" << static_cast<int>(source.format)
                    << ", rotation=" << source.rotation << ", mix x=" << rect.x << ", y=" << rect.y
                    << ", w=" << rect.width << ", h=" << rect.height
                    << ", adjust=" << stream.adjust;
  return Invoke(NEXO_FROM_HERE, [&] {
    const auto render = RenderFor(LS_ERROR, "AddMixVideoStream return invalid state");
    if (!render) return kErrInvalidState;
    // Has to be read before `EnsurePlugin` fills the slot. The camera graph does not create this
    // input, so the first mixed stream makes it and links it to the renderer. In stream mode, and
    // for later mixed streams, it is already there and is not linked again.
    const bool first_in_camera_mode = !plugins().custom_video;
    const auto input = EnsurePlugin(&PluginSlots::custom_video, avcore::kCustomVideoPluginId);
    if (first_in_camera_mode) {
      const int result = micro_core_.LinkSourceDest(input, render);
      if (result != kOk) return Logged(LS_ERROR, "AddMixVideoStream() result ", result);
    }

    source.texture_id = -1;
    if (uint32_t texture = 0; avcore::IsTextureFormat(source.format)) {
      render->CreateTexture(source.format, &texture);
      source.texture_id = static_cast<int>(texture);
    }
    // Starts as an error, so that a call which leaves the id unset does not pass for a new view.
    int id = kErrFailed;
    render->CreateRenderMixFlowView({.texture_id = source.texture_id,
                                     .format = source.format,
                                     .source_width = source.width,
                                     .source_height = source.height,
                                     .rect = rect,
                                     .keep_width = stream.adjust},
                                    &id);
    if (id < 0) return Logged(LS_ERROR, "AddMixVideoStream() result ", id);
    render->MixFlowVisible({.visible = true, .view_id = id, .rect = rect});
    // The view's id is also the source id of the input. That is what ties the two together: a
    // frame sent with `video_id` is drawn in the view of that number, and the caller needs just
    // this one handle.
    const int result = input->InitReq(id, source);
    NEXO_LOG(LS_VERBOSE) << "AddMixVideoStream video_id " << id << ", result " << result;
    return id;
  });
}

int NativeLivePusher::InputMixVideoStreamData(int video_id,
                                              std::shared_ptr<wend::CustomVideoFrame> frame,
                                              const FillPicture& fill) {
  if (const int refusal = CheckVideo(LS_ERROR, "InputMixVideoStreamData return invalid state")) {
    return refusal;
  }
  // Uses the same path as the main picture, but with another source id, so these frames are left
  // out of the monitor's counts.
  return SendCustomVideo(video_id, std::move(frame), fill);
}

int NativeLivePusher::RemoveMixVideoStream(int video_id) {
  NEXO_LOG(LS_INFO) << "RemoveMixVideoStream handler=" << video_id;
  const PluginSlots slots = plugins();
  if (!slots.custom_video || !slots.render) {
    return Refuse(LS_WARNING, "RemoveMixVideoStream return invalid state");
  }
  // The input goes first: the renderer takes a frame of an unknown view for the main picture.
  const int texture = slots.custom_video->GetTextureId(video_id);
  const int result = slots.custom_video->UnInitReq(video_id);
  // The renderer is cleared before the texture and the view are destroyed, so that no picture of
  // this stream still waiting there refers to either.
  ClearAndReset(*slots.render);
  // A source without a texture has id -1 and is skipped. The id was fetched above, while the input
  // still knew the source.
  if (texture > 0) slots.render->DestroyTexture(static_cast<uint32_t>(texture));
  slots.render->DestroyRenderMixFlowView(video_id);
  return Logged(LS_VERBOSE, "RemoveMixVideoStream result ", result);
}

int NativeLivePusher::MixVideoChangePosition(int video_id, const avcore::NormalizedRect& rect) {
  // Binds by position, so it depends on the rectangle having exactly these four members in this
  // order.
  const auto [x, y, width, height] = rect;
  NEXO_LOG(LS_INFO) << "MixVideoChangePosition vid=" << video_id << ", x=" << x << ", y=" << y
                    << ", w=" << width << ", h=" << height;
  const auto render = RenderFor(LS_WARNING, "MixVideoChangePosition return invalid param");
  if (!render) return kErrInvalidState;
  return Logged(LS_VERBOSE, "MixVideoChangePosition return ",
                render->MixFlowPosChange(video_id, x, y, width, height));
}

int NativeLivePusher::MixVideoMirror(int video_id) {
  NEXO_LOG(LS_INFO) << "MixVideoMirror vid=" << video_id;
  // Being initialized is enough here; no preview is needed, unlike for the other calls on mixed
  // pictures. Without a renderer there is nothing to mirror and the call succeeds.
  if (!IsInitialized()) return Refuse(LS_WARNING, "MixVideoMirror return invalid param");
  if (config().audioOnly) return kErrInvalidState;
  const auto render = plugins().render;
  return Logged(LS_VERBOSE, "MixVideoMirror() return ",
                render ? render->MixFlowMirror(video_id) : kOk);
}

// ---- Sound ----

int NativeLivePusher::AddMixAudioStream(platform::PcmFormat format) {
  NEXO_LOG(LS_INFO) << "AddMixAudioStream Sample=" << format.sample_rate
                    << ", Channel=" << format.channels;
  if (!MixerFor("AddMixAudioStream return invalid param")) return kErrInvalidState;
  const int ssrc = AddAudioSource(audio_process::AudioSourceType::kMixed);
  // The format is remembered per stream, as `InputMixAudioStreamData` gets only samples and an id.
  // A failed registration returns its negative id and leaves no entry.
  if (ssrc >= 0) Update([&](Shared& shared) { shared.mix_audio_streams[ssrc] = format; });
  return Logged(LS_VERBOSE, "AddMixAudioStream ssrc ", ssrc);
}

int NativeLivePusher::InputMixAudioStreamData(int ssrc, std::span<const int16_t> samples,
                                              int64_t pts_us) {
  if (const int refusal = CheckAudio(LS_ERROR, "InputMixAudioStreamData return invalid state")) {
    return refusal;
  }
  // The format is copied out, so the samples are sent after the shared state has been let go. An
  // id that was never added, or was removed, yields nothing and becomes kErrInvalidParam.
  const auto format = Update([ssrc](Shared& shared) -> std::optional<platform::PcmFormat> {
    const auto found = shared.mix_audio_streams.find(ssrc);
    if (found == shared.mix_audio_streams.end()) return std::nullopt;
    return found->second;
  });
  return format ? SendAudio(ssrc, samples, *format, pts_us) : kErrInvalidParam;
}

std::optional<platform::PcmFormat> NativeLivePusher::MixAudioFormat(int ssrc) {
  return Update([ssrc](Shared& shared) -> std::optional<platform::PcmFormat> {
    const auto found = shared.mix_audio_streams.find(ssrc);
    if (found == shared.mix_audio_streams.end()) return std::nullopt;
    return found->second;
  });
}

int NativeLivePusher::RemoveMixAudioStream(int ssrc) {
  NEXO_LOG(LS_INFO) << "RemoveMixAudioStream ssrc=" << ssrc;
  const auto mixer = MixerFor("RemoveMixAudioStream() return invalid param");
  if (!mixer) return kErrInvalidState;
  // Any other id may be the microphone's.
  if (Update([ssrc](Shared& shared) { return shared.mix_audio_streams.erase(ssrc); }) == 0) {
    return kErrInvalidParam;
  }
  mixer->RemoveAudioSource(ssrc);
  return kOk;
}

}  // namespace engine
