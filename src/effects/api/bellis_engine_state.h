// What a BellisEngine keeps: its configuration, the queued settings, the media engine with its
// subscription flags, the frame bookkeeping, and its two threads. The settings list, the
// configuration and the delegate are shared with the application's threads and locked; the rest
// belongs to the frame thread, except the flags marked atomic.

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "effects/api/face_rehearsal.h"
#include "effects/api/settings_queue.h"
#include "effects/base/ref.h"
#include "effects/base/task_thread.h"
#include "effects/media/beauty_media_engine.h"
#include "nexo/effects/bellis_engine.h"

namespace platform {
class EglContext;
}  // namespace platform

namespace bellis {

// The pixel-process thread's name.
inline constexpr const char* kPixelProcessThreadName = "corvyn_bellis_pixel_process_thread";

// Reads gravity once at start and then every interval, on a thread of its own, and hands each
// reading to `update`. Stopping joins the thread.
class GravityTracker {
 public:
  GravityTracker(std::chrono::milliseconds interval, std::function<void()> update);
  ~GravityTracker();
  GravityTracker(const GravityTracker&) = delete;
  GravityTracker& operator=(const GravityTracker&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable stop_changed_;
  bool stop_ = false;
  std::thread thread_;
};

struct BellisEngine::State {
  // Application threads.
  mutable std::mutex mutex;  // Over the three members below.
  SettingsQueue settings;
  std::shared_ptr<BellisEngineConfigInfo> config;
  std::weak_ptr<BellisEngineDelegate> delegate;

  // Frame thread.
  SharedRef<BeautyMediaEngine> media;
  bool media_init_ok = false;
  bool gesture_subscribed = false;
  bool expression_subscribed = false;
  bool auto_face_shape_subscribed = false;
  bool face_detect_subscribed = false;
  bool body_detect_subscribed = false;
  uint64_t last_width = 0;
  uint64_t last_height = 0;
  bool custom_viewport = false;
  bool custom_out_rect = false;
  std::thread::id render_thread;
  BXPixelBufferRef in_pixel_buffer_bgra;
  // Every setting the media engine has taken, kept by the queue's rules (the last value of each),
  // for a rehearsal to take in turn.
  SettingsQueue applied;
  FaceRehearsal face_rehearsal;
  bool first_face_told = false;  // whether the log has said when the first face was drawn

  std::atomic<bool> face_line{false};
  std::atomic<bool> did_process_texture{false};
  std::atomic<bool> motion_observe_actived{false};
  std::atomic<bool> pixel_process_thread_actived{false};
  std::atomic<int32_t> camera_rotate{0};
  std::atomic<int32_t> shedding{0};
  std::atomic<int64_t> process_pixel_buffer_result_code{0};

  // Delegate calls: every subscription carries the epoch it was made in, and a posted call runs
  // only while that epoch holds. clearEngine moves to the next one under the lock, so no call of
  // an older media engine reaches the delegate once it returns.
  std::recursive_mutex delivery_mutex;
  std::atomic<uint64_t> delivery_epoch{0};

  // Threads, started by updateConfigInfo and stopped by destroyEngine, which hold the engine.
  std::mutex thread_mutex;  // Over the members below.
  std::shared_ptr<QueueTaskThread> pixel_process_thread;
  std::unique_ptr<GravityTracker> motion_tracker;
  std::shared_ptr<BellisEngine> held_by_threads;

  std::shared_ptr<BellisEngineConfigInfo> Config() const {
    std::lock_guard lock(mutex);
    return config;
  }
};

// The GL context that the media engine made for itself; null without one (a texture engine draws
// in the caller's).
platform::EglContext* OwnGlContext(const BeautyMediaEngine* media);

// Applies the queued settings in order (frame thread).
void UpdateSettingsInternal(BellisEngine& engine, BellisEngine::State& state);
// Action 0: a media-engine beauty type, or a delegate subscription (frame thread).
void SetBellisBeautyTypeInternal(BellisEngine& engine, BellisEngine::State& state, int64_t type,
                                 bool enable, int64_t mode);

}  // namespace bellis
