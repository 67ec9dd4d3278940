/*
 * Supplies background music that runs without pulls from its user, either through a registered
 * `ExternalPlayer` or through the built-in player driven by a main queue timer. In the first case
 * commands go straight to the external player, and its frames, states, progress and errors come
 * back through a callback object that both sides share and that can be cut off from the listener.
 * In the second the timer pulls block after block, and the decoded sound reaches the listener
 * during those pulls. Both ignore `NeedMorePlayData` from outside.
 */
#include "audio/music/external_bgm_player.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "audio/music/external_player.h"
#include "audio/music/internal_bgm_player.h"
#include "base/logging.h"
#include "media/audio_block.h"
#include "os/clock.h"
#include "platform/main_queue.h"

namespace avcore {
namespace {

using audio::ExternalPlayer;

constexpr char kTag[] = "ZorvLiveiOSCorvynPlayerBGMPlayer";
// The external player is asked for this format whatever `fallback_format` says.
constexpr platform::PcmFormat kRenderingFormat = {.sample_rate = 44100, .channels = 2};

// Passes on what the external player reports, until `stop`.
class CorvynPlayerCallback final : public ExternalPlayer::Delegate {
 public:
  explicit CorvynPlayerCallback(std::shared_ptr<BGMPlayerListener> listener)
      : listener_(std::move(listener)) {
    NEXO_LOGF(LS_DEBUG, kTag, "PlayerCallback init");
  }
  ~CorvynPlayerCallback() override { NEXO_LOGF(LS_DEBUG, kTag, "PlayerCallback dealloc"); }

  // Waits for a report in progress.
  void stop() {
    NEXO_LOGF(LS_DEBUG, kTag, "PlayerCallback stop");
    const std::lock_guard lock(mutex_);
    // Later reports find null and are dropped. This matters because the external player shares
    // this object and may call it after its owner has gone.
    listener_.reset();
  }

  bool onRenderingFrame(const ExternalPlayer::Frame& frame) override {
    // Sound in separate planes, or in none, is refused along with video, so `front()` below has a
    // plane to return.
    if (frame.type != ExternalPlayer::Frame::Type::kAudio || frame.planes.size() != 1) return false;
    const std::lock_guard lock(mutex_);
    return listener_ && listener_->onAudioData(frame.planes.front(), frame.format);
  }

  void onPlayerStatusChanged(int /*old_status*/, int new_status) override {
    const auto state = static_cast<BGMPlayerState>(new_status);
    // Relies on the enumerators running from 3 to 6 without a gap: 4 passes as `kPaused`, while 2
    // or 7 is a status of the player's own and is dropped.
    if (state < BGMPlayerState::kPlaying || state > BGMPlayerState::kCompleted) return;
    const std::lock_guard lock(mutex_);
    if (listener_) listener_->onStatusChanged(state);
  }

  void onCurrentPositionUpdate(int64_t position_ms, int64_t duration_ms) override {
    const std::lock_guard lock(mutex_);
    if (listener_) listener_->onProgress(position_ms, duration_ms);
  }

  void onError(const ExternalPlayer::ErrorModel& error) override {
    const std::lock_guard lock(mutex_);
    if (listener_) listener_->onError(error.code, error.message, error.request_id);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<BGMPlayerListener> listener_;
};

class ZorvLiveiOSCorvynPlayerBGMPlayer final : public IBGMPlayer {
 public:
  ZorvLiveiOSCorvynPlayerBGMPlayer(std::shared_ptr<BGMPlayerListener> listener,
                                   std::unique_ptr<ExternalPlayer> player)
      : callback_(std::make_shared<CorvynPlayerCallback>(std::move(listener))),
        player_(std::move(player)) {
    // Comes before the delegate is set, so that the format has been asked for by the time a frame
    // can be passed on.
    player_->forceAudioRendingFormat(kRenderingFormat);
    player_->setDelegate(callback_);
  }

  ~ZorvLiveiOSCorvynPlayerBGMPlayer() override {
    // The listener is cut off first, so that whatever the player reports while it stops no longer
    // reaches it.
    callback_->stop();
    player_->stop();
  }

  void SetAutoPlay(bool auto_play) override { player_->setAutoPlay(auto_play); }
  void SetUrlSource(const std::string& url) override {
    NEXO_LOGF(LS_DEBUG, kTag, "setUrlSource %s", audio::MaskMusicUrl(url).c_str());
    player_->setUrlSource(url);
  }
  void SetLoop(bool loop) override { player_->setLoop(loop); }
  // The music reaches the loudspeaker through the mixer.
  void Prepare() override {
    player_->prepare();
    player_->setMuted(true);
  }
  void Start() override { player_->start(); }
  void Pause() override { player_->pause(); }
  // The external interface has no separate resume, so `start` serves for both.
  void Resume() override { player_->start(); }
  void Stop() override { player_->stop(); }
  void NeedMorePlayData(int, int, int) override {}

 private:
  const std::shared_ptr<CorvynPlayerCallback> callback_;
  const std::unique_ptr<ExternalPlayer> player_;
};

// The built-in player, pulled by the clock.
class FallbackBGMPlayer final : public IBGMPlayer {
 public:
  FallbackBGMPlayer(std::shared_ptr<BGMPlayerListener> listener, platform::PcmFormat format)
      : format_(format), player_(std::move(listener), format) {}

  void SetAutoPlay(bool auto_play) override { player_.SetAutoPlay(auto_play); }
  void SetUrlSource(const std::string& url) override { player_.SetUrlSource(url); }
  void SetLoop(bool loop) override { player_.SetLoop(loop); }
  void Prepare() override { player_.Prepare(); }
  void Start() override { player_.Start(); }
  void Pause() override { player_.Pause(); }
  void Resume() override { player_.Resume(); }
  void Stop() override { player_.Stop(); }
  void NeedMorePlayData(int, int, int) override {}

 private:
  static constexpr std::chrono::milliseconds kBlockDuration{10};
  // A late tick makes up for no more than the mixer can buffer.
  static constexpr std::chrono::milliseconds kMaxCatchUp{100};

  // Follows a schedule instead of counting ticks, so late or merged ticks lose no sound. With
  // `due_` 35 ms behind, it pulls for -35, -25, -15 and -5 ms, four blocks, and leaves `due_` 5 ms
  // ahead. After a long stall `due_` is first moved up to 100 ms ago, which gives 11 blocks, and
  // the time before that is skipped. A tick that comes early pulls nothing.
  void PullWhatIsDue() {
    const os::TimePoint now = os::Now();
    const auto channels = static_cast<int>(format_.channels);
    const int block_bytes =
        avbase::SamplesPerBlock(format_.sample_rate) * channels * int{sizeof(int16_t)};
    for (due_ = std::max(due_, now - kMaxCatchUp); due_ <= now; due_ += kBlockDuration) {
      player_.NeedMorePlayData(channels, format_.sample_rate, block_bytes);
    }
  }

  const platform::PcmFormat format_;
  ZorvLiveiOSInternalPlayerBGMPlayer player_;
  os::TimePoint due_ = os::Now() + kBlockDuration;  // Main queue only.
  // Declared last, so that it is made after `player_` and `due_`, which its callback uses, and
  // destroyed before them. It ticks from construction on, whether or not music has been started.
  platform::MainQueueTimer timer_{kBlockDuration, kBlockDuration, [this] { PullWhatIsDue(); }};
};

}  // namespace

std::unique_ptr<IBGMPlayer> CreateExternalBGMPlayer(std::shared_ptr<BGMPlayerListener> listener,
                                                    platform::PcmFormat fallback_format) {
  // Null when the name is not registered, and also when its factory returns null; both lead to the
  // built-in player.
  if (auto player = ExternalPlayer::Create(ExternalPlayer::kMusicPlayerName)) {
    return std::make_unique<ZorvLiveiOSCorvynPlayerBGMPlayer>(std::move(listener),
                                                              std::move(player));
  }
  return std::make_unique<FallbackBGMPlayer>(std::move(listener), fallback_format);
}

}  // namespace avcore
