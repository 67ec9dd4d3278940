// How the stages of the chain are made, initialised and configured.

#include <type_traits>
#include <utility>

#include "audio/processing/corvyn_apm_chain.h"
#include "audio/processing/debug/module_log.h"

namespace corvyn_apm {
namespace {

template <typename Stage>
Stage& Ensure(std::unique_ptr<Stage>& stage) {
  if (!stage) stage = std::make_unique<Stage>();
  return *stage;
}

int Fail(int result, const char* message) {
  APM_LOG("%s", message);
  return result;
}

}  // namespace

CaptureChain::CaptureChain(const ApmModules& modules)
    : ref_channels_(modules.echo_cancellation ? 1 : 0),
      echo_{.on = modules.echo_cancellation},
      noise_{.requested = modules.noise_suppression, .on = modules.noise_suppression},
      gain_{.on = modules.gain_control},
      howling_on_(modules.howling_detection) {
  if (echo_.on || noise_.on || gain_.on || howling_on_) channel_count_ = 1;
  if (echo_.on) Ensure(channels_[0].echo);
  if (noise_.on) Ensure(channels_[0].noise);
}

int CaptureChain::Init(int rate, int mic_channels, int ref_channels) {
  rate_ = rate;
  layout_ = *BandLayoutFor(rate);
  channel_count_ = static_cast<size_t>(std::max(mic_channels, 0));
  ref_channels_ = ref_channels;

  for (Channel& channel : channels()) {
    if (echo_.on && InitEchoCanceller(channel) != kAecOk) {
      return Fail(kApmEchoCancellerFailed, "Corvyn AEC initialization fails!\n");
    }
    if (noise_.requested && InitNoiseSuppressor(channel) != kNsOk) {
      return Fail(kApmNoiseSuppressorFailed, "Corvyn ANS initialization fails!\n");
    }
    if (howling_on_) InitHowlingDetector(channel);
    channel.dc_remover = DcRemover();
    channel.splitter = channel.aec_dump_splitter = channel.ans_dump_splitter =
        BandSplitter(layout_);
  }
  noise_.external_suppression = 0;
  noise_.on = noise_.requested;
  ApplyEchoSettings();
  ApplyNoiseSettings();
  if (InitGainControl() != kAgcOk) {
    return Fail(kApmGainControlFailed, "Corvyn AGC initialization fails!\n");
  }

  bands_.fill(FloatBands(layout_));
  pcm_bands_.fill(Int16Bands(layout_));
  raw_bands_ = pcm_bands_;
  echo_cost_ = gain_cost_ = {};
  last_howling_report_.reset();
  parameters_logged_ = false;
  return kApmOk;
}

int CaptureChain::InitEchoCanceller(Channel& channel) {
  return Ensure(channel.echo).Init(rate_, echo_.nlp_mode, /*enable_mdf=*/true);
}

int CaptureChain::InitNoiseSuppressor(Channel& channel) {
  return Ensure(channel.noise).Init(rate_);
}

int CaptureChain::InitGainControl() {
  const int result = agc_.Init(rate_, static_cast<int>(channel_count_), gain_.min_mic_level,
                               gain_.max_mic_level, gain_.mode);
  if (result == kAgcOk) agc_.SetConfig(gain_.config);
  return result;
}

void CaptureChain::InitHowlingDetector(Channel& channel) {
  channel.howling = std::make_unique<HowlingDetector>(
      HowlingDetector::Config{.samplerate = layout_.band_rate(), .workmode = howling_mode_});
}

int CaptureChain::ApplyEchoSettings() {
  if (std::ranges::any_of(channels(), [](Channel& c) { return !c.echo; })) return kApmMissingObject;
  int result = kApmOk;
  if (!echo_.on) return result;
  for (Channel& channel : channels()) {
    Aec& aec = *channel.echo;
    result = aec.SetConfig({.nlp_mode = echo_.nlp_mode});
    if (result != kAecOk) continue;
    aec.EnableMdf(true);
    aec.EnableExtendedFilter(echo_.extended_filter != 0);
    aec.SetDelayAgnostic(echo_.delay_agnostic);
    aec.EnableAudioDump(echo_.dump);
    aec.EnableRefineFilter(echo_.refined_filter != 0);
    aec.IsHardAecUsed(echo_.hard_aec_used);
  }
  return result;
}

int CaptureChain::ApplyNoiseSettings() {
  if (std::ranges::any_of(channels(), [](Channel& c) { return !c.noise; }))
    return kApmMissingObject;
  int result = kApmOk;
  if (!noise_.requested) return result;
  for (Channel& channel : channels()) {
    result = channel.noise->SetPolicy(noise_.policy);
    if (result == kNsOk) channel.noise->SetFrameMode(noise_.frame_mode != 0);
  }
  return result;
}

// Stores a value that differs, records that in the meta dump, and returns whether it did.
template <typename T, typename Value>
bool CaptureChain::Change(ApmParameter id, T& setting, Value value) {
  if (setting == static_cast<T>(value)) return false;
  setting = static_cast<T>(value);
  dumps_.WriteMeta({static_cast<int>(id), setting});
  return true;
}

int CaptureChain::SetParameter(ApmParameter id, int value) {
  for (const auto setter : {&CaptureChain::SetEchoParameter, &CaptureChain::SetNoiseParameter,
                            &CaptureChain::SetGainParameter, &CaptureChain::SetBoostParameter,
                            &CaptureChain::SetGeneralParameter}) {
    if (const std::optional<int> result = (this->*setter)(id, value)) return *result;
  }
  APM_LOG("Check the params ID, %d is not supported!\n", static_cast<int>(id));
  return kApmOk;
}

// Each of the five setters returns nothing for an id that is not its own.
std::optional<int> CaptureChain::SetEchoParameter(ApmParameter id, int value) {
  int result = kApmOk;
  const auto for_each_canceller = [&](auto action) {
    for (Channel& channel : channels()) {
      if (echo_.on && channel.echo) action(*channel.echo);
    }
  };
  const auto update = [&](auto& setting, bool accepted, auto action) {
    dumps_.WriteMeta({static_cast<int>(id), value});
    const auto converted = static_cast<std::remove_reference_t<decltype(setting)>>(value);
    if (accepted && std::exchange(setting, converted) != converted) for_each_canceller(action);
    return result;
  };

  switch (id) {
    case ApmParameter::kEchoCancellation:
      return SwitchEchoCancellation(value != 0);
    case ApmParameter::kNlpMode:
      return update(echo_.nlp_mode, echo_.on,
                    [&](Aec& aec) { result = aec.SetConfig({.nlp_mode = value}); });
    case ApmParameter::kDelayAgnostic:
      return update(echo_.delay_agnostic, echo_.on, [&](Aec& aec) { aec.SetDelayAgnostic(value); });
    case ApmParameter::kExtendedFilter:
      return update(echo_.extended_filter, echo_.on,
                    [&](Aec& aec) { aec.EnableExtendedFilter(value != 0); });
    case ApmParameter::kRefinedFilter:
      return update(echo_.refined_filter, echo_.on,
                    [&](Aec& aec) { aec.EnableRefineFilter(value != 0); });
    case ApmParameter::kHardAecUsed:
      return update(echo_.hard_aec_used, true, [&](Aec& aec) { aec.IsHardAecUsed(value != 0); });
    case ApmParameter::kEchoDump:
      for_each_canceller([&](Aec& aec) { aec.EnableAudioDump(value != 0); });
      Change(id, echo_.dump, value);
      return kApmOk;
    case ApmParameter::kEchoReserved:
      return kApmOk;
    default:
      return std::nullopt;
  }
}

std::optional<int> CaptureChain::SetNoiseParameter(ApmParameter id, int value) {
  const auto update = [&](int& setting) {
    const bool changed = std::exchange(setting, value) != value;
    return changed && noise_.requested ? ApplyNoiseSettings() : kApmOk;
  };
  int result = kApmOk;
  switch (id) {
    case ApmParameter::kNoiseSuppression:
      result = SwitchNoiseSuppression(value != 0);
      break;
    case ApmParameter::kNoisePolicy:
      result = update(noise_.policy);
      break;
    case ApmParameter::kNoiseFrameMode:
      result = update(noise_.frame_mode);
      break;
    case ApmParameter::kExternalSuppression:
      noise_.external_suppression = value;
      noise_.on = noise_.requested && value < 1;
      break;
    default:
      return std::nullopt;
  }
  dumps_.WriteMeta({static_cast<int>(id), value});
  return result;
}

std::optional<int> CaptureChain::SetGainParameter(ApmParameter id, int value) {
  const auto configure = [&](auto& field) {
    field = static_cast<std::remove_reference_t<decltype(field)>>(value);
    return agc_.SetConfig(gain_.config);
  };
  int result = kApmOk;
  switch (id) {
    case ApmParameter::kAgcMode:
      gain_.mode = value == 1 ? AgcMode::kAdaptiveAnalog : AgcMode::kAdaptiveDigital;
      result = InitGainControl();
      break;
    case ApmParameter::kTargetLevelDbfs:
      result = configure(gain_.config.targetLevelDbfs);
      break;
    case ApmParameter::kCompressionGaindB:
      result = configure(gain_.config.compressionGaindB);
      break;
    case ApmParameter::kLimiterEnable:
      result = configure(gain_.config.limiterEnable);
      break;
    case ApmParameter::kGainAdaptiveMode:
      result = configure(gain_.config.gainAdaptiveMode);
      break;
    case ApmParameter::kMicLevel:
      gain_.mic.level = static_cast<int16_t>(value);
      break;
    case ApmParameter::kMinMicLevel:
      gain_.min_mic_level = static_cast<int16_t>(value);
      break;
    case ApmParameter::kMaxMicLevel:
      gain_.max_mic_level = static_cast<int16_t>(value);
      break;
    case ApmParameter::kMicBoostLevel:
      gain_.mic.boost = static_cast<int16_t>(value);
      break;
    default:
      return std::nullopt;
  }
  dumps_.WriteMeta({static_cast<int>(id), value});
  return result;
}

std::optional<int> CaptureChain::SetBoostParameter(ApmParameter id, int value) {
  constexpr std::pair<ApmParameter, int16_t AgcConfig::*> kFields[] = {
      {ApmParameter::kBoostIsAvailable, &AgcConfig::boostIsAvailable},
      {ApmParameter::kMinBoostLevel, &AgcConfig::minBoostLevel},
      {ApmParameter::kMaxBoostLevel, &AgcConfig::maxBoostLevel},
      {ApmParameter::kBoostLevelStep, &AgcConfig::boostLevelStep},
      {ApmParameter::kHistoryBoostLevel, &AgcConfig::historyBoostLevel},
      {ApmParameter::kHistoryMicLevel, &AgcConfig::historyMicLevel},
      {ApmParameter::kHistoryDigitalGain, &AgcConfig::historyDigitalGain},
  };
  for (const auto& [field_id, field] : kFields) {
    if (field_id != id) continue;
    return Change(id, gain_.config.*field, value) ? agc_.SetConfig(gain_.config) : kApmOk;
  }
  return std::nullopt;
}

std::optional<int> CaptureChain::SetGeneralParameter(ApmParameter id, int value) {
  switch (id) {
    case ApmParameter::kGainControl:
      return Change(id, gain_.on, value) ? agc_.SetConfig(gain_.config) : kApmOk;
    case ApmParameter::kHowlingDetection:
    case ApmParameter::kHowlingDetectionAlias:
      SwitchHowlingDetection(value != 0);
      break;
    case ApmParameter::kHowlingWorkMode:
      SetHowlingMode(value);
      break;
    case ApmParameter::kDumps:
      if (dumps_.enabled() == (value != 0)) break;
      dumps_.SetEnabled(value != 0);
      dumps_.WriteMeta({static_cast<int>(id), 1});
      break;
    case ApmParameter::kStereoCopy:
      Change(id, stereo_copy_, value);
      break;
    case ApmParameter::kNoiseReserved:
      Change(id, noise_reserved_, value);
      break;
    case ApmParameter::kGainReserved:
      Change(id, gain_reserved_, value);
      break;
    default:
      return std::nullopt;
  }
  return kApmOk;
}

// In these three, a stage that was off during the last Init may still be set up for another rate.
int CaptureChain::SwitchEchoCancellation(bool on) {
  int result = kApmOk;
  for (Channel& channel : channels()) {
    if (on && channel.echo && channel.echo->rate() == rate_) {
      channel.echo->SetReinit(true);
    } else if (on) {
      result = InitEchoCanceller(channel);
    }
  }
  return Change(ApmParameter::kEchoCancellation, echo_.on, on) && on ? ApplyEchoSettings() : result;
}

int CaptureChain::SwitchNoiseSuppression(bool on) {
  if (on && noise_.on) return kApmOk;
  noise_.requested = noise_.on = on && noise_.external_suppression < 1;
  if (!noise_.on) return kApmOk;
  for (Channel& channel : channels()) InitNoiseSuppressor(channel);
  return ApplyNoiseSettings();
}

void CaptureChain::SwitchHowlingDetection(bool on) {
  if (!Change(ApmParameter::kHowlingDetection, howling_on_, on) || !on) return;
  for (Channel& channel : channels()) {
    if (!channel.howling || channel.howling->config().samplerate != layout_.band_rate()) {
      InitHowlingDetector(channel);
    }
  }
}

void CaptureChain::SetHowlingMode(int value) {
  dumps_.WriteMeta({static_cast<int>(ApmParameter::kHowlingWorkMode), value});
  if (!IsHowlingMode(value)) {
    APM_LOG("howling work mode %d is not supported, keeping %d.\n", value,
            static_cast<int>(howling_mode_));
    return;
  }
  howling_mode_ = static_cast<HowlingMode>(value);
  for (Channel& channel : channels_) {
    if (channel.howling) channel.howling->SetWorkMode(howling_mode_);
  }
}

int CaptureChain::SetConfig(const ApmConfig& config) {
  echo_.on = config.echo_cancellation;
  echo_.nlp_mode = config.nlp_mode;
  echo_.delay_agnostic = config.delay_agnostic;
  echo_.extended_filter = config.extended_filter;
  echo_.refined_filter = config.refined_filter;
  noise_.on = noise_.requested = config.noise_suppression;
  noise_.policy = config.noise_policy;
  noise_.frame_mode = config.noise_frame_mode;
  gain_.on = config.gain_control;
  gain_.mode = static_cast<AgcMode>(config.agc_mode);
  gain_.config.targetLevelDbfs = static_cast<uint16_t>(config.target_level_dbfs);
  gain_.config.compressionGaindB = static_cast<int16_t>(config.compression_gain_db);
  gain_.config.limiterEnable = static_cast<uint16_t>(config.limiter_enable);
  gain_.config.gainAdaptiveMode = static_cast<int16_t>(config.gain_adaptive_mode);

  for (Channel& channel : channels()) {
    if (echo_.on && Ensure(channel.echo).rate() != rate_) InitEchoCanceller(channel);
    if (noise_.on && Ensure(channel.noise).rate() != rate_) InitNoiseSuppressor(channel);
  }
  int result = ApplyEchoSettings();
  if (result == kApmOk) result = ApplyNoiseSettings();
  if (result == kApmOk) result = agc_.SetConfig(gain_.config);
  return result == kApmOk ? kApmOk : Fail(result, "CorvynAPM configuration is not set fully!");
}

}  // namespace corvyn_apm
