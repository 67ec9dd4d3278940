// NativeLivePusher: the camera, mirroring, bitrate bounds and sizes.

#include "engine/native_live_pusher.h"

namespace engine {

using avcore::LivePusherConfig;
using CameraRequest = avcore::CameraControlReq::Type;

// ---- Camera ----

int NativeLivePusher::SwitchCamera() {
  NEXO_LOG(LS_INFO) << "SwitchCamera";
  return ControlCamera("SwitchCamera", {.type = CameraRequest::kSwitchCamera});
}

int NativeLivePusher::SetCameraAutoFocus(bool auto_focus) {
  NEXO_LOG(LS_INFO) << "SetCameraAutoFocus autoFocus=" << auto_focus;
  return ControlCamera("SetCameraAutoFocus",
                       {.type = CameraRequest::kAutoFocus, .flag = auto_focus});
}

int NativeLivePusher::SetCameraFocusOnPoint(float x, float y, bool auto_focus) {
  NEXO_LOG(LS_INFO) << "SetCameraFocusOnPoint() x=" << x << ", y=" << y
                    << ", autoFocus=" << auto_focus;
  // The fields are given by position here, so this call depends on their order in
  // CameraControlReq.
  return ControlCamera("SetCameraFocusOnPoint", {CameraRequest::kFocusAtPoint, x, y, auto_focus});
}

int NativeLivePusher::SetCameraZoom(float zoom) {
  NEXO_LOG(LS_INFO) << "SetCameraZoom zoom=" << zoom;
  return ControlCamera("SetCameraZoom", {.type = CameraRequest::kZoom, .x = zoom});
}

int NativeLivePusher::SetCameraExposure(float exposure) {
  NEXO_LOG(LS_INFO) << "SetCameraExposure exposure=" << exposure;
  return ControlCamera("SetCameraExposure", {.type = CameraRequest::kExposure, .x = exposure});
}

int NativeLivePusher::SetFlash(bool flash) {
  NEXO_LOG(LS_INFO) << "SetFlash flash=" << flash;
  return ControlCamera("SetFlash", {.type = CameraRequest::kTorch, .flag = flash});
}

// Every camera command ends here: the state is checked, the capture plugin gets the request, and a
// success is recorded in the config. Zoom is accepted from initialization on, the others only
// during a preview. An audio-only pusher refuses without a log line.
int NativeLivePusher::ControlCamera(const std::string& name,
                                    const avcore::CameraControlReq& request) {
  const bool allowed = request.type == CameraRequest::kZoom ? IsInitialized() : IsPreviewing();
  if (!allowed) return Refuse(LS_ERROR, name + " invalid state");
  if (config().audioOnly) return kErrInvalidState;

  const auto capture = plugins().capture;
  // Without a capture plugin the request counts as done, so the setting is still stored for a
  // later camera.
  const int result = capture ? capture->CameraControl(request) : kOk;
  // The camera of the next preview starts as this one is now.
  Update([&](Shared& shared) {
    if (result != kOk) return;
    LivePusherConfig& config = shared.config;
    // The XOR swaps positions 0 and 1. Zoom, exposure and a focus point are not recorded, so they
    // leave the config as it was.
    if (request.type == CameraRequest::kSwitchCamera) config.cameraPosition ^= 1;
    if (request.type == CameraRequest::kAutoFocus) config.autoFocus = request.flag;
    if (request.type == CameraRequest::kTorch) config.flash = request.flag;
  });
  return Logged(LS_VERBOSE, name + " return ", result);
}

float NativeLivePusher::GetCameraMaxZoom() {
  // The lambda captures nothing, which is what lets it convert to the plain function pointer that
  // QueryCamera takes.
  return QueryCamera("GetCameraMaxZoom", [](auto& camera) { return camera.GetCameraMaxZoom(); });
}

float NativeLivePusher::GetCameraExposure() {
  return QueryCamera("GetCameraExposure", [](auto& camera) { return camera.GetCurrentExposure(); });
}

float NativeLivePusher::GetCameraMinExposure() {
  return QueryCamera("GetCameraMinExposure", [](auto& camera) { return camera.GetMinExposure(); });
}

float NativeLivePusher::GetCameraMaxExposure() {
  return QueryCamera("GetCameraMaxExposure", [](auto& camera) { return camera.GetMaxExposure(); });
}

float NativeLivePusher::QueryCamera(const std::string& name,
                                    float (*query)(avcore::CaptureVideoPlugin&)) {
  NEXO_LOG(LS_INFO) << name;
  const auto capture = plugins().capture;
  // CheckVideo runs first, so a refusal is logged even when there is no capture plugin. Both cases
  // give 0, which a caller cannot tell from a camera that reports 0.
  return CheckVideo(LS_ERROR, name + " invalid state") == kOk && capture ? query(*capture) : 0;
}

// ---- Mirroring and the preview ----

int NativeLivePusher::SetPushMirror(bool mirror) {
  return SetMirror("SetPushMirror", &LivePusherConfig::pushMirror, mirror,
                   &avcore::VideoRenderPlugin::SwitchOutputMirror);
}

int NativeLivePusher::SetPreviewMirror(bool mirror) {
  return SetMirror("SetPreviewMirror", &LivePusherConfig::previewMirror, mirror,
                   &avcore::VideoRenderPlugin::SwitchPreviewMirror);
}

// The renderer can only flip its mirroring, not set it, so the flip is called only when the stored
// value changes. If false is stored, a first call with true flips and a second one does nothing
// and returns kOk. Without a renderer nothing is stored, since a stored value that was never
// applied would make later flips go the wrong way.
int NativeLivePusher::SetMirror(const std::string& name, bool LivePusherConfig::*setting,
                                bool mirror, int (avcore::VideoRenderPlugin::*flip)()) {
  NEXO_LOG(LS_INFO) << name << " mirror=" << mirror;
  const auto render = RenderFor(LS_WARNING, name + " return invalid param");
  if (!render) return kErrInvalidState;
  const bool changed = Store(setting, mirror) != mirror;
  return Logged(LS_VERBOSE, name + " result ", changed ? (*render.*flip)() : kOk);
}

int NativeLivePusher::SetDisplayMode(int mode) {
  NEXO_LOG(LS_INFO) << "SetDisplayMode mode=" << mode;
  // The test relies on kOk being 0: any other code is returned as the refusal.
  if (const int refusal = CheckVideo(LS_ERROR, "SetDisplayMode return invalid state"))
    return refusal;
  // Stored before the renderer is looked up, so the mode is kept even when there is none yet.
  Store(&LivePusherConfig::displayMode, mode);
  if (const auto render = plugins().render) render->SetDisplayMode(mode);
  NEXO_LOG(LS_VERBOSE) << "SetDisplayMode success";
  return kOk;
}

// ---- Bitrate ----

int NativeLivePusher::SetMaxVideoBitrate(int kbps) {
  NEXO_LOG(LS_INFO) << "SetMaxVideoBitrate maxBitrate=" << kbps;
  return SetBitrateBound("SetMaxVideoBitrate", &LivePusherConfig::maxBitrate, kbps);
}

int NativeLivePusher::SetMinVideoBitrate(int kbps) {
  NEXO_LOG(LS_INFO) << "SetMinVideoBitrate() minBitrate=" << kbps;
  return SetBitrateBound("SetMinVideoBitrate", &LivePusherConfig::minBitrate, kbps);
}

// The encoder goes to the middle of the new range, and bitrate control takes it from there.
int NativeLivePusher::SetBitrateBound(const std::string& name, int LivePusherConfig::*bound,
                                      int kbps) {
  const auto encoder = plugins().video_encoder;
  // Outside a push, or without a video encoder, the new bound is not stored either.
  if (!pushing_ || !encoder) return Refuse(LS_WARNING, name + " return invalid param");
  if (config().audioOnly) return kErrInvalidState;
  // The returned copy holds both bounds as they stood after this change, and the encoder's request
  // is computed from it. From here on the name hides the config() member.
  const LivePusherConfig config = Update([&](Shared& shared) {
    LivePusherConfig& stored = shared.config;
    // With a range of 800 to 2000 and an initial 1500, a new maximum of 1000 brings the initial
    // rate down to 1000. If the minimum ends up above the maximum, the maximum wins, because it is
    // applied last.
    stored.*bound = kbps;
    // The next push starts within the range.
    stored.initialBitrate =
        std::min(std::max(stored.initialBitrate, stored.minBitrate), stored.maxBitrate);
    return stored;
  });
  // For bounds of 800 and 1000 the encoder is asked for 900, with 1000 as its maximum.
  const int result =
      encoder->UpdateConfigReq((config.maxBitrate + config.minBitrate) / 2, config.maxBitrate);
  // The task holds a bare `this`, so the pusher must still exist when it runs. The result returned
  // is the encoder's alone.
  Post(NEXO_FROM_HERE, [this] { RefreshBitrateMonitor(); });
  return Logged(LS_VERBOSE, name + " result ", result);
}

int NativeLivePusher::SetIosScreenPusherFlag() {
  if (!IsInitialized()) return Refuse(LS_ERROR, "SetIosScreenPusherFlag invalid state");
  Update([](Shared& shared) {
    shared.config.iosScreenPusher = true;
    // A repeated call keeps the existing object, which was built with the frame rate and maximum
    // bitrate of the first.
    if (shared.extern_video_info) return;
    shared.extern_video_info = std::make_shared<avcore::ExternVideoPacketInfo>(
        shared.config.fps, shared.config.maxBitrate);
  });
  return kOk;
}

// ---- Sizes ----

void NativeLivePusher::StoreOutputSize(int width, int height) {
  // Unlike ChangeResolution, this leaves the config's width and height alone and tells no plugin.
  Update([&](Shared& shared) {
    shared.config.videoEncodingWidht = width;
    shared.config.videoEncodingHeight = height;
  });
}

int NativeLivePusher::ChangeResolution(int width, int height) {
  NEXO_LOG(LS_INFO) << "ChangeResolution width=" << width << ", height=" << height;
  if (!IsInitialized()) return Refuse(LS_ERROR, "ChangeResolution invalid state");
  // Zero passes this test; only negative sizes are refused.
  if (width < 0 || height < 0) {
    return Refuse(LS_ERROR, "ChangeResolution invalied param", kErrInvalidParam);
  }
  Update([&](Shared& shared) {
    shared.config.width = shared.config.videoEncodingWidht = width;
    shared.config.height = shared.config.videoEncodingHeight = height;
  });

  // One copy of the slots serves the three tests and calls below. Absent plugins are skipped, and
  // the new size stays in the config.
  const PluginSlots slots = plugins();
  if (slots.render) {
    ClearAndReset(*slots.render);
    slots.render->SetOutputResolution(width, height);
  }
  if (slots.detect) slots.detect->SetDetectSize(width, height);
  if (slots.canvas) slots.canvas->SetOutputResolution(width, height);
  Post(NEXO_FROM_HERE, [this] { RefreshBitrateMonitor(); });
  NEXO_LOG(LS_VERBOSE) << "ChangeResolution return";
  return kOk;
}

int NativeLivePusher::ChangeCustomVideoResolution(int width, int height) {
  NEXO_LOG(LS_INFO) << "ChangeCustomVideoResolution width=" << width << ", height=" << height;
  if (!IsInitialized()) return Refuse(LS_ERROR, "ChangeCustomVideoResolution invalid state");
  if (width < 0 || height < 0) {
    return Refuse(LS_ERROR, "ChangeCustomVideoResolution invalid param", kErrInvalidParam);
  }
  // Only the custom input learns this size; the config is not touched. Without such an input the
  // call changes nothing and still returns kOk.
  if (const auto input = plugins().custom_video) input->UpdateResolution(0, width, height);
  return kOk;
}

}  // namespace engine
