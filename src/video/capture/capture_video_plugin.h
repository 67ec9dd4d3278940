#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

#include "core/camera_control_req.h"
#include "core/plugin_interface.h"
#include "media/frame_pacer.h"
#include "os/thread.h"
#include "platform/camera/camera.h"

namespace avcore {

struct CaptureInitReq {
  // By `camera_position`; `platform::OpenCamera` explains the names.
  std::array<std::string, 2> devices;
  int camera_position = 0;
  int width = 0;
  int height = 0;
  int fps = 0;
  int orientation = 0;  // Degrees by which the pictures are to be turned.
  bool auto_focus = true;
  bool flash = false;
};

// The start of the camera pipeline: takes pictures on a thread of its own and sends them on as
// full-range I420, stamped with wall-clock time. A camera that cannot be opened, or fails later,
// raises `kErrCameraOpen`, with the camera's name and the cause when it tells one. The pictures
// that the camera took and the push goes without count as discarded in the plugin's monitor: those
// the camera lost as the reader came late, those thinned below the push's rate and the damaged
// ones. Any thread may call.
class CaptureVideoPlugin final : public PluginInterface {
 public:
  CaptureVideoPlugin(MicroCoreHandler* handler, int id);
  ~CaptureVideoPlugin() override;

  int CommonUninit() override;

  // Opens the camera. A failure shows in the event, and again in the result of `CaptureStart`.
  int CaptureInit(const CaptureInitReq& request);
  // `view_id` is the render view that the pictures are for, or -1.
  int CaptureStart(int view_id);
  int CaptureStop();
  int CapturePause();
  int CaptureResume();
  int CaptureDestory();
  bool IsPaused() const { return state_ == State::kPaused; }

  int CameraControl(const CameraControlReq& request);
  // Without a camera these give `kErrCaptureWrongState`.
  float GetCameraMaxZoom();
  float GetCurrentExposure();
  float GetMinExposure();
  float GetMaxExposure();

  // Thins what the camera delivers to at most this rate, for a load that cannot take more.
  int SetFrameRate(int fps);
  // The rate that the push wants, from `CaptureInit` on: a camera that delivers more is thinned to
  // it, and that loses nothing; what `SetFrameRate` thins below it is lost.
  int SetPushFrameRate(int fps);
  // As measured over the last second.
  int GetFrameRate() const { return measured_fps_; }
  // The time stamp of the last picture, in milliseconds.
  int64_t GetCaptureStat() const { return last_picture_us_ / 1000; }
  // Runs on the capture thread as each picture given to the push is read. Set before the start.
  void SetReadHookForTesting(std::function<void()> hook) { read_hook_ = std::move(hook); }

 private:
  enum class State { kUninitialized, kInitialized, kStarted, kPaused };

  template <typename Step>
  int RunLocked(const rtc::Location& location, Step step);
  template <typename Query>
  float AskCamera(Query query);

  // These need `mutex_`.
  std::unique_ptr<platform::Camera> OpenCamera(int position);
  bool StartCamera();
  void StopCamera();
  void SwitchCamera();
  void ReportCameraFailure();
  void ApplyFrameRate();

  void CaptureLoop(platform::Camera& camera, std::stop_token stop, int rotation, int view_id,
                   const std::string& name);
  void SendCameraFailure(const std::string& name, const std::string& cause) const;

  std::atomic<State> state_ = State::kUninitialized;
  std::atomic<int> measured_fps_ = 0;
  std::atomic<int64_t> last_picture_us_ = 0;
  std::function<void()> read_hook_;
  FramePacer push_pacer_;  // To the push's rate.
  FramePacer pacer_;       // Below it, for a load.

  std::mutex mutex_;  // Never taken by the capture thread, so it may be joined under the lock.
  CaptureInitReq settings_;
  int fps_limit_ = 0;
  int push_fps_ = 0;
  int view_id_ = -1;
  std::unique_ptr<platform::Camera> camera_;
  std::stop_source stop_;
  os::Thread thread_;
};

}  // namespace avcore
