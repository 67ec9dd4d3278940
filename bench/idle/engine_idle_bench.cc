// A BellisEngine created with every thread it can have (its own GL context, the pixel-process
// thread, the device-angle reader, usage statistics), then left alone: the processor time of the
// whole process, as a share of one core, and its wake-ups (voluntary context switches of all its
// threads) per second. Once right after creation, once after some frames with effects on.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "nexo/effects/bellis_engine.h"

namespace bellis {
namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFramesBeforeIdle = 30;
// Long enough to take in the slowest timer of the engine more than once.
constexpr std::chrono::seconds kIdleTime{4};
// Time for the threads started with the engine to settle before the count starts.
constexpr std::chrono::milliseconds kSettle{300};

double ProcessSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

long VoluntarySwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

std::shared_ptr<BellisEngine> MakeEngine() {
  auto config = std::make_shared<BellisEngineConfigInfo>();
  config->resRootPath = std::filesystem::path(NEXO_EFFECTS_RESOURCE_DIR).parent_path().string();
  config->withContext = true;
  config->createContextSync = true;
  config->runOnCustomThread = false;
  config->autoSettingImgAngle = true;
  config->enableStats = true;
  return BellisEngine::initWithConfigInfo(config);
}

void RunFrames(BellisEngine& engine) {
  engine.setBellisBeautyType(BellisBeautyTypeSkinBuffing, true);
  engine.setBellisBeautyParams(BellisBeautyParamSkinSmoothing, 0.6f);
  engine.setBellisBeautyType(BellisBeautyTypeWhitening, true);
  engine.setBellisBeautyParams(BellisBeautyParamWhitening, 0.3f);
  BXPixelBufferData frame;
  frame.bufferIn = BXPixelBuffer::create(BXPixelFormatBGRA, kWidth, kHeight);
  frame.bufferOut = BXPixelBuffer::create(BXPixelFormatBGRA, kWidth, kHeight);
  for (int i = 0; i < kFramesBeforeIdle; ++i) engine.processPixelBuffer(&frame);
}

void Idle(benchmark::State& state, bool framesFirst) {
  auto engine = MakeEngine();
  if (framesFirst) RunFrames(*engine);
  std::this_thread::sleep_for(kSettle);
  double cpu = 0;
  long switches = 0;
  double seconds = 0;
  for (auto _ : state) {
    const double cpuStart = ProcessSeconds();
    const long switchesStart = VoluntarySwitches();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kIdleTime);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += ProcessSeconds() - cpuStart;
    seconds += elapsed;
    // The benchmark's own thread wakes once, at the end of its sleep.
    switches += VoluntarySwitches() - switchesStart - 1;
    state.SetIterationTime(elapsed);
  }
  engine->destroyEngine();
  state.counters["core_percent"] = 100.0 * cpu / seconds;
  state.counters["wakeups_per_s"] = static_cast<double>(switches) / seconds;
}

void EngineIdleCreated(benchmark::State& state) { Idle(state, false); }
void EngineIdleAfterFrames(benchmark::State& state) { Idle(state, true); }

BENCHMARK(EngineIdleCreated)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(EngineIdleAfterFrames)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bellis
