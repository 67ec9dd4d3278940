// The audio processing stages on recorded speech. "realtime" is seconds of sound per second.

#include <benchmark/benchmark.h>

#include "audio/processing/corvyn_apm.h"
#include "audio/processing/dsp/real_fft.h"
#include "audio/processing/echo/corvyn_aec.h"
#include "audio/processing/howling/howling.h"
#include "audio/processing/signals.h"

namespace corvyn_apm {
namespace {

using namespace nexo::test;

constexpr int kSeconds = 10;
// Frames of 10 ms, 100 to the second.
constexpr size_t kFrames = 100 * kSeconds;

template <typename ProcessFrame>
void MeasureFrames(benchmark::State& state, ProcessFrame process) {
  for (auto _ : state) {
    for (size_t i = 0; i < kFrames; ++i) process(i);
  }
  // Each iteration covers all ten seconds, so one that takes 20 ms of processor time reports 500.
  state.counters["realtime"] = {kSeconds, benchmark::Counter::kIsIterationInvariantRate};
}

void PusherChain(benchmark::State& state) {
  const ApmLogCapture quiet;
  const auto rate = static_cast<int>(state.range(0));
  const auto channels = static_cast<int>(state.range(1));
  // Asking for rate * channels samples a second gives the length of interleaved sound: for 48000
  // and 2 channels, 960000 samples in ten seconds. The signal itself is not made per channel.
  const Pcm in =
      Mixed(Speech(-15, kSeconds, rate * channels), WhiteNoise(-50, kSeconds, rate * channels));
  CorvynAP apm(kPusherModules);
  SetUpAsPusher(apm, channels, rate);
  // One frame over all channels, 960 samples for 48 kHz stereo. Its size also sets the step
  // through the input below.
  Pcm out(in.size() / kFrames);
  MeasureFrames(state, [&](size_t i) {
    size_t count = 0;
    apm.ProcessCaptureAudio(std::span(in).subspan(i * out.size(), out.size()), out, count);
  });
}
BENCHMARK(PusherChain)
    ->ArgNames({"rate", "channels"})
    ->Args({16000, 1})
    ->Args({44100, 1})
    ->Args({48000, 1})
    ->Args({48000, 2})
    ->Unit(benchmark::kMillisecond);

void EchoCancellation(benchmark::State& state) {
  const ApmLogCapture quiet;
  const Pcm far = Speech(-6, kSeconds);
  // The near end is made from the far end alone, with no second talker mixed in.
  const Pcm near = RoomEcho(far, 200);
  Aec aec;
  aec.Init(16000, static_cast<int>(state.range(0)), true);
  aec.EnableMdf(state.range(1) != 0);
  aec.EnableExtendedFilter(true);
  aec.SetDelayAgnostic(3);
  MeasureFrames(state, [&](size_t i) {
    // Built anew for each call, because `Process` may change it and later iterations replay the
    // same input. The copying is part of the measured time.
    FloatBands frame = FrameOf(near, i);
    // The far end goes in before the near frame of the same index, so the canceller has its
    // reference first.
    aec.ProcessFarend(FrameOf(far, i)[0]);
    aec.Process(frame, 0, 0);
  });
}
BENCHMARK(EchoCancellation)
    ->ArgNames({"nlp", "mdf"})
    ->Args({4, 1})
    ->Args({5, 1})
    ->Args({2, 0})
    ->Unit(benchmark::kMillisecond);

void HowlingDetection(benchmark::State& state) {
  const ApmLogCapture quiet;
  const Pcm speech = Speech(-6, kSeconds);
  HowlingDetector detector({.workmode = HowlingMode::kDetectOnly});
  // 160 samples are 10 ms at 16 kHz; the last of the 1000 frames ends at sample 160000.
  MeasureFrames(state, [&](size_t i) { detector.Detect(std::span(speech).subspan(160 * i, 160)); });
}
BENCHMARK(HowlingDetection)->Unit(benchmark::kMillisecond);

void RealFft256(benchmark::State& state) {
  RealFft fft(256, static_cast<KernelSet>(state.range(0)));
  // All zeros, whose transform is zeros again, so running over the same buffer cannot make the
  // values grow.
  std::vector<float> data(fft.size());
  for (auto _ : state) {
    fft.Forward(data);
    benchmark::DoNotOptimize(data.data());
  }
}
// The range value is cast straight to `KernelSet`, so 0 and 1 must stay valid values of that enum.
BENCHMARK(RealFft256)->ArgName("sse2")->DenseRange(0, 1);

}  // namespace
}  // namespace corvyn_apm
