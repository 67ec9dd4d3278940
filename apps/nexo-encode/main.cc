// nexo-encode: runs the H.264 encoder alone on a Y4M file, by default as the pusher would, and
// reports on it in one line of JSON. Every failure is one line on standard error and a non-zero
// exit: 2 for a missing argument, a flag it does not know or a value it refuses, 1 for the rest.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "encode_job.h"
#include "h264/common/standard_tables.h"
#include "h264/encoder/params/presets.h"

namespace {

constexpr int kMaxKbps = 288'000;  // The highest level's limit.
constexpr int kMaxThreads = 4;

// Binds each option to a field of `settings`, which the parser fills later, so `settings` must
// outlive the parsing. A flag that is not given leaves its std::optional empty, which Encode reads
// as "keep the default".
void DeclareOptions(CLI::App& app, nexo_encode::Settings& settings) {
  app.add_option("input", settings.input, "8-bit 4:2:0 Y4M file")->required();
  app.add_option("output", settings.output, "H.264 Annex B file")->required();
  CLI::Option* const bitrate =
      app.add_option("--bitrate", settings.bitrate_kbps, "Target in kbit/s")
          ->check(CLI::Range(1, kMaxKbps));
  // A fixed quantiser turns rate control off, so a bitrate beside it would have no effect; the
  // parser refuses the pair.
  app.add_option("--qp", settings.qp, "Fixed quantiser, in place of rate control")
      ->check(CLI::Range(0, h264::kMaxQp))
      ->excludes(bitrate);
  app.add_option("--gop", settings.gop, "Pictures from one key frame to the next; 0 for no period")
      ->check(CLI::Range(0, INT32_MAX));
  app.add_option("--threads", settings.threads, "Slices coded side by side")
      ->check(CLI::Range(1, kMaxThreads));
  // The check leaves two names, so anything but "cabac" here is "cavlc".
  app.add_option_function<std::string>(
         "--entropy", [&](const std::string& name) { settings.cabac = name == "cabac"; },
         "Entropy coder")
      ->check(CLI::IsMember({"cavlc", "cabac"}));
  app.add_option("--preset", settings.preset, "Effort, from 0 (fastest)")
      ->check(CLI::Range(h264::kFastestPreset, h264::kSlowestPreset));
  app.add_flag("--screen", settings.screen, "The pictures show a screen, not a camera's view");
  // The result is dereferenced without a test, which relies on the check below running first: each
  // name in that list must be one that CpuMaskByName knows.
  app.add_option_function<std::string>(
         "--cpu", [&](const std::string& name) { settings.cpu_mask = *h264::CpuMaskByName(name); },
         "Highest instruction set to use")
      ->check(CLI::IsMember({"portable", "sse2", "ssse3", "sse41", "avx2", "avx512"}));
  app.add_option("--recon", settings.reconstruction, "Also write the reconstruction, as raw I420");
}

}  // namespace

namespace {

// `settings` is const here but still changes: ParseCommandLine fills it through the references
// that DeclareOptions gave to `app`, so it must not be read before that call.
int ParseAndRun(CLI::App& app, const nexo_encode::Settings& settings, int argc, char** argv) {
  // A value means that the program ends here with that exit code; an empty result means that
  // parsing succeeded and the job can run.
  if (const std::optional<int> exit_code = command_line::ParseCommandLine(app, argc, argv)) {
    return *exit_code;
  }
  try {
    const nexo_encode::Summary summary = nexo_encode::Encode(settings);
    // Printed only after the whole clip is encoded, so a failed job leaves standard output without
    // a partial report.
    std::printf("{\"frames\": %d, \"skipped\": %d, \"kbps\": %.1f, \"fps\": %.1f}\n",
                summary.frames, summary.skipped, summary.kbps, summary.fps);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "nexo-encode: %s\n", error.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Encodes a Y4M file with Nexo's H.264 encoder.", "nexo-encode");
  app.footer(
      "Prints one line of JSON: \"frames\", the pictures read, of which rate control skipped\n"
      "\"skipped\"; \"kbps\", the stream's bitrate at the clip's frame rate; \"fps\", the "
      "pictures\n"
      "coded a second of the time spent inside the encoder, not the stream's frame rate.");
  nexo_encode::Settings settings;
  DeclareOptions(app, settings);
  // ParseAndRun, being an argument, finishes before the outer call starts, so the report has been
  // printed by then.
  return command_line::ExitCodeOnceOutputIsWritten(app, ParseAndRun(app, settings, argc, argv));
}
