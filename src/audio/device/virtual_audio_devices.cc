/*
 * Stands in for playout and recording by running a ticker that moves one block per tick through
 * the attached buffer. A device runs for as long as its ticker exists: starting creates it and
 * Stop destroys it. The buffer is not owned, must be attached before the start, and has to outlive
 * the ticker that uses it.
 */
#include "audio/device/virtual_audio_devices.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "audio/device/audio_device_buffer.h"
#include "audio/device/device_log.h"

namespace rtmedia {

VirtualAudioDevice::VirtualAudioDevice(const char* name, const char* direction, int sample_rate,
                                       int channels)
    : sample_rate_(std::max(sample_rate, 0)),
      channels_(std::max(channels, 0)),
      direction_(direction) {
  MODULE_LOG_AS(LS_INFO, name) << "sampleRate: " << sample_rate << ", channels: " << channels;
}

// Integer division: a remainder is dropped.
size_t VirtualAudioDevice::frames_per_block() const { return sample_rate_ / kAudioBlocksPerSecond; }

// `buffer` must not be null, because announcing the format dereferences it.
void VirtualAudioDevice::AttachAudioBuffer(AudioDeviceBuffer* buffer) {
  buffer_ = buffer;
  AnnounceFormat();
  PinFormat();
}

void VirtualAudioDevice::Terminate() {
  // The exchange makes a second Terminate do nothing, as does one without Init.
  if (std::exchange(initialized_, false)) Stop();
}

int32_t VirtualAudioDevice::InitDirection() {
  if (running()) return -1;
  // Returns success but leaves the direction uninitialized.
  if (buffer_ == nullptr) return 0;
  AnnounceFormat();
  direction_initialized_ = true;
  return 0;
}

int32_t VirtualAudioDevice::Stop() {
  direction_initialized_ = false;
  ticker_.reset();
  SHORT_LOG(LS_INFO) << "Stopped virtual " << direction_ << "!";
  return 0;
}

void VirtualAudioPlayer::AnnounceFormat() {
  buffer_->SetPlayoutSampleRate(sample_rate_);
  buffer_->SetPlayoutChannels(channels_);
}

void VirtualAudioPlayer::PinFormat() { buffer_->SetVirtualPlayout(true); }

int32_t VirtualAudioPlayer::StartPlayout() {
  if (running()) return 0;
  if (buffer_ == nullptr) return -1;
  // The pointer and the frame count are captured by value, so the ticks read no members of the
  // player.
  ticker_.emplace(
      "rtmedia_mpu_audio_virtual_play_thread", "PlayThreadProcess",
      [buffer = buffer_, frames = frames_per_block()] { buffer->RequestPlayoutData(frames); });
  SHORT_LOG(LS_INFO) << "Started virtual playout! ";
  return 0;
}

void VirtualAudioRecorder::AnnounceFormat() {
  buffer_->SetRecordingSampleRate(sample_rate_);
  buffer_->SetRecordingChannels(channels_);
}

void VirtualAudioRecorder::PinFormat() { buffer_->SetVirtualRecording(true); }

int32_t VirtualAudioRecorder::StartRecording() {
  if (running()) return 0;
  if (buffer_ == nullptr) return -1;
  // The zeroed block is allocated once and reused by the ticks. It holds interleaved channels: 480
  // frames of 2 channels take 960 samples.
  ticker_.emplace(
      "rtmedia_audio_virtual_capture_thread", "RecThreadProcess",
      [buffer = buffer_, silence = std::vector<int16_t>(frames_per_block() * channels_)] {
        buffer->SetRecordedBuffer(silence);
        buffer->DeliverRecordedData();
      });
  SHORT_LOG(LS_INFO) << "Started virtual recording!";
  return 0;
}

}  // namespace rtmedia
