#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/camera_control_req.h"
#include "core/live_custom_filter.h"
#include "core/live_pusher_config.h"
#include "core/micro_core.h"
#include "diagnostics/crash/crash_manager.h"
#include "engine/bitrate_monitor.h"
#include "engine/frame_rate_governor.h"
#include "engine/plugin_slots.h"
#include "engine/plugin_statistics.h"
#include "engine/process_settings.h"
#include "engine/results.h"
#include "engine/snapshot_callback.h"

namespace engine {

struct DeviceNames {
  std::array<std::string, 2> cameras = {};  // By camera position.
  platform::SoundDevices sound = {};
};

struct PreviewTarget {
  std::shared_ptr<platform::PreviewSurface> view = {};  // May be null.
  int width = 0;                                        // 0 follows the view.
  int height = 0;
};

struct MixVideoStreamInfo {
  avcore::CustomVideoSource source = {};
  avcore::NormalizedRect rect = {};
  bool adjust = true;  // The height follows from the width.
};

// H.264 from the application, in the form of `avcore::VideoPacket`.
struct EncodedVideoData {
  std::span<const uint8_t> data;
  int64_t pts_us = 0;  // Wall clock.
  int64_t dts_us = 0;
  avcore::FrameKind kind = avcore::FrameKind::kVideo;
  int width = 0;
  int height = 0;
};

// The engine behind one pusher. It makes the plugins, links them into the preview and push
// pipelines, steers them once a second and turns their messages into events.
//
//   camera mode   capture ─▶ detect ─▶ render ─────────────────▶ video encoder ─┐
//   stream mode   custom input ─▶ [render | canvas] ─▶ [sharpen] ─▶      〃      ├─▶ pusher
//   both          [audio device, music] ─▶ audio process ─▶ audio encoder ──────┘
//
// Any thread may call. Whatever changes the graph runs on the engine's queue, as do the control
// loop and the event callback, and its caller waits; `Post` makes a call that does not. Settings
// and media input run on the caller's thread. An operation returns `kOk`, a code of
// engine/results.h or that of the plugin that failed. Unless it says otherwise it needs a preview,
// and a video operation is refused in an audio-only push, and the reverse.
class NativeLivePusher {
 public:
  enum class State { kCreated = 1, kInitialized = 2, kPreviewing = 3 };

  explicit NativeLivePusher(PusherFactory make_pusher = MakePusher);
  // Not on one of the engine's own threads.
  ~NativeLivePusher();

  // ---- native_live_pusher.cc: life cycle ----

  // Camera mode. After a failure the engine is as new.
  int InitWithConfig(const avcore::LivePusherConfig& config, const DeviceNames& devices,
                     avcore::LivePusherEventCallback callback, void* context);
  // Ends the engine's useful life.
  int UnInit();

  // Runs `task` on the engine's queue, where several operations can be made as one.
  int Invoke(const rtc::Location& location, const std::function<int()>& task);
  int Post(const rtc::Location& location, std::function<void()> task);
  bool IsOnQueue() const { return task_queue_->IsCurrent(); }

  State state() const { return state_; }
  bool is_pushing() const { return pushing_; }
  bool is_paused() const { return paused_; }
  // In stream mode: from the first preview on.
  bool HasRenderer() const { return plugins().render != nullptr; }
  avcore::LivePusherConfig config() const { return Read(&Shared::config); }
  // A stop keeps it.
  std::string push_url() const { return Read(&Shared::push_url); }

  // ---- pipelines.cc ----

  // With `camera_with_push`, the preview is that of a push about to start: the camera starts with
  // the push, once the push takes pictures, so that the camera's first picture is the push's.
  int StartPreview(PreviewTarget target, bool camera_with_push = false);
  int StopPreview();
  // Succeeds even if the connection fails; the pusher reports that as an event.
  int StartPush(const std::string& url);
  // What the pusher said to the last start. Engine queue only.
  int connect_result() const { return connect_result_; }
  // What the event that the pusher raised with that answer carried (what the server answered, or
  // what the connection met); empty when it raised none or the start succeeded. Engine queue only.
  const avcore::LivePusherCallbackData& connect_answer() const { return connect_answer_; }
  int StopPush();
  // Ends the running pusher's connect, if one is in progress, within 100 ms and without waiting
  // for the engine's queue, on which the connect may be blocking. Any thread.
  void InterruptConnect();
  // Pushes the stored URL again, if there is one, even after a stop.
  int Restart(int sleep_ms);
  // While one lives, the delay of a restart ends at once: a stop or the pusher's end that waits
  // behind the restart on the engine's queue would otherwise wait for the whole delay, which may
  // be any length. What the restart does after its delay is left as it is. Any thread.
  class RestartDelayCut {
   public:
    explicit RestartDelayCut(NativeLivePusher& engine);
    ~RestartDelayCut();
    RestartDelayCut(const RestartDelayCut&) = delete;
    RestartDelayCut& operator=(const RestartDelayCut&) = delete;

   private:
    NativeLivePusher& engine_;
  };
  // `url` must be of the running push's transport.
  int ReconnectPush(const std::string& url);
  // What the event that said the last ReconnectPush failed carried (what the server answered, or
  // what the last attempt met); empty before a failure, and when it raised none. Any thread.
  avcore::LivePusherCallbackData reconnect_answer() const {
    return Read(&Shared::reconnect_answer);
  }
  int Pause();
  int Resume();

  // ---- external_stream.cc: stream mode, in which the application supplies the media ----

  int InitStream(const avcore::LivePusherConfig& config, const DeviceNames& devices,
                 avcore::LivePusherEventCallback callback, void* context);
  int StartPreviewStream(PreviewTarget target);
  int StopPreviewStream();
  // Needs no preview. Without one, pictures go straight to the encoder and no GL context is made;
  // unless an orientation is configured, which takes the canvas and pictures of the encoded size.
  int StartPushStream(const std::string& url);
  int StopPushStream();
  int DestroyStream();

  // The caller fills in the picture, its geometry and its time.
  // Makes the bytes of a picture that its queue will take, for a caller that would otherwise copy
  // a picture only to see it refused.
  using FillPicture = std::function<void(wend::CustomVideoFrame&)>;
  // A picture given with `fill` has only its description until its queue has room for it.
  int InputStreamVideoData(std::shared_ptr<wend::CustomVideoFrame> frame,
                           const FillPicture& fill = {});
  int InputStreamPixelBuffer(std::shared_ptr<wend::CustomVideoFrame> frame);
  int InputEncodedVideoData(const EncodedVideoData& video);
  int InputStreamAudioData(std::span<const int16_t> samples, platform::PcmFormat format,
                           int64_t pts_us);

  // ---- events.cc: the application's functions; in any state ----

  // No event reaches the callback from now on, not even one that is queued.
  void ClearEventContext() { event_context_ = nullptr; }
  // Runs on the thread that raises an event, with its code, once the event has its place among
  // the events and before it is on its way to the engine's queue. Set before the first event.
  void SetEventNumberedHookForTesting(std::function<void(int64_t code)> hook) {
    numbered_hook_ = std::move(hook);
  }
  // Whether this thread is in the callback, called from inside an engine task that waits for a
  // server: that task is in the middle of its steps, and an operation called from there must wait
  // until it has ended. Any thread.
  bool IsCallbackInsideTask() const { return IsOnQueue() && telling_inside_task_; }
  // Without `passes`, the filter is taken to draw every picture; without `shed`, it is not told
  // when the push is short of processor.
  int SetCustomFilterCallbacks(void* context, avcore::FilterCreateFunction create,
                               avcore::FilterProcessFunction process,
                               avcore::CustomFilter::DestroyFunction destroy,
                               avcore::FilterPassesFunction passes = nullptr,
                               avcore::FilterShedFunction shed = nullptr);
  int SetCustomDetectorCallbacks(void* context, avcore::DetectorCreateFunction create,
                                 avcore::DetectorProcessFunction process,
                                 avcore::CustomDetector::DestroyFunction destroy,
                                 avcore::DetectorWatchesFunction watches = nullptr);
  void SetSnapshotCallback(SnapshotCallback::Function function, void* context);
  void SetAudioSampleCallback(avcore::AudioDataObserverCallback::Function function, void* context);

  // ---- video_settings.cc ----

  int SwitchCamera();
  int SetCameraAutoFocus(bool auto_focus);
  int SetCameraFocusOnPoint(float x, float y, bool auto_focus);
  int SetCameraZoom(float zoom);  // Needs no preview.
  int SetCameraExposure(float exposure);
  int SetFlash(bool flash);
  // These four give 0 when refused.
  float GetCameraMaxZoom();
  float GetCameraExposure();
  float GetCameraMinExposure();
  float GetCameraMaxExposure();

  int SetPushMirror(bool mirror);
  int SetPreviewMirror(bool mirror);
  int SetDisplayMode(int mode);
  // These two need a push.
  int SetMaxVideoBitrate(int kbps);
  int SetMinVideoBitrate(int kbps);
  // These three need no preview.
  int ChangeResolution(int width, int height);
  int ChangeCustomVideoResolution(int width, int height);
  // From now on the video arrives encoded, and its statistics come from its packets.
  int SetIosScreenPusherFlag();

  // ---- overlays.cc: the x and y of a rectangle are its centre ----

  int AddWaterMark(const std::string& path, const avcore::NormalizedRect& rect);
  int AddWaterMarkBuffer(avcore::RgbaPixels pixels, const avcore::NormalizedRect& rect);
  int SetWaterMarkVisible(bool visible);
  // Returns the animation's id, or a negative code.
  int AddAnimatedImages(const avcore::RenderAddDynamicAdonsReq& request);
  int RemoveAnimatedImages(int id);
  int AddPushImage(avcore::RgbaPixels pause_image, avcore::RgbaPixels network_poor_image);
  // A delay report goes to an RTMP push only.
  int AddSeiInfo(std::span<const uint8_t> data, const avcore::SeiRules& rules);
  int Snapshot(int count, int interval_ms);

  // ---- audio_controls.cc ----

  int SetMute(bool mute);
  int SetHeadSet(bool on);
  int SetCaptureAudioVolume(int volume);
  int SetBackgroundMusicVolume(int volume);
  int setEarsBack(bool on);
  int setDenoise(bool on);
  int SetVoiceChangerPreMode(int mode);
  int SetVoiceReverbPreMode(int mode);
  // These five are posted; the result says whether that was allowed.
  int startBGMAsync(const std::string& path);
  int stopBGM();
  int pauseBGM();
  int resumeBGM();
  int setBGMLoop(bool loop);

  // ---- mixed_streams.cc: the two that add return an id, or a negative code ----

  int AddMixVideoStream(const MixVideoStreamInfo& stream);
  int InputMixVideoStreamData(int video_id, std::shared_ptr<wend::CustomVideoFrame> frame,
                              const FillPicture& fill = {});
  int RemoveMixVideoStream(int video_id);
  int MixVideoChangePosition(int video_id, const avcore::NormalizedRect& rect);
  // Turns the stream over, whichever way it was.
  int MixVideoMirror(int video_id);
  int AddMixAudioStream(platform::PcmFormat format);
  int InputMixAudioStreamData(int ssrc, std::span<const int16_t> samples, int64_t pts_us);
  int RemoveMixAudioStream(int ssrc);
  // The format of a mixed audio stream; nothing for an id that names none.
  std::optional<platform::PcmFormat> MixAudioFormat(int ssrc);

  // ---- status_info.cc ----

  // Leaves alone the figures whose source does not exist.
  int GetLiveInfo(avcore::LivePushStatusInfo& info) const;
  // What the push that ended last sent and lost of its pictures, and the bitrate its encoder
  // aimed at last.
  struct PushTotals {
    int64_t sent = 0;
    int64_t bytes = 0;
    int64_t lost = 0;
    // Among the lost: those that were on their way to the transport when the push ended.
    int64_t unsettled = 0;
    int64_t sound_sent = 0;  // Audio frames.
    int64_t sound_lost = 0;
    int target_kbps = 0;

    // Puts them in place of the running figures that they stand for.
    void FillStatus(avcore::LivePushStatusInfo& info) const;
  };
  // From the end of a push to the start of the next, also once its preview has stopped, when
  // GetLiveInfo answers nothing. Any thread.
  std::optional<PushTotals> ended_push() const { return Read(&Shared::ended_push); }
  std::string GetTraceId() const;

 private:
  using Plugin = std::shared_ptr<avcore::PluginInterface>;

  // What callers' threads read while the queue writes it, or the reverse.
  struct Shared {
    avcore::LivePusherConfig config;
    PluginSlots plugins;
    std::string push_url;
    PluginStatistics statistics;
    std::shared_ptr<avcore::ExternVideoPacketInfo> extern_video_info;
    // Of the application's last encoded key frame: its size and the parameter sets it began with.
    std::pair<int, int> extern_key_frame_size;
    std::vector<uint8_t> extern_parameter_sets;
    std::map<int, platform::PcmFormat> mix_audio_streams;
    // From the end of a push to the start of the next.
    std::optional<PushTotals> ended_push;
    avcore::LivePusherCallbackData reconnect_answer;
    std::optional<platform::PcmFormat> bgm_format;  // As the speaker last asked for it.
  };

  // These hold the lock for one copy, never across a call.
  template <typename T>
  T Read(T Shared::*member) const {
    const std::lock_guard lock(mutex_);
    return shared_.*member;
  }
  template <typename Change>
  auto Update(Change change) {
    const std::lock_guard lock(mutex_);
    return change(shared_);
  }
  // Returns the value before.
  template <typename T>
  T Store(T avcore::LivePusherConfig::*setting, T value) {
    return Update([&](Shared& shared) { return std::exchange(shared.config.*setting, value); });
  }
  PluginSlots plugins() const { return Read(&Shared::plugins); }

  // Returns the slot's plugin, after making it if need be. Engine queue only.
  template <typename T>
  std::shared_ptr<T> EnsurePlugin(std::shared_ptr<T> PluginSlots::*slot, int id) {
    if (auto existing = plugins().*slot) return existing;
    auto plugin = std::make_shared<T>(&micro_core_, id);
    plugin->CommonInit();
    return Update([&](Shared& shared) { return shared.plugins.*slot = std::move(plugin); });
  }

  bool IsInitialized() const { return state_ != State::kCreated; }
  bool IsPreviewing() const { return state_ == State::kPreviewing; }
  // `kOk` if the state allows a video operation, or an audio one. Logs a wrong state as `refusal`.
  int CheckVideo(rtc::LoggingSeverity severity, std::string_view refusal) const;
  int CheckAudio(rtc::LoggingSeverity severity, std::string_view refusal) const;
  // The same for an operation that needs this plugin: null if it is refused.
  std::shared_ptr<avcore::VideoRenderPlugin> RenderFor(rtc::LoggingSeverity severity,
                                                       std::string_view refusal) const;
  std::shared_ptr<avcore::AudioProcessPlugin2> MixerFor(std::string_view refusal) const;

  // native_live_pusher.cc
  static std::string DumpAsPushed(avcore::LivePusherConfig config);
  int Initialize(const avcore::LivePusherConfig& config, const DeviceNames& devices,
                 const std::function<int()>& build_graph);
  int BuildCameraGraph();
  int OpenAudioDevice(const std::string& caller);
  void SetQualityMode(int mode);
  void DestroyAllPlugins();

  // plugin_steps.cc: each does one thing to one plugin, and succeeds if that plugin is missing.
  int InitVideoCapture();
  int UnInitVideoCapture();
  int startVideoCapture();
  int stopVideoCapture();
  int pauseVideoCapture();
  int resumeVideoCapture();
  void SetCaptureFrameRate(int fps);
  avcore::ImageFormat EncoderInputFormat() const;
  int InitVideoRender(bool display);
  void BindPreviewTarget();
  int UnInitVideoRender();
  int InitVideoCanvas();
  void uninitVideoCanavs();
  int InitAudioCapture();
  int UninitAudioCapture();
  int StartAudioCapture();
  int StopAudioCapture();
  int AddAudioSource(audio_process::AudioSourceType type);
  int InitAudioEncoder(Transport transport);
  int UninitAudioEncoder();
  int InitVideoEncoder();
  int UninitVideoEncoder();

  // pipelines.cc
  int StartPreviewInternal(bool display);
  int StopPreviewInternal();
  int StartPushInternal(const std::string& url);
  int BuildPushPipeline(Transport transport);
  std::shared_ptr<Pusher> SelectPusher(Transport transport);
  avcore::PusherInitReq MakePusherInitReq() const;
  void LinkEncoders(bool linked);
  int LinkVideoChain(bool to_encoder);
  void ReportFeatureUsage();
  int stopPush();
  void EndPushTotals(const PluginSlots& slots);
  // Makes the transport's drop counts in `info` those of this push.
  void CountFromThisPush(avcore::LivePushStatusInfo& info) const;
  void TakeTotalsAtUninit(const Pusher& pusher);
  int RestartInternal(int sleep_ms);
  int ResumePicture();

  // external_stream.cc
  int BuildStreamGraph();
  int SendCustomVideo(int source_id, std::shared_ptr<wend::CustomVideoFrame> frame,
                      const FillPicture& fill = {});
  int SendAudio(int ssrc, std::span<const int16_t> samples, platform::PcmFormat format,
                int64_t pts_us);

  // events.cc; on the thread of whoever sends the message.
  using Event = std::optional<avcore::ExEventMsg>;
  void InitEventNotify(avcore::LivePusherEventCallback callback, void* context);
  void PostEvent(int64_t code, avcore::LivePusherCallbackData params = {});
  int PluginMsgProcess(const std::shared_ptr<const avcore::PluginMsg>& msg);
  Event OnEventNotifyReq(const avcore::EventNotifyReq& notification);
  Event OnCaptureEventNotifyReq(const avcore::CaptureEventNotifyReq& notification);
  Event OnVideoEncoderStateRsp(const avcore::VideoEncoderStateRsp& report);
  Event FilterRestart(int64_t code);
  void DeliverEvent(const avcore::ExEventMsg& event);
  // Engine queue only.
  void DeliverEventsUpTo(uint64_t last);
  int StartTelling(Pusher& pusher);
  int StartWithEventsWaiting(Pusher& pusher);
  bool IsFromConnect() const;
  bool HasEventToTell() const;

  // control_loop.cc
  void OnLooperTick();
  void ReportMediaInfoTick();
  PluginStatistics CollectPluginStats();
  void AdaptFrameRate(const PluginStatistics& statistics);
  void bitrate_control();
  void ReportVerdict(const Adjustment& verdict, int measured_bps);
  void FollowRealtimeEstimate(std::string_view reason);
  void Retarget(int kbps);
  void ChangeResolutionLevel(Adjustment::Kind step);
  void RefreshBitrateMonitor();
  avcore::EncoderRealtimeInfo EncoderStatistics() const;

  // video_settings.cc
  int ControlCamera(const std::string& name, const avcore::CameraControlReq& request);
  float QueryCamera(const std::string& name, float (*query)(avcore::CaptureVideoPlugin&));
  int SetMirror(const std::string& name, bool avcore::LivePusherConfig::*setting, bool mirror,
                int (avcore::VideoRenderPlugin::*flip)());
  int SetBitrateBound(const std::string& name, int avcore::LivePusherConfig::*bound, int kbps);
  void StoreOutputSize(int width, int height);

  // audio_controls.cc
  int PostMusicTask(const rtc::Location& location, std::string_view refusal,
                    std::function<void()> task);
  void StartMusic(const std::string& path);
  void SetMusicPaused(bool paused);
  void stopBGMInternal();
  // On the speaker's thread; it waits for nothing.
  void OnMusicRequest(const avcore::AudioPlayBGMReq& request);

  const LogFileLease log_file_;
  avcore::MicroCoreHandler micro_core_;  // Outlives the plugins.
  const PusherFactory make_pusher_;
  const std::shared_ptr<avcore::SerialTaskQueue> task_queue_;
  const std::shared_ptr<avcore::CustomFilter> custom_filter_;
  const std::shared_ptr<avcore::CustomDetector> custom_detector_;
  const std::shared_ptr<avcore::AudioDataObserverCallback> audio_data_observer_;
  const std::shared_ptr<SnapshotCallback> snapshot_callback_;

  std::atomic<State> state_ = State::kCreated;
  std::atomic<bool> pushing_ = false;
  std::atomic<bool> paused_ = false;
  std::atomic<bool> restarting_ = false;  // Until the new push has started or failed.
  // The RestartDelayCut objects alive, and the restart's delay that waits for one.
  std::mutex restart_delay_mutex_;
  std::condition_variable restart_delay_cut_;
  int restart_delay_cuts_ = 0;
  bool camera_waits_for_push_ = false;  // Engine queue only.
  // Written on the engine's queue, read on the speaker's thread as it asks for music.
  std::atomic<bool> bgm_playing_ = false;
  std::atomic<void*> event_context_ = nullptr;

  // A pusher's start, which waits for its server on a thread of its own while the engine's queue
  // tells the events raised meanwhile.
  struct Connect {
    const avcore::SerialTaskQueue* pusher_queue = nullptr;
    std::thread::id thread;
    // The first event that the pusher raised in its start: it and those after it wait their turn.
    std::optional<uint64_t> held_from;
    std::optional<int> result;
    // The events that the pusher raised in its start, in order.
    std::vector<avcore::ExEventMsg> raised;
  };

  // The events that have been queued and not yet delivered, by their number.
  std::mutex events_mutex_;
  uint64_t next_event_ = 0;
  std::map<uint64_t, avcore::ExEventMsg> waiting_events_;
  std::optional<Connect> connect_;
  std::condition_variable events_changed_;
  std::function<void(int64_t code)> numbered_hook_;

  mutable std::mutex mutex_;
  Shared shared_;

  std::once_flag extern_audio_source_once_;
  int extern_audio_source_id_ = -1;

  // Engine queue only.
  avcore::LivePusherEventCallback event_callback_ = nullptr;
  bool in_event_callback_ = false;
  bool telling_inside_task_ = false;
  std::optional<avcore::CrashManager> crash_manager_;
  DeviceNames devices_;
  bool stream_mode_ = false;
  PreviewTarget preview_target_;
  bool render_inited_ = false;  // The renderer or the canvas.
  int camera_view_id_ = -1;
  std::vector<Plugin> video_chain_;  // As it is linked now, from the source on.
  int connect_result_ = kOk;
  avcore::LivePusherCallbackData connect_answer_;
  BitrateMonitor bitrate_monitor_;
  FrameRateGovernor frame_rate_governor_;
  LostPictures lost_pictures_;
  // What the running transport had dropped before this push: it is made once and serves every
  // push, and its drop counts run on from one to the next.
  std::atomic<int64_t> pictures_dropped_before_ = 0;
  std::atomic<int64_t> sound_dropped_before_ = 0;
  int media_info_ticks_ = 0;
};

}  // namespace engine
