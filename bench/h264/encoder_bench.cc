// The whole encoder on real footage: beside a real-time VP8 encoder at the same rate, and across
// its own presets, instruction sets and threads. Only time inside the encoders counts, and each
// line is the fastest of several runs, since other work on the machine can only slow one down.
//
//   h264_encoder_bench                            prints the table
//   h264_encoder_bench --benchmark_out=FILE.json  prints it and writes its figures to FILE.json

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "bench_results.h"
#include "common/command_line.h"
#include "h264/common/cpu_features.h"
#include "h264/encoder/params/presets.h"
#include "h264/encoder/params/pusher_settings.h"
#include "h264/encoder/svc_encoder.h"
#include "platform/y4m_reader.h"
#include "support/tools.h"

namespace {

using nexo::bench::BenchmarkResults;

// Each full line of the table costs this many timed encodes, for both encoders; lines that pass
// `runs` as 1 take less time.
constexpr int kRuns = 3;
// In kbit/s, the unit of vpxenc's --target-bitrate; Pusher() turns it into bits per second.
constexpr int kKbps = 1500;
constexpr int kKeyFrameInterval = 40;

// One encoder's figures over the whole clip. The two processor times stay 0 for the peer, and
// Report() leaves them out on that sign.
struct Result {
  double fps = 0;
  double kbps = 0;
  double luma_psnr = 0;  // from the squared error of all pictures together
  int skipped = 0;
  // Processor time a picture, which other work on the machine distorts far less than `fps`.
  double caller_ms = 0;
  double all_threads_ms = 0;
};

// Only the difference of two readings of the same clock means anything, so callers read it before
// and after the work.
double ProcessorMs(clockid_t clock) {
  timespec time;
  clock_gettime(clock, &time);
  return time.tv_sec * 1e3 + time.tv_nsec / 1e6;
}

[[noreturn]] void Fail(const std::string& reason) {
  std::fprintf(stderr, "h264_encoder_bench: %s\n", reason.c_str());
  std::exit(EXIT_FAILURE);
}

// The clip, one picture at a time, stretched to any size.
class Footage {
 public:
  // Both buffers are sized once, for 4:2:0 pictures: a luma plane and two quarter-size chroma
  // planes, so 1280x720 takes 921600 * 3 / 2 = 1382400 bytes.
  Footage(int width, int height) : width_(width), height_(height) {
    if (!reader_.Open(nexo::test::RealClipPath())) Fail(reader_.error());
    frame_.resize(reader_.frame_bytes());
    stretched_.resize(width * height * 3 / 2);
  }

  double frame_rate() const { return reader_.frame_rate(); }

  // Fills `picture` with pointers into this object's own buffers, so they hold only until the next
  // call or the end of this object. Anything but a whole frame from the reader ends the clip.
  bool Next(h264::SourcePicture& picture) {
    if (reader_.ReadFrame(frame_) != platform::Y4mReader::ReadResult::kFrame) return false;
    const bool as_read = width_ == reader_.width() && height_ == reader_.height();
    if (!as_read) Stretch();
    const uint8_t* luma = as_read ? frame_.data() : stretched_.data();
    const int area = width_ * height_;
    // The planes lie one after another: at 1280x720 they start at 0, 921600 and 1152000. Time
    // stamps are in milliseconds and rounded from the index each time, so rounding errors do not
    // add up: at 30 fps they run 0, 33, 67, 100.
    picture = {.iStride = {width_, width_ / 2, width_ / 2},
               .pPlane = {luma, luma + area, luma + area * 5 / 4},
               .iPicWidth = width_,
               .iPicHeight = height_,
               .uiTimeStamp = std::llround(1000 * index_++ / frame_rate())};
    return true;
  }

 private:
  // Takes the nearest earlier source sample, without filtering, and packs the result without
  // padding, as the strides given in Next() expect.
  void Stretch() {
    const uint8_t* plane = frame_.data();
    uint8_t* out = stretched_.data();
    for (const int shift : {0, 1, 1}) {
      const int stride = reader_.width() >> shift;
      for (int y = 0; y < height_ >> shift; ++y) {
        // The division must come before the multiplication by the stride, so that the offset is a
        // whole number of rows. From 720 rows to 1080, row 100 reads row 100 * 720 / 1080 = 66.
        // The full heights serve for chroma too, since halving both leaves their ratio the same.
        const uint8_t* row = plane + y * reader_.height() / height_ * stride;
        for (int x = 0; x < width_ >> shift; ++x) *out++ = row[x * reader_.width() / width_];
      }
      // Moves on by the size of the source plane, while `out` has already moved on by that of the
      // stretched one.
      plane += stride * (reader_.height() >> shift);
    }
  }

  const int width_;
  const int height_;
  platform::Y4mReader reader_;
  std::vector<uint8_t> frame_;
  std::vector<uint8_t> stretched_;
  int index_ = 0;
};

// Encodes the clip from its start with a new encoder, so no state passes from one run to the next.
// `luma_psnr` means something only if `param.bCalcPSNR` is set.
Result EncodeOnce(const h264::SvcEncodeParamExt& param) {
  const auto encoder = h264::MakeSvcEncoder();
  const int errors_only = 1;
  encoder->SetOption(h264::ENCODER_OPTION_LOG_LEVEL, &errors_only);
  if (encoder->InitializeExt(&param) != h264::cmResultOk) Fail("the settings were refused");

  Footage footage(param.iPicWidth, param.iPicHeight);
  std::chrono::duration<double> spent{};
  double caller_ms = 0;
  double all_threads_ms = 0;
  double bits = 0;
  double relative_error = 0;
  int coded = 0;
  int skipped = 0;
  h264::FrameBsInfo output;
  for (h264::SourcePicture picture; footage.Next(picture);) {
    // Subtracting the clock before the call and adding it after leaves the time between: 100 ms
    // before and 108 ms after add 8. Reading and stretching the picture stay outside, and the wall
    // clock is innermost so that it does not count the other clock readings.
    all_threads_ms -= ProcessorMs(CLOCK_PROCESS_CPUTIME_ID);
    caller_ms -= ProcessorMs(CLOCK_THREAD_CPUTIME_ID);
    const auto start = std::chrono::steady_clock::now();
    if (encoder->EncodeFrame(&picture, &output) != h264::cmResultOk) Fail("a picture was lost");
    spent += std::chrono::steady_clock::now() - start;
    caller_ms += ProcessorMs(CLOCK_THREAD_CPUTIME_ID);
    all_threads_ms += ProcessorMs(CLOCK_PROCESS_CPUTIME_ID);
    // The time of a skipped picture is already counted, but the picture is not, so skipping cannot
    // raise the speed.
    if (output.eFrameType == h264::videoFrameTypeSkipped) {
      ++skipped;
      continue;
    }
    ++coded;
    bits += 8.0 * output.iFrameSize;
    // Decibels cannot be averaged directly, so each PSNR goes back to a relative squared error.
    // Pictures of 40 and 30 dB give 0.0001 and 0.001, whose mean is 32.6 dB, not 35.
    relative_error += std::pow(10, -output.fPsnrY / 10);
  }
  // The bit rate spreads the bits over skipped pictures too, since they take up time in the clip:
  // 5000000 bits in 100 pictures at 30 fps are 1500 kbit/s.
  return {coded / spent.count(),
          bits / 1000 * footage.frame_rate() / (coded + skipped),
          -10 * std::log10(relative_error / coded),
          skipped,
          caller_ms / coded,
          all_threads_ms / coded};
}

// Runs vpxenc as a separate process and reads speed, rate and PSNR from its error output; the
// coded file goes to a temporary directory.
Result EncodeWithPeerOnce() {
  const nexo::test::TempDir directory;
  const nexo::test::ProcessResult run =
      nexo::test::RunProcess({nexo::test::ToolsFile("bin/vpxenc"), "--codec=vp8", "--rt",
                              "--cpu-used=-6", "--end-usage=cbr", "--lag-in-frames=0", "--passes=1",
                              "--threads=1", "--psnr", "--target-bitrate=" + std::to_string(kKbps),
                              "--kf-max-dist=" + std::to_string(kKeyFrameInterval), "-o",
                              directory.File("peer.webm"), nexo::test::RealClipPath()});
  // It ends with "... 69918b/f 1398374b/s 2515893 us (111.29 fps)" and a line of PSNR values.
  const size_t rates = run.err.rfind("b/f");
  const size_t psnr = run.err.rfind("(Overall/Avg/Y/U/V)");
  Result result;
  // The npos checks must come before the sscanf calls, which index the text at those positions.
  // Fields marked with * are not counted, hence 2 and 1; the second call passes over the label and
  // the overall and average values to reach Y.
  if (run.exit_code != 0 || rates == std::string::npos || psnr == std::string::npos ||
      std::sscanf(&run.err[rates], "b/f %lfb/s %*d %*s (%lf", &result.kbps, &result.fps) != 2 ||
      std::sscanf(&run.err[psnr], "%*s %*f %*f %lf", &result.luma_psnr) != 1) {
    Fail("vpxenc did not run; scripts/setup.sh installs it");
  }
  result.kbps /= 1000;
  return result;
}

// Every line of the table, for --benchmark_out.
BenchmarkResults& Results() {
  static BenchmarkResults results;
  return results;
}

Result Report(const char* name, const Result& result) {
  std::printf("%-34s %8.1f %8.0f %8.2f %8d\n", name, result.fps, result.kbps, result.luma_psnr,
              result.skipped);
  // Shows each line as soon as it is measured, even when the output goes to a pipe.
  std::fflush(stdout);
  BenchmarkResults::Counters counters = {{"fps", result.fps},
                                         {"kbps", result.kbps},
                                         {"luma_db", result.luma_psnr},
                                         {"skipped", static_cast<double>(result.skipped)}};
  // Only the pusher's own encoder is timed inside this process.
  if (result.all_threads_ms > 0) {
    counters.insert(counters.end(),
                    {{"caller_ms", result.caller_ms}, {"all_threads_ms", result.all_threads_ms}});
  }
  // The recorded time is milliseconds a coded picture: 125 fps becomes 8.
  Results().Add(std::string("H264Encoder/") + name, 1000 / result.fps, counters);
  return result;
}

// The timed runs use `param` as given. PSNR comes from one more run whose time is dropped, since
// computing it would slow the encoder.
Result Measure(const char* name, h264::SvcEncodeParamExt param, int runs = kRuns) {
  Result best;
  for (int run = 0; run < runs; ++run) {
    // The whole result of the fastest run is kept, so its rate, skips and processor times belong
    // together.
    if (const Result result = EncodeOnce(param); result.fps > best.fps) best = result;
  }
  param.bCalcPSNR = true;
  best.luma_psnr = EncodeOnce(param).luma_psnr;
  return Report(name, best);
}

Result MeasurePeer() {
  Result best;
  for (int run = 0; run < kRuns; ++run) {
    if (const Result result = EncodeWithPeerOnce(); result.fps > best.fps) best = result;
  }
  return Report("vpxenc, VP8 real time", best);
}

h264::SvcEncodeParamExt Pusher(int kbps, int width = 1280, int height = 720, int threads = 1) {
  return h264::PusherEncodeParams({.width = width,
                                   .height = height,
                                   .bitrate = kbps * 1000,
                                   .key_frame_interval = kKeyFrameInterval,
                                   .threads = threads});
}

void MeasureAlternatives() {
  Measure("pusher, 800 kbit/s", Pusher(800), 1);
  h264::SvcEncodeParamExt param = Pusher(kKbps);
  param.iEntropyCodingModeFlag = 0;
  Measure("pusher, CAVLC", param, 1);
  for (int preset = h264::kFastestPreset; preset <= h264::kSlowestPreset; ++preset) {
    // Starts afresh each time, so that neither CAVLC nor anything an earlier preset wrote carries
    // over.
    param = Pusher(kKbps);
    h264::ApplyEncodingPreset(param, preset);
    Measure(("preset " + std::to_string(preset)).c_str(), param, 1);
  }
}

Result MeasurePortable() {
  h264::SvcEncodeParamExt param = Pusher(kKbps);
  param.uiCpuFeatureMask = h264::kCpuMaskPortable;
  return Measure("pusher, portable kernels", param, 1);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("The whole encoder on real footage, beside a real-time VP8 encoder.",
               "h264_encoder_bench");
  std::string out;
  std::string out_format = "json";
  app.add_option("--benchmark_out", out, "Write the table's figures to this file as well");
  app.add_option("--benchmark_out_format", out_format, "The format of that file")
      ->check(CLI::IsMember({"json"}));
  if (const std::optional<int> exit_code = command_line::ParseCommandLine(app, argc, argv)) {
    return *exit_code;
  }
  std::printf("%-34s %8s %8s %8s %8s\n", "1280x720, 1500 kbit/s unless noted", "fps", "kbit/s",
              "luma dB", "skipped");
  const Result peer = MeasurePeer();
  const Result ours = Measure("pusher", Pusher(kKbps));
  MeasureAlternatives();
  const Result portable = MeasurePortable();
  // The larger picture has 2.25 times the samples and gets twice the rate, 3000 kbit/s.
  const Result one = Measure("pusher, 1920x1080", Pusher(2 * kKbps, 1920, 1080));
  const Result four = Measure("pusher, 1920x1080, 4 threads", Pusher(2 * kKbps, 1920, 1080, 4));

  std::printf("\nagainst the peer:  %.2f times its speed (goal 2), %+.2f dB (goal 0 or more)\n",
              ours.fps / peer.fps, ours.luma_psnr - peer.luma_psnr);
  std::printf("vector kernels:    %.2f times the portable speed (goal 2.5)\n",
              ours.fps / portable.fps);
  std::printf("four threads:      %.2f times one (goal 2.5)\n", four.fps / one.fps);
  std::printf(
      "processor time:    %.2f ms a picture on one; %.2f on four, %.2f of it the caller's\n",
      one.all_threads_ms, four.all_threads_ms, four.caller_ms);
  // Write() is called only if a file was named, and its failure makes the exit code 1. The goals
  // above are only printed and do not affect it.
  return out.empty() || Results().Write(out) ? 0 : 1;
}
