#include "video/capture/capture_video_plugin.h"

#include <cmath>
#include <utility>

#include "base/logging.h"
#include "core/event_codes.h"
#include "media/pipeline_video_frame.h"
#include "video/common/frame_counter.h"

namespace avcore {
namespace {

constexpr char kTag[] = "CaptureVideo";
constexpr int kSecondUs = 1'000'000;

// Ends a picture's handing in, on whichever path the scope is left.
class HandedIn {
 public:
  explicit HandedIn(TaskQueueMonitor& monitor) : monitor_(monitor) {}
  ~HandedIn() { monitor_.CountHandedIn(TrafficClass::kVideo); }
  HandedIn(const HandedIn&) = delete;
  HandedIn& operator=(const HandedIn&) = delete;

 private:
  TaskQueueMonitor& monitor_;
};

// The pictures that the camera says it lost since the one that arrived at `last_us`, but no more
// than its rate fits between the two: a driver whose numbering jumps, as after a reset, would
// otherwise tell of billions. A camera that tells no rate loses none.
int64_t LostBetween(const platform::CameraMode& mode, int64_t last_us,
                    const platform::Camera::Arrival& arrival) {
  if (arrival.missed <= 0 || mode.fps <= 0 || arrival.wall_us <= last_us) return 0;
  // The pictures at the rate strictly between the two, rounded up so that stamps that jitter up to
  // a period closer still leave room for every one.
  const double fitting =
      std::ceil(static_cast<double>(arrival.wall_us - last_us) * mode.fps / kSecondUs) - 1;
  return fitting < static_cast<double>(arrival.missed) ? static_cast<int64_t>(fitting)
                                                       : arrival.missed;
}

}  // namespace

CaptureVideoPlugin::CaptureVideoPlugin(MicroCoreHandler* handler, int id)
    : PluginInterface(handler, id, kTag, "vc") {}

CaptureVideoPlugin::~CaptureVideoPlugin() { StopCamera(); }

int CaptureVideoPlugin::CommonUninit() {
  {
    const std::lock_guard lock(mutex_);
    StopCamera();
  }
  return PluginInterface::CommonUninit();
}

// A request that needs `CaptureInit` to have run.
template <typename Step>
int CaptureVideoPlugin::RunLocked(const rtc::Location& location, Step step) {
  return Invoke(location, [&]() -> int {
    const std::lock_guard lock(mutex_);
    return state_ == State::kUninitialized ? kErrCaptureWrongState : step();
  });
}

int CaptureVideoPlugin::CaptureInit(const CaptureInitReq& request) {
  if (request.camera_position != 0 && request.camera_position != 1) return kErrInvalidParam;
  return Invoke(NEXO_FROM_HERE, [&] {
    const std::lock_guard lock(mutex_);
    if (state_ != State::kUninitialized) {
      NEXO_LOGF(LS_WARNING, kTag, "capture is already initialised");
      return kOk;
    }
    settings_ = request;
    fps_limit_ = push_fps_ = request.fps;
    camera_ = OpenCamera(request.camera_position);
    state_ = State::kInitialized;
    return kOk;
  });
}

int CaptureVideoPlugin::CaptureStart(int view_id) {
  return RunLocked(NEXO_FROM_HERE, [&] {
    if (state_ == State::kStarted) return kOk;
    view_id_ = view_id;
    if (StartCamera()) return kOk;
    if (camera_) ReportCameraFailure();  // One that did not open has said so.
    return kErrCameraOpen;
  });
}

int CaptureVideoPlugin::CaptureStop() {
  return RunLocked(NEXO_FROM_HERE, [&] {
    StopCamera();
    if (state_.exchange(State::kInitialized) != State::kInitialized) {
      SendNotification(kEventCameraClosed);
    }
    return kOk;
  });
}

int CaptureVideoPlugin::CapturePause() {
  return RunLocked(NEXO_FROM_HERE, [&] {
    if (state_ == State::kInitialized) return kErrCaptureWrongState;
    StopCamera();
    state_ = State::kPaused;
    return kOk;
  });
}

int CaptureVideoPlugin::CaptureResume() {
  return RunLocked(NEXO_FROM_HERE, [&] {
    if (state_ == State::kInitialized) return kErrCaptureWrongState;
    if (state_ == State::kStarted || StartCamera()) return kOk;
    ReportCameraFailure();
    return kErrCameraOpen;
  });
}

int CaptureVideoPlugin::CaptureDestory() {
  return RunLocked(NEXO_FROM_HERE, [&] {
    StopCamera();
    camera_.reset();
    state_ = State::kUninitialized;
    return kOk;
  });
}

int CaptureVideoPlugin::CameraControl(const CameraControlReq& request) {
  using enum CameraControlReq::Type;
  const std::lock_guard lock(mutex_);
  if (state_ == State::kUninitialized) return kErrCaptureWrongState;
  if (request.type == kSwitchCamera) SwitchCamera();
  if (!camera_) return kOk;

  switch (request.type) {
    case kFocusAtPoint:
      camera_->FocusAt(request.x, request.y);
      [[fallthrough]];
    case kAutoFocus:
      camera_->SetAutoFocus(settings_.auto_focus = request.flag);
      break;
    case kZoom:
      camera_->SetZoom(request.x);
      break;
    case kTorch:
      camera_->SetTorch(settings_.flash = request.flag);
      break;
    case kExposure:
      camera_->SetExposure(request.x);
      break;
    case kSwitchCamera:
      break;
  }
  return kOk;
}

template <typename Query>
float CaptureVideoPlugin::AskCamera(Query query) {
  const std::lock_guard lock(mutex_);
  return camera_ ? query(*camera_) : static_cast<float>(kErrCaptureWrongState);
}

float CaptureVideoPlugin::GetCameraMaxZoom() {
  return AskCamera([](platform::Camera& camera) { return camera.MaxZoom(); });
}

float CaptureVideoPlugin::GetCurrentExposure() {
  return AskCamera([](platform::Camera& camera) { return camera.Exposure().current; });
}

float CaptureVideoPlugin::GetMinExposure() {
  return AskCamera([](platform::Camera& camera) { return camera.Exposure().min; });
}

float CaptureVideoPlugin::GetMaxExposure() {
  return AskCamera([](platform::Camera& camera) { return camera.Exposure().max; });
}

int CaptureVideoPlugin::SetFrameRate(int fps) {
  const std::lock_guard lock(mutex_);
  if (state_ == State::kUninitialized || fps < 1) {
    NEXO_LOGF(LS_WARNING, kTag,
              "set frame rate failure, invalid status or plugin, ex.fps=%d, status=%d, plugin=%d!",
              fps, static_cast<int>(state_.load()), camera_ != nullptr);
    return kErrCaptureWrongState;
  }
  fps_limit_ = fps;
  ApplyFrameRate();
  NEXO_LOGF(LS_INFO, kTag, "set frame rate fps=%d, frame_interval=%d", fps, kSecondUs / fps);
  return kOk;
}

int CaptureVideoPlugin::SetPushFrameRate(int fps) {
  const std::lock_guard lock(mutex_);
  if (state_ == State::kUninitialized || fps < 1) return kErrCaptureWrongState;
  push_fps_ = fps;
  ApplyFrameRate();
  return kOk;
}

void CaptureVideoPlugin::ApplyFrameRate() {
  const int camera_fps = camera_ ? static_cast<int>(std::lround(camera_->mode().fps)) : 0;
  const int push_fps = push_fps_ > 0 ? std::min(camera_fps, push_fps_) : camera_fps;
  push_pacer_.SetInterval(camera_fps > push_fps ? kSecondUs / push_fps : 0);
  pacer_.SetInterval(fps_limit_ > 0 && push_fps > fps_limit_ ? kSecondUs / fps_limit_ : 0);
}

std::unique_ptr<platform::Camera> CaptureVideoPlugin::OpenCamera(int position) {
  platform::CameraMode wanted = {settings_.width, settings_.height, 1.0 * settings_.fps};
  if (settings_.orientation % 180 != 0) std::swap(wanted.width, wanted.height);
  const std::string& name = settings_.devices[position];
  std::string failure;
  auto camera = platform::OpenCamera(name, wanted, &failure);
  if (!camera) {
    SendEvent(kErrCameraOpen, {.text2 = name + ": " + failure});
    return nullptr;
  }
  camera->SetAutoFocus(settings_.auto_focus);
  camera->SetTorch(settings_.flash);
  return camera;
}

bool CaptureVideoPlugin::StartCamera() {
  if (!camera_ || !camera_->Start()) return false;
  ApplyFrameRate();
  stop_ = std::stop_source();
  thread_ = os::Thread("video_capture",
                       std::bind_front(&CaptureVideoPlugin::CaptureLoop, this, std::ref(*camera_),
                                       stop_.get_token(), settings_.orientation, view_id_,
                                       settings_.devices[settings_.camera_position]));
  state_ = State::kStarted;
  return true;
}

void CaptureVideoPlugin::StopCamera() {
  if (!thread_.joinable()) return;
  stop_.request_stop();
  thread_.Join();
  camera_->Stop();
  measured_fps_ = 0;
}

// If the other camera cannot be opened, the current one stays.
void CaptureVideoPlugin::SwitchCamera() {
  const int position = 1 - settings_.camera_position;
  std::unique_ptr<platform::Camera> other = OpenCamera(position);
  if (!other) return;
  StopCamera();
  camera_ = std::move(other);
  settings_.camera_position = position;
  if (state_ == State::kStarted && !StartCamera()) ReportCameraFailure();
}

// Names the camera and, if it says, why it failed.
void CaptureVideoPlugin::ReportCameraFailure() {
  const std::string cause = camera_ ? camera_->failure() : std::string();
  SendCameraFailure(settings_.devices[settings_.camera_position], cause);
}

void CaptureVideoPlugin::SendCameraFailure(const std::string& name,
                                           const std::string& cause) const {
  SendEvent(kErrCameraOpen, {.text2 = cause.empty() ? std::string() : name + ": " + cause});
}

// `name` is the camera's, for its failure.
void CaptureVideoPlugin::CaptureLoop(platform::Camera& camera, std::stop_token stop, int rotation,
                                     int view_id, const std::string& name) {
  using Arrival = platform::Camera::Arrival;
  const platform::CameraMode mode = camera.mode();
  // The renderer, which every camera picture passes, draws kI420 and kNv12 as full-range BT.601
  // (it would take kJ420 for BT.709) and either without converting it first.
  const bool nv12 = mode.layout == platform::PictureLayout::kNv12;
  const ImageFormat format = nv12 ? ImageFormat::kNv12 : ImageFormat::kI420;
  const PlaneStrides strides = nv12 ? PlaneStrides{mode.width, mode.width}
                                    : PlaneStrides{mode.width, mode.width / 2, mode.width / 2};
  FrameCounter counter;
  int64_t last_arrival_us = 0;

  Arrival arrival;
  while ((arrival = camera.WaitForPicture(stop)).kind == Arrival::kPicture) {
    // The pictures that the camera lost were taken between the last arrival and this one, evenly;
    // each that the push would have taken is lost to it.
    if (last_arrival_us > 0) {
      const int64_t lost = push_pacer_.CountPassing(last_arrival_us, arrival.wall_us,
                                                    LostBetween(mode, last_arrival_us, arrival));
      monitor().CountGiven(TrafficClass::kVideo, lost);
      monitor().CountDiscarded(TrafficClass::kVideo, lost);
    }
    last_arrival_us = arrival.wall_us;
    if (push_pacer_.DropByInterval(arrival.wall_us)) continue;
    // From here on the picture is the push's to send or to count as lost. Until it has been
    // handed on or counted lost, it is being handed in: a reading of the figures meanwhile finds
    // it on its way.
    monitor().CountHandingIn(TrafficClass::kVideo);
    monitor().CountGiven(TrafficClass::kVideo);
    const HandedIn handed_in(monitor());
    if (pacer_.DropByInterval(arrival.wall_us)) {
      monitor().CountDiscarded(TrafficClass::kVideo);
      continue;
    }
    auto frame = std::make_shared<wend::VideoFrame>(mode.width, mode.height, strides, format,
                                                    arrival.wall_us, rotation);
    if (read_hook_) read_hook_();
    if (!camera.ReadPicture(frame->bytes().first(mode.picture_bytes()))) {
      monitor().CountDiscarded(TrafficClass::kVideo);
      continue;
    }
    frame->set_capture_time_ms(arrival.wall_us / 1000);
    frame->set_source_plugin_id(id());
    frame->set_stream_id(view_id);

    last_picture_us_ = arrival.wall_us;
    if (const auto fps = counter.Count(arrival.wall_us)) measured_fps_ = *fps;
    SendDownstream(frame);
  }
  measured_fps_ = 0;
  if (arrival.kind == Arrival::kFailed) SendCameraFailure(name, camera.failure());
}

}  // namespace avcore
