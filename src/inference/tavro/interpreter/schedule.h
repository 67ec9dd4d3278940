#pragma once

// Turns a loaded net and the caller's schedule configs into what a session needs: one tensor per
// tensor of the net, constants filled from the model's blobs, tensor usages, the name maps of
// inputs and outputs, and per config the backend description and the ordered operators its path
// selects. Called under the interpreter's lock; touches only the result it fills.
//
// The net comes from a downloaded model: every tensor index, rank and blob length is checked here
// before it is used, and a net that does not hold together is refused.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inference/tavro/core/backend.h"
#include "inference/tavro/core/scheduled_op.h"
#include "inference/tavro/core/tensor.h"
#include "inference/tavro/schema/model.h"

namespace Tavro {

// Beside the ForwardType values of the schema: let the schedule choose the first available kind.
inline constexpr int32_t kForwardAuto = 4;
// The kinds an automatic choice tries, first to last. The first four have neither a name in the
// schema nor a runtime in this engine, so the choice falls through to the CPU.
inline constexpr int32_t kAutomaticForwardOrder[] = {
    8, 5, 9, 2, ForwardType_OPENCL, ForwardType_METAL, ForwardType_CPU};
// The thread count a GPU kind is given when an automatic choice lands on it.
inline constexpr int32_t kAutomaticGpuThreads = 16;

struct ScheduleConfig {
  struct Path {
    enum Mode : int32_t { ByOp = 0, ByTensor = 1 };
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    int32_t mode = ByOp;
  };

  std::vector<std::string> keepTensors;  // further tensors to expose as outputs
  int32_t forwardType = ForwardType_CPU;
  int32_t threadCount = 4;
  Path path;
  int32_t fallbackForwardType = ForwardType_CPU;
  const BackendConfig* backendConfig = nullptr;  // not kept past createSession
  SessionLimits limits;  // what the session may plan; its runtime keeps the first config's
};

// The runtimes of one session: one per forward type, and the CPU one as default.
struct RuntimeSet {
  std::map<int, std::shared_ptr<Runtime>> runtimes;
  std::shared_ptr<Runtime> defaultRuntime;
};

class Schedule {
 public:
  using OpInfo = ScheduledOp;

  struct ScheduleResult {
    std::vector<std::pair<BackendInfo, std::vector<OpInfo>>> pipelines;
    std::map<std::string, Tensor*> inputs;
    std::map<std::string, Tensor*> outputs;
    std::vector<std::shared_ptr<Tensor>> tensors;  // by tensor index of the net
    bool inputShapesKnown = true;
    std::shared_ptr<Backend> constantBackend;
  };

  // The forward type a config really gets: its own when a creator exists (the first available of
  // the automatic order for ForwardAuto), else its fallback.
  static int chooseForwardType(const ScheduleConfig& config);
  // The runtime a config asks for: its chosen forward type, thread count and backend config.
  static BackendInfo backendInfo(const ScheduleConfig& config);
  // Fills `result`; false (discard the result) when the net cannot be scheduled. With
  // referenceModelData the constants point into the net's buffer instead of holding copies; the
  // caller keeps that buffer alive as long as the result's tensors.
  static bool schedule(ScheduleResult& result, const Net* net,
                       const std::vector<ScheduleConfig>& configs, const RuntimeSet& runtimes,
                       bool inputsByUser, bool referenceModelData = false);
};

}  // namespace Tavro
