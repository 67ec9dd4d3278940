// Encodes one Y4M file into one H.264 Annex B file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "h264/common/cpu_features.h"

namespace nexo_encode {

// What is left unset stays as the pusher has it.
struct Settings {
  std::string input;
  std::string output;
  std::string reconstruction;  // Empty for none.
  std::optional<int> bitrate_kbps;
  std::optional<int> qp;
  std::optional<uint32_t> gop;
  std::optional<bool> cabac;
  std::optional<int> preset;
  int threads = 1;
  bool screen = false;
  uint32_t cpu_mask = h264::kCpuMaskAll;
};

struct Summary {
  int frames = 0;   // Read, including those skipped.
  int skipped = 0;  // By rate control.
  double kbps = 0;
  double fps = 0;  // By the time spent inside the encoder.
};

// Throws std::runtime_error with one line for the user.
Summary Encode(const Settings& settings);

}  // namespace nexo_encode
