// The two sides between the live player plugin and a player of background music.

#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "platform/sound/pcm_format.h"

namespace avcore {

class LivePlayerPlugin;

enum class BGMPlayerState {
  kPlaying = 3,  // Also after a pause, and at each turn of a loop.
  kPaused = 4,
  kStopped = 5,
  kCompleted = 6,
};

// Called on the plugin's thread. Once a player has been destroyed its listener hears no more.
class IBGMPlayer {
 public:
  virtual ~IBGMPlayer() = default;

  // Whether to start once prepared.
  virtual void SetAutoPlay(bool auto_play) = 0;
  virtual void SetUrlSource(const std::string& url) = 0;
  virtual void SetLoop(bool loop) = 0;
  virtual void Prepare() = 0;
  virtual void Start() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  virtual void Stop() = 0;
  // A player that is pulled answers, if at all, through its listener before it returns.
  virtual void NeedMorePlayData(int channels, int sample_rate, int size_bytes) = 0;
};

// Turns what a player reports into the plugin's events and frames. Any thread; one call at a time
// gets through.
class BGMPlayerListener {
 public:
  // `player_service` must outlive the player.
  explicit BGMPlayerListener(LivePlayerPlugin& player_service) : player_service_(player_service) {}

  void onProgress(int64_t progress_ms, int64_t duration_ms);
  void onStatusChanged(BGMPlayerState state);
  void onError(int code, const std::string& message, const std::string& extra);
  // Interleaved 16-bit samples. Returns whether they were taken.
  bool onAudioData(std::span<const std::byte> pcm, platform::PcmFormat format);

 private:
  std::mutex mutex_;
  LivePlayerPlugin& player_service_;
};

}  // namespace avcore
