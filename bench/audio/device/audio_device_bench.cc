// What the audio device costs. `cpu_per_second` is the processor time for one second of sound.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "audio/device/audio_device_buffer.h"
#include "audio/device/fine_audio_buffer.h"
#include "platform/sound/pcm_converter.h"
#include "support/tones.h"

namespace {

constexpr int kSampleRate = 48000;
// 20 ms at 48 kHz.
constexpr size_t kBufferFrames = 960;

// Does as little as a transport can, so that the time measured is that of the device's own layers:
// recorded sound is dropped, and playout gets a constant level.
class IdleTransport : public rtmedia::AudioTransport {
 public:
  int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t, int32_t,
                                  uint32_t, bool, uint32_t&) override {
    return 0;
  }
  int32_t NeedMorePlayData(size_t frames, size_t, size_t channels, uint32_t, void* samples,
                           size_t& frames_out, int64_t*, int64_t*) override {
    std::fill_n(static_cast<int16_t*>(samples), frames * channels, 1000);
    // Reports the whole request as filled.
    frames_out = frames;
    return 0;
  }
};

void ReportCpuPerSecond(benchmark::State& state, double seconds_of_sound) {
  using benchmark::Counter;
  // The rate alone would be seconds of sound per second of processor time; kInvert turns it over.
  // An iteration of 0.02 s of sound that takes 100 microseconds gives 200, shown as 0.005.
  state.counters["cpu_per_second"] =
      Counter(seconds_of_sound, Counter::kIsIterationInvariantRate | Counter::kInvert);
}

// Both directions of one I/O buffer, with playout converted from the encoder's rate.
void BM_DeviceCallbacks(benchmark::State& state) {
  const auto channels = static_cast<size_t>(state.range(0));
  IdleTransport transport;
  rtmedia::AudioDeviceBuffer buffer;
  buffer.RegisterAudioCallback(&transport);
  buffer.SetRecordingSampleRate(kSampleRate);
  buffer.SetRecordingChannels(channels);
  buffer.SetPlayoutSampleRate(kSampleRate);
  buffer.SetPlayoutChannels(channels);
  // Interleaved, and shared by both directions: from the second iteration on, what is recorded is
  // what playout last wrote here.
  std::vector<int16_t> samples(kBufferFrames * channels);
  rtmedia::FineAudioBuffer fine(buffer, kSampleRate, 2 * samples.size());
  for (auto _ : state) {
    fine.PushRecordedData(samples, 30, 30);
    fine.PullPlayoutData(samples);
  }
  // 960 / 48000 is 0.02 s; without the cast the integer division would give 0.
  ReportCpuPerSecond(state, static_cast<double>(kBufferFrames) / kSampleRate);
}
BENCHMARK(BM_DeviceCallbacks)->ArgName("channels")->Arg(1)->Arg(2);

void BM_ConvertStereoFile(benchmark::State& state) {
  // 88200 samples, read as interleaved stereo, are one second at 44100 Hz. The two channels take
  // alternate samples of a single tone.
  const std::vector<int16_t> second = nexo::test::Tone(500, 44100, 2 * 44100);
  // Made once outside the loop, so its construction is not timed and any state it keeps runs on
  // between iterations.
  platform::PcmConverter converter({44100, 2}, {kSampleRate, 2});
  std::vector<int16_t> converted;
  for (auto _ : state) {
    // Drops the last output but keeps the memory, so later iterations need not grow the vector
    // again.
    converted.clear();
    converter.Convert(second, converted);
  }
  ReportCpuPerSecond(state, 1);
}
BENCHMARK(BM_ConvertStereoFile);

}  // namespace
