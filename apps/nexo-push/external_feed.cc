#include "external_feed.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>

#include "nexo/live_base.h"

namespace push_app {

ExternalFeed::ExternalFeed(nexo::NexoLivePusher& pusher, const nexo::NexoLivePushConfig& config)
    : pusher_(pusher) {
  if (!config.audioOnly) {
    video_ = OpenVideoSource(config.frontCamera, {config.width, config.height, 1.0 * config.fps});
    fps_ = std::min<double>(video_->format().fps, config.fps);
  }
  if (!config.videoOnly && config.audioFromExternal) sound_ = LoadSound(config.microphone);
}

void ExternalFeed::Start() {
  // Without a sound of its own the feed begins at a whole second, as the library's tone does.
  const auto into_second = std::chrono::microseconds(nexo::NexoLiveBase::nowMicros() % 1'000'000);
  start_ = Clock::now() - (sound_ ? Clock::duration() : into_second);
  if (video_) video_thread_ = std::jthread(std::bind_front(&ExternalFeed::FeedVideo, this));
  if (sound_) sound_thread_ = std::jthread(std::bind_front(&ExternalFeed::FeedSound, this));
}

// Returns whether to go on. A stop ends the wait at once: a clip may give a picture only every few
// minutes, and the push ends when it is told to, not when the next one falls due.
bool ExternalFeed::SleepUntil(double seconds, const std::stop_token& stop) const {
  const auto due =
      start_ + std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(seconds));
  std::unique_lock lock(wait_mutex_);
  wake_.wait_until(lock, stop, due, [] { return false; });
  return !stop.stop_requested();
}

void ExternalFeed::FeedVideo(std::stop_token stop) {
  const VideoFormat format = video_->format();
  const auto hand_over = [&](double tick, double seconds) {
    pusher_.sendVideoFrame({.data = video_->Picture(std::llround(tick * format.fps / fps_)),
                            .width = format.width,
                            .height = format.height,
                            .ptsUs = 1 + std::llround(1e6 * seconds)});
  };
  // The picture of this moment goes at once, stamped with this moment: the next to fall due may
  // be minutes away in a slow clip, and the stream, its sound too, waits for its first picture.
  // A picture stamped with a time already past would reach the library late, and its clock
  // follows a late first picture's lateness. Each after it goes when it falls due.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
  double tick = std::floor(elapsed * fps_);
  hand_over(tick, elapsed);
  for (++tick; SleepUntil(tick / fps_, stop); ++tick) hand_over(tick, tick / fps_);
}

void ExternalFeed::FeedSound(std::stop_token stop) {
  const auto& [sample_rate, channels, samples] = *sound_;
  const size_t block_size = static_cast<size_t>(sample_rate / 100) * channels;
  for (size_t sent = 0; SleepUntil(static_cast<double>(sent) / channels / sample_rate, stop);) {
    const auto rest = std::span(samples).subspan(sent % samples.size());
    const auto block = rest.first(std::min(block_size, rest.size()));
    pusher_.sendAudioFrame({block, sample_rate, channels});
    sent += block.size();
  }
}

}  // namespace push_app
