// nexo-soak: one long push over loopback, with or without faults, and a verdict on what the server
// recorded. It runs in real time, so its figures need a machine that can keep up.
//
//   nexo-soak --faults 50
//   nexo-soak --faults 1000 --calm 1 --longest 3000 --fault-seconds 4800
//   nexo-soak --seconds 3600 --width 720 --height 1280 --camera

#include <gtest/gtest.h>
#include <malloc.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <span>
#include <string>

#include "common/command_line.h"
#include "e2e/faulty_server.h"
#include "e2e/flash_and_beep.h"
#include "e2e/process_usage.h"
#include "e2e/push_fixture.h"

namespace nexo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::this_thread::sleep_for;

constexpr double kMaxOffsetMs = 60;
constexpr double kMaxDriftMs = 20;
constexpr double kMaxGrowthMegabytes = 2;
constexpr auto kWarmUp = 60s;
// Memory is compared between the least of the first and of the last samples over this length, so
// that a backlog which a loaded machine builds up for a while does not count as growth.
constexpr auto kMemoryWindow = 60s;
// Shorter than the pusher's send time-out.
constexpr int kShortestFaultMs = 300;

// What the allocator holds, from its own report: a resident size that grows while these stay
// level is the allocator's, not live objects.
struct AllocatorFigures {
  int arenas = 0;
  double system_megabytes = 0;  // Taken from the system by all arenas.
  double free_megabytes = 0;    // Of that, held free in the arenas' lists.
};

AllocatorFigures ReadAllocator() {
  char* text = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  if (stream == nullptr) return {};
  malloc_info(0, stream);
  std::fclose(stream);
  const std::string report(text, size);
  std::free(text);

  // The totals come last, after one element for each arena.
  const auto last_size = [&](const std::string& element) -> double {
    const size_t at = report.rfind(element);
    if (at == std::string::npos) return 0;
    const size_t value = report.find("size=\"", at);
    return value == std::string::npos ? 0 : std::strtod(report.c_str() + value + 6, nullptr) / 1e6;
  };
  AllocatorFigures figures;
  for (size_t at = 0; (at = report.find("<heap nr=", at)) != std::string::npos; ++at) {
    ++figures.arenas;
  }
  figures.system_megabytes = last_size("<system type=\"current\"");
  figures.free_megabytes = last_size("<total type=\"fast\"") + last_size("<total type=\"rest\"");
  return figures;
}

struct Options {
  std::string transport = "rtmp";
  int faults = 0;
  int seconds = 10;
  double calm = 5;  // Long enough for a key frame and a few flashes.
  int longest = 6000;
  int fault_seconds = 0;
  int retry_interval = 1000;
  int width = 640;
  int height = 360;
  int kbps = 1500;
  bool camera = false;
  bool preview = false;
  bool each = false;
  unsigned seed = 1;
  std::string keep;
};

class Soak {
 public:
  explicit Soak(const Options& options) : options_(options) {}

  void Run() {
    pusher_.setNetworkDelegate(listener_);
    ASSERT_OK(pusher_.initWithConfig(config_));
    if (options_.preview) {
      ASSERT_OK(pusher_.startPreview());
    }
    ASSERT_OK(pusher_.startPush(server_->Url()));
    start_ = Clock::now();
    std::jthread feeder = options_.camera ? std::jthread() : FeedFlashAndBeep(pusher_);
    sleep_for(calm_);
    for (int i = 0; i < options_.faults; ++i) {
      if (options_.fault_seconds > 0 &&
          Clock::now() > start_ + std::chrono::seconds(options_.fault_seconds)) {
        break;
      }
      ASSERT_NO_FATAL_FAILURE(InjectFault(i));
    }
    PrintFaults();
    while (Clock::now() < start_ + std::chrono::seconds(options_.seconds)) {
      sleep_for(calm_);
      Report("calm");
    }
    JudgeMemory();
    feeder = {};
    EXPECT_OK(pusher_.stopPush());
    std::printf("pushed for %.0f s\n",
                std::chrono::duration<double>(Clock::now() - start_).count());
    JudgeRecordings();
  }

 private:
  // Some are shorter than the pusher's send time-out, and some longer.
  void InjectFault(int index) {
    const std::chrono::milliseconds length(
        std::uniform_int_distribution(kShortestFaultMs, options_.longest)(random_));
    const int64_t slow_bps = options_.kbps * std::uniform_int_distribution(100, 500)(random_);
    const std::pair<std::string, std::function<void(bool)>> faults[] = {
        {"kill", [&](bool on) { server_->SetRunning(!on); }},
        {"stall", [&](bool on) { server_->Stall(on); }},
        {"throttle", [&](bool on) { server_->Throttle(on ? slow_bps : 0); }},
    };
    const auto& [name, set] = faults[index % std::size(faults)];
    set(true);
    sleep_for(length);
    set(false);
    ++injected_[name];
    const int64_t sent = Stats().totalFramesOfUploadedVideo;
    ASSERT_TRUE(WaitUntil([&] {
      sleep_for(100ms);
      return Stats().totalFramesOfUploadedVideo != sent;
    })) << "the push did not recover from a "
        << name;
    sleep_for(calm_);
    Report(name + " of " + std::to_string(length.count()) + " ms");
  }

  void PrintFaults() const {
    int total = 0;
    std::string kinds;
    for (const auto& [name, count] : injected_) {
      total += count;
      kinds += (kinds.empty() ? "" : ", ") + std::to_string(count) + " " + name;
    }
    std::printf("%d faults (%s), %d reconnects, %d connections lost\n", total,
                kinds.empty() ? "none" : kinds.c_str(), listener_->Count("ReconnectSuccess"),
                listener_->Count("ConnectionLost"));
  }

  NexoLivePushStatsInfo Stats() const { return pusher_.getLivePushStatusInfo().value(); }

  void Report(const std::string& what) {
    const std::chrono::duration<double> elapsed = Clock::now() - start_;
    const double untrimmed = ResidentMegabytes();
    // What the process holds, without what the allocator keeps from a peak in the queues, which
    // comes with the load on the machine.
    malloc_trim(0);
    const double megabytes = ResidentMegabytes();
    if (elapsed >= kWarmUp) {
      megabytes_.push_back(megabytes);
      samples_per_window_ += elapsed < kWarmUp + kMemoryWindow;
    }
    double load = 0;
    getloadavg(&load, 1);
    const NexoLivePushStatsInfo stats = Stats();
    const AllocatorFigures allocator = ReadAllocator();
    std::printf(
        "%4.0f s  %-20s %5d kbit/s  %2d/%2d/%2d fps  %2d reconnects  %6.1f MB resident (%.1f "
        "untrimmed), %.1f heap, %d arenas of %.1f with %.1f free  %2zu threads  %2d fds  load "
        "%.1f\n",
        elapsed.count(), what.c_str(), stats.videoEncodeParam, stats.videoCaptureFps,
        stats.videoEncodedFps, stats.videoUploadFps, listener_->Count("ReconnectSuccess"),
        megabytes, untrimmed, HeapMegabytes(), allocator.arenas, allocator.system_megabytes,
        allocator.free_megabytes, ThreadNames().size(), DescriptorCount(), load);
  }

  void JudgeMemory() const {
    if (megabytes_.empty()) return;
    const size_t window = std::clamp<size_t>(samples_per_window_, 1, megabytes_.size());
    const double growth = std::ranges::min(std::span(megabytes_).last(window)) -
                          std::ranges::min(std::span(megabytes_).first(window));
    std::printf(
        "resident memory after the first minute: %+.2f MB (least of the last minute "
        "against the least of the first)\n",
        growth);
    EXPECT_LT(growth, kMaxGrowthMegabytes);
  }

  void JudgeRecordings() {
    std::vector<double> offsets;
    int index = 0;
    int without_picture = 0;
    const std::vector<Recording> recordings = server_->Recordings();
    for (const Recording& recording : recordings) {
      SCOPED_TRACE("recording " + std::to_string(++index));
      if (!options_.keep.empty()) Keep(recording, index);
      // A connection lost before its first frame leaves a recording with no picture, which
      // starts on nothing that could fail to decode.
      const std::vector<std::string> flags = recording.Probe("packet=flags", "v");
      if (flags.empty()) {
        ++without_picture;
        continue;
      }
      EXPECT_EQ(flags.front().front(), 'K') << recording.path();
      std::vector<double> own;
      for (const SyncPoint& point : MeasureSync(recording, config_.fps)) {
        own.push_back(point.beep_after_flash_ms);
        if (options_.each) {
          std::printf("flash at %6.1f s: the beep %+.0f ms later\n", point.seconds,
                      point.beep_after_flash_ms);
        }
      }
      PrintOffsets("recording " + std::to_string(index), own);
      offsets.insert(offsets.end(), own.begin(), own.end());
    }
    std::printf("%zu recordings, %d of them without a picture\n", recordings.size(),
                without_picture);
    ASSERT_FALSE(offsets.empty());
    PrintOffsets("all", offsets);
    const auto apart = [](double ms) { return std::abs(ms) > kMaxOffsetMs; };
    EXPECT_EQ(std::ranges::count_if(offsets, apart), 0);

    const size_t tenth = (offsets.size() + 9) / 10;
    const double drift =
        Median(std::span(offsets).last(tenth)) - Median(std::span(offsets).first(tenth));
    std::printf("drift from the first tenth to the last: %+.0f ms\n", drift);
    EXPECT_LT(std::abs(drift), kMaxDriftMs);
  }

  void Keep(const Recording& recording, int index) const {
    namespace fs = std::filesystem;
    const std::string name =
        std::to_string(index) + fs::path(recording.path()).extension().string();
    fs::create_directories(options_.keep);
    fs::copy(recording.path(), fs::path(options_.keep) / name,
             fs::copy_options::overwrite_existing);
  }

  static double Median(std::span<const double> values) {
    std::vector<double> sorted(values.begin(), values.end());
    std::ranges::sort(sorted);
    return sorted[sorted.size() / 2];
  }

  static void PrintOffsets(const std::string& name, std::span<const double> offsets) {
    if (offsets.empty()) return;
    const auto [least, most] = std::ranges::minmax(offsets);
    std::printf("%-13s %4zu flashes, the beep %+.0f to %+.0f ms later, median %+.0f\n",
                name.c_str(), offsets.size(), least, most, Median(offsets));
  }

  const Options options_;
  const NexoLivePushConfig config_ = {.frontCamera = "pattern",
                                      .microphone = "tone",
                                      .externMainStream = !options_.camera,
                                      .width = options_.width,
                                      .height = options_.height,
                                      .targetVideoBitrate = options_.kbps,
                                      .connectRetryCount = 100,
                                      .connectRetryInterval = options_.retry_interval};
  const std::unique_ptr<FaultyServer> server_ = FaultyServer::Create(options_.transport);
  const std::shared_ptr<Listener> listener_ = std::make_shared<Listener>();
  NexoLivePusher pusher_;
  const std::chrono::milliseconds calm_{static_cast<int64_t>(options_.calm * 1000)};
  std::mt19937 random_{options_.seed};
  std::map<std::string, int> injected_;
  Clock::time_point start_;
  std::vector<double> megabytes_;  // Since the warm-up.
  size_t samples_per_window_ = 0;
};

// A side of the pushed picture as the pusher takes it, so that a size it would refuse is a
// usage error of the flag rather than a failed soak.
CLI::Validator PictureSide() {
  return CLI::Validator(
      [](const std::string& text) -> std::string {
        int side = 0;
        if (CLI::detail::lexical_cast(text, side) && side >= 16 && side <= 4096 && side % 2 == 0) {
          return {};
        }
        return "Value " + text + " is not an even number of pixels from 16 to 4096";
      },
      "EVEN in [16 - 4096]");
}

}  // namespace
}  // namespace nexo::test

int main(int argc, char** argv) {
  nexo::test::Options options;
  CLI::App app("Pushes for a long time through faults, and judges what the server recorded.",
               "nexo-soak");
  app.option_defaults()->always_capture_default();
  app.add_option("--transport", options.transport)->check(CLI::IsMember({"rtmp", "vrtc"}));
  app.add_option("--faults", options.faults, "Server kills, stalls and throttles, in turn")
      ->check(CLI::Range(0, std::numeric_limits<int>::max()));
  app.add_option("--seconds", options.seconds, "The least length of the push")
      ->check(command_line::Positive());
  app.add_option("--calm", options.calm, "Seconds of calm after each recovery")
      ->check(command_line::Within(0.5, 60));
  app.add_option("--longest", options.longest, "The longest fault, in milliseconds")
      ->check(CLI::Range(300, 60000));
  app.add_option("--fault-seconds", options.fault_seconds,
                 "Start no fault after this many seconds of push; 0 for no limit")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--retry-interval", options.retry_interval,
                 "Milliseconds between the pusher's attempts to reconnect")
      ->check(CLI::Range(1, 60000));
  app.add_option("--width", options.width)->check(nexo::test::PictureSide());
  app.add_option("--height", options.height)->check(nexo::test::PictureSide());
  app.add_option("--kbps", options.kbps, "The target bitrate")->check(CLI::Range(10, 100'000));
  app.add_flag("--camera", options.camera, "Use a simulated camera and microphone");
  app.add_flag("--preview", options.preview,
               "Send the program's own pictures through the renderer");
  app.add_option("--seed", options.seed, "For the lengths of the faults");
  app.add_option("--keep", options.keep, "A directory to copy the recordings to");
  app.add_flag("--each", options.each, "Print the offset of sound from picture at every flash");
  if (const std::optional<int> exit_code = command_line::ParseCommandLine(app, argc, argv)) {
    return *exit_code;
  }

  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  nexo::test::Soak(options).Run();
  const bool failed = testing::UnitTest::GetInstance()->Failed();
  std::puts(failed ? "FAILED" : "PASSED");
  return failed ? EXIT_FAILURE : EXIT_SUCCESS;
}
