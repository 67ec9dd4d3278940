/*
 * Runs background music as a small state machine and feeds it into the audio pipeline. Commands go
 * through `Invoke`, so that `player_` and `state_` are used on the plugin's queue, and reach the
 * player through `IBGMPlayer`. The player answers through a `BGMPlayerListener`, which turns its
 * reports into events and hands its sound to `BGMPlayerAudioData` to be sent downstream. `state_`
 * follows the commands alone, not the player's reports.
 */
#include "audio/music/live_player_plugin.h"

#include <utility>

#include "audio/music/bgm_player.h"
#include "audio/music/external_bgm_player.h"
#include "audio/music/internal_bgm_player.h"
#include "base/logging.h"
#include "core/event_codes.h"

namespace avcore {
namespace {

constexpr char kTag[] = "LivePlayerPlugin";
constexpr size_t kMinUrlLength = 4;
constexpr int64_t kEventUnknownState = -1;

int64_t EventFor(BGMPlayerState state) {
  switch (state) {
    case BGMPlayerState::kPlaying:
      return kEventBgmOpened;
    case BGMPlayerState::kPaused:
      return kEventBgmPaused;
    case BGMPlayerState::kStopped:
      return kEventBgmStopped;
    case BGMPlayerState::kCompleted:
      return kEventBgmCompleted;
  }
  // Reached only by a value outside the enumeration, since each enumerator returns above.
  NEXO_LOGF(LS_DEBUG, kTag, "onError onStatusChanged unhandled state:%d", static_cast<int>(state));
  return kEventUnknownState;
}

}  // namespace

void BGMPlayerListener::onProgress(int64_t progress_ms, int64_t duration_ms) {
  const std::lock_guard lock(mutex_);
  // The parameters are 32 bits wide, which holds 2,147,483,647 ms, a little under 25 days.
  player_service_.SendEvent(kEventBgmProgress, {.param1 = static_cast<int32_t>(progress_ms),
                                                .param2 = static_cast<int32_t>(duration_ms)});
}

void BGMPlayerListener::onStatusChanged(BGMPlayerState state) {
  const std::lock_guard lock(mutex_);
  player_service_.SendEvent(EventFor(state));
}

void BGMPlayerListener::onError(int code, const std::string& message, const std::string& extra) {
  const std::lock_guard lock(mutex_);
  NEXO_LOGF(LS_ERROR, kTag, "onError msg=%s, extra=%s, code=%#x", message.c_str(), extra.c_str(),
            code);
  // The event is the same for every error, so the code and the message are found only in the log.
  player_service_.SendEvent(kErrBgmOpen);
}

bool BGMPlayerListener::onAudioData(std::span<const std::byte> pcm, platform::PcmFormat format) {
  const std::lock_guard lock(mutex_);
  return player_service_.BGMPlayerAudioData(pcm, format);
}

LivePlayerPlugin::LivePlayerPlugin(MicroCoreHandler* handler, int id)
    : AudioPlugin(handler, id, kTag, "lp") {}

// The player's threads use the other members until it has gone.
LivePlayerPlugin::~LivePlayerPlugin() { player_.reset(); }

int LivePlayerPlugin::CommonUninit() {
  // The player goes before the base class shuts down, so that it cannot send frames or events into
  // a plugin that is already closed.
  Invoke(NEXO_FROM_HERE, [&] { DropPlayer(); });
  return AudioPlugin::CommonUninit();
}

int LivePlayerPlugin::InitPlay(bool use_external_player, int sample_rate, int channels) {
  return Invoke(NEXO_FROM_HERE, [&] {
    NEXO_LOGF(LS_DEBUG, kTag, "InitPlay");
    // With a player in place the arguments are ignored and the call still succeeds.
    if (!player_) CreateBGMPlayer(use_external_player, sample_rate, channels);
    return kOk;
  });
}

int LivePlayerPlugin::UnInitPlay() {
  return Invoke(NEXO_FROM_HERE, [&] {
    NEXO_LOGF(LS_DEBUG, kTag, "PlayerUninit");
    if (!player_) return kErrPusherWrongState;
    // Music that `Stop` has already ended is not stopped twice; a player that was only initialized
    // still gets the command.
    if (state_ != State::kStopped) player_->Stop();
    DropPlayer();
    return kOk;
  });
}

int LivePlayerPlugin::Start(const std::string& url, bool use_external_player, int sample_rate,
                            int channels) {
  return Invoke(NEXO_FROM_HERE, [&] {
    NEXO_LOGF(LS_DEBUG, kTag, "PlayerStart");
    if (state_ == State::kPlaying) return kErrPusherWrongState;
    // Calls `Invoke` from within `Invoke`, which relies on nested work running in place: waiting
    // for the queue from the queue would never end.
    if (state_ == State::kPaused) return Resume();
    if (!player_) CreateBGMPlayer(use_external_player, sample_rate, channels);
    // Checked after the player is made, so a refused URL still leaves a player behind for the next
    // `Start`.
    if (url.size() < kMinUrlLength) {
      NEXO_LOGF(LS_ERROR, kTag, "PlayerStart url illegal %s", url.c_str());
      return kErrFailed;
    }
    player_->SetLoop(loop_);
    player_->SetAutoPlay(true);
    player_->SetUrlSource(url);
    // Must follow the three settings above, because the built-in player starts within this call.
    player_->Prepare();
    // Records the command, not its outcome: a download may still be running, and its failure
    // arrives later as an event.
    state_ = State::kPlaying;
    return kOk;
  });
}

int LivePlayerPlugin::Pause() {
  return Invoke(NEXO_FROM_HERE, [&] {
    NEXO_LOGF(LS_DEBUG, kTag, "PlayerPause");
    if (!player_) return kErrPusherWrongState;
    // `exchange` stores the new state and returns the old one, so a second pause in a row succeeds
    // without another command or event.
    if (std::exchange(state_, State::kPaused) == State::kPlaying) {
      player_->Pause();
      SendEvent(kEventBgmPaused);
    }
    return kOk;
  });
}

int LivePlayerPlugin::Resume() {
  return Invoke(NEXO_FROM_HERE, [&] {
    NEXO_LOGF(LS_DEBUG, kTag, "PlayerResume");
    if (!player_) return kErrPusherWrongState;
    if (std::exchange(state_, State::kPlaying) == State::kPaused) {
      player_->Resume();
      // Sent here because the listener cannot tell a resume from a start: `kPlaying` becomes
      // `kEventBgmOpened` in both cases.
      SendEvent(kEventBgmResumed);
    }
    return kOk;
  });
}

int LivePlayerPlugin::Stop() {
  return Invoke(NEXO_FROM_HERE, [&] {
    NEXO_LOGF(LS_DEBUG, kTag, "PlayerStop");
    // An active state implies a player, so `player_` needs no check of its own.
    if (!IsActive()) return kErrPusherWrongState;
    player_->Stop();
    state_ = State::kStopped;
    return kOk;
  });
}

int LivePlayerPlugin::LoopReq(bool loop) {
  return Invoke(NEXO_FROM_HERE, [&] {
    // Stored in any state, as `Start` hands it to the player; music already under way is told at
    // once below.
    loop_ = loop;
    NEXO_LOGF(LS_DEBUG, kTag, "PlayerLoop");
    if (IsActive()) player_->SetLoop(loop);
    return kOk;
  });
}

void LivePlayerPlugin::NeedMorePlayData(int channels, int sample_rate, int size_bytes) {
  Post(NEXO_FROM_HERE, "NeedMorePlayData", [this, channels, sample_rate, size_bytes] {
    // Checked when the task runs, not when it is posted, as a command queued in between may have
    // dropped the player.
    if (player_) player_->NeedMorePlayData(channels, sample_rate, size_bytes);
  });
}

void LivePlayerPlugin::CreateBGMPlayer(bool use_external_player, int sample_rate, int channels) {
  // The listener keeps a plain reference to this plugin, so the player that reports through it has
  // to end before the plugin does.
  const auto listener = std::make_shared<BGMPlayerListener>(*this);
  const platform::PcmFormat format = MakePcmFormat(sample_rate, channels);
  player_ = use_external_player
                ? CreateExternalBGMPlayer(listener, format)
                : std::make_unique<ZorvLiveiOSInternalPlayerBGMPlayer>(listener, format);
  state_ = State::kInitialized;
}

void LivePlayerPlugin::DropPlayer() {
  player_.reset();
  state_ = State::kNone;
}

bool LivePlayerPlugin::BGMPlayerAudioData(std::span<const std::byte> pcm,
                                          platform::PcmFormat format) {
  ConsumeStateNotifier notifier = TrackProducedBlock();
  // Returns with the notifier not marked as consumed, and tells the player that the frame was not
  // taken.
  if (!format.IsValid()) return false;
  // `source_id_` is read for each frame on the player's thread, hence atomic; a new id counts from
  // the next frame on.
  const auto block = CopyAudioFrame(pcm, format, source_id_, 0);
  block->source_plugin_id = id();
  NEXO_LOGF(LS_DEBUG, kTag,
            "BGMPlayerAudioData: data %p, format %d, sampleCount %d, channels %zu, sampleRate %d "
            "dataSize %zu",
            static_cast<const void*>(pcm.data()), static_cast<int>(block->frame->format()),
            block->frame->samples_per_channel(), format.channels, format.sample_rate, pcm.size());
  SendDownstream(block);
  notifier.MarkConsumed();
  return true;
}

}  // namespace avcore
