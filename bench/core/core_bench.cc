// The cost of moving work between plugins, and the punctuality of loopers.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/micro_core.h"
#include "media/packet.h"

namespace avcore {
namespace {

// Does no work on an item but to mark it consumed, so that the figures are the cost of the link.
// The mark feeds the monitor that the benchmark reads at its end.
class Stage : public PluginInterface {
 public:
  Stage(MicroCoreHandler* handler, int id) : PluginInterface(handler, id, "Stage", "s") {}

  using PluginInterface::SendDownstream;

  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo>) override {
    TrackConsumption(data->type()).MarkConsumed();
    return kOk;
  }
};

// Counts only items that the destination's thread has processed: a refused item is sent again.
void PostThroughLink(benchmark::State& state) {
  MicroCoreHandler core;
  const auto source = std::make_shared<Stage>(&core, 1);
  const auto sink = std::make_shared<Stage>(&core, 2);
  core.LinkSourceDest(source, sink);
  // Runs what is still queued on the source before the timing starts.
  source->GetTaskQueue()->Flush(true, true);

  // One packet is sent over and over, which keeps allocation out of the measurement.
  const std::shared_ptr<PluginData> packet = std::make_shared<AudioPacket>();
  // An iteration ends only when its item is accepted; a refusal yields the processor, to let the
  // sink catch up.
  for (auto _ : state) {
    while (source->SendDownstream(packet) != kOk) std::this_thread::yield();
  }
  // Accepted items may still be queued here. Without this flush they would be missing from the
  // count below.
  sink->GetTaskQueue()->Flush(true, true);
  state.SetItemsProcessed(
      sink->monitor().TakeConsumedDelta(TrafficClass::kAudio, ConsumeState::kConsumed));
  source->CommonUninit();
  sink->CommonUninit();
}
BENCHMARK(PostThroughLink)->UseRealTime();

void InvokeRoundTrip(benchmark::State& state) {
  const auto queue = SerialTaskQueue::Create("bench");
  // `Invoke` returns only after the task has run, so each iteration includes the way to the
  // queue's thread and back.
  for (auto _ : state) queue->Invoke(NEXO_FROM_HERE, [] {});
  queue->Stop();
}
BENCHMARK(InvokeRoundTrip)->UseRealTime();

// A punctual looper reports just under 1000 runs.
void TenMillisecondLooperForTenSeconds(benchmark::State& state) {
  const MicroCoreHandler core;
  const auto queue = SerialTaskQueue::Create("bench");
  std::atomic<int> runs = 0;
  queue->StartLooperTask(10, [&] { ++runs; });
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(10));
  // Stopped before the count is read, so that it is final, and before `runs` goes out of scope,
  // since the looper refers to it and the queue outlives it.
  queue->Stop();
  state.counters["runs"] = runs.load();
}
// Exactly one iteration: more would add their runs to the same counter, and 10 s at 10 ms would no
// longer mean about 1000.
BENCHMARK(TenMillisecondLooperForTenSeconds)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace avcore
