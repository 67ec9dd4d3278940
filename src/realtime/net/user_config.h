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

// The host's events for the QoS engine (`QosUserEventMsg`), with what their data points to.
enum class QosUserEvent : int32_t {
  kGopShortDuration = 1,   // No data. Both ask the large camera streams for frequent key frames.
  kGopShortInterval = 2,   // No data.
  kParticipantNumber = 3,  // A uint32_t whose low 16 bits count the participants; none is 0.
  kAudioDeviceInfo = 4,    // An `AudioDeviceDelay`.
};

struct AudioDeviceDelay {
  int playout_delay_ms = -1;  // A negative delay is not known.
  int record_delay_ms = -1;
};

// The host's performance configuration: the type in the low 32 bits, the values in higher bytes.
enum class QosPerfConfigType : uint32_t {
  kVideoQualityFirst = 1,  // Byte 4: the quality preference.
  kBitrateControl = 2,     // Byte 5: bypass the bitrate control; byte 6: fixed audio redundancy.
};

}  // namespace zorvnet
