// The whole pusher, through its public interface, against nginx on loopback: one table, each figure
// beside its target. It runs in real time for about a minute, and needs a quiet machine.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <list>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/command_line.h"
#include "e2e/process_usage.h"
#include "footage.h"
#include "h264/encoder/params/pusher_settings.h"
#include "h264/encoder/svc_encoder.h"
#include "nexo/nexo.h"
#include "platform/sound/wav_writer.h"
#include "received_video.h"
#include "support/files.h"
#include "support/nginx_server.h"
#include "support/tones.h"

namespace nexo::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;
using std::this_thread::sleep_for;

constexpr int kSeconds = 8;  // Of each push.
constexpr int kFps = 30;
constexpr int kKbps = 2000;
constexpr auto kSettlingTime = 500ms;

// Sums all threads of this process, so it can advance faster than the wall clock. Child processes
// are not in it.
double ProcessorSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// Counts the calling thread only, so both readings of a difference must be taken on the same
// thread.
double ThreadProcessorSeconds() {
  timespec time = {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

// An empty description means success. Anything else becomes an exception, which ends the run in
// main.
void Check(const NexoLivePushError& error) {
  if (!error.description.empty()) throw std::runtime_error(error.description);
}

// The limit itself still counts as met, so a limit of 0 allows no dropped frame. The unrounded
// figure is compared: 60.3 against 60 prints as 60 and is missed. A miss is only printed and
// leaves the exit status alone.
void Row(const char* work, const char* unit, double figure, double limit, int decimals = 0) {
  std::printf("%-37s %-31s %8.*f %8.*f  %s\n", work, unit, decimals, figure, decimals, limit,
              figure <= limit ? "met" : "MISSED");
}

void Yardstick(const char* unit, double figure) {
  std::printf("%-37s %-31s %8.1f\n", "", unit, figure);
}

// The size must be the footage's own, since Feed passes the config's width and height along with
// each picture.
NexoLivePushConfig ExternalConfig(const Footage& footage, int fps = kFps, int kbps = kKbps) {
  return {.externMainStream = true,
          .enableNarrowbandAndHDForScreenPusher = false,
          .width = footage.width(),
          .height = footage.height(),
          .fps = fps,
          .targetVideoBitrate = kbps};
}

// A pusher that is fed footage and a tone in real time, with a server of its own.
class ExternalPush {
 public:
  // The footage is kept by reference and must outlive the push. The time stamps get their full
  // size here, 240 at 30 fps, so the feeder only fills in elements and never reallocates.
  ExternalPush(const Footage& footage, const NexoLivePushConfig& config)
      : footage_(footage), config_(config), handed_in_(kSeconds * config.fps) {
    Check(pusher_.initWithConfig(config_));
  }

  void Start() {
    Check(pusher_.startPush(server_.Url()));
    feeder_ = std::jthread(&ExternalPush::Feed, this);
  }
  // Can be called only once, as a second join would throw. After it the time stamps can be read
  // without a lock.
  void AwaitLastFrame() { feeder_.join(); }

  const test::NginxServer& server() const { return server_; }
  // After AwaitLastFrame.
  Clock::time_point HandedIn(int frame) const { return handed_in_.at(frame); }
  // Needs a recording, or at() throws. Pictures still on their way count as dropped, so let the
  // push settle first.
  int Dropped() const {
    ReceivedVideo video(server_.Recordings().at(0));
    return static_cast<int>(std::ssize(handed_in_) - std::ssize(video.Poll()));
  }

 private:
  void Feed() {
    constexpr int kToneHz = 600;
    const int rate = config_.audioSampleRate;
    // Sound for one frame, sent again with each. 600 Hz makes 20 whole cycles in 1/30 s and 10 in
    // 1/60 s, so the repeats join without a jump.
    const auto sound = test::Tone(kToneHz, rate, rate / config_.fps);
    const Clock::time_point start = Clock::now();
    // Read right after the steady clock, so that the time stamps and the pace count from the same
    // instant.
    const int64_t start_us = NexoLiveBase::nowMicros();
    for (int frame = 0; frame < std::ssize(handed_in_); ++frame) {
      // Worked out from the frame number, not added up, so rounding does not build up: frame 1 is
      // due at 33333 us, frame 3 at exactly 100000.
      const std::chrono::microseconds due = frame * 1'000'000us / config_.fps;
      std::this_thread::sleep_until(start + due);
      // Taken before the call, so a measured delay includes the time spent in sendVideoFrame.
      handed_in_[frame] = Clock::now();
      pusher_.sendVideoFrame({.data = footage_.Picture(frame),
                              .width = config_.width,
                              .height = config_.height,
                              .ptsUs = start_us + due.count()});
      pusher_.sendAudioFrame({sound, rate});
    }
  }

  const Footage& footage_;
  const NexoLivePushConfig config_;
  // Declared before the pusher and so destroyed after it: the pusher never outlives its server.
  const test::NginxServer server_;
  NexoLivePusher pusher_;
  std::vector<Clock::time_point> handed_in_;
  // Last, so that it is destroyed first: its destructor joins the feeder while the pusher and the
  // time stamps still exist, also when an exception unwinds.
  std::jthread feeder_;
};

// The encoder alone, with the pusher's settings, on the same pictures at the same pace as a push
// that runs beside it on other cores, so that both meet the same load on the machine. It counts the
// processor time of its own thread from the encoder's creation on, as the push's count includes
// the push's start.
class EncoderAlone {
 public:
  explicit EncoderAlone(const Footage& footage)
      : footage_(footage), thread_(&EncoderAlone::Encode, this) {}

  // The join comes first, since the thread writes both the result and the failure without a lock.
  // A failure is thrown again here, on the caller's thread. 4 s of processor time in 8 s give 50.
  double CorePercent() {
    thread_.join();
    if (failure_) std::rethrow_exception(failure_);
    return 100 * seconds_ / kSeconds;
  }

 private:
  void Encode() {
    // An exception that left the thread's function would end the whole process.
    try {
      EncodeAll();
    } catch (const std::exception&) {
      failure_ = std::current_exception();
    }
  }

  void EncodeAll() {
    const double before = ThreadProcessorSeconds();
    const Clock::time_point start = Clock::now();
    const int width = footage_.width();
    const int area = width * footage_.height();
    // Converts the units: 2000 kbit/s become 2,000,000 bit/s, and the default key frame interval
    // in seconds is multiplied into frames. ExternalConfig leaves that interval at its default
    // too.
    const h264::SvcEncodeParamExt param = h264::PusherEncodeParams(
        {.width = width,
         .height = footage_.height(),
         .frame_rate = kFps,
         .bitrate = kKbps * 1000,
         .key_frame_interval = static_cast<uint32_t>(kFps * NexoLivePushConfig().videoEncodeGop)});
    const auto encoder = h264::MakeSvcEncoder();
    const int errors_only = 1;
    encoder->SetOption(h264::ENCODER_OPTION_LOG_LEVEL, &errors_only);
    if (encoder->InitializeExt(&param) != h264::cmResultOk) throw std::runtime_error("no encoder");
    h264::FrameBsInfo output;
    for (int frame = 0; frame < kSeconds * kFps; ++frame) {
      std::this_thread::sleep_until(start + frame * 1'000'000us / kFps);
      const uint8_t* const luma = footage_.Picture(frame).data();
      // I420 holds the luma plane, then two chroma planes of a quarter of its size. At 1280x720
      // they begin at bytes 921600 and 1152000, with rows of 640 bytes.
      h264::SourcePicture picture = {.iStride = {width, width / 2, width / 2},
                                     .pPlane = {luma, luma + area, luma + area * 5 / 4},
                                     .iPicWidth = width,
                                     .iPicHeight = footage_.height(),
                                     .uiTimeStamp = 1000 * frame / kFps};
      if (encoder->EncodeFrame(&picture, &output) != h264::cmResultOk) {
        throw std::runtime_error("the encoder lost a picture");
      }
    }
    seconds_ = ThreadProcessorSeconds() - before;
  }

  const Footage& footage_;
  double seconds_ = 0;
  std::exception_ptr failure_;
  // Last, because the thread starts in the constructor and writes the members above, which must be
  // initialized by then.
  std::jthread thread_;
};

// The processor time is the sum over all pushers of a run; 100 is one core fully busy, and more is
// possible.
struct Cost {
  double core_percent = 0;
  double megabytes = 0;  // Resident, without the footage.
  int dropped = 0;
};

// With `encoder_alone`, that yardstick runs beside the push, and its processor time is not the
// push's.
Cost PushExternal(const Footage& footage, const NexoLivePushConfig& config, int pushers = 1,
                  double* encoder_alone = nullptr) {
  // A list, because the feeder thread holds a pointer to its push, which therefore must not move.
  std::list<ExternalPush> pushes;
  for (int i = 0; i < pushers; ++i) pushes.emplace_back(footage, config);
  // Read after the pushers are initialized and before they start: the count has startPush in it,
  // but not initWithConfig.
  const double before = ProcessorSeconds();
  std::optional<EncoderAlone> yardstick;
  if (encoder_alone) yardstick.emplace(footage);
  for (ExternalPush& push : pushes) push.Start();
  for (ExternalPush& push : pushes) push.AwaitLastFrame();
  // Waits for the encoder's thread to end. This must come before the last reading of the process's
  // time, so that all of the yardstick's share is in the total when it is subtracted.
  if (encoder_alone) *encoder_alone = yardstick->CorePercent();
  sleep_for(kSettlingTime);
  const double core_percent = 100 * (ProcessorSeconds() - before) / kSeconds;
  // If the process used 12 s in 8 s, that is 150; with 60 for the yardstick, 90 remain for the
  // push. Memory is read while the pushes still exist, so theirs is included.
  Cost cost = {.core_percent = core_percent - (encoder_alone ? *encoder_alone : 0),
               .megabytes = test::ResidentMegabytes() - footage.megabytes()};
  for (const ExternalPush& push : pushes) cost.dropped += push.Dropped();
  return cost;
}

Cost MeasureExternal(const Footage& footage) {
  double encoder = 0;
  // Both figures come from the same eight seconds. A pusher at 48 beside an encoder at 40 gives
  // 1.20, within the limit.
  const Cost cost = PushExternal(footage, ExternalConfig(footage), 1, &encoder);
  Row("External 1280x720, 30 fps, sound", "times the encoder alone", cost.core_percent / encoder,
      1.3, 2);
  Yardstick("  pusher, % of a core", cost.core_percent);
  Yardstick("  encoder alone, % of a core", encoder);
  Row("", "dropped frames", cost.dropped, 0);
  Row("", "MB resident", cost.megabytes, 100);
  return cost;
}

// The footage is not shown here. It is still in memory, though, and has to be taken off the
// resident size.
void MeasureCamera(const Footage& resident_footage) {
  constexpr int kWidth = 720;
  constexpr int kHeight = 1280;
  // Declared before the pusher, so the camera file is there for as long as the pusher is.
  const test::TempDir dir;
  const std::string camera = dir.File("camera.y4m");
  WriteCameraFile(kWidth, kHeight, kFps, camera);
  const test::NginxServer server;
  NexoLivePusher pusher;
  Check(pusher.initWithConfig({.frontCamera = camera,
                               .microphone = "tone",
                               .width = kWidth,
                               .height = kHeight,
                               .fps = kFps,
                               .targetVideoBitrate = kKbps}));
  Check(pusher.startPush(server.Url()));
  // Unlike in PushExternal, the reading follows startPush, so the start is not in the figure.
  const double before = ProcessorSeconds();
  sleep_for(kSeconds * 1s);
  const double core_percent = 100 * (ProcessorSeconds() - before) / kSeconds;

  ReceivedVideo video(server.Recordings().at(0));
  const std::vector<ReceivedPicture>& pictures = video.Poll();
  const int first_ms = pictures.at(0).pts_ms;
  // The pictures that should lie between the first and the last time stamp, both included. If the
  // last is 7967 ms after the first, that makes 1 + 239 = 240, and 238 received mean 2 dropped.
  // The pusher is still running, and pictures on their way are not held against it.
  const double taken = 1 + std::round((pictures.back().pts_ms - first_ms) * kFps / 1000.0);
  Row("Camera 720x1280, 30 fps, software GL", "dropped frames", taken - std::ssize(pictures), 0);
  for (size_t i = 1; i < pictures.size(); ++i) {
    const int gap = pictures[i].pts_ms - pictures[i - 1].pts_ms;
    // More than 50 ms, one and a half frame intervals: the usual 33 or 34 ms pass, while one
    // missing picture leaves about 67 and is listed.
    if (gap * kFps > 1500)
      std::printf("  gap of %d ms after picture %zu at %d ms\n", gap, i - 1,
                  pictures[i - 1].pts_ms - first_ms);
  }
  Row("", "MB resident", test::ResidentMegabytes() - resident_footage.megabytes(), 400);
  Yardstick("% of a core", core_percent);
}

void MeasureFullHd() {
  // Footage of its own, about 178 MB, which is released on return. At 60 fps the push hands in 480
  // frames at 6000 kbit/s.
  const Footage footage(1920, 1080);
  const Cost cost = PushExternal(footage, ExternalConfig(footage, 2 * kFps, 3 * kKbps));
  Row("External 1920x1080, 60 fps", "dropped frames", cost.dropped, 0);
  Yardstick("% of a core", cost.core_percent);
}

// A picture is at the server once it is in the recording. Should the first ones be dropped, the
// others are matched with earlier frames, so the delay is never understated.
void MeasureDelays(const Footage& footage) {
  ExternalPush push(footage, ExternalConfig(footage));
  // Taken before Start, so the time to the first key frame includes connecting to the server.
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + kSeconds * 1s;
  push.Start();
  while (push.server().Recordings().empty() && Clock::now() < end) sleep_for(1ms);
  // If no recording has appeared within the eight seconds, at() throws and the run ends.
  ReceivedVideo video(push.server().Recordings().at(0));
  // Polls throughout the push and not just at its end, so that the time a picture is seen stays
  // close to its arrival.
  for (; Clock::now() < end; sleep_for(1ms)) video.Poll();
  // The hand-in times may be read only after this.
  push.AwaitLastFrame();

  const std::vector<ReceivedPicture>& pictures = video.Poll();
  const ReceivedPicture& first = pictures.at(0);
  if (!first.key_frame) throw std::runtime_error("the stream does not begin with a key frame");
  std::vector<Milliseconds> delays;
  for (const ReceivedPicture& picture : pictures) {
    // Time stamps are whole milliseconds, hence the rounding: 33 ms give 0.99 and so frame 1.
    const int frame = static_cast<int>(std::lround((picture.pts_ms - first.pts_ms) * kFps / 1e3));
    // The index is capped at the last frame, 239, so that a late time stamp cannot make at()
    // throw.
    delays.push_back(picture.seen - push.HandedIn(std::min(frame, kSeconds * kFps - 1)));
  }
  std::ranges::sort(delays);
  Row("Start to key frame at the server", "ms", Milliseconds(first.seen - start).count(), 300);
  // For an even count this is the upper of the two middle values. The list is not empty, as at(0)
  // above has found a picture.
  Row("Frame handed in to the server", "ms, median", delays[delays.size() / 2].count(), 60);
}

// Needs the cost of a single push with the same settings, since it divides by it. A total of 440
// for eight is 55 each, and against 50 for one alone that gives 1.10.
void MeasureEight(const Footage& footage, const Cost& one) {
  constexpr int kPushers = 8;
  const Cost cost = PushExternal(footage, ExternalConfig(footage), kPushers);
  Row("Eight external 720p pushers", "dropped frames", cost.dropped, 0);
  Row("", "cost of each, times one alone", cost.core_percent / kPushers / one.core_percent, 1.2, 2);
}

// The microphone is a sound file of a tone at the device's rate: "tone" would charge the pusher
// with two sines a sample that the simulated device computes and a real one never does.
void MeasureIdle() {
  constexpr int kIdleSeconds = 3;
  constexpr int kToneHz = 440;
  const int rate = NexoLivePushConfig().audioSampleRate;
  const test::TempDir dir;
  const std::string microphone = dir.File("microphone.wav");
  // The file object lives only as long as this if statement, so it is gone before the pusher gets
  // the path.
  if (const auto file = platform::WavWriter::Create(microphone, {rate, 1});
      !file || !file->Write(test::Tone(kToneHz, rate, rate)) || !file->Flush()) {
    throw std::runtime_error("cannot write " + microphone);
  }
  NexoLivePusher pusher;
  Check(pusher.initWithConfig({.frontCamera = "pattern", .microphone = microphone}));
  // Keeps the work of creating the pusher out of the figure. No push is started: 0.06 s of
  // processor time in the 3 s would be 2.00.
  sleep_for(kSettlingTime);
  const double before = ProcessorSeconds();
  sleep_for(kIdleSeconds * 1s);
  Row("Created and idle", "% of a core", 100 * (ProcessorSeconds() - before) / kIdleSeconds, 2, 2);
}

// Given a name, only that part runs, for profiling: external, camera, fullhd, delays, eight or
// idle.
void MeasureAll(const std::string& only) {
  const auto chosen = [&](const char* name) { return only.empty() || only == name; };
  std::printf("%-37s %-31s %8s %8s\n", "Work", "Figure", "Measured", "At most");
  const Footage footage(1280, 720);
  Cost one;
  // The part "eight" compares itself with a single push, so choosing it runs and prints this part
  // as well.
  if (chosen("external") || chosen("eight")) one = MeasureExternal(footage);
  if (chosen("camera")) MeasureCamera(footage);
  if (chosen("fullhd")) MeasureFullHd();
  if (chosen("delays")) MeasureDelays(footage);
  if (chosen("eight")) MeasureEight(footage, one);
  if (chosen("idle")) MeasureIdle();
  // The call returns how many averages it filled in; if it fails, the line is left out. The first
  // is the average over a minute, so the benchmark's own load is part of it.
  if (double load = 0; getloadavg(&load, 1) == 1) {
    std::printf("Load average %.1f on %u cores\n", load, std::thread::hardware_concurrency());
  }
}

}  // namespace
}  // namespace nexo::bench

int main(int argc, char** argv) {
  CLI::App app(
      "Measures the whole pusher against nginx on loopback, each figure beside its target.",
      "pipeline_bench");
  std::string only;
  app.add_option("PART", only, "only this part, for profiling")
      ->check(CLI::IsMember({"external", "camera", "fullhd", "delays", "eight", "idle"}));
  // A value means that the run ends here, with that exit code.
  if (const std::optional<int> exit_code = command_line::ParseCommandLine(app, argc, argv)) {
    return *exit_code;
  }
  // What the library keeps of its own, the device id, its caches and logs, goes into a home of
  // the run's own, which goes with it, as in the tests: a benchmark leaves no file behind.
  const nexo::test::TempDir home;
  // Done before any pusher exists, as changing the environment while other threads read it is a
  // race.
  setenv("HOME", home.path().c_str(), /*overwrite=*/1);
  // Where these are set, they take precedence over HOME and would lead out of the temporary
  // directory.
  for (const char* name : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) unsetenv(name);
  // Line buffering shows each row as soon as it is measured, even when the output goes to a pipe
  // or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    nexo::bench::MeasureAll(only);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "pipeline_bench: %s\n", error.what());
    return EXIT_FAILURE;
  }
}
