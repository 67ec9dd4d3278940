// NativeLivePusher: volumes, effects and background music.

#include "core/event_codes.h"
#include "engine/native_live_pusher.h"

namespace engine {

using avcore::LivePusherConfig;

// The device, when there is one, gets the mute as well as the mixer. Its failure does not stop the
// change: the config and the mixer take the value anyway, and the device's result is what the
// caller gets back.
int NativeLivePusher::SetMute(bool mute) {
  NEXO_LOG(LS_INFO) << "SetMute mute=" << mute;
  const auto mixer = MixerFor("SetMute return invalid param");
  if (!mixer) return kErrInvalidState;
  const auto device = plugins().audio_device;
  const int result = device ? device->ParamReq({.mute = mute}) : kOk;
  Store(&LivePusherConfig::mute, mute);
  mixer->SetMute(mute);
  return Logged(LS_VERBOSE, "SetMute() return ", result);
}

int NativeLivePusher::SetHeadSet(bool on) {
  NEXO_LOG(LS_INFO) << "SetHeadSet() on=" << on;
  const auto mixer = MixerFor("SetHeadSet return invalid param");
  if (!mixer) return kErrInvalidState;
  mixer->SetHeadSetOn(on);
  Store(&LivePusherConfig::headSetOn, on);
  return kOk;
}

// Unlike the music volume, this one is not stored in the config. The mixer knows a volume by its
// source id, and the id comes from the device, so without a device the call is refused.
int NativeLivePusher::SetCaptureAudioVolume(int volume) {
  NEXO_LOG(LS_INFO) << "SetCaptureAudioVolume v=" << volume;
  const auto mixer = MixerFor("SetCaptureAudioVolume return invalid param");
  const auto device = plugins().audio_device;
  if (!mixer || !device) return kErrInvalidState;
  mixer->SetVolume(device->source_id(), volume);
  return kOk;
}

int NativeLivePusher::SetBackgroundMusicVolume(int volume) {
  NEXO_LOG(LS_INFO) << "SetBackgroundMusicVolume() v=" << volume;
  const auto mixer = MixerFor("SetBackgroundMusicVolume return invalid state");
  if (!mixer) return kErrInvalidState;
  // Stored before the player is looked for: StartMusic applies `bgmVolume` to the source it adds,
  // so a volume set before the music starts still takes effect.
  Store(&LivePusherConfig::bgmVolume, volume);
  if (const auto player = plugins().live_player) mixer->SetVolume(player->source_id(), volume);
  return kOk;
}

int NativeLivePusher::setEarsBack(bool on) {
  NEXO_LOG(LS_INFO) << "setEarsBack on=" << on;
  const auto mixer = MixerFor("setEarsBack return invalid state");
  if (!mixer) return kErrInvalidState;
  // The mixer is switched first and stays switched even if the device then refuses the playout.
  // Only switching on can return the device's error; switching off, or having no device, gives
  // kOk.
  mixer->SetEarBackOn(on);
  const auto device = plugins().audio_device;
  if (!device) return kOk;
  if (on) return device->RequestPlayout(avcore::kPlayoutForEarBack);
  device->ReleasePlayout(avcore::kPlayoutForEarBack);
  return kOk;
}

int NativeLivePusher::setDenoise(bool on) {
  NEXO_LOG(LS_INFO) << "setDenoise on=" << on;
  const auto mixer = MixerFor("setDenoise return invalid state");
  if (!mixer) return kErrInvalidState;
  mixer->SetDenoise(on);
  return kOk;
}

int NativeLivePusher::SetVoiceChangerPreMode(int mode) {
  NEXO_LOG(LS_INFO) << "SetVoiceChangerPreMode mode=" << mode;
  const auto mixer = MixerFor("SetVoiceChangerPreMode return invalid state");
  return mixer ? mixer->SetVoiceChangerPreMode(mode) : kErrInvalidState;
}

int NativeLivePusher::SetVoiceReverbPreMode(int mode) {
  NEXO_LOG(LS_INFO) << "SetVoiceReverbPreMode mode=" << mode;
  const auto mixer = MixerFor("SetVoiceReverbPreMode return invalid state");
  return mixer ? mixer->SetVoiceReverbPreMode(mode) : kErrInvalidState;
}

// ---- Background music ----

int NativeLivePusher::startBGMAsync(const std::string& path) {
  NEXO_LOG(LS_INFO) << "startBGMAsync()";
  if (path.empty()) return Refuse(LS_ERROR, "startBGMAsync path null", kErrInvalidParam);
  // The built-in player advances only as the speaker asks for more.
  if (!plugins().audio_device && !config().useZorvPlayerForBGM) {
    return Refuse(LS_WARNING, "startBGMAsync return invalid state");
  }
  // The task holds its own copy of `path`, for the caller's string may be gone when it runs. The
  // result covers only the checks and the posting; a player that fails to start is reported by the
  // kErrBgmOpen event.
  return PostMusicTask(NEXO_FROM_HERE, "startBGMAsync return invalid state",
                       [this, path] { StartMusic(path); });
}

int NativeLivePusher::stopBGM() {
  NEXO_LOG(LS_INFO) << "stopBGM";
  // The music outlasts a preview, so stopping it needs none.
  if (!IsInitialized() || config().videoOnly) {
    return Refuse(LS_WARNING, "stopBGMInternal return invalid state");
  }
  // This goes past PostMusicTask and its CheckAudio. stopBGMInternal looks at `videoOnly` once
  // more when the task runs.
  return Post(NEXO_FROM_HERE, [this] { stopBGMInternal(); });
}

int NativeLivePusher::pauseBGM() {
  NEXO_LOG(LS_INFO) << "pauseBGM";
  // kOk does not mean that anything was paused: SetMusicPaused does nothing when no music plays.
  return PostMusicTask(NEXO_FROM_HERE, "pauseBGM return invalid param",
                       [this] { SetMusicPaused(true); });
}

int NativeLivePusher::resumeBGM() {
  NEXO_LOG(LS_INFO) << "resumeBGM()";
  return PostMusicTask(NEXO_FROM_HERE, "resumeBGM return invalid param",
                       [this] { SetMusicPaused(false); });
}

int NativeLivePusher::setBGMLoop(bool loop) {
  NEXO_LOG(LS_INFO) << "setBGMLoop loop=" << loop;
  return PostMusicTask(NEXO_FROM_HERE, "setBGMLoop return invalid param", [this, loop] {
    // `bgm_playing_` is not asked, and the slot is the one StartMusic takes its player from, so
    // the loop can be set before the music starts.
    const auto player = EnsurePlugin(&PluginSlots::live_player, avcore::kLivePlayerPluginId);
    Logged(LS_VERBOSE, "setBGMLoop return ", player->LoopReq(loop));
  });
}

// Checks the state now, for the caller, and again when the task's turn has come. `refusal` must be
// a string literal.
int NativeLivePusher::PostMusicTask(const rtc::Location& location, std::string_view refusal,
                                    std::function<void()> task) {
  if (const int result = CheckAudio(LS_WARNING, refusal)) return result;
  return Post(location, [this, refusal, task = std::move(task)] {
    // The second check catches a state that changed while the task waited. The task is then
    // dropped, and the caller, who already has an answer, is not told.
    if (CheckAudio(LS_WARNING, refusal) == kOk) task();
  });
}

void NativeLivePusher::StartMusic(const std::string& path) {
  // A new start replaces the running music. The full stop takes away the old link, mixer source
  // and playout request before new ones are made.
  if (bgm_playing_) stopBGMInternal();
  const auto player = EnsurePlugin(&PluginSlots::live_player, avcore::kLivePlayerPluginId);
  const LivePusherConfig config = this->config();
  const PluginSlots slots = plugins();

  micro_core_.LinkSourceDest(player, slots.audio_process);
  // The id must be set before the next line uses it for the volume. stopBGMInternal later removes
  // the source by the same id.
  player->set_source_id(AddAudioSource(audio_process::AudioSourceType::kMusic));
  slots.audio_process->SetVolume(player->source_id(), config.bgmVolume);

  // The format of the speaker's latest request wins over the config's. If OnMusicRequest last saw
  // 48000 Hz and 2 channels, the player opens with these even when the config says 44100 and 1.
  const platform::PcmFormat format =
      Read(&Shared::bgm_format)
          .value_or(avcore::MakePcmFormat(config.audioSample, config.audioChannel));
  const int channels = static_cast<int>(format.channels);
  const bool external = config.useZorvPlayerForBGM;
  int result = LogIfFailed("startBGMAsync init player result ",
                           player->InitPlay(external, format.sample_rate, channels));
  if (result == kOk) result = player->Start(path, external, format.sample_rate, channels);
  NEXO_LOG(LS_VERBOSE) << "startBGMAsync return " << result;
  // The link and the mixer source exist by now, so a failed start goes through the ordinary stop
  // to undo them before the application hears of it.
  if (result != kOk) {
    stopBGMInternal();
    return PostEvent(avcore::kErrBgmOpen);
  }
  // Set before the playout is requested, so that a speaker which asks for data at once finds the
  // flag up and OnMusicRequest passes the request on.
  bgm_playing_ = true;
  if (slots.audio_device) slots.audio_device->RequestPlayout(avcore::kPlayoutForMusic);
}

void NativeLivePusher::SetMusicPaused(bool paused) {
  // Besides skipping needless work, this guards the unchecked use of `live_player` below: the flag
  // goes up only after StartMusic has obtained a player.
  if (!bgm_playing_) return;
  const PluginSlots slots = plugins();
  paused ? Logged(LS_VERBOSE, "pauseBGM return ", slots.live_player->Pause())
         : Logged(LS_VERBOSE, "resumeBGM() return ", slots.live_player->Resume());
  // The mixer's source is paused along with the player, so both sides agree on whether music is
  // due.
  slots.audio_process->SetPaused(slots.live_player->source_id(), paused);
}

void NativeLivePusher::stopBGMInternal() {
  NEXO_LOG(LS_INFO) << "stopBGMInternal";
  if (config().videoOnly) return;
  // Lowered before the player is taken apart, so that later requests on the speaker's thread are
  // no longer passed to it.
  bgm_playing_ = false;
  const PluginSlots slots = plugins();
  int result = kOk;
  if (slots.live_player) {
    // The order reverses the start: the link to the mixer goes first, then the playback, and the
    // source last. Only the result of UnInitPlay is kept, for the log.
    micro_core_.UnLinkSourceDest(slots.live_player, slots.audio_process);
    slots.live_player->Stop();
    result = slots.live_player->UnInitPlay();
    slots.audio_process->RemoveAudioSource(slots.live_player->source_id());
  }
  if (slots.audio_device) slots.audio_device->ReleasePlayout(avcore::kPlayoutForMusic);
  NEXO_LOG(LS_VERBOSE) << "stopBGMInternal return " << result;
}

// Straight from the speaker's thread to the player's queue, past the engine's: the music keeps the
// speaker's pace while an engine task or an application's call takes its time, and it tells its
// start and its end as they happen, not in a burst once the engine's queue has caught up.
void NativeLivePusher::OnMusicRequest(const avcore::AudioPlayBGMReq& request) {
  // The format is stored even when no music plays, because the next StartMusic opens its player
  // with it.
  const auto player = Update([&](Shared& shared) {
    shared.bgm_format = avcore::MakePcmFormat(request.sample_rate, request.channels);
    return shared.plugins.live_player;
  });
  if (bgm_playing_ && player) {
    player->NeedMorePlayData(request.channels, request.sample_rate, request.size_bytes);
  }
}

}  // namespace engine
