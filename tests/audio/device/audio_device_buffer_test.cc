/*
 * Drives the buffer from both sides, with recorded blocks pushed in and playout blocks pulled from
 * a fake transport, while a manual clock times the statistics. Sample rate and channel count have
 * to be set before a block is accepted.
 */
#include "audio/device/audio_device_buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/device/fake_transport.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace rtmedia {
namespace {

using namespace nexo::test;

class AudioDeviceBufferTest : public testing::Test {
 protected:
  void SetUp() override { buffer_.RegisterAudioCallback(&transport_); }

  // Counts samples over all channels, so 2 * 1024 in stereo is 1024 frames.
  int32_t Deliver(size_t samples, int16_t value = 0) {
    buffer_.SetRecordedBuffer(std::vector<int16_t>(samples, value));
    return buffer_.DeliverRecordedData();
  }

  // One block from an encoder to a device that a virtual player has pinned.
  std::vector<int16_t> Play(size_t encoder_channels, size_t device_channels) {
    // The order matters: the device's channels are set while playout is real, and the later call,
    // made while it is virtual, changes the encoder's side only.
    buffer_.SetVirtualPlayout(false);
    buffer_.SetPlayoutSampleRate(16000);
    buffer_.SetPlayoutChannels(device_channels);
    buffer_.SetVirtualPlayout(true);
    buffer_.SetPlayoutChannels(encoder_channels);
    buffer_.RequestPlayoutData(160);
    return {buffer_.FetchPlayoutData().begin(), buffer_.FetchPlayoutData().end()};
  }

  // Members are destroyed in reverse order, so the buffer goes before the clock, log and transport
  // it uses.
  ManualClock clock_;
  LogCapture log_;
  FakeTransport transport_;
  AudioDeviceBuffer buffer_;
};

TEST_F(AudioDeviceBufferTest, RefusesImpossibleBlocksAndShowsTheOthersToAnObserver) {
  struct Observer : AudioCapturedObserver {
    void OnCapturedData(const int16_t*, size_t count, size_t, size_t, uint32_t) override {
      frames += count;
    }
    size_t frames = 0;
  } observer;
  buffer_.RegistDataOberver(0, &observer);
  EXPECT_EQ(Deliver(480), -1);
  buffer_.SetRecordingSampleRate(48000);
  buffer_.SetRecordingChannels(2);
  EXPECT_EQ(Deliver(2 * 1025), -1);
  EXPECT_EQ(Deliver(2 * 1024), 0);
  buffer_.UnRegistDataOberver(0);
  EXPECT_EQ(Deliver(2 * 480), 0);
  EXPECT_EQ(observer.frames, 1024u);
  EXPECT_EQ(transport_.recorded_blocks, 2);
}

TEST_F(AudioDeviceBufferTest, ConvertsPlayoutChannels) {
  // 160 samples hold ten whole periods, so a tone that runs on starts the next block at the same
  // phase.
  const std::vector<int16_t> tone = Tone(1000, 16000, 160);
  const std::vector<int16_t> stereo = Play(1, 2);
  const std::vector<int16_t> mono = Play(2, 1);
  for (size_t i = 0; i < tone.size(); ++i) {
    ASSERT_EQ(stereo.at(2 * i), tone[i]);
    ASSERT_EQ(stereo.at(2 * i + 1), tone[i]);
    ASSERT_EQ(mono.at(i), tone[i] >> 1);
  }
  // One channel into four is not converted: the device gets 160 * 4 zeros, and 51 such blocks log
  // only twice.
  for (int block = 0; block < 51; ++block) ASSERT_EQ(Play(1, 4), std::vector<int16_t>(640));
  EXPECT_EQ(log_.Count("channel not match"), 2);
}

TEST_F(AudioDeviceBufferTest, AQuickRestartLeavesOneChainOfReports) {
  buffer_.StartRecording();
  // The first chain must be asleep before the stop, or no old report would be left to meet the new
  // one.
  ASSERT_TRUE(clock_.WaitForSleepers());
  buffer_.StopRecording();
  buffer_.StartRecording();
  EXPECT_TRUE(clock_.AdvanceUntil([this] { return log_.Contains("LogStats Duplicated "); },
                                  std::chrono::seconds(1)));
}

TEST_F(AudioDeviceBufferTest, ReportsEveryFiveSeconds) {
  buffer_.SetRecordingSampleRate(48000);
  buffer_.SetRecordingChannels(1);
  buffer_.StartRecording();
  // The samples are negative and the level is not, so it is a magnitude; 20 after 700 shows that
  // each report starts its peak anew. 500 blocks of 480 make the 240000 samples.
  for (const int16_t level : {700, 20}) {
    ASSERT_TRUE(clock_.WaitForSleepers());
    for (int block = 0; block < 500; ++block) Deliver(480, -level);
    clock_.AdvanceMs(5000);
    EXPECT_TRUE(WaitUntil([&] {
      return log_.Contains(
          "[REC : 5000msec, 48kHz, 1Ch] callbacks: 500, samples: 240000, rate: 48000, level: " +
          std::to_string(level) + ", ");
    }));
  }
}

}  // namespace
}  // namespace rtmedia
