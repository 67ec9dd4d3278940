// Microphone, music and one voice effect through the mixer and AAC at 48 kHz, on one thread.

#include <benchmark/benchmark.h>

#include <fstream>
#include <vector>

#include "audio/common/audio_plugin.h"
#include "audio/encode/audio_encoder.h"
#include "audio/mixing/audio_capture_source.h"
#include "audio/music/music_reader.h"
#include "support/tools.h"

namespace {

using namespace audio_process;

// Drops what the encoder produces, so that no storing or writing is timed.
struct Discard : avbase::AudioEncoderHandler {
  int OnEncodedAudio(std::shared_ptr<avbase::EncodedAudioFrame>) override { return 0; }
  int OnEncoderState(int) override { return 0; }
};

// One iteration is 10 ms of sound.
void CaptureRoad(benchmark::State& state) {
  const platform::PcmFormat format = {48000, static_cast<size_t>(state.range(0))};
  // One channel in every run, as the push below declares, even when the mixer works in stereo.
  const std::vector<int16_t> speech = nexo::test::SpeechSamples(format.sample_rate);
  AudioCaptureSource microphone(0, format, AudioCaptureSource::kDenoisedScene);
  microphone.SetVoiceChangerPreMode(static_cast<int>(state.range(1)));

  constexpr platform::PcmFormat kPlayoutFormat = {16000, 1};
  audio::MusicReader reader(audio::MusicDecoder::Open(
      std::make_unique<std::ifstream>(nexo::test::SpeechPath(1), std::ios::binary)));
  // 10 ms of mono at 16 kHz: 160 samples. The music thus enters at another rate than the mixer's
  // 48 kHz.
  std::vector<int16_t> music_block(kPlayoutFormat.sample_rate / 100);
  DefaultAudioSource music(AudioSourceType::kMusic, 1, format);

  AudioMixerImpl mixer(format);
  mixer.AddMixSource(microphone);
  mixer.AddMixSource(music);

  // Declared before the encoder, which is given a plain pointer to it, so that it is destroyed
  // after the encoder.
  Discard discard;
  const avbase::AudioEncoderConfig config = {.codec = avbase::AudioCodec::kAac,
                                             .channels = static_cast<int>(format.channels),
                                             .bitrate = 64000};
  const auto encoder = avbase::AudioEncoderFactory::CreateEncoder(config);
  encoder->SetHandler(&discard);
  encoder->Init(config);

  // 10 ms at 48 kHz. It has to change together with the sample rate in `format`.
  constexpr size_t kFrame = 480;
  size_t block = 0;
  for (auto _ : state) {
    // The modulo comes before the multiplication, so the start wraps over whole frames and a
    // shorter rest is never used. With 1000 samples there are two frames, and the starts run 0,
    // 480, 0, 480.
    const size_t start = block++ % (speech.size() / kFrame) * kFrame;
    microphone.PushData(std::span(speech).subspan(start, kFrame), {format.sample_rate, 1});
    // Any status but kOk, such as at the end of the music, restarts the reader and reads again, so
    // that no iteration goes on without music.
    while (reader.Read(music_block) != audio::MusicDecoder::Status::kOk) {
      reader.Restart(kPlayoutFormat);
    }
    // Both sources get their 10 ms before the mixer is asked for the same span; otherwise it would
    // have nothing new from one of them.
    music.PushData(music_block, kPlayoutFormat);

    // A new frame for each iteration, so its allocation counts in the result.
    const auto mixed = avcore::MakeAudioFrame(kFrame, format, 0, 0);
    mixer.MixInto(mixed->frame->samples());
    encoder->Encode(mixed->frame.get());
  }
  // Each iteration is worth 0.01 s of sound: one that takes 100 microseconds reports 100.
  state.counters["times_real_time"] =
      benchmark::Counter(0.01, benchmark::Counter::kIsIterationInvariantRate);
}

// No effect, a pitch shift, a hall, and the heaviest mode.
BENCHMARK(CaptureRoad)
    ->ArgNames({"channels", "voice_mode"})
    ->ArgsProduct({{1, 2}, {0, 2, 6, 9}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
