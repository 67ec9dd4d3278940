// From the application's configuration to the engine's.

#pragma once

#include <string>

#include "core/live_pusher_config.h"
#include "nexo/error.h"
#include "nexo/push_config.h"

namespace nexo::api {

inline constexpr int kMinVideoKbps = 10;
inline constexpr int kMaxVideoKbps = 100'000;

// The first thing that is wrong with `config`, by the name of its field.
NexoLivePushError CheckConfig(const NexoLivePushConfig& config);
NexoLivePushError CheckOutputSize(int width, int height);
// Refuses a number that names none of NexoPixelFormat's formats, by the name of its field.
NexoLivePushError CheckPixelFormat(const std::string& field, NexoPixelFormat format);

avcore::LivePusherConfig ToEngineConfig(const NexoLivePushConfig& config);

}  // namespace nexo::api
