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
// beside it (OUT.sha256), without which no loader takes it. Exits with 0 on success, 1 with a
// message when the file cannot be read or converted, 2 on a usage error.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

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
  std::optional<nexo::tflite::InputRange> range;
  if (argc >= 4 && std::string(argv[1]) == "--range") {
    char* end = nullptr;
    nexo::tflite::InputRange r;
    r.low = std::strtof(argv[2], &end);
    const bool lowRead = end != argv[2] && *end == '\0';
    r.high = std::strtof(argv[3], &end);
    if (!lowRead || end == argv[3] || *end != '\0') {
      std::fprintf(stderr, "nexo-tflite-to-tavro: --range takes two numbers\n");
      return 2;
    }
    range = r;
    argv += 3;
    argc -= 3;
  }
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr,
                 "usage: nexo-tflite-to-tavro [--range LOW HIGH] IN.tflite OUT.tavro "
                 "[DESCRIPTION]\n");
    return 2;
  }
  const std::filesystem::path in = argv[1];
  const std::filesystem::path out = argv[2];
  std::vector<uint8_t> bytes;
  if (!readFile(in, &bytes)) {
    std::fprintf(stderr, "%s: cannot be read (or is larger than %ju bytes)\n", in.c_str(),
                 kMaxFileBytes);
    return 1;
  }
  const std::string description = argc == 4 ? argv[3] : in.filename().string();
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
      std::printf("; %s %s", output.name.c_str(), shape.c_str());
    }
  }
  std::printf("\n");
  return 0;
}
