/*
 * Holds a scheduled net ready to run: the constructor gives each pipeline its backends, resize
 * plans it, and run executes the plan. Resizing encodes all pipelines, measures the work against
 * the limit and only then allocates memory; any failure goes through dropPlan, which takes the
 * plan back. The state guards this order, as run refuses until a resize has succeeded. Tensors are
 * owned here, while the pipelines and name maps only point at them.
 */
#include "inference/tavro/interpreter/session.h"

#include <cinttypes>
#include <set>

#include "base/logging.h"
#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/geometry/command_work.h"

namespace Tavro {
namespace {

// Without a name the first entry in name order is returned, or null when the map is empty. An
// unknown name is logged and gives null.
Tensor* lookUp(const std::map<std::string, Tensor*>& map, const char* name, const char* message) {
  if (name == nullptr) return map.empty() ? nullptr : map.begin()->second;
  const auto found = map.find(name);
  if (found == map.end()) {
    NEXO_LOGF(LS_ERROR, "Tavro", "%s%s", message, name);
    return nullptr;
  }
  return found->second;
}

}  // namespace

Session::Session(Schedule::ScheduleResult&& result, const RuntimeSet& runtimes,
                 std::shared_ptr<const void> model)
    : mModel(std::move(model)),
      mRuntimes(runtimes.runtimes),
      mDefaultRuntime(runtimes.defaultRuntime) {
  // Tested first because the limits are read from the first pipeline. The early returns here and
  // below leave the name maps empty, so lookups on such a session find nothing.
  if (result.pipelines.empty() || mDefaultRuntime == nullptr) {
    mValid = false;
    return;
  }
  mLimits = result.pipelines.front().first.limits;
  // Moving the list does not move the tensors themselves, so the raw pointers in the operators and
  // name maps stay valid.
  mTensors = std::move(result.tensors);
  for (auto& [info, infos] : result.pipelines) {
    const auto found = mRuntimes.find(info.forwardType);
    if (found == mRuntimes.end()) {
      mValid = false;
      return;
    }
    const std::shared_ptr<Runtime>& runtime = found->second;
    std::shared_ptr<Backend> main = runtime->onCreate(info.config);
    if (main == nullptr) {
      mValid = false;
      return;
    }
    std::shared_ptr<Backend> backup;
    // A CPU backend with default settings can serve as its own backup. Otherwise the default
    // runtime creates a separate one, for example when the main backend is a GPU.
    if ((info.config == nullptr || info.config->flags == 0) && main->type() == ForwardType_CPU) {
      backup = main;
    } else {
      BackendConfig config;
      config.flags = kBackendConstants;
      backup = mDefaultRuntime->onCreate(&config);
      if (backup == nullptr) {
        mValid = false;
        return;
      }
    }
    mPipelines.push_back(std::make_shared<Pipeline>(std::move(infos), main, backup,
                                                    result.constantBackend,
                                                    runtime->onGetCompileMode(), info.limits));
  }
  mInputs = std::move(result.inputs);
  mOutputs = std::move(result.outputs);
}

Session::~Session() {
  // Handles go first, while backends and runtimes still exist. Pipelines go before the tensors
  // their operators point at, and the default runtime goes last.
  for (auto& tensor : mTensors) TensorUtils::clearHandleData(tensor.get());
  while (!mPipelines.empty()) mPipelines.pop_back();
  mRuntimes.clear();
  while (!mTensors.empty()) mTensors.pop_back();
  mDefaultRuntime.reset();
}

float Session::memoryInMB() const {
  float total = 0.0f;
  for (const auto& [type, runtime] : mRuntimes) total += runtime->onGetMemoryInMB();
  // The planned memory of the CPU backends, each counted once.
  std::set<const CPUBackend*> counted;
  for (const auto& pipeline : mPipelines) {
    for (const Backend* backend : {pipeline->mainBackend(), pipeline->backupBackend()}) {
      const auto* cpu = dynamic_cast<const CPUBackend*>(backend);
      // Main and backup can be the same backend, and its memory must not be added twice. Backends
      // other than CPU are covered only by what their runtime reports.
      if (cpu == nullptr || !counted.insert(cpu).second) continue;
      total += static_cast<float>(cpu->getBufferAllocator()->totalSize()) / 1024.0f / 1024.0f;
    }
  }
  return total;
}

ErrorCode Session::resize(bool staticForm) {
  // A session that is already planned keeps its plan; the call then costs nothing.
  if (mState == State::kReady) return kNoError;
  // The static form skips this reset because its regions come from the model's descriptors and
  // could not be rebuilt. Otherwise traces of an earlier plan are cleared, but constants keep
  // their memory.
  if (!staticForm) {
    for (auto& tensor : mTensors) {
      TensorDescription* describe = TensorUtils::getDescription(tensor.get());
      if (describe->usage == UsageConstant || describe->usage == UsageTrainable) continue;
      TensorUtils::clearHandleData(tensor.get());
      describe->useCount = 0;
      describe->backend = nullptr;
      describe->regions.clear();
    }
  }
  for (auto& pipeline : mPipelines) {
    const ErrorCode code = pipeline->encode(staticForm);
    if (code != kNoError) return dropPlan(code);
  }
  // Sits between encoding, which produces the commands to be counted, and allocation, so a plan
  // that is too large is refused before memory is taken for it.
  if (const ErrorCode code = checkRunWork(); code != kNoError) return dropPlan(code);
  for (auto& pipeline : mPipelines) {
    const ErrorCode code = pipeline->allocMemory();
    if (code != kNoError) return dropPlan(code);
  }
  for (auto& [type, runtime] : mRuntimes) runtime->onGarbageCollect(0);
  mState = State::kReady;
  return kNoError;
}

ErrorCode Session::checkRunWork() const {
  uint64_t work = 0;
  for (const auto& pipeline : mPipelines) {
    for (const Command& command : pipeline->commands().command) {
      const uint64_t more = commandWork(command);
      // The sum sticks at the largest value instead of wrapping round: with 10 left before the
      // maximum, adding 11 gives UINT64_MAX. A wrapped sum would be small and slip under the
      // limit. A plan of exactly the limit is accepted.
      work = more > UINT64_MAX - work ? UINT64_MAX : work + more;
    }
  }
  if (work <= mLimits.runOperations) return kNoError;
  NEXO_LOGF(LS_ERROR, "Tavro", "Run limit of %" PRIu64 " operations: the plan takes %" PRIu64,
            mLimits.runOperations, work);
  return kNotSupported;
}

// Hands back the code it was given, so that resize can return it directly. The state is left
// alone: it is not ready when resize gets here, so run keeps refusing.
ErrorCode Session::dropPlan(ErrorCode code) {
  // No tensor may keep an address into memory that goes back now: a caller copying into an
  // input of a session that cannot run is refused instead.
  for (auto& tensor : mTensors) {
    TensorDescription* describe = TensorUtils::getDescription(tensor.get());
    if (describe->usage == UsageConstant || describe->usage == UsageTrainable) continue;
    TensorUtils::clearHandleData(tensor.get());
    tensor->buffer.host = nullptr;
    describe->backend = nullptr;
    describe->useCount = 0;
  }
  for (auto& pipeline : mPipelines) pipeline->dropPlan();
  for (auto& [type, runtime] : mRuntimes) runtime->onGarbageCollect(0);
  return code;
}

ErrorCode Session::run() const {
  if (mState != State::kReady) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Can't run session because not resized");
    return kComputeSizeError;
  }
  // Pipelines run in config order, as a later one may read what an earlier one wrote. The first
  // failure ends the run and the rest are not executed.
  for (const auto& pipeline : mPipelines) {
    const ErrorCode code = pipeline->execute();
    if (code != kNoError) return code;
  }
  return kNoError;
}

Tensor* Session::getInput(const char* name) const {
  return lookUp(mInputs, name, "Error: can't find input: ");
}

Tensor* Session::getOutput(const char* name) const {
  return lookUp(mOutputs, name, "Error: can't find output: ");
}

bool Session::loadCache(const void* buffer, size_t size) {
  // Runtimes are asked in order of their forward type, and the first one to accept the cache ends
  // the search; getCache likewise returns the first cache it finds.
  for (auto& [type, runtime] : mRuntimes) {
    if (runtime->onSetCache(buffer, size)) return true;
  }
  return false;
}

std::pair<const void*, size_t> Session::getCache() {
  for (auto& [type, runtime] : mRuntimes) {
    const auto cache = runtime->onGetCache();
    if (cache.first != nullptr) return cache;
  }
  return {nullptr, 0};
}

}  // namespace Tavro
