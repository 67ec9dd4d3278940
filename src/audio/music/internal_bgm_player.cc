/*
 * Joins the built-in `AudioMusicPlayer` to the plugin's player interface: commands and pulls go
 * down to it, and its reports come back through the delegate methods to the listener. Those
 * methods run with the player's lock held, so they only pass the report on and must not call
 * `player_`.
 */
#include "audio/music/internal_bgm_player.h"

#include <utility>

#include "audio/common/audio_plugin.h"
#include "base/logging.h"

namespace avcore {
namespace {

constexpr char kTag[] = "ZorvLiveiOSInternalPlayerBGMPlayer";

}  // namespace

// The delegate is a private base, so the conversion has to be made here, where it is accessible;
// `make_shared` could not make it.
ZorvLiveiOSInternalPlayerBGMPlayer::ZorvLiveiOSInternalPlayerBGMPlayer(
    std::shared_ptr<BGMPlayerListener> listener, platform::PcmFormat format)
    : listener_(std::move(listener)),
      format_(format),
      player_(std::make_shared<audio::AudioMusicPlayer>(
          static_cast<audio::AudioMusicPlayerDelegate&>(*this))) {
  NEXO_LOGF(LS_DEBUG, kTag, "PlayerCallback init");
}

ZorvLiveiOSInternalPlayerBGMPlayer::~ZorvLiveiOSInternalPlayerBGMPlayer() {
  NEXO_LOGF(LS_DEBUG, kTag, "PlayerCallback stop");
  // Must come before the members go, since the player reports to this object until the call
  // returns.
  player_->uninitPlay();
}

void ZorvLiveiOSInternalPlayerBGMPlayer::SetUrlSource(const std::string& url) {
  NEXO_LOGF(LS_DEBUG, kTag, "setUrlSource %s", audio::MaskMusicUrl(url).c_str());
  player_->setUrl(url);
}

void ZorvLiveiOSInternalPlayerBGMPlayer::NeedMorePlayData(int channels, int sample_rate,
                                                          int size_bytes) {
  player_->NeedMorePlayData(MakePcmFormat(sample_rate, channels), size_bytes);
}

void ZorvLiveiOSInternalPlayerBGMPlayer::onPcmFrame(std::span<const int16_t> samples,
                                                    platform::PcmFormat format) {
  // Views the samples as bytes without copying them. Whether they were taken is not passed back.
  listener_->onAudioData(std::as_bytes(samples), format);
}

void ZorvLiveiOSInternalPlayerBGMPlayer::onPlayStateChange(BGMPlayerState state) {
  listener_->onStatusChanged(state);
}

void ZorvLiveiOSInternalPlayerBGMPlayer::onPlayProgress(int64_t progress_ms, int64_t duration_ms) {
  listener_->onProgress(progress_ms, duration_ms);
}

void ZorvLiveiOSInternalPlayerBGMPlayer::onPlayError(audio::MusicError error, const char* message) {
  listener_->onError(static_cast<int>(error), message, "");
}

}  // namespace avcore
