// The device, process, encoder and music plugins together, judged by ffmpeg.

#include <gmock/gmock.h>

#include <cstdlib>
#include <numeric>

#include "audio/device/audio_device_plugin.h"
#include "audio/encode/audio_encoder_plugin.h"
#include "audio/mixing/audio_process_plugin2.h"
#include "audio/music/live_player_plugin.h"
#include "audio/session_restorer.h"
#include "audio/sound_fixtures.h"
#include "media/packet.h"
#include "platform/sound/audio_session.h"
#include "platform/sound/wav_reader.h"
#include "support/alsa_config.h"
#include "support/tools.h"

namespace avcore {
namespace {

using namespace nexo::test;
using audio_process::AudioSourceType;
using testing::ElementsAre;

// The products are summed in double because the start value is 0.0; two full-scale products of
// 2^30 would already overflow an int. b must be at least as long as a.
double Dot(std::span<const int16_t> a, std::span<const int16_t> b) {
  return std::inner_product(a.begin(), a.end(), b.begin(), 0.0);
}

// Compares shape and ignores level: if b is a at half its level, the result is 0.5 D / sqrt(D *
// 0.25 D) = 1. The 1 added under the root keeps silence from dividing zero by zero. b may be
// longer than a, but not shorter.
double Correlation(std::span<const int16_t> a, std::span<const int16_t> b) {
  b = b.first(a.size());
  return Dot(a, b) / std::sqrt(Dot(a, a) * Dot(b, b) + 1);
}

// The restorer comes first, so that it runs after the plugins have gone.
class CaptureRoad : private SessionRestorer, public PluginFixture {
 protected:
  // Pins the shared session to 48000 Hz and 20 ms, that is 960 frames a buffer, whatever rate a
  // test asks of the device.
  CaptureRoad() {
    platform::AudioSession::Shared().script().Edit([](auto& environment) {
      environment.forced_sample_rate = 48000;
      environment.forced_io_buffer_duration = 0.02;
    });
  }

  // Create() comes before AddAudioSource(), which gives no ssrc until then, and the source id is
  // set before capture starts. A failed ASSERT leaves only this function; the calling test goes
  // on.
  void Start(const platform::SoundDevices& devices, int sample_rate) {
    ASSERT_EQ(process_->Create(sample_rate, 1), kOk);
    ASSERT_EQ(device_->InitDevice({.sample_rate = sample_rate, .channels = 1, .devices = devices}),
              kOk);
    device_->set_source_id(process_->AddAudioSource(AudioSourceType::kMicrophone, 0));
    device_->RegisterAudioTransport(process_);
    ASSERT_EQ(device_->StartCapture(), kOk);
  }

  // The clock waits for the device, its statistics and the looper thread at each step.
  void Run(int ms, int timers = 3) {
    for (int step = 0; step < ms; step += 10) {
      // If time moved before the threads slept, one that had not yet set its deadline would set it
      // too late.
      ASSERT_TRUE(clock_.WaitForSleepers(timers));
      clock_.AdvanceMs(10);
      // Once asleep again, the threads have done this step's work, and Settle() can deal with what
      // they queued.
      ASSERT_TRUE(clock_.WaitForSleepers(timers));
      Settle();
    }
  }

  // The first packet is the codec's configuration and is left out, so packets must not be empty.
  // The others carry ADTS headers, which is why joining their bytes makes a file that ffmpeg can
  // read.
  Samples DecodeWithFfmpeg(const std::vector<std::shared_ptr<AudioPacket>>& packets, int rate) {
    std::vector<uint8_t> stream;
    for (const auto& packet : std::span(packets).subspan(1)) {
      stream.insert(stream.end(), packet->data.begin(), packet->data.end());
    }
    WriteBytes(dir_.File("out.aac"), stream);
    const ProcessResult result = Ffmpeg({"-y", "-i", dir_.File("out.aac"), dir_.File("out.wav")});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return ReadWav(dir_.File("out.wav"), rate);
  }

  // Yields no samples when the file does not open, so the caller's check of the length fails. The
  // buffer has one sample a frame, which suits the mono format expected here.
  static Samples ReadWav(const std::string& path, int rate) {
    const auto reader = platform::WavReader::Open(path);
    if (!reader) return {};
    EXPECT_EQ(reader->format(), (platform::PcmFormat{rate, 1}));
    Samples decoded(reader->frame_count());
    reader->Read(decoded);
    return decoded;
  }

  const std::shared_ptr<AudioDevicePlugin> device_ = Add<AudioDevicePlugin>(kAudioDevicePluginId);
  const std::shared_ptr<AudioProcessPlugin2> process_ =
      Add<AudioProcessPlugin2>(kAudioProcessPluginId);
};

// mix_rate goes to the mixer and the device, output_rate to the encoder, and through_alsa chooses
// an ALSA device instead of a WAV file as the microphone.
struct Road {
  int mix_rate;
  int output_rate;
  bool through_alsa;
};

class SpeechRoad : public CaptureRoad, public testing::WithParamInterface<Road> {};

TEST_P(SpeechRoad, ArrivesAsAacWithoutGaps) {
  const auto [mix_rate, rate, through_alsa] = GetParam();
  constexpr int kSeconds = 3;
  Samples spoken = SpeechSamples(48000);
  // One second more than the run lasts, so that the input does not end while the device still
  // reads it.
  spoken.resize(48000 * (kSeconds + 1));
  WriteWav(dir_.File("in.wav"), spoken, {48000, 1});
  WriteBytes(dir_.File("in.raw"),
             {reinterpret_cast<const uint8_t*>(spoken.data()), 2 * spoken.size()});
  // ALSA's file plugin over a null slave: capture reads the raw samples from infile, and playback
  // goes to /dev/null.
  WriteAlsaConfig("pcm.microphone { type file slave.pcm null file /dev/null infile \"" +
                  dir_.File("in.raw") + "\" }");

  const auto encoder = Add<AudioEncoderPlugin>(kAudioEncoderPluginId);
  const auto sink = ProbeBehind(encoder);
  avbase::AudioEncoderConfig config = {.codec = avbase::AudioCodec::kAac,
                                       .sample_rate = rate,
                                       .bitrate = 96000,
                                       .bitstream_type = avbase::AacBitStreamType::kAdts};
  ASSERT_EQ(encoder->InitEnc(config), kOk);
  core_.LinkSourceDest(process_, encoder);
  Start(through_alsa ? platform::SoundDevices{"alsa:microphone", "alsa:null"}
                     : platform::SoundDevices{dir_.File("in.wav"), "null"},
        mix_rate);
  // Create() in Start() set the mix rate; this sets the output rate apart from it, before the test
  // first moves the clock.
  process_->ChangeOutAudioFormat(rate, 1);
  Run(kSeconds * 1000);
  // The session's forced rate is expected here, not mix_rate, even when the mixer runs at 32000
  // Hz.
  EXPECT_NEAR(device_->measured_capture_rate(), 48000, 1000);
  // The encoder's own figure counts the packets of its last whole second by when they were made:
  // a device that fell behind and caught up (as one more timed wait left by an earlier test in the
  // process made it) puts a burst into one second. The packets over the test's clock count too.
  EXPECT_NEAR(encoder->getAudioEncoderInfo(AudioEncoderInfo::kFrameRate), rate / 1024, 3);
  EXPECT_GT(process_->capture_peak(), 0);

  const auto packets = sink->Received<AudioPacket>();
  ASSERT_GT(packets.size(), 2u);
  // The configuration packet is not counted. An AAC packet holds 1024 samples, so three seconds
  // make 140 packets at 48000 Hz and 129 at 44100 Hz, give or take what is still on its way.
  EXPECT_NEAR(std::ssize(packets) - 1, kSeconds * rate / 1024, 4);
  EXPECT_EQ(packets[0]->kind, FrameKind::kAudioSpecificConfig);
  for (int64_t i = 1; i < std::ssize(packets); ++i) {
    // Multiplying before dividing keeps the rounding from adding up: at 44100 Hz the steps are
    // 23219 and then 46439 µs, not 46438.
    ASSERT_EQ(packets[i]->timestamp, packets[1]->timestamp + (i - 1) * 1024'000'000 / rate);
  }
  const Samples decoded = DecodeWithFfmpeg(packets, rate);
  ASSERT_NEAR(decoded.size(), kSeconds * rate, 4 * 1024);

  // Gain control changes the level, so compare shapes. A gap would change the lag from then on.
  const Samples expected = SpeechSamples(rate);
  // A tenth of a second: 4800 samples at 48000 Hz.
  const size_t window = rate / 10;
  const auto likeness = [&](size_t start, size_t lag) {
    return Correlation(std::span(expected).subspan(start, window),
                       std::span(decoded).subspan(start + lag));
  };
  // The lag is sought once, one second in, and then held for every window, so sound lost or added
  // later shows as a mismatch. If nothing correlates, it stays 0.
  size_t lag = 0;
  double best = 0;
  for (size_t candidate = 1500; candidate < 3200; ++candidate) {
    if (const double found = likeness(rate, candidate); found > best) best = found, lag = candidate;
  }
  // The bound keeps a whole window of decoded sound behind start + lag, which Correlation() needs.
  for (size_t start = 3 * window; start + window + lag < decoded.size(); start += window) {
    const auto piece = std::span(expected).subspan(start, window);
    // Skips pieces whose RMS level is below 500, where coding noise could outweigh the speech.
    if (Dot(piece, piece) / window < 500 * 500) continue;
    EXPECT_GT(likeness(start, lag), 0.9) << "at sample " << start << ", lag " << lag;
  }
}

// The first case keeps one rate throughout, the second goes from 48000 down to 32000 and up to
// 44100, and the third captures through ALSA.
INSTANTIATE_TEST_SUITE_P(Rates, SpeechRoad,
                         testing::Values(Road{48000, 48000, false}, Road{32000, 44100, false},
                                         Road{44100, 44100, true}));

// A failed InitDevice() leaves the device as if never initialised: later calls report a wrong
// state, and another device can still be opened.
TEST_F(CaptureRoad, ReportsAMissingDeviceAndOpensAnotherAfterwards) {
  EXPECT_EQ(device_->StartCapture(), kErrCaptureWrongState);
  EXPECT_EQ(device_->InitDevice({.devices = {"alsa:no_such_card", "null"}}), kErrMicrophoneOpen);
  EXPECT_EQ(device_->ParamReq({}), kErrCaptureWrongState);
  EXPECT_EQ(device_->RequestPlayout(kPlayoutForEarBack), kErrPlayoutWrongState);

  Start({"tone", "null"}, 48000);
  EXPECT_EQ(device_->StartCapture(), kOk);
  // Starting a capture that already runs succeeds without a second opened event.
  EXPECT_THAT(events_.Codes(), ElementsAre(kErrMicrophoneOpen, kEventMicrophoneOpened));
  // The failure says what the device met.
  EXPECT_EQ(events_.Messages<CaptureEventNotifyReq>().at(0)->cause,
            "ALSA device \"no_such_card\": no such device");
  // StopCapture() keeps the device initialised, so capture can start again without InitDevice(),
  // and UnInitDevice() may be called while it runs.
  EXPECT_EQ(device_->StopCapture(), kOk);
  EXPECT_EQ(device_->StopCapture(), kErrCaptureWrongState);
  EXPECT_EQ(device_->StartCapture(), kOk);
  EXPECT_EQ(device_->UnInitDevice(), kOk);
  EXPECT_EQ(device_->UnInitDevice(), kErrCaptureWrongState);
}

TEST_F(CaptureRoad, AsksForMusicOnlyWhileThatIsAReasonToPlay) {
  Start({"tone", "null"}, 48000);
  const auto requests = [&] { return events_.Messages<AudioPlayBGMReq>(); };
  ASSERT_EQ(device_->RequestPlayout(kPlayoutForMusic), kOk);
  ASSERT_EQ(device_->RequestPlayout(kPlayoutForEarBack), kOk);
  Run(200);
  const size_t count = requests().size();
  // One request every 10 ms makes 20 in 200 ms.
  ASSERT_NEAR(count, 20, 2);
  // 10 ms of 16-bit samples: sample_rate / 100 frames of 2 bytes a channel, so 960 bytes for 48000
  // Hz mono.
  EXPECT_EQ(requests()[0]->size_bytes, requests()[0]->sample_rate / 50 * requests()[0]->channels);

  EXPECT_EQ(device_->ReleasePlayout(kPlayoutForMusic), kOk);
  Run(100);
  // Ear-back still keeps the playout going, but no music is asked for.
  EXPECT_EQ(requests().size(), count);
  // Releasing the last reason ends the playout, so StopPlayout() finds nothing to stop.
  EXPECT_EQ(device_->ReleasePlayout(kPlayoutForEarBack), kOk);
  EXPECT_EQ(device_->StopPlayout(), kErrPlayoutWrongState);
}

TEST_F(CaptureRoad, MusicReachesTheMixAndTheLoudspeaker) {
  // Two seconds of music for a run of one, so that it does not end or loop meanwhile.
  WriteWav(dir_.File("music.wav"), Tone(500, 44100, 2 * 44100), {44100, 1});
  const auto player = Add<LivePlayerPlugin>(kLivePlayerPluginId);
  const auto sink = ProbeBehind(process_);
  core_.LinkSourceDest(player, process_);
  Start({"silence", dir_.File("heard.wav")}, 48000);
  player->set_source_id(process_->AddAudioSource(AudioSourceType::kMusic, 0));
  ASSERT_EQ(player->Start(dir_.File("music.wav"), false, 48000, 1), kOk);
  ASSERT_EQ(device_->RequestPlayout(kPlayoutForMusic), kOk);

  // Answers the device as the engine does, but with a head start, so that it does not matter
  // whether the device or the mixer wakes first. The progress timer also waits for the clock.
  for (size_t ms = 0, answered = 0; ms < 1000; ms += 10) {
    Run(10, 4);
    // answered outlives the steps, so a request seen in an earlier step is not answered twice.
    for (const auto requests = events_.Messages<AudioPlayBGMReq>(); answered < requests.size();) {
      const AudioPlayBGMReq& request = *requests[answered++];
      // answered has already been raised, so 1 means the first request: it gets 8 blocks, 80 ms in
      // hand, and later ones get one each.
      for (int blocks = answered == 1 ? 8 : 1; blocks > 0; --blocks) {
        player->NeedMorePlayData(request.channels, request.sample_rate, request.size_bytes);
      }
    }
    Settle();
  }
  ASSERT_EQ(device_->UnInitDevice(), kOk);

  const Samples mixed = Joined(sink->Received<wend::WENDAudioFrame>());
  // Stopped, the player leaves no progress tick waiting on the process-wide main queue, which in
  // the next test's timeline would be one more sleeper, so that Run() stopped waiting for the
  // device.
  ASSERT_EQ(player->Stop(), kOk);
  ASSERT_GT(mixed.size(), 40000u);
  // The last half second, well after the start. A click or a missing block there would raise
  // worst_error.
  const ToneFit fit = FitTone(std::span(mixed).last(24000), 500, 48000);
  EXPECT_NEAR(fit.amplitude, 10000, 1000);
  EXPECT_LT(fit.worst_error, 300);

  // The loudspeaker has no head start, and may run dry for a block or two.
  const Samples heard = ReadWav(dir_.File("heard.wav"), 48000);
  ASSERT_GT(heard.size(), 40000u);
  EXPECT_GT(FitTone(std::span(heard).last(24000), 500, 48000).amplitude, 7000);
}

TEST_F(CaptureRoad, TheObserverSeesEachBlockFirstAndMayChangeIt) {
  struct Overwriter : AudioDataObserver {
    void OnAudioData(void* data, int frames, int, int channels, int) override {
      std::fill_n(static_cast<int16_t*>(data), frames * channels, 77);
    }
  };
  device_->RegisterAudioDataObserver(std::make_shared<Overwriter>());
  device_->OnCollectAudioDeviceEvent({.event_type = rtmedia::AudioDeviceEventMessage::kDeviceChange,
                                      .mic_port_name = {},
                                      .speaker_port_name = {}});
  EXPECT_EQ(events_.Count(kEventBusiness), 1);
  // The tone would give another peak; exactly 77 shows that the mixer received the block as the
  // observer left it.
  Start({"tone", "null"}, 48000);
  Run(60);
  EXPECT_EQ(process_->capture_peak(), 77);
}

TEST_F(CaptureRoad, RoutesApplicationSoundBySsrcAndRefusesTheImpossible) {
  const Samples block(960);
  EXPECT_EQ(process_->AddAudioSource(AudioSourceType::kExternal, 0), AudioProcessPlugin2::kNoSsrc);
  EXPECT_EQ(process_->SetVoiceChangerPreMode(1), -1);
  EXPECT_EQ(process_->Create(96000, 1), kErrInvalidParam);
  // Numbering goes on across Destroy() and Create(), so ssrc - 1 is -1 in the first round and the
  // destroyed source's 0 in the second; neither may be accepted.
  for (const int ssrc : {0, 1}) {
    ASSERT_EQ(process_->Create(48000, 2), kOk);
    ASSERT_EQ(process_->AddAudioSource(AudioSourceType::kExternal, 0), ssrc);
    EXPECT_EQ(process_->RecordedDataIsAvailable(FrameOf(block, {48000, 3}, ssrc)), -1);
    EXPECT_EQ(process_->RecordedDataIsAvailable(FrameOf(block, {0, 1}, ssrc)), -1);
    EXPECT_EQ(process_->RecordedDataIsAvailable(FrameOf(block, {48000, 1}, ssrc - 1)), -1);
    EXPECT_EQ(process_->RecordedDataIsAvailable(FrameOf(block, {48000, 1}, ssrc)), 0);
    EXPECT_EQ(process_->Destroy(), kOk);
  }
}

}  // namespace
}  // namespace avcore
