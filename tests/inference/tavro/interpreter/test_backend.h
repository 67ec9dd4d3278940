#pragma once

// A small host backend for session tests while no CPU backend is registered: element-wise ReLU,
// TanH and Sigmoid on float tensors, and plain host memory. Installed as the runtime creator of
// forward type 0 when the engine has none; otherwise the engine's own backend runs the same nets.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "inference/tavro/core/backend.h"

namespace Tavro::test {

struct BackendLog {
  std::mutex lock;
  std::vector<std::pair<const Tensor*, MemoryKind>> acquired;
  std::vector<std::pair<const Tensor*, MemoryKind>> released;
  std::atomic<int> clears{0};
  std::atomic<int> executions{0};
  void clear();
};

// True when the test backend serves forward type 0 (installed on the first call).
bool installTestBackend();
// Installs the test backend as the runtime creator of another forward type, beside the engine's
// own backend; true when it serves that type.
bool installTestBackendAs(int forwardType);
BackendLog& testBackendLog();

}  // namespace Tavro::test
