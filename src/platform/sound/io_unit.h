#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/event.h"
#include "os/clock.h"
#include "os/thread.h"
#include "platform/sound/pcm_format.h"
#include "platform/sound/sound_port.h"
#include "platform/sound/sound_status.h"

namespace platform {

// One turn of an I/O unit.
struct IoCycle {
  int64_t sample_time = 0;  // Frames since the unit was started, this turn's included.
  size_t frames = 0;
};

// Moves sound from a source to its client and from the client to a sink, one buffer of each at a
// time, on a thread of its own. A sound card sets the pace if there is one; otherwise the process
// clock does, and turns that fall behind are made up.
//
//   Open, Initialize, Start ... Stop, Uninitialize, destruction
//
// One thread at a time makes these calls, never the I/O thread. Destruction stops and closes.
class IoUnit {
 public:
  // Both are called on the I/O thread, in this order.
  class Client {
   public:
    // A buffer has been recorded, and `Render` gives it.
    virtual void OnInputAvailable(const IoCycle& cycle) = 0;
    virtual void OnOutputNeeded(const IoCycle& cycle, std::span<int16_t> samples) = 0;

   protected:
    virtual ~Client() = default;
  };

  // Without a source the unit only plays. All three outlive the unit.
  IoUnit(SoundSource* source, SoundSink& sink, Client& client)
      : source_(source), sink_(sink), client_(client) {}
  ~IoUnit();

  // Takes the devices. Fails if one of them is missing.
  SoundStatus Open();
  // Whether the last `Open` or `Initialize` that failed failed in the sink, not the source.
  bool output_failed() const { return output_failed_; }

  // The two directions must have the same rate. A buffer lasts as long as the audio session says.
  SoundStatus Initialize(PcmFormat input, PcmFormat output);
  SoundStatus Uninitialize();

  SoundStatus Start();
  // No callback is running or will run once this returns.
  SoundStatus Stop();

  // Copies the buffer just recorded, whose size `samples` must have. In `OnInputAvailable` only.
  SoundStatus Render(std::span<int16_t> samples) const;

 private:
  enum class State { kClosed, kOpen, kInitialized, kStarted };

  void Run(os::TimePoint start);
  void RunCycle(const IoCycle& cycle, os::TimePoint began);
  bool DeviceKeepsTime() const;
  os::Duration DurationOf(int64_t frames) const;

  SoundSource* const source_;
  SoundSink& sink_;
  Client& client_;

  State state_ = State::kClosed;
  int sample_rate_ = 0;
  size_t frames_ = 0;
  std::vector<int16_t> input_;
  std::vector<int16_t> output_;
  bool output_pending_ = false;  // The sink has not taken `output_` yet.
  bool output_failed_ = false;

  rtc::Event stop_{/*manual_reset=*/true, /*initially_signalled=*/false};
  os::Thread thread_;
};

}  // namespace platform
