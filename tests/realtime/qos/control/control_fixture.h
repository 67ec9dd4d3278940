#pragma once

#include <gtest/gtest.h>

#include "realtime/common/engine_shared_state.h"
#include "realtime/common/gray_switches.h"
#include "support/manual_clock.h"

namespace rtqos {

// A clock that stands still, a healthy network, and the switches as a new process has them.
class ControlTest : public testing::Test {
 protected:
  ~ControlTest() override { ResetSwitches(); }

  static void ResetSwitches() { Gray() = GraySwitches{}; }

  nexo::test::ManualClock clock_;
  EngineSharedState state_;
};

}  // namespace rtqos
