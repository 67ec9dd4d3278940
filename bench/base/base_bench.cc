/*
 * Measures what the base layer costs its callers for logging, reading the clock, posting work and
 * resampling. Queues, threads and the resampler are set up before the timed loops. Both ways of
 * posting run through one burst helper, so that their figures can be compared.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "base/logging.h"
#include "base/task_queue.h"
#include "base/thread.h"
#include "media/push_resampler.h"
#include "os/clock.h"

namespace {

void LogBelowSeverity(benchmark::State& state) {
  for (auto _ : state) NEXO_LOG(LS_INFO) << "iteration " << state.iterations();
}
BENCHMARK(LogBelowSeverity);

void ReadProcessClock(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(os::MonotonicMicros());
}
BENCHMARK(ReadProcessClock);

// Times a burst of posts together with the running of all of them.
template <typename Post>
void PostBursts(benchmark::State& state, Post post) {
  constexpr int kBurst = 1000;
  rtc::Event done;
  for (auto _ : state) {
    // Starts at 1 because the signalling task below is the last of the 1000. Waiting for it covers
    // the whole burst only if tasks run in the order posted.
    for (int i = 1; i < kBurst; ++i) post([] {});
    post([&done] { done.Set(); });
    // Nothing else resets the event, so the wait itself has to, or the next burst would not be
    // waited for.
    done.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}

void PostToTaskQueue(benchmark::State& state) {
  rtc::TaskQueue queue("bench");
  PostBursts(state, [&](auto task) { queue.PostTask(task); });
}
// By wall clock, because the tasks run on another thread, whose work the caller's processor time
// would miss.
BENCHMARK(PostToTaskQueue)->UseRealTime();

void PostToMessageThread(benchmark::State& state) {
  rtc::Thread thread;
  thread.Start();
  PostBursts(state, [&](auto task) { thread.PostFunctor(NEXO_FROM_HERE, task); });
}
BENCHMARK(PostToMessageThread)->UseRealTime();

void ResampleTenMsOfStereo(benchmark::State& state) {
  const auto from = static_cast<int>(state.range(0));
  const auto to = static_cast<int>(state.range(1));
  rtmedia::PushResampler<int16_t> resampler;
  resampler.Configure(from, to, 2);
  // A fiftieth of the rate is 10 ms of two channels: 44100 gives 882 samples, or 441 frames.
  std::vector<int16_t> input(from / 50, 1000), output(to / 50);
  for (auto _ : state) benchmark::DoNotOptimize(resampler.Resample(input, output));
}
BENCHMARK(ResampleTenMsOfStereo)->Args({44100, 48000})->Args({48000, 16000})->Args({44100, 16000});

}  // namespace
