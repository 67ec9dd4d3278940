#pragma once

#include "realtime/common/gray_switches.h"

namespace nexo::test {

// Gives the switches the values that a pusher runs with, and restores them afterwards.
class ScopedSwitches {
 public:
  ScopedSwitches() { rtqos::UpdateGraySwitches({}); }
  ~ScopedSwitches() { rtqos::Gray() = saved_; }

 private:
  const rtqos::GraySwitches saved_ = rtqos::Gray();
};

}  // namespace nexo::test
