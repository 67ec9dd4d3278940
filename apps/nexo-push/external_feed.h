#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "media_sources.h"
#include "nexo/live_pusher.h"

namespace push_app {

// Hands pictures and sound to a pusher as they fall due, from `Start` until it is destroyed.
class ExternalFeed {
 public:
  // Opens the sources that `config` names. Throws `BadInput`.
  ExternalFeed(nexo::NexoLivePusher& pusher, const nexo::NexoLivePushConfig& config);

  void Start();

 private:
  using Clock = std::chrono::steady_clock;

  bool SleepUntil(double seconds, const std::stop_token& stop) const;
  void FeedVideo(std::stop_token stop);
  void FeedSound(std::stop_token stop);

  nexo::NexoLivePusher& pusher_;
  std::unique_ptr<VideoSource> video_;
  double fps_ = 0;  // What is fed: the source's rate, or less if less was asked for.
  std::optional<Sound> sound_;
  Clock::time_point start_;
  // What each feeding thread sleeps on until its next picture or block falls due, or it is stopped.
  mutable std::mutex wait_mutex_;
  mutable std::condition_variable_any wake_;
  std::jthread video_thread_;
  std::jthread sound_thread_;
};

}  // namespace push_app
