// The whole real-time sending stack on simulated paths. The figures are of simulated time, so they
// do not depend on the machine.
//
//   congestion_bench                              prints a table
//   congestion_bench --benchmark_out=FILE.json    prints it and writes its figures to FILE.json
//   congestion_bench --plot FILE.svg              draws the estimate against a changing capacity

#include <cmath>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>

#include "bench_results.h"
#include "common/command_line.h"
#include "realtime/qos/simulated_push.h"

namespace {

using nexo::bench::BenchmarkResults;
using nexo::test::SimulatedPush;
using Path = SimulatedPush::Path;

// Run first with its figures dropped, so that the climb of the estimate does not weigh on the
// measured means.
constexpr int64_t kStartupMs = 15'000;
constexpr int64_t kMeasuredMs = 45'000;

// Prints one row and adds the same figures to the results. Rates are given as a share of the
// path's own rate, so that rows of different capacity can be compared.
void PrintSteadyPath(const Path& path, BenchmarkResults& results) {
  SimulatedPush push(path);
  push.Run(kStartupMs);
  const SimulatedPush::Figures figures = push.Run(kMeasuredMs);
  // The figures are already taken. The path is set again with its loss left at the default, and
  // the run and the idle time let frames still under way arrive before the two frame counts are
  // read.
  push.SetPath({.rate_bps = path.rate_bps, .rtt_ms = path.rtt_ms});
  push.Run(200);
  push.Idle(3'000);
  const auto rate = static_cast<double>(path.rate_bps);
  std::printf("%7.0f %5d %5.0f%% %8.0f%% %5.0f%% %5.0f%% %9.0f %6.0f %7zu/%zu\n", rate / 1000,
              static_cast<int>(path.rtt_ms), 100 * path.loss,
              100 * figures.mean_estimate_bps / rate, 100 * figures.utilisation,
              100 * figures.mean_advice_bps / rate, figures.median_queue_ms, figures.p95_queue_ms,
              push.received_video().size(), push.sent_video().size());
  // A path of 1'500'000 bit/s, 60 ms and loss 0.05 becomes
  // Congestion/kbps:1500/rtt_ms:60/loss_percent:5. Unlike a cast, lround does not cut a product
  // that lands just below a whole number down to the one beneath.
  const std::string name = "Congestion/kbps:" + std::to_string(path.rate_bps / 1000) +
                           "/rtt_ms:" + std::to_string(path.rtt_ms) +
                           "/loss_percent:" + std::to_string(std::lround(100 * path.loss));
  results.Add(name, static_cast<double>(kMeasuredMs),
              {{"estimate_percent", 100 * figures.mean_estimate_bps / rate},
               {"used_percent", 100 * figures.utilisation},
               {"video_percent", 100 * figures.mean_advice_bps / rate},
               {"median_queue_ms", figures.median_queue_ms},
               {"p95_queue_ms", figures.p95_queue_ms},
               {"frames_whole", static_cast<double>(push.received_video().size())},
               {"frames_sent", static_cast<double>(push.sent_video().size())}});
}

// Gives the estimate 15 s at 2 Mbit/s, cuts the path to a quarter of that, and times the way down
// to 625 kbit/s, which is the new 500 plus a quarter of it.
void PrintFall(int64_t rtt_ms, BenchmarkResults& results) {
  constexpr int64_t kWithinMs = 30'000;
  SimulatedPush push({.rate_bps = 2'000'000, .rtt_ms = rtt_ms});
  push.Run(kStartupMs);
  push.SetPath({.rate_bps = 500'000, .rtt_ms = rtt_ms});
  const auto ms = push.MillisUntilEstimateFallsTo(625'000, kWithinMs);
  // The string from std::to_string is a temporary that lives until this statement ends, so c_str()
  // stays valid while printf reads it.
  std::printf("  round trip %3d ms: %s\n", static_cast<int>(rtt_ms),
              ms ? (std::to_string(*ms) + " ms").c_str() : "not within 30 s");
  const std::string name = "Congestion/fall/rtt_ms:" + std::to_string(rtt_ms);
  // A fall that did not come in time is entered as a failure, as a time of 30'000 ms would pass
  // for a slow but valid result.
  if (ms) {
    results.Add(name, static_cast<double>(*ms));
  } else {
    results.AddFailure(name, "the estimate did not fall within 30 s");
  }
}

BenchmarkResults PrintTable() {
  BenchmarkResults results;
  std::printf(" kbit/s   rtt   loss  estimate   used  video  queue ms    p95  frames whole\n");
  // The last three paths differ only in loss, so their rows show its effect alone.
  for (const Path& path : {Path{500'000, 40}, Path{500'000, 200}, Path{1'000'000, 100},
                           Path{3'000'000, 40}, Path{3'000'000, 200}, Path{1'500'000, 60, 0.05},
                           Path{1'500'000, 60, 0.1}, Path{1'500'000, 60, 0.2}}) {
    PrintSteadyPath(path, results);
  }
  std::printf("\nFrom 2000 to 500 kbit/s, until the estimate is within a quarter of that:\n");
  for (const int64_t rtt_ms : {40, 100, 200}) PrintFall(rtt_ms, results);
  return results;
}

// A chart of kbit/s over seconds.
class Plot {
 public:
  // Points are kept as text already scaled to the chart, in the order they are added. The stream
  // member cannot be copied, which is why Write takes pointers.
  struct Series {
    const char* name;
    const char* colour;
    std::ostringstream points = {};

    // At 30 s, 2'000'000 bit/s is stored as "236,90".
    void Add(double seconds, double bps) { points << X(seconds) << ',' << Y(bps / 1000) << ' '; }
  };

  static constexpr int kSeconds = 120;

  // SVG paints in document order, so the grid lies under the curves and a later series covers an
  // earlier one.
  static void Write(std::ostream& out, std::initializer_list<const Series*> all) {
    out << R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 800 320" )"
        << R"(font-family="sans-serif" font-size="12" fill="#444">)" << '\n'
        << R"(<rect width="800" height="320" fill="#fff"/>)" << '\n';
    for (int kbps = 0; kbps <= kMaxKbps; kbps += 500) {
      out << "<path d=\"M" << X(0) << ' ' << Y(kbps) << 'H' << X(kSeconds)
          << "\" stroke=\"#e4e4e4\"/>";
      Label(out, X(0) - 8, Y(kbps) + 4, "end", "#444", std::to_string(kbps));
    }
    for (int s = 0; s <= kSeconds; s += 20) {
      Label(out, X(s), Y(0) + 20, "middle", "#444", std::to_string(s) + " s");
    }
    Label(out, X(0) - 8, kLegendY, "end", "#444", "kbit/s");
    int legend_x = X(0) + 20;
    for (const Series* series : all) {
      out << "<polyline fill=\"none\" stroke-width=\"1.6\" stroke-linejoin=\"round\" stroke=\""
          << series->colour << "\" points=\"" << series->points.str() << "\"/>\n";
      Label(out, legend_x, kLegendY, "start", series->colour, series->name);
      legend_x += 130;
    }
    out << "</svg>\n";
  }

 private:
  static constexpr int kMaxKbps = 2500;
  static constexpr int kLegendY = 20;

  // X maps 0 to 120 s onto 56 to 776, and Y maps 0 to 2500 kbit/s onto 290 up to 40, since y grows
  // downwards in SVG. Values outside those ranges are not clamped.
  static int X(double seconds) { return static_cast<int>(56 + 720 * seconds / kSeconds); }
  static int Y(double kbps) { return static_cast<int>(290 - 250 * kbps / kMaxKbps); }

  static void Label(std::ostream& out, int x, int y, const char* anchor, const char* colour,
                    const std::string& text) {
    out << "<text x=\"" << x << "\" y=\"" << y << "\" text-anchor=\"" << anchor << "\" fill=\""
        << colour << "\">" << text << "</text>\n";
  }
};

// Takes one simulated push through all stages, so each stage starts from the estimate that the one
// before left behind. Returns false if the file could not be opened or written.
bool WritePlot(const char* file) {
  constexpr int64_t kRttMs = 100;
  constexpr int64_t kSampleMs = 500;
  constexpr struct {
    // The second at which the stage ends, not its length: 500 kbit/s holds from 25 to 45 s. The
    // last stage ends at kSeconds to fill the axis.
    int until_s;
    int64_t rate_bps;
  } kStages[] = {{25, 2'000'000}, {45, 500'000}, {100, 2'000'000}, {Plot::kSeconds, 1'000'000}};

  Plot::Series capacity{"link capacity", "#777"};
  Plot::Series estimate{"estimate", "#1f6fd0"};
  Plot::Series video{"video bitrate", "#d9730d"};
  SimulatedPush push({.rate_bps = kStages[0].rate_bps, .rtt_ms = kRttMs});
  double now_s = 0;
  for (const auto& [until_s, rate_bps] : kStages) {
    push.SetPath({.rate_bps = rate_bps, .rtt_ms = kRttMs});
    // Two points at one rate make a flat line. The next stage starts at the same second with its
    // own rate, so the curve drops or rises vertically there.
    capacity.Add(now_s, rate_bps);
    capacity.Add(until_s, rate_bps);
    while (now_s < until_s) {
      const SimulatedPush::Figures figures = push.Run(kSampleMs);
      // Half a second is exact in binary, so the sum meets until_s without drift: the stage from
      // 25 to 45 s takes 40 samples. Each mean is drawn at the end of the time it covers.
      now_s += kSampleMs / 1000.0;
      estimate.Add(now_s, figures.mean_estimate_bps);
      video.Add(now_s, figures.mean_advice_bps);
    }
  }
  std::ofstream out(file);
  Plot::Write(out, {&capacity, &estimate, &video});
  // Flushing first brings out a write error that would otherwise come up only when the stream is
  // destroyed, too late to report.
  return out.flush().good();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("The real-time sending stack on simulated paths: a table, or a chart.",
               "congestion_bench");
  std::string plot;
  std::string out;
  std::string out_format = "json";
  CLI::Option* const plot_option =
      app.add_option("--plot", plot, "Draw the estimate against a changing capacity in FILE.svg");
  app.add_option("--benchmark_out", out, "Write the table's figures to this file as well")
      ->excludes(plot_option);
  app.add_option("--benchmark_out_format", out_format, "The format of that file")
      ->check(CLI::IsMember({"json"}));
  if (const std::optional<int> exit_code = command_line::ParseCommandLine(app, argc, argv)) {
    return *exit_code;
  }
  if (!plot.empty()) {
    if (WritePlot(plot.c_str())) return 0;
    std::fprintf(stderr, "congestion_bench: cannot write %s\n", plot.c_str());
    return 1;
  }
  const BenchmarkResults results = PrintTable();
  // Without --benchmark_out the exit code is 0 even if a row was entered as a failure.
  return out.empty() || results.Write(out) ? 0 : 1;
}
