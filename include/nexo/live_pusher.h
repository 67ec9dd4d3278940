#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "nexo/delegates.h"
#include "nexo/error.h"
#include "nexo/export.h"
#include "nexo/media.h"
#include "nexo/preview_view.h"
#include "nexo/push_config.h"
#include "nexo/stats_info.h"

namespace nexo {

// Which pictures carry an SEI message.
struct NexoSeiOptions {
  int repeatCount = 1;
  int delayMs = 0;
  bool keyFramesOnly = false;
};

enum class NexoVoiceChanger {
  kOff = 0,
  kDeep = 1,
  kHigh = 2,
  kHigher = 3,
  kPhaser = 4,
  kRobot = 5,
  kHall = 6,
  kEcho = 7,
  kKeyShift = 8,
  kDeepHall = 9,
};

struct NexoCameraInfo {
  float maxZoom = 0;
  float exposure = 0;
  float minExposure = 0;
  float maxExposure = 0;
};

// Pushes one live stream: camera and microphone, or the application's own media.
//
//   nexo::NexoLivePusher pusher;
//   auto error = pusher.initWithConfig({.width = 1280, .height = 720, .targetVideoBitrate = 2000});
//   if (!error) error = pusher.startPush("rtmp://example.com/live/key");
//   …
//   pusher.stopPush();
//
// Its states are  new ─initWithConfig▶ initialised ─startPreview▶ previewing ─startPush▶ pushing.
// A call needs a preview or a push unless its comment says otherwise.
//
// Any thread may call. A call returns when its work is done, unless its name ends in "Async".
// Nothing throws.
class NEXO_EXPORT NexoLivePusher {
 public:
  static std::string getSDKVersion();

  NexoLivePusher();
  // Stops everything. No delegate is called once it has returned.
  ~NexoLivePusher();

  NexoLivePusher(const NexoLivePusher&) = delete;
  NexoLivePusher& operator=(const NexoLivePusher&) = delete;

  // ---- Delegates; in any state ----

  void setErrorDelegate(std::weak_ptr<NexoLivePusherErrorDelegate> delegate);
  void setInfoDelegate(std::weak_ptr<NexoLivePusherInfoDelegate> delegate);
  void setNetworkDelegate(std::weak_ptr<NexoLivePusherNetworkDelegate> delegate);
  void setBGMDelegate(std::weak_ptr<NexoLivePusherBGMDelegate> delegate);
  void setSnapshotDelegate(std::weak_ptr<NexoLivePusherSnapshotDelegate> delegate);
  void setCustomFilterDelegate(std::weak_ptr<NexoLivePusherCustomFilterDelegate> delegate);
  void setCustomDetectorDelegate(std::weak_ptr<NexoLivePusherCustomDetectorDelegate> delegate);
  void setAudioSampleDelegate(std::weak_ptr<NexoLivePusherAudioSampleDelegate> delegate);

  // ---- Life cycle ----

  // Checks the configuration and opens the sound devices. May be tried again after a failure.
  NexoLivePushError initWithConfig(const NexoLivePushConfig& config);

  // Opens the camera and starts rendering.
  NexoLivePushError startPreview(const NexoPreviewView& view = {});
  void startPreviewAsync(const NexoPreviewView& view = {});
  // Stops a push first.
  NexoLivePushError stopPreview();

  // `url` starts with "rtmp://" or, for the real-time protocol, "vrtc://". An RTMP push has reached
  // its server when this returns. If a real-time push fails, `fallbackUrl` (RTMP) takes over.
  //
  // Without a preview, the camera is opened for the length of the push. The application's own
  // pictures then go straight to the encoder, which is much cheaper and needs no OpenGL; but pause,
  // snapshots, overlays, mixed video, mirroring and the filter need `startPreview` first.
  NexoLivePushError startPush(const std::string& url, const std::string& fallbackUrl = {});
  void startPushAsync(const std::string& url, const std::string& fallbackUrl = {});

  // The rest of this group needs a push.
  NexoLivePushError stopPush();
  // Stops the camera and pushes the pause image, if one is set. The sound goes on.
  NexoLivePushError pausePush();
  NexoLivePushError resumePush();
  // Stops the push and the preview and starts both again, `delayMs` later. Watermarks and push
  // images stay; animated images and mixed video streams must be added again.
  NexoLivePushError restartPush(int delayMs = 0);
  void restartPushAsync(int delayMs = 0);
  // Makes a new connection and leaves the rest running. `url` may replace the push's URL with
  // another of the same protocol, such as one with a fresh key.
  NexoLivePushError reconnectPush(const std::string& url = {});
  void reconnectPushAsync(const std::string& url = {});

  // ---- State; in any state ----

  bool isPushing() const;
  // Of the current or the last push.
  std::string getPushURL() const;
  // Identifies a real-time push to its server's operator; otherwise empty.
  std::string getTraceId() const;
  // As given to `initWithConfig`.
  std::optional<NexoLivePushConfig> getLivePusherConfig() const;
  // Nothing without a preview or a push, but the totals of the push that ended last (pictures,
  // sound frames and bytes sent, pictures and sound packets dropped, and the bitrate it aimed at
  // last), until the next starts.
  std::optional<NexoLivePushStatsInfo> getLivePushStatusInfo() const;

  // ---- The application's own media, with `externMainStream`; these do not wait ----

  // A picture of another size than the configured one is scaled, and cropped to its shape.
  NexoLivePushError sendVideoFrame(const NexoVideoFrame& frame);
  NexoLivePushError sendPixelBuffer(NexoPixelBuffer buffer);
  // Needs `externVideoEncoded` and a push. The bytes reach the server as they are.
  NexoLivePushError sendEncodedVideoFrame(const NexoEncodedVideoFrame& frame);
  NexoLivePushError sendAudioFrame(const NexoAudioFrame& frame);

  // ---- Camera. What the device cannot do is ignored. ----

  NexoLivePushError switchCamera();
  NexoLivePushError setAutoFocus(bool enabled);
  // `x` and `y` are fractions of the picture.
  NexoLivePushError focusCameraAtPoint(float x, float y, bool autoFocus);
  NexoLivePushError setZoom(float factor);
  NexoLivePushError setExposure(float exposure);
  NexoLivePushError setFlash(bool on);
  // All zero unless a camera is running.
  NexoCameraInfo getCameraInfo() const;

  // ---- Video ----

  // In kbit/s. These two need a push.
  NexoLivePushError setTargetVideoBitrate(int kbps);
  NexoLivePushError setMinVideoBitrate(int kbps);
  // The size of the pushed picture. Needs no preview.
  NexoLivePushError changeResolution(int width, int height);
  NexoLivePushError setPushMirror(bool mirror);
  NexoLivePushError setPreviewMirror(bool mirror);
  NexoLivePushError setPreviewDisplayMode(NexoDisplayMode mode);

  // Hands `count` pictures, `intervalMs` apart, to the snapshot delegate. They show what the
  // preview shows.
  NexoLivePushError snapshot(int count = 1, int intervalMs = 0);
  // Puts up to 4000 bytes into the video as an SEI message, in place of one that still waits.
  // Needs a push.
  NexoLivePushError sendSeiMessage(std::span<const uint8_t> data, NexoSeiOptions options = {});

  // ---- Pictures on top of the video; they last until the preview stops ----

  NexoLivePushError addWatermark(const std::string& pngPath, NexoRect rect);
  NexoLivePushError addWatermark(const NexoImage& image, NexoRect rect);
  NexoLivePushError setWatermarkVisible(bool visible);
  // Loops the numbered PNG files that the "config.json" in `directory` describes. The height always
  // follows from the width; `rect.height` only places the centre.
  NexoIdResult addAnimatedImages(const std::string& directory, NexoRect rect, bool flip = false);
  NexoLivePushError removeAnimatedImages(int id);
  // What is pushed in place of the video while paused, and while the network is poor. Either may be
  // empty.
  NexoLivePushError setPushImages(const NexoImage& paused, const NexoImage& networkPoor);

  // ---- Further streams from the application; the `send…` calls do not wait ----

  NexoIdResult addMixVideo(const NexoMixVideoStream& stream);
  NexoLivePushError sendMixVideoFrame(int id, const NexoVideoFrame& frame);
  NexoLivePushError moveMixVideo(int id, NexoRect rect);
  // A second call turns it back.
  NexoLivePushError mirrorMixVideo(int id);
  NexoLivePushError removeMixVideo(int id);

  NexoIdResult addMixAudio(const NexoMixAudioStream& stream);
  NexoLivePushError sendMixAudioSamples(int id, std::span<const int16_t> samples);
  NexoLivePushError removeMixAudio(int id);

  // ---- Sound. A volume is a step from 0 to 10, of which 4 leaves the level alone. ----

  // Pushes silence in place of all sound.
  NexoLivePushError setMute(bool mute);
  // These four concern the microphone.
  NexoLivePushError setCaptureVolume(int volume);
  NexoLivePushError setAudioDenoise(bool enabled);
  NexoLivePushError setVoiceChanger(NexoVoiceChanger voice);
  // 0 is off; 1 to 8 are rooms.
  NexoLivePushError setReverb(int preset);
  // Ear-back plays the pushed sound to its speaker, and works only once a headset is declared.
  NexoLivePushError setHeadsetConnected(bool connected);
  NexoLivePushError setEarBack(bool enabled);

  // ---- Background music; the outcome goes to its delegate ----

  // A WAV, MP3 or AAC file, by path or HTTP URL, in place of any that is playing. The speaker paces
  // it, so a push whose sound comes from the application cannot have any.
  NexoLivePushError startBGMAsync(const std::string& path);
  NexoLivePushError stopBGMAsync();
  NexoLivePushError pauseBGMAsync();
  NexoLivePushError resumeBGMAsync();
  // Music loops unless it is told not to.
  NexoLivePushError setBGMLoop(bool loop);
  NexoLivePushError setBGMVolume(int volume);

 private:
  class Impl;

  std::unique_ptr<Impl> impl_;
};

}  // namespace nexo
