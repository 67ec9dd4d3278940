#pragma once

#include <cstdint>

#include "realtime/qos/qos_engine.h"

namespace zorvnet {

// A setting of the host's for the QoS engine. The type says which fields it reads; the signalling
// is told the client role whatever the type.
struct UserConfig {
  enum class Type { kRole = 1, kAudio = 2, kWendMode = 3, kH5Compatible = 4 };

  Type type = Type::kRole;
  uint32_t profile = 0;
  uint32_t client_role = 0;
  rtqos::AudioClientConfig audio = {};
  bool h5_compatible = false;
  uint32_t wend_mode = 0;
};

}  // namespace zorvnet
