/*
 * Exercises AAC encoding at two levels. The plugin tests feed 10 ms blocks through the core, then
 * read packets from a probe linked behind the encoder and state codes from the recorded events;
 * blocks are handled on the plugin's queue, so the tests settle or wait before judging. The last
 * test drives the codec wrapper itself, in a child process for each case, so that a crash costs
 * one case and not the run.
 */
#include <gmock/gmock.h>

#include "audio/encode/audio_encoder_plugin.h"
#include "audio/encode/fdkaac_audio_encoder.h"
#include "audio/sound_fixtures.h"
#include "media/packet.h"

namespace avcore {
namespace {

using namespace avbase;
using namespace nexo::test;
using testing::ElementsAre;

class AudioEncoderTest : public PluginFixture {
 protected:
  void Feed(int frames, int64_t pts_us = 0, size_t channels = 1) {
    for (int i = 0; i < frames; ++i) {
      core_.SendData(encoder_, FrameOf(Tone(440, 48000, 480), {48000, channels}, 0, pts_us));
    }
  }
  std::vector<int> States() {
    Settle();
    std::vector<int> codes;
    for (const auto& msg : events_.Messages<AudioEncoderStateRsp>()) codes.push_back(msg->code);
    return codes;
  }

  const std::shared_ptr<AudioEncoderPlugin> encoder_ =
      Add<AudioEncoderPlugin>(kAudioEncoderPluginId);
  AudioEncoderConfig config_ = {.codec = AudioCodec::kAac, .bitrate = 64000};
};

TEST_F(AudioEncoderTest, WaitsSilentlyForALinkAndThenLeadsWithTheConfiguration) {
  ASSERT_EQ(encoder_->InitEnc(config_), kOk);
  EXPECT_EQ(encoder_->getAudioEncoderInfo(AudioEncoderInfo::kBitrate), 64000);
  Feed(10, 111);
  // The first ten blocks must be dealt with while nothing is linked; otherwise some could still
  // reach the sink and lead with timestamp 111.
  Settle();
  const auto sink = ProbeBehind(encoder_);
  Feed(9, 5'000'000);
  EXPECT_THAT(States(), ElementsAre());

  const auto packets = sink->Received<AudioPacket>();
  // 9 * 480 = 4320 samples hold four whole frames of 1024, and the configuration makes five.
  ASSERT_EQ(packets.size(), 5u);
  EXPECT_THAT(packets[0]->data, ElementsAre(0x11, 0x88));  // Low complexity, 48 kHz, mono.
  EXPECT_EQ(packets[1]->kind, FrameKind::kAacFrame);
  EXPECT_EQ(packets[1]->timestamp, 5'000'000);
  // The nine blocks carry the same timestamp, so later packets are timed by the samples before
  // them: three frames of 1024 at 48 kHz last 64 ms.
  EXPECT_EQ(packets[4]->timestamp, 5'064'000);
}

TEST_F(AudioEncoderTest, FitsHighEfficiencySettings) {
  const struct {
    int type, channels, rate, bitrate, fitted_type, fitted_bitrate;
  } cases[] = {
      {kAacHeV2, 1, 44100, 64000, kAacHe, 40000}, {kAacHeV2, 2, 24000, 20000, kAacHeV2, 11999},
      {kAacHe, 2, 32000, 1000, kAacHe, 16000},    {kAacHe, 1, 48000, 64000, kAacHe, 64000},
      {kAacLd, 1, 44100, 64000, kAacLd, 64000},   {kAacEld, 2, 48000, 64000, kAacEld, 64000},
  };
  for (const auto& c : cases) {
    AudioEncoderConfig config = {AudioCodec::kAac, c.rate, c.channels, c.bitrate, c.type};
    EXPECT_EQ(encoder_->InitEnc(config), kOk) << c.type;
    // InitEnc writes the fitted values back into config. Parametric stereo needs two channels, so
    // kAacHeV2 with one becomes kAacHe.
    EXPECT_EQ(config.object_type, c.fitted_type);
    EXPECT_EQ(config.bitrate, c.fitted_bitrate);
    EXPECT_EQ(config.bitstream_type == AacBitStreamType::kAdts, c.fitted_type == kAacHeV2);
  }
}

TEST_F(AudioEncoderTest, ReportsEachMisuse) {
  ProbeBehind(encoder_);
  AudioEncoderConfig no_codec;
  AudioEncoderConfig odd_rate = {AudioCodec::kAac, 12345, 1, 64000};
  EXPECT_EQ(encoder_->InitEnc(no_codec), kErrAudioEncoderMissing);
  EXPECT_EQ(encoder_->InitEnc(odd_rate), AudioEncoder::kParameterRefused);
  EXPECT_EQ(encoder_->UnInitEnc(), kErrAudioEncoderWrongState);
  Feed(1);
  // Lets the block be refused before InitEnc; handled after it, the block would be valid.
  Settle();
  ASSERT_EQ(encoder_->InitEnc(config_), kOk);
  core_.SendData(encoder_, std::make_shared<AudioPacket>());
  Feed(1, 0, 2);
  // The first two come from UnInitEnc and the block sent too early, the others from a packet that
  // is already encoded audio and from a stereo block for a mono encoder. The refused InitEnc calls
  // show in their return values alone.
  EXPECT_THAT(States(), ElementsAre(kErrAudioEncoderWrongState, kErrAudioEncoderWrongState,
                                    kErrAudioEncoderInput, kErrAudioEncoderInput));
}

TEST_F(AudioEncoderTest, ReportsABacklogAndItsEnd) {
  ASSERT_EQ(encoder_->InitEnc(config_), kOk);
  // Feeding from the encoder's own queue keeps that queue busy until the 103 blocks are in, so
  // they pile up. The backlog can end only after this task has returned, hence the wait below.
  encoder_->GetTaskQueue()->Invoke(NEXO_FROM_HERE, [&] { Feed(103); });
  ASSERT_TRUE(WaitUntil([&] { return events_.Messages<AudioEncoderStateRsp>().size() >= 3; }));
  EXPECT_THAT(States(), ElementsAre(kEncoderQueueFull, kEncoderQueueFull, kEncoderQueueEmpty));
}

// Two seconds of 10 ms blocks come out whole after a flush, in every profile. Parametric stereo
// crashed the codec when it was given a frame in pieces.
TEST(AacEncoder, EncodesEveryProfileFromTenMillisecondBlocks) {
  // In this style the child runs the test binary anew instead of going on from a bare fork, which
  // matters when the parent has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Counter : AudioEncoderHandler {
    int OnEncodedAudio(std::shared_ptr<EncodedAudioFrame> frame) override {
      // The codec configuration arrives through the same callback but holds no sound, so it is
      // left out of the count.
      if (frame->kind() != EncodedAudioFrame::Kind::kCodecConfig) ++frames;
      return 0;
    }
    int OnEncoderState(int /*code*/) override { return 0; }
    int frames = 0;
  };
  const struct {
    int type, channels, rate, bitrate;
    int frame_length;
  } cases[] = {{kAacLc, 1, 48000, 64000, 1024},   {kAacLc, 2, 44100, 64000, 1024},
               {kAacHe, 2, 44100, 48000, 2048},   {kAacHeV2, 2, 44100, 32000, 2048},
               {kAacHeV2, 2, 32000, 16000, 2048}, {kAacHeV2, 2, 24000, 11999, 2048}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << ", " << c.rate << " Hz");
    // Has to end in std::exit, since EXPECT_EXIT fails when its statement returns. The codes tell
    // the failing step: 2 for Init, 3 for Encode, 4 for Flush and 5 for the frame count.
    const auto encode = [&c] {
      Counter counter;
      AudioEncoderFdkAAC encoder;
      encoder.SetHandler(&counter);
      AudioEncoderConfig config = {AudioCodec::kAac, c.rate, c.channels, c.bitrate, c.type};
      if (c.type == kAacHeV2) config.bitstream_type = AacBitStreamType::kAdts;
      if (encoder.Init(config) != kOk) std::exit(2);
      const size_t block = static_cast<size_t>(c.rate / 100);
      Samples left = Tone(500, c.rate, 2 * c.rate);
      Samples right = Tone(1300, c.rate, 2 * c.rate);
      for (size_t at = 0; at < left.size(); at += block) {
        const auto frame = MakeAudioFrame(block, {c.rate, size_t(c.channels)}, 0, 0);
        const auto samples = frame->frame->samples();
        for (size_t i = 0; i < block; ++i) {
          samples[i * c.channels] = left[at + i];
          if (c.channels == 2) samples[i * c.channels + 1] = right[at + i];
        }
        if (encoder.Encode(frame->frame.get()) != kOk) std::exit(3);
      }
      if (encoder.Flush() != kOk) std::exit(4);
      // The codec's delay, longest with parametric stereo, adds a few frames at the end.
      const int whole = 2 * c.rate / c.frame_length;
      // At 44.1 kHz with 1024 samples a frame, 88200 / 1024 gives 86, so 86 to 91 frames pass.
      std::exit(counter.frames >= whole && counter.frames <= whole + 5 ? 0 : 5);
    };
    EXPECT_EXIT(encode(), testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace avcore
