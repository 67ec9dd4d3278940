// Set-up, configuration and status of the gain control.

#include "audio/processing/gain/corvyn_agc.h"

#include "audio/processing/debug/module_log.h"

namespace corvyn_apm {
namespace {

constexpr char kSetConfig[] = "Corvyn_Agc_Set_Config";
constexpr char kUpdateConfig[] = "Corvyn_Agc_Update_Config";

constexpr int kMaxTargetLevelDbfs = 31;
// By gain adaptive mode.
constexpr int kMaxCompGainDb[] = {35, 15, 22, 30, 30, 30};
// While adapting, the compressor always aims 1 dB below full scale, which is this amplitude.
constexpr int kCompressorTargetDbfs = 1;
constexpr float kCompressorTargetAmplitude = 29203;

// The mode indexes kMaxCompGainDb, so the length of that table decides which modes are known.
bool IsKnownMode(int mode) { return mode >= 0 && mode < std::ssize(kMaxCompGainDb); }

}  // namespace

CorvynAgc::~CorvynAgc() { APM_LOG(":Corvyn_Agc_Destory.\n"); }

// Checks its arguments before it changes any member, so a refused call leaves a running instance
// as it was. It builds no gain table itself; SetConfig and UpdateConfig do.
int CorvynAgc::Init(int fs, int channels, int min_mic_level, int max_mic_level, AgcMode mode) {
  const std::optional<BandLayout> layout = BandLayoutFor(fs);
  if (!layout) {
    APM_LOG(":Corvyn_Agc_Init::input samplerate is not support.\n");
    return kAgcBadFormat;
  }
  if (channels != 1 && channels != 2) {
    APM_LOG(":Corvyn_Agc_Init::input channel number is not support.\n");
    return kAgcBadFormat;
  }
  if (mode != AgcMode::kAdaptiveAnalog && mode != AgcMode::kAdaptiveDigital) {
    APM_LOG(":Corvyn_Agc_Init::agcMode = %d is not support.\n", static_cast<int>(mode));
    return kAgcBadMode;
  }

  fs_ = fs;
  channels_ = static_cast<size_t>(channels);
  layout_ = *layout;
  mode_ = mode;
  saved_ = applied_ = {.targetLevelDbfs = 9, .gainAdaptiveMode = CorvynAgcGainAdaptiveOff};
  settings_ = {};
  levels_ = {};
  tracking_ = {};
  mic_ = {.minMicLevel = min_mic_level, .maxMicLevel = max_mic_level};
  digital_.fill(DigitalAgc());
  dc_remover_ = DcRemover(channels_);
  // The meters run at the rate of one band, because levels are measured on band 0.
  noise_estimator_ = NoiseLevelEstimator(channels_, kBandRate);
  input_meter_ = output_meter_ = EnvelopeMeter(channels_, kBandRate, kMeterReleaseMs);
  initialized_ = true;
  return kAgcOk;
}

// The order matters: SelectMode sets the ceiling that caps the gain, and SelectTarget needs the
// mode to choose the compressor's target, which digital mode then adds to the gain.
int CorvynAgc::SetConfig(const AgcConfig& config) {
  if (!Accepts(kSetConfig, config)) return kAgcRefused;

  // The configuration is kept here as given, even if the tables fail later; `applied_` changes
  // only after they are built.
  saved_ = config;
  settings_.limiterEnable = config.limiterEnable != 0;
  SelectMode(config);
  settings_.compressionGaindB = std::min<int>(config.compressionGaindB, settings_.maxCompGain);
  tracking_.mainSpeakerMaxGaindB = static_cast<float>(settings_.maxCompGain);
  SelectTarget(config.targetLevelDbfs);
  // An adaptive gain of 15 dB becomes 16, and a fixed gain of 9 dB with a target of 9 becomes 18.
  // The sum may therefore exceed maxCompGain by the target level.
  if (mode_ == AgcMode::kAdaptiveDigital) settings_.compressionGaindB += settings_.targetLevelDbfs;
  settings_.tarCompGaindB = settings_.compressionGaindB;

  APM_LOG(
      ":set corvyn agc status, adaptive mode: %d, compGaindB = %d, tarCompGaindB = %d, "
      "maxCompGain = %d, boostIsAvailable = %d, minBoostLevel = %d, maxBoostLevel = %d, "
      "boostLevelStep = %d, alph = %0.2f, offset = %0.2f, %p\n",
      settings_.gainAdaptiveMode, settings_.compressionGaindB, settings_.tarCompGaindB,
      settings_.maxCompGain, applied_.boostIsAvailable, applied_.minBoostLevel,
      applied_.maxBoostLevel, applied_.boostLevelStep, settings_.alph, settings_.offset,
      static_cast<void*>(this));
  if (!BuildGainTables(kSetConfig)) return kAgcGainTableFailed;

  // Until the next line, `applied_` still describes the previous configuration.
  if (applied_.boostIsAvailable == 0) mic_.boostAdjustCounter = 0;
  applied_ = saved_;
  // The effective values replace the requested ones, so that SetCompressionGain can hand
  // `applied_` to UpdateConfig without the target being converted again.
  applied_.targetLevelDbfs = static_cast<uint16_t>(settings_.targetLevelDbfs);
  applied_.compressionGaindB = static_cast<int16_t>(settings_.compressionGaindB);
  applied_.gainAdaptiveMode = static_cast<int16_t>(settings_.gainAdaptiveMode);
  mic_.calibrated = false;
  tracking_.reinit_requested = false;
  // 10^4.51545 is about 32768, full scale. A target of 1 gives about 29200, and one of 9 about
  // 11626.
  settings_.target_amplitude =
      std::pow(10.f, 4.51545f - static_cast<float>(settings_.targetLevelDbfs) / 20);
  return kAgcOk;
}

// Leaves `saved_`, `applied_`, the mode and the output scaling alone. The settings change even
// when the gain tables then fail.
int CorvynAgc::UpdateConfig(const AgcConfig& config) {
  if (!Accepts(kUpdateConfig, config)) return kAgcRefused;
  settings_.limiterEnable = config.limiterEnable != 0;
  settings_.targetLevelDbfs = config.targetLevelDbfs;
  // The gain may already include the target, as SetConfig adds it in digital mode, so the ceiling
  // is raised by the same amount: 30 dB with a target of 1 allows 31.
  settings_.compressionGaindB =
      std::min<int>(config.compressionGaindB, settings_.maxCompGain + config.targetLevelDbfs);
  return BuildGainTables(kUpdateConfig) ? kAgcOk : kAgcGainTableFailed;
}

// Reports the first problem it meets. An unknown adaptive mode is not refused here; SelectMode
// falls back for it.
bool CorvynAgc::Accepts(const char* operation, const AgcConfig& config) const {
  const char* problem = nullptr;
  if (!initialized_) {
    problem = "corvyn agc handle did not inited";
  } else if (config.limiterEnable > 1) {
    problem = "faile to set corvyn agc limiterEnable";
  } else if (config.targetLevelDbfs > kMaxTargetLevelDbfs) {
    // A gain of 0 passes, as the limiter-only setting needs it.
    problem = "faile to set corvyn agc targetLevelDbfs, the ranger is [0, 30]";
  } else if (config.compressionGaindB < 0) {
    problem = "wrong agcConfig compressionGaindB, it must be > 0";
  }
  if (problem != nullptr) APM_LOG(":%s::%s.\n", operation, problem);
  return problem == nullptr;
}

// Only Init makes the gain control adaptive again once it has been a limiter or a fixed gain.
void CorvynAgc::SelectMode(const AgcConfig& config) {
  const int mode = config.gainAdaptiveMode;
  // Keeps the number as requested, even an unknown one, beside the mode that is really used.
  settings_.requested_mode = mode;
  settings_.gainAdaptiveMode = IsKnownMode(mode) ? mode : CorvynAgcGainAdaptiveOff;
  // Returning here keeps an unknown mode from indexing the ceiling table. The ceiling and the two
  // fixed-operation flags stay as they were.
  if (!IsKnownMode(mode)) {
    APM_LOG(
        ":Corvyn_Agc_Set_Config::set corvyn agc Gain Adapitve Mode error, we set default "
        "CorvynAgcGainAdaptiveOff.\n");
    return;
  }

  // Without adaptation or gain, only the limiter is left to work. The ceiling is not touched,
  // since it cannot matter to a gain of 0.
  if (mode == CorvynAgcGainAdaptiveOff && config.compressionGaindB == 0 && config.limiterEnable) {
    settings_.limiter_only = true;
    settings_.fixed_digital_only = false;
    APM_LOG(":Corvyn_Agc_Set_Config::use corvyn agc as a limiter only.\n");
    return;
  }
  settings_.maxCompGain = kMaxCompGainDb[mode];
  if (mode == CorvynAgcGainAdaptiveOff && config.compressionGaindB > 0) {
    settings_.limiter_only = false;
    settings_.fixed_digital_only = true;
    APM_LOG(":Corvyn_Agc_Set_Config::use corvyn agc as a fixed digital gainer only.\n");
  } else if (mode == CorvynAgcModeMainSpeakerAggressive) {
    APM_LOG(
        "Corvyn_Agc_Set_Config::enable CorvynAgcModeMainSpeakerAggressive mode, we will activate "
        "detection module to find the best digital gain quickly.\n");
  }
}

// A fixed gain or a limiter aims straight at the configured level. An adaptive compressor keeps
// its own target, and the difference is made up by scaling its output with alph. Must follow
// SelectMode, which sets the flags that adaptive() reads.
void CorvynAgc::SelectTarget(int target_level_dbfs) {
  settings_.alph = 1;
  if (!settings_.adaptive()) {
    settings_.targetLevelDbfs = target_level_dbfs;
    return;
  }
  settings_.targetLevelDbfs = kCompressorTargetDbfs;
  // A target of 9 gives an offset of 8 dB and an alph of 11626 / 29203, about 0.398. Targets of 0
  // and 1 give no offset and leave alph at 1.
  settings_.offset = static_cast<float>(std::max(target_level_dbfs - kCompressorTargetDbfs, 0));
  if (settings_.offset > 0) {
    const float amplitude =
        std::pow(10.f, (90.30873f - static_cast<float>(target_level_dbfs)) / 20);
    settings_.alph = std::trunc(amplitude) / kCompressorTargetAmplitude;
  }
}

bool CorvynAgc::BuildGainTables(const char* operation) {
  const std::optional<GainTable> table =
      CalculateGainTable(settings_.compressionGaindB, settings_.targetLevelDbfs,
                         settings_.limiterEnable, /*analog_target=*/settings_.compressionGaindB);
  // No stage is touched before the table is known to exist, so after a failure both keep the table
  // they had.
  if (!table) {
    APM_LOG(":%s::failed to Calculate Gain Table.\n", operation);
    return false;
  }
  for (DigitalAgc& stage : digital_) stage.set_gain_table(*table);
  return true;
}

// Records the gain in `applied_` before UpdateConfig caps it, so the recorded value can be higher
// than the one in `settings_`.
bool CorvynAgc::SetCompressionGain(int gain_db) {
  applied_.compressionGaindB = static_cast<int16_t>(gain_db);
  return UpdateConfig(applied_) == kAgcOk;
}

// Levels behind the compressor are lowered by the offset, because alph attenuates the output after
// it; input levels are reported as measured. The gain is netted in the same way: 16 dB with an
// offset of 8 reads 8, and never less than 0.
CorvynAgcStatus CorvynAgc::GetStatus() const {
  const float offset = settings_.offset;
  CorvynAgcStatus status = {
      .curMicLevel = mic_.current.level,
      .targetLevelDbfs = settings_.targetLevelDbfs,
      .comGain = std::max(settings_.compressionGaindB - static_cast<int>(offset), 0),
      .mainSpeakerMaxGaindB = tracking_.mainSpeakerMaxGaindB,
      .speechReliable = tracking_.speechReliable,
      .babbleClass = tracking_.babble_class,
      .saturationEvents = tracking_.saturation_events,
      .musicStrategy = tracking_.musicStrategy,
      .boostIsAvailable = applied_.boostIsAvailable,
      .inMicBoostLevel = mic_.current.boost,
      .minBoostLevel = applied_.minBoostLevel,
      .maxBoostLevel = applied_.maxBoostLevel,
      .boostLevelStep = applied_.boostLevelStep,
      .boostAdjustCounter = mic_.boostAdjustCounter,
      .olp = tracking_.olp,
  };
  // Up to 20 on the decision counter, the history that was configured is passed on unchanged, so a
  // short run does not replace what an earlier one learned.
  const AgcConfig& history = mic_.decisionCounter > kDecisionsBeforeLearning ? applied_ : saved_;
  status.historyBoostLevel = history.historyBoostLevel;
  status.historyMicLevel = history.historyMicLevel;
  status.historyDigitalGain = history.historyDigitalGain;

  // During the hold the levels are not yet trusted, so unless tracking has converged the fields
  // below keep their unmeasured value of -50.
  if (tracking_.holdFrames > 0 && !tracking_.converged) return status;
  status.rawDataLeveldB = levels_.rawDataLeveldB;
  status.procdDataLeveldB = levels_.procdDataLeveldB - offset;
  status.inputLeveldB = levels_.inputLeveldB;
  status.outputLeveldB = levels_.outputLeveldB - offset;
  status.noisyDataLeveldB[0] = levels_.captureNoiseLeveldB;
  status.noisyDataLeveldB[1] = levels_.outputNoiseLeveldB - offset;
  status.babbleLeveldB = levels_.babbleLeveldB - offset;
  return status;
}

}  // namespace corvyn_apm
