/*
 * Runs a sink and an optional source in step on one I/O thread. The calls move `state_` up from
 * closed to started and back down, and each refuses a state it cannot work from. The thread reads
 * the rate, buffer size and buffers without a lock, which holds because they change only while no
 * thread runs: `Start` comes after them and `Stop` joins before the state falls back.
 */
#include "platform/sound/io_unit.h"

#include <algorithm>
#include <cmath>

#include "platform/sound/audio_session.h"

namespace platform {
namespace {

SoundStatus WrongState() {
  return {SoundStatus::kWrongState, "The I/O unit is not ready for this."};
}

}  // namespace

IoUnit::~IoUnit() {
  Stop();
  if (state_ == State::kClosed) return;
  if (source_ != nullptr) source_->Close();
  sink_.Close();
}

SoundStatus IoUnit::Open() {
  if (state_ != State::kClosed) return WrongState();
  output_failed_ = false;
  if (SoundStatus status = sink_.Open(); !status.ok()) {
    output_failed_ = true;
    return status;
  }
  if (source_ != nullptr) {
    if (SoundStatus status = source_->Open(); !status.ok()) {
      // Neither device stays taken after a failure, so `Open` can be called again.
      sink_.Close();
      return status;
    }
  }
  state_ = State::kOpen;
  return {};
}

SoundStatus IoUnit::Initialize(PcmFormat input, PcmFormat output) {
  if (state_ != State::kOpen && state_ != State::kInitialized) return WrongState();
  if (!input.IsValid() || !output.IsValid() || input.sample_rate != output.sample_rate) {
    return {SoundStatus::kFormatNotSupported, "The I/O unit cannot run in these formats."};
  }
  // A failed attempt to initialise again must not leave the unit startable with old buffers.
  state_ = State::kOpen;
  AudioSession& session = AudioSession::Shared();
  sample_rate_ = output.sample_rate;
  // 48000 Hz and 0.02 s give 960 frames.
  frames_ = static_cast<size_t>(std::lround(sample_rate_ * session.io_buffer_duration()));

  output_failed_ = false;
  SoundStatus status = session.Permit(AudioSession::Request::kInitializeIo);
  if (status.ok()) {
    status = sink_.Configure(output, frames_);
    // A refusal by the session leaves this false, as does a failure of the source.
    output_failed_ = !status.ok();
  }
  if (status.ok() && source_ != nullptr) status = source_->Configure(input, frames_);
  if (!status.ok()) return status;

  input_.assign(source_ != nullptr ? frames_ * input.channels : 0, 0);
  output_.assign(frames_ * output.channels, 0);
  state_ = State::kInitialized;
  return {};
}

SoundStatus IoUnit::Uninitialize() {
  if (state_ != State::kOpen && state_ != State::kInitialized) return WrongState();
  state_ = State::kOpen;
  return {};
}

SoundStatus IoUnit::Start() {
  if (state_ == State::kStarted) return {};
  if (state_ != State::kInitialized) return WrongState();
  SoundStatus status = AudioSession::Shared().Permit(AudioSession::Request::kStartIo);
  if (!status.ok()) return status;

  // The event stays set after a `Stop`; without this the new thread would return at its first
  // wait.
  stop_.Reset();
  // A buffer that the sink refused before the last `Stop` is dropped.
  output_pending_ = false;
  if (thread_.Start("audio_io", [this, start = os::Now()] { Run(start); }) != 0) {
    return {SoundStatus::kWrongState, "The I/O thread cannot be started."};
  }
  thread_.SetPriority(os::ThreadPriority::kRealtime);  // Often refused, and not essential.
  state_ = State::kStarted;
  return {};
}

SoundStatus IoUnit::Stop() {
  if (state_ != State::kStarted) return {};
  stop_.Set();
  thread_.Join();
  if (source_ != nullptr) source_->Stop();
  sink_.Stop();
  state_ = State::kInitialized;
  return {};
}

SoundStatus IoUnit::Render(std::span<int16_t> samples) const {
  if (samples.size() != input_.size()) return {SoundStatus::kBadParameter, "Wrong buffer size."};
  std::ranges::copy(input_, samples.begin());
  return {};
}

void IoUnit::Run(os::TimePoint start) {
  const auto frames = static_cast<int64_t>(frames_);
  // The first turn falls due one buffer after the start, when a first buffer can have been
  // recorded.
  for (IoCycle cycle{frames, frames_};; cycle.sample_time += frames) {
    // The schedule follows a device that keeps time, so that the clock can take over if it fails.
    if (DeviceKeepsTime()) start = os::Now() - DurationOf(cycle.sample_time);
    if (stop_.WaitUntil(start + DurationOf(cycle.sample_time))) return;
    // Turns without media services still count, so `sample_time` keeps up with the clock.
    if (AudioSession::Shared().media_services_available()) {
      RunCycle(cycle, start + DurationOf(cycle.sample_time - frames));
    }
  }
}

// The client hears nothing of a direction whose device has stalled, which is how it notices.
void IoUnit::RunCycle(const IoCycle& cycle, os::TimePoint began) {
  const auto time = std::chrono::duration_cast<std::chrono::microseconds>(began.time_since_epoch());
  if (source_ != nullptr && source_->Read(input_, time.count())) client_.OnInputAvailable(cycle);
  if (!output_pending_) client_.OnOutputNeeded(cycle, output_);
  // A refused buffer is offered again next turn, and the client is not asked for more until it is
  // taken.
  output_pending_ = !sink_.Write(output_);
}

bool IoUnit::DeviceKeepsTime() const {
  return sink_.KeepsTime() || (source_ != nullptr && source_->KeepsTime());
}

os::Duration IoUnit::DurationOf(int64_t frames) const {
  using std::chrono::seconds;
  // Splitting off whole seconds keeps the product small however long the unit runs: 72000 frames
  // at 48000 Hz are 1 s plus 24000 / 48000 s.
  return seconds(frames / sample_rate_) +
         os::Duration(seconds(frames % sample_rate_)) / sample_rate_;
}

}  // namespace platform
