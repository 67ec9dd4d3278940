/*
 * Declares a music player that commands an `AudioMusicPlayer` and is at the same time its
 * delegate, so both directions meet in one object. After `Prepare` or `Start` the music advances
 * only by `NeedMorePlayData`, which can deliver sound through `onPcmFrame`.
 */
#pragma once

#include <memory>
#include <string>

#include "audio/music/audio_music_player.h"
#include "audio/music/bgm_player.h"

namespace avcore {

// Background music through the built-in player, which starts as soon as it is prepared.
class ZorvLiveiOSInternalPlayerBGMPlayer final : public IBGMPlayer,
                                                 private audio::AudioMusicPlayerDelegate {
 public:
  // `format` serves until a pull asks for another.
  ZorvLiveiOSInternalPlayerBGMPlayer(std::shared_ptr<BGMPlayerListener> listener,
                                     platform::PcmFormat format);
  ~ZorvLiveiOSInternalPlayerBGMPlayer() override;

  // Has no effect, so a caller that wants the music to wait must hold back `Prepare`.
  void SetAutoPlay(bool /*auto_play*/) override {}
  void SetUrlSource(const std::string& url) override;
  void SetLoop(bool loop) override { player_->setLoop(loop); }
  void Prepare() override { Start(); }
  // Uses the format from construction even if pulls have since moved to another; the next pull in
  // that other format then starts the music again.
  void Start() override { player_->startPlay(format_); }
  void Pause() override { player_->pausePlay(); }
  void Resume() override { player_->resumePlay(); }
  void Stop() override { player_->stopPlay(); }
  void NeedMorePlayData(int channels, int sample_rate, int size_bytes) override;

 private:
  void onPcmFrame(std::span<const int16_t> samples, platform::PcmFormat format) override;
  void onPlayStateChange(BGMPlayerState state) override;
  void onPlayProgress(int64_t progress_ms, int64_t duration_ms) override;
  void onPlayError(audio::MusicError error, const char* message) override;

  const std::shared_ptr<BGMPlayerListener> listener_;
  const platform::PcmFormat format_;
  const std::shared_ptr<audio::AudioMusicPlayer> player_;
};

}  // namespace avcore
