/*
 * Keeps two process-wide tables, runtime creators by forward type and plug-in kernel factories by
 * name, and makes new objects from them. Looking up a creator first runs the registration steps,
 * which fill the creator table through insertRuntimeCreator; that table has no lock of its own and
 * relies on this order. Plug-in factories can be added at start-up from several places, so a mutex
 * guards their table. A host tensor copy that reports failure as a bool stands apart from both.
 */
#include "inference/tavro/interpreter/registries.h"

#include <map>
#include <mutex>

#include "base/logging.h"
#include "inference/tavro/interpreter/host_layout.h"
#include "inference/tavro/interpreter/registration_steps.h"

namespace Tavro {
namespace {

struct CreatorEntry {
  const RuntimeCreator* creator;
  bool needCheck;
};

std::map<int, CreatorEntry>& runtimeCreators() {
  // The map is allocated once and never deleted, so it stays usable while other static objects are
  // destroyed at exit.
  static std::once_flag once;
  static std::map<int, CreatorEntry>* creators = nullptr;
  std::call_once(once, [] { creators = new std::map<int, CreatorEntry>(); });
  return *creators;
}

struct PluginRegistry {
  std::mutex lock;  // insertions may come from any package's start-up
  std::unordered_map<std::string, PluginKernelFactory> factories;
};

PluginRegistry& pluginRegistry() {
  static PluginRegistry registry;
  return registry;
}

void registerBackends() {
  for (const RegistrationStep step : registrationSteps()) step();
}

}  // namespace

void registerBackendsOnce() {
  static std::once_flag once;
  // A step must not call getRuntimeCreator: it would enter this call_once again from within and
  // deadlock. insertRuntimeCreator goes straight to the map for that reason.
  std::call_once(once, registerBackends);
}

bool insertRuntimeCreator(int forwardType, const RuntimeCreator* creator, bool needCheck) {
  auto& creators = runtimeCreators();
  if (creators.count(forwardType) != 0) return false;
  creators.emplace(forwardType, CreatorEntry{creator, needCheck});
  return true;
}

const RuntimeCreator* getRuntimeCreator(int forwardType) {
  registerBackendsOnce();
  const auto& creators = runtimeCreators();
  const auto found = creators.find(forwardType);
  if (found == creators.end()) return nullptr;
  if (!found->second.needCheck) return found->second.creator;
  BackendInfo probe;
  probe.forwardType = forwardType;
  probe.threadCount = 4;
  // The probe runtime is destroyed on return, so a checked type costs RuntimeFactory::create two
  // onCreate calls, the first with 4 threads whatever its info asks for.
  const std::unique_ptr<Runtime> runtime = found->second.creator->onCreate(probe);
  return runtime != nullptr ? found->second.creator : nullptr;
}

std::unique_ptr<Runtime> RuntimeFactory::create(const BackendInfo& info) {
  const RuntimeCreator* creator = getRuntimeCreator(info.forwardType);
  if (creator == nullptr) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Create Runtime Failed because no creator for %d",
              info.forwardType);
    return nullptr;
  }
  std::unique_ptr<Runtime> runtime = creator->onCreate(info);
  if (runtime == nullptr) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Create Runtime failed, the creator return nullptr, type = %d",
              info.forwardType);
  }
  return runtime;
}

bool addPluginKernel(const std::string& name, PluginKernelFactory factory) {
  PluginRegistry& registry = pluginRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  return registry.factories.emplace(name, std::move(factory)).second;
}

std::unique_ptr<PluginKernel> createPluginKernel(const std::string& name) {
  PluginRegistry& registry = pluginRegistry();
  PluginKernelFactory factory;
  {
    std::lock_guard<std::mutex> guard(registry.lock);
    const auto found = registry.factories.find(name);
    // Copied out so that the factory runs after the lock is released; one that itself adds or
    // creates a plug-in kernel would otherwise block on this non-recursive mutex.
    if (found != registry.factories.end()) factory = found->second;
  }
  if (!factory) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Factory has not been registered for name %s.", name.c_str());
    return nullptr;
  }
  return factory();
}

bool copyHostTensor(const Tensor* source, Tensor* destination) {
  if (source->host<uint8_t>() == nullptr || destination->host<uint8_t>() == nullptr) return false;
  if (convertHostLayout(source, destination) != kNoError) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Error in CPUBackend::onCopyBuffer");
    return false;
  }
  return true;
}

}  // namespace Tavro
