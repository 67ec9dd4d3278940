// NativeLivePusher: the steps that set up, start, stop and release one plugin each.

#include "core/event_codes.h"
#include "engine/native_live_pusher.h"

namespace engine {
namespace {

// StartAudioCapture returns this whenever the mixer gives the microphone no source, whatever
// negative number AddAudioSource came back with.
constexpr int kErrNoMicrophoneSource = 0x10005005;

// The pointer travels as an integer in `param6`, so whoever handles the event has to cast it back.
avcore::LivePusherCallbackData ContextParameter(void* gl_context) {
  return {.param6 = reinterpret_cast<intptr_t>(gl_context)};
}

}  // namespace

// ---- Camera ----

int NativeLivePusher::InitVideoCapture() {
  NEXO_LOG(LS_INFO) << "InitVideoCapture";
  const auto capture = plugins().capture;
  // A missing plugin counts as success here and in the other camera steps, so a caller need not
  // know whether the push has a camera.
  if (!capture) return kOk;
  const avcore::LivePusherConfig config = this->config();
  return capture->CaptureInit({.devices = devices_.cameras,
                               .camera_position = config.cameraPosition,
                               .width = config.width,
                               .height = config.height,
                               .fps = config.fps,
                               .orientation = config.orientaion,
                               .auto_focus = config.autoFocus,
                               .flash = config.flash});
}

int NativeLivePusher::UnInitVideoCapture() {
  NEXO_LOG(LS_INFO) << "UnInitVideoCapture";
  const PluginSlots slots = plugins();
  if (!slots.capture) return kOk;
  ClearAndReset(*slots.capture);
  // InitVideoRender fills in the view's id and UnInitVideoRender sets it back to -1. The view can
  // therefore only be destroyed here if this step runs before UnInitVideoRender.
  if (camera_view_id_ >= 0) slots.render->DestroyRenderMixFlowView(camera_view_id_);
  return slots.capture->CaptureDestory();
}

int NativeLivePusher::startVideoCapture() {
  NEXO_LOG(LS_INFO) << "startVideoCapture";
  const auto capture = plugins().capture;
  // The camera is tied to the view that InitVideoRender added, so the renderer has to be set up
  // first. After UnInitVideoRender the id passed on would be -1.
  return capture ? capture->CaptureStart(camera_view_id_) : kOk;
}

int NativeLivePusher::stopVideoCapture() {
  NEXO_LOG(LS_INFO) << "stopVideoCapture";
  const auto capture = plugins().capture;
  return capture ? capture->CaptureStop() : kOk;
}

int NativeLivePusher::pauseVideoCapture() {
  NEXO_LOG(LS_INFO) << "pauseVideoCapture";
  const auto capture = plugins().capture;
  if (!capture) return kOk;
  return Logged(LS_VERBOSE, "pauseVideoCapture return result ", capture->CapturePause());
}

int NativeLivePusher::resumeVideoCapture() {
  NEXO_LOG(LS_INFO) << "resumeVideoCapture()";
  const auto capture = plugins().capture;
  if (!capture) return kOk;
  return Logged(LS_VERBOSE, "resumeVideoCapture return result ", capture->CaptureResume());
}

// Any thread.
void NativeLivePusher::SetCaptureFrameRate(int fps) {
  // The check and the call use the same local copy, so a change of the slot on another thread
  // between them cannot turn it null.
  const auto capture = plugins().capture;
  if (!capture) return;
  NEXO_LOG(LS_INFO) << "SetFrameRate " << fps;
  capture->SetFrameRate(fps);
}

// ---- Renderer and canvas ----

// The software encoder and the sharpener work on planes; a hardware encoder takes pixel buffers.
avcore::ImageFormat NativeLivePusher::EncoderInputFormat() const {
  // The condition groups as (encoder mode not 0, or a sharpener present). Mode 0 with a sharpener
  // gives I420, mode 0 without one gives BGRA, and mode 1 gives I420 either way.
  return config().encoderMode != 0 || plugins().sharpen ? avcore::ImageFormat::kI420
                                                        : avcore::ImageFormat::kBgra;
}

int NativeLivePusher::InitVideoRender(bool display) {
  NEXO_LOG(LS_INFO) << "InitVideoRender";
  const avcore::LivePusherConfig config = this->config();
  const PluginSlots slots = plugins();
  // The flag is shared with the canvas: once InitVideoCanvas has set it, this step does nothing
  // until the flag is cleared.
  if (config.audioOnly || render_inited_ || !slots.render) return kOk;
  avcore::VideoRenderPlugin& render = *slots.render;

  render.CreateGLContext();
  // A failed attach returns with `render_inited_` still false, so a later call tries again from
  // the start.
  void* const gl_context = render.AttachGLContext(nullptr);
  if (gl_context == nullptr) {
    NEXO_LOG(LS_ERROR) << "video.render=" << this << " attach gl context ailure .";
    return kErrFailed;
  }
  // UnInitVideoRender posts the counterpart, kEventVideoOutputReleased, once the context is
  // detached.
  PostEvent(avcore::kEventVideoOutputAttached, ContextParameter(gl_context));

  auto request = std::make_shared<avcore::RenderInitReq>();
  // The output has the encoder's size, which may differ from the camera's `width` and `height`
  // that InitVideoCapture asks for.
  request->output_width = config.videoEncodingWidht;
  request->output_height = config.videoEncodingHeight;
  request->output_format = EncoderInputFormat();
  request->has_preview = display;
  // The filter and the snapshot callback are handed over before Initial, so they are in place when
  // the renderer begins its work.
  render.SetCustomBeauty(custom_filter_);
  render.SetSnapshotCallback(snapshot_callback_);
  render.Initial(std::move(request));
  render.SetFrameRate(config.fps);
  // Writes the id of the camera's view to `camera_view_id_`, which startVideoCapture passes on and
  // UnInitVideoCapture uses to remove the view.
  render.AddFrameView(false, /*use_player_view=*/true, &camera_view_id_);
  BindPreviewTarget();
  // The mirror calls take no on or off value, so each is made only if the configuration wants
  // mirroring.
  if (config.pushMirror) render.SwitchOutputMirror();
  if (config.previewMirror) render.SwitchPreviewMirror();
  render.SetDisplayMode(config.displayMode);
  // The detector is told the camera's size, not the encoder's.
  if (slots.detect) slots.detect->SetCustomDetector(custom_detector_, config.width, config.height);
  render_inited_ = true;
  return kOk;
}

void NativeLivePusher::BindPreviewTarget() {
  // The renderer is used without a check, so a caller must have made sure that there is one, as
  // InitVideoRender does.
  const auto render = plugins().render;
  const auto& [view, width, height] = preview_target_;
  // View and size are applied independently. An unset view, or a size with either side at zero
  // such as 0 by 640, leaves what the renderer has.
  if (view) render->SetDisplayWindow(view, 0);
  if (width > 0 && height > 0) render->ScreenSizeDoChange(width, height);
}

int NativeLivePusher::UnInitVideoRender() {
  NEXO_LOG(LS_INFO) << "UnInitVideoRender";
  const PluginSlots slots = plugins();
  if (config().audioOnly || !slots.render) return kOk;

  // The renderer and its window go while the context is still attached, and the release is
  // announced only after the detach. Posting it earlier would announce the end of a context still
  // in use.
  ClearAndReset(*slots.render);
  // A failure here is logged but does not stop the teardown; the step's result is that of the
  // detach.
  LogIfFailed("UnInitVideoRender destory return ", slots.render->Destroy());
  slots.render->DestroyDisplayWindow();
  const int result = slots.render->DetachGLContext();
  PostEvent(avcore::kEventVideoOutputReleased);
  if (slots.detect) {
    ClearAndReset(*slots.detect);
    slots.detect->ReleaseDetector();
  }
  // Clearing both lets InitVideoRender run again, and keeps UnInitVideoCapture from destroying a
  // view that went with the renderer.
  render_inited_ = false;
  camera_view_id_ = -1;
  return Logged(LS_VERBOSE, "uninit_video_render return ", result);
}

int NativeLivePusher::InitVideoCanvas() {
  // Set by the renderer as well, so a canvas is not set up beside a renderer that is already
  // running.
  if (render_inited_) return kOk;
  const auto canvas = EnsurePlugin(&PluginSlots::canvas, avcore::kVideoCanvasPluginId);
  void* const gl_context = canvas->AttachGLContext(nullptr);
  if (gl_context == nullptr) {
    return Refuse(LS_ERROR, "attach gl context attach gl context failure .", kErrFailed);
  }
  PostEvent(avcore::kEventVideoOutputAttached, ContextParameter(gl_context));

  const avcore::LivePusherConfig config = this->config();
  // The canvas delivers the same format and size as the renderer would, so the encoder sees no
  // difference between the two.
  const int result = canvas->Initial(0, EncoderInputFormat(), config.videoEncodingWidht,
                                     config.videoEncodingHeight);
  if (result != kOk) return Logged(LS_ERROR, "initVideoCanavas failure ", result);
  render_inited_ = true;
  NEXO_LOG(LS_INFO) << "initVideoCanavas success";
  return kOk;
}

void NativeLivePusher::uninitVideoCanavs() {
  NEXO_LOG(LS_VERBOSE) << "uninitVideoCanavs";
  const PluginSlots slots = plugins();
  if (!slots.canvas || slots.render) return;  // A renderer takes the canvas's place for good.
  ClearAndReset(*slots.canvas);
  slots.canvas->DetachGLContext();
  PostEvent(avcore::kEventVideoOutputReleased);
  // Without this, InitVideoRender and InitVideoCanvas would both take the output for ready and
  // return at once.
  render_inited_ = false;
  NEXO_LOG(LS_INFO) << "UninitVideoCanavas success";
}

// ---- Sound devices ----

int NativeLivePusher::InitAudioCapture() {
  NEXO_LOG(LS_INFO) << "InitAudioCapture";
  const avcore::LivePusherConfig config = this->config();
  if (config.videoOnly) return kOk;
  const PluginSlots slots = plugins();
  // The processor gets the same sample rate and channel count as the device below, and is created
  // before the device that will feed it is opened.
  slots.audio_process->Create(config.audioSample, config.audioChannel);
  return LogIfFailed("InitAudioCapture init fail. result: ",
                     slots.audio_device->InitDevice(
                         {.sample_rate = config.audioSample,
                          .channels = config.audioChannel,
                          .audio_format = config.audioFormat,
                          .audio_scene = config.audioScene,
                          .session_operation_restriction = config.audioSessionOperationRestriction,
                          .devices = devices_.sound}));
}

int NativeLivePusher::UninitAudioCapture() {
  NEXO_LOG(LS_INFO) << "UninitAudioCapture";
  if (config().videoOnly) return kOk;
  const PluginSlots slots = plugins();
  if (slots.audio_device) {
    // The device is unhooked and closed before the processor it feeds is destroyed.
    slots.audio_device->UnRegisterAudioDataObserver();
    ClearAndReset(*slots.audio_device);
    slots.audio_device->UnInitDevice();
  }
  ClearAndReset(*slots.audio_process);
  // Whatever code Destroy fails with, the caller sees kErrFailed.
  if (slots.audio_process->Destroy() != kOk) return kErrFailed;
  return Logged(LS_INFO, "uninit audio capture result ", kOk);
}

int NativeLivePusher::StartAudioCapture() {
  NEXO_LOG(LS_INFO) << "StartAudioCapture";
  const avcore::LivePusherConfig config = this->config();
  if (config.videoOnly) return kOk;
  const PluginSlots slots = plugins();

  // A device that does not start ends the step before a source is added to the mixer.
  if (const int result = slots.audio_device->StartCapture(); result != kOk) return result;
  const int source_id = AddAudioSource(audio_process::AudioSourceType::kMicrophone);
  if (source_id < 0) return kErrNoMicrophoneSource;
  // The device keeps the id so that StopAudioCapture can remove this very source.
  slots.audio_device->set_source_id(source_id);

  // A refused playout does not end the step: the sound is still connected to the processor, and
  // the result is returned at the end.
  const int result = slots.audio_device->RequestPlayout(avcore::kPlayoutForEarBack);
  if (config.headSetOn) slots.audio_process->SetHeadSetOn(true);
  // Comes last, so the device already carries its source id when its sound begins to reach the
  // processor.
  slots.audio_device->RegisterAudioTransport(slots.audio_process);
  return result;
}

int NativeLivePusher::StopAudioCapture() {
  NEXO_LOG(LS_INFO) << "StopAudioCapture";
  const PluginSlots slots = plugins();
  if (config().videoOnly || !slots.audio_device) return kOk;
  // The device stops before its source leaves the mixer. Only the result of releasing the playout
  // is returned.
  slots.audio_device->StopCapture();
  const int result = slots.audio_device->ReleasePlayout(avcore::kPlayoutForEarBack);
  slots.audio_process->RemoveAudioSource(slots.audio_device->source_id());
  return result;
}

// Returns the source's id in the mixer, or a negative number. A muted push stays silent. Any
// thread.
int NativeLivePusher::AddAudioSource(audio_process::AudioSourceType type) {
  const auto process = plugins().audio_process;
  if (!process) return kErrInvalidState;
  const int ssrc = process->AddAudioSource(type, config().audioScene);
  process->SetMute(ssrc, config().mute);
  return ssrc;
}

// ---- Encoders ----

int NativeLivePusher::InitAudioEncoder(Transport transport) {
  NEXO_LOG(LS_VERBOSE) << "InitAudioEncoder()";
  const avcore::LivePusherConfig config = this->config();
  if (config.videoOnly) return kOk;
  const bool realtime = transport == Transport::kRealtime;
  // Real-time pushes always use low-complexity AAC with ADTS headers, which repeat the sample rate
  // and channel layout in every frame. RTMP pushes use the configured profile and raw frames,
  // which carry no such header.
  avbase::AudioEncoderConfig request = {
      .codec = avbase::AudioCodec::kAac,
      .sample_rate = config.audioSample,
      .channels = config.audioChannel,
      .bitrate = config.audioBitrate,
      .object_type = realtime ? avcore::kAacLowComplexity : config.audioEncoderProfile,
      .bitstream_type = realtime ? avbase::AacBitStreamType::kAdts : avbase::AacBitStreamType::kRaw,
      // A live stream cannot tell the player to skip the codec's 40 ms of lead-in.
      .subtract_encoder_delay = true,
      .software_encoder = config.audioEncoderMode != 0};
  return Logged(LS_INFO, "init audio encoder result = ", plugins().audio_encoder->InitEnc(request));
}

int NativeLivePusher::UninitAudioEncoder() {
  NEXO_LOG(LS_INFO) << "UninitAudioEncoder";
  if (config().videoOnly) return kOk;
  const auto encoder = plugins().audio_encoder;
  ClearAndReset(*encoder);
  return Logged(LS_INFO, "UninitAudioEncoder result ", encoder->UnInitEnc());
}

int NativeLivePusher::InitVideoEncoder() {
  NEXO_LOG(LS_INFO) << "InitVideoEncoder";
  const avcore::LivePusherConfig config = this->config();
  if (config.audioOnly) return kOk;
  const PluginSlots slots = plugins();
  // Tells the encoder which renderer it works with before it is initialised; without a renderer,
  // as when a canvas supplies the pictures, it gets kNoPluginId.
  slots.video_encoder->SetMode(slots.render ? slots.render->id() : avcore::kNoPluginId);
  // The configured GOP size is in seconds and the encoder wants frames: 20 fps with a GOP of 3
  // gives a key frame interval of 60.
  const int result = slots.video_encoder->InitEnc({.width = config.videoEncodingWidht,
                                                   .height = config.videoEncodingHeight,
                                                   .initial_bitrate_kbps = config.initialBitrate,
                                                   .fps = config.fps,
                                                   .gop_frames = config.fps * config.videoGOPSize});
  // Posted only on success, so no one is told of an encoder that failed to start.
  if (result == kOk) PostEvent(avcore::kEventVideoEncoderInitialized);
  return Logged(LS_INFO, "init video encoder result", result);
}

int NativeLivePusher::UninitVideoEncoder() {
  NEXO_LOG(LS_INFO) << "UninitVideoEncoder";
  // Mirrors the check in InitVideoEncoder, which sets up nothing for an audio-only push.
  if (config().audioOnly) return kOk;
  const auto encoder = plugins().video_encoder;
  ClearAndReset(*encoder);
  return Logged(LS_INFO, "UninitVideoEncoder result ", encoder->UnInitEnc());
}

}  // namespace engine
