#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "audio/common/audio_plugin.h"

namespace avcore {

class IBGMPlayer;

// Plays the background music and sends it downstream, to the mixer, as `wend::WENDAudioFrame`s.
// What happens to the music reaches the engine as `kEventBgm…` events, and every failure of a
// player as `kErrBgmOpen`.
//
// Any thread may call; the commands block until the plugin's queue has run them. In a state that
// does not allow them they return `kErrPusherWrongState`.
class LivePlayerPlugin : public AudioPlugin {
 public:
  static constexpr int32_t kNoSourceId = -112;

  LivePlayerPlugin(MicroCoreHandler* handler, int id);
  ~LivePlayerPlugin() override;

  // Also ends the player, so that no event follows.
  int CommonUninit() override;

  // Makes the player, unless there is one. The format is the one it starts decoding to.
  int InitPlay(bool use_external_player, int sample_rate, int channels);
  int UnInitPlay();

  // `url` is a path, or an http or https URL, of at least 4 characters (else -1). Resumes instead
  // if the music is paused. The other arguments serve when there is no player yet.
  int Start(const std::string& url, bool use_external_player, int sample_rate, int channels);
  int Pause();
  int Resume();
  int Stop();
  // Music loops until it is told not to.
  int LoopReq(bool loop);

  // The answer to an `AudioPlayBGMReq`: the built-in player advances only by these. A request in a
  // new format starts the music again in that format. Unlike the commands it only queues the
  // request and returns, so that the speaker's thread, which asks every 10 ms, waits neither for
  // the decoding nor for a command of the plugin's queue.
  void NeedMorePlayData(int channels, int sample_rate, int size_bytes);

  // The id of the music's source in the mixer, which every frame carries. These do not block.
  int32_t source_id() const { return source_id_; }
  void set_source_id(int32_t source_id) { source_id_ = source_id; }

 private:
  friend class BGMPlayerListener;

  enum class State { kNone = 0, kInitialized = 1, kPlaying = 3, kPaused = 5, kStopped = 7 };

  void CreateBGMPlayer(bool use_external_player, int sample_rate, int channels);
  void DropPlayer();
  bool IsActive() const { return state_ == State::kPlaying || state_ == State::kPaused; }
  // On the player's thread.
  bool BGMPlayerAudioData(std::span<const std::byte> pcm, platform::PcmFormat format);

  std::unique_ptr<IBGMPlayer> player_;  // Null exactly in `kNone`.
  State state_ = State::kNone;
  bool loop_ = true;
  std::atomic<int32_t> source_id_ = kNoSourceId;
};

}  // namespace avcore
