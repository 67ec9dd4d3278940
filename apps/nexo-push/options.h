#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "effects.h"
#include "nexo/live_base.h"
#include "nexo/push_config.h"

namespace push_app {

inline constexpr int kExitPushFailed = 1;
inline constexpr int kExitBadInput = 2;
// The push ended as with 0, but standard output did not take its lines.
inline constexpr int kExitOutputLost = 3;

// A bad argument, or a file that cannot be used.
class BadInput : public std::runtime_error {
  using runtime_error::runtime_error;
};

struct Options {
  std::string url;
  std::string server;  // HOST:PORT, as the push connects to it, shown as outside text is.
  std::string fallback_url;
  std::string fallback_server;      // HOST:PORT of the fallback; empty without one.
  nexo::NexoLivePushConfig config;  // Its camera and microphone name the sources in either mode.
  std::optional<double> duration_s;
  std::string watermark;
  std::string music;
  std::string sei;
  std::string snapshot;
  std::string log_dir;
  nexo::NexoLogLevel log_level = nexo::NexoLogLevel::kInfo;  // of what the log directory keeps
  std::optional<EffectSettings> effects;
  std::string effects_resources;  // Empty: the engine finds its own.
  bool preview = false;
  bool json = false;
};

// Nothing if it has only printed the help. Throws `BadInput`.
std::optional<Options> ParseOptions(int argc, char** argv);

}  // namespace push_app
