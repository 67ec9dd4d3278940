// nexo-tflite-to-tavro IN.tflite OUT.tavro [DESCRIPTION]
// nexo-tflite-to-tavro --range LOW HIGH IN.tflite OUT.tavro [DESCRIPTION]
//
// Without --range: converts a TensorFlow Lite person-segmentation network into the Tavro model
// that the segmentation runtime loads: it takes the frame's bytes 0..255 in reversed channel order
// and gives the background in channel 0 and the person in channel 1 (see tflite_converter.h).
// With --range: converts a public network whose input expects LOW for byte 0 and HIGH for byte
// 255 into a model that takes RGB 0..255 and gives every output of the file.
// DESCRIPTION goes into the model's description field; it defaults to the input's file name.
// OUT is replaced atomically, and only by a model that passes the engine's checks, with its digest
// beside it (OUT.sha256), without which no loader takes it. An OUT that would replace IN (by its
// name or through a link), itself or by its digest, is refused before anything is read or
// written. Exits with 0 on success, 1 with a message when the file cannot be read or converted,
// 2 on a usage error.

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/string_format.h"
#include "common/command_line.h"
#include "inference/networks/network_digest.h"
#include "inference/standins/standin_builder.h"
#include "inference/tflite/tflite_converter.h"

namespace {

constexpr std::uintmax_t kMaxFileBytes = 256u << 20;  // far above any network it is meant for

bool readFile(const std::filesystem::path& path, std::vector<uint8_t>* bytes) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size > kMaxFileBytes) return false;
  std::ifstream in(path, std::ios::binary);
  bytes->resize(size);
  in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(size));
  return static_cast<bool>(in);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Converts a TensorFlow Lite network into a Tavro model.", "nexo-tflite-to-tavro");
  std::vector<float> bounds;
  std::filesystem::path in;
  std::filesystem::path out;
  std::string description;
  app.add_option("--range", bounds,
                 "LOW HIGH: the values the network's input expects for bytes 0 and 255; without "
                 "it, a person-segmentation network")
      ->expected(2)
      ->allow_extra_args(false);
  app.add_option("IN", in, "the .tflite file")->required();
  app.add_option("OUT", out, "the .tavro file to write, with OUT.sha256 beside it")->required();
  app.add_option("DESCRIPTION", description,
                 "for the model's description; the input's name by "
                 "default");
  if (const std::optional<int> exit_code = command_line::ParseCommandLine(app, argc, argv)) {
    return *exit_code;
  }
  std::optional<nexo::tflite::InputRange> range;
  if (!bounds.empty()) range = nexo::tflite::InputRange{.low = bounds[0], .high = bounds[1]};
  // A range no network could be converted with is a usage error, refused before IN is read.
  if (range &&
      !(std::isfinite(range->low) && std::isfinite(range->high) && range->high > range->low)) {
    return command_line::ReportUsageError(
        app, "--range: LOW and HIGH must be finite numbers, HIGH above LOW");
  }
  // The model and its digest are each written beside their names and renamed over them: either
  // would take the place of the network read.
  for (const std::filesystem::path& written :
       {out, std::filesystem::path(out.string() + nexo::networks::kDigestSuffix)}) {
    if (std::error_code ignored; std::filesystem::equivalent(in, written, ignored)) {
      return command_line::ReportUsageError(app, written.string() + ": is " + in.string() +
                                                     ", the network it reads: name another OUT");
    }
  }
  std::vector<uint8_t> bytes;
  if (!readFile(in, &bytes)) {
    std::fprintf(stderr, "%s: cannot be read (or is larger than %ju bytes)\n", in.c_str(),
                 kMaxFileBytes);
    return 1;
  }
  if (description.empty()) description = in.filename().string();
  std::string error;
  const auto conversion =
      range ? nexo::tflite::convertNetwork(bytes, description, *range, &error)
            : nexo::tflite::convertSegmentationNetwork(bytes, description, &error);
  if (!conversion) {
    std::fprintf(stderr, "%s: not converted: %s\n", in.c_str(), error.c_str());
    return 1;
  }
  if (!nexo::standins::writeModelFile(out, conversion->model)) return 1;
  std::printf("%s: %d x %d network written to %s", in.c_str(), conversion->inputWidth,
              conversion->inputHeight, out.c_str());
  if (range) {
    for (const auto& output : conversion->outputs) {
      std::string shape;
      for (const int32_t extent : output.shape) {
        shape += (shape.empty() ? "" : " x ") + std::to_string(extent);
      }
      std::printf("; %s %s", rtc::ShownText(output.name).c_str(), shape.c_str());
    }
  }
  std::printf("\n");
  return 0;
}
