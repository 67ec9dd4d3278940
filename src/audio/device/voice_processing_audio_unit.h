#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/sound/io_unit.h"

namespace rtmedia {

// Called on the unit's I/O thread.
class VoiceProcessingAudioUnitObserver {
 public:
  // A buffer has been recorded; the unit's `Render` gives it.
  virtual void OnDeliverRecordedData(const platform::IoCycle& cycle) = 0;
  virtual void OnGetPlayoutData(const platform::IoCycle& cycle, std::span<int16_t> samples) = 0;

 protected:
  virtual ~VoiceProcessingAudioUnitObserver() = default;
};

// Walks the platform's I/O unit through its states, and rebuilds it when the microphone is
// switched on or off. The unit can be asked for with voice processing or without; Linux has no echo
// canceller or gain control of its own to offer, so both forms pass the sound unchanged.
//
// Called on the module's thread, except for `Render`. A step that fails leaves the state as it was.
class VoiceProcessingAudioUnit final : private platform::IoUnit::Client {
 public:
  enum class State { kInitRequired = 0, kUninitialized = 1, kInitialized = 2, kStarted = 3 };

  // All three outlive the unit.
  VoiceProcessingAudioUnit(VoiceProcessingAudioUnitObserver& observer,
                           platform::SoundSource& source, platform::SoundSink& sink)
      : observer_(observer), source_(source), sink_(sink) {}
  ~VoiceProcessingAudioUnit() override { DisposeAudioUnit(); }

  State GetState() const { return state_; }
  // What the last step that failed met, in the platform's words; they name the device.
  const std::string& failure() const { return failure_; }
  // Whether that step failed in the output device.
  bool output_failed() const { return output_failed_; }

  // Creates the unit and takes its devices.
  bool Init();
  // Tries five times, and so can block for 0.4 s.
  bool Initialize(platform::PcmFormat record_format, platform::PcmFormat playout_format);
  // 0, or a code of `platform::SoundStatus`.
  int32_t Start();
  bool Stop();
  bool Uninitialize();
  void DisposeAudioUnit();

  // Unless `enable` is what it was, rebuilds the unit in the new form and brings it back to its
  // state. If that fails it goes back to the old form, and the result is not 0.
  int32_t EnableInput(bool enable, bool use_voice_processing_io, bool keep_voice_processing);

  // From within `OnDeliverRecordedData`.
  bool Render(std::span<int16_t> samples) const;

 private:
  struct Form {
    bool enable_input = false;
    bool use_voice_processing_io = false;
    bool keep_voice_processing = true;
  };

  int32_t Rebuild(State target);

  void OnInputAvailable(const platform::IoCycle& cycle) override {
    observer_.OnDeliverRecordedData(cycle);
  }
  void OnOutputNeeded(const platform::IoCycle& cycle, std::span<int16_t> samples) override {
    observer_.OnGetPlayoutData(cycle, samples);
  }

  VoiceProcessingAudioUnitObserver& observer_;
  platform::SoundSource& source_;
  platform::SoundSink& sink_;
  State state_ = State::kInitRequired;
  Form form_;
  platform::PcmFormat record_format_;
  platform::PcmFormat playout_format_;
  std::optional<platform::IoUnit> unit_;
  std::string failure_;
  bool output_failed_ = false;
};

}  // namespace rtmedia
