#pragma once

#include "realtime/common/engine_shared_state.h"
#include "realtime/common/rqse_log.h"

namespace rtqos {

// Whether every path is good: ours to the server, and the server's onward and back. Any thread.
inline bool IsNetworkOk(const EngineSharedState& state) {
  const bool ok = state.small_ok && state.large_ok && state.super_ok && state.screen_ok &&
                  state.is_network_ok && state.downlink_ok;
  RQSE_LOG(LS_VERBOSE) << "IsNetworkOk. ret=" << ok << " small " << state.small_ok << " large "
                       << state.large_ok << " super " << state.super_ok << " screen "
                       << state.screen_ok << " networl " << state.is_network_ok << " downlink "
                       << state.downlink_ok;
  return ok;
}

}  // namespace rtqos
