#pragma once

// Compute kernels of plug-in operators: a `Plugin` op names its kernel, and the CPU backend asks
// this process-wide registry for a new kernel object of that name. The engine registers no
// kernel itself; the embedding code adds its factories before it creates sessions with plug-in
// ops. Lookups take no lock, so every add must happen before the first such session.

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "inference/tavro/core/backend.h"
#include "inference/tavro/core/tensor.h"
#include "inference/tavro/schema/model.h"

namespace Tavro::plugin {

// What a kernel sees: the op's tensors (not owned), its attributes by name, its kernel name and
// the backend it runs on.
class PluginContext {
 public:
  PluginContext(const std::string& opType, Backend* backend, const std::vector<Tensor*>* inputs,
                const std::vector<Tensor*>* outputs)
      : mInputs(inputs), mOutputs(outputs), mOpType(opType), mBackend(backend) {
    mAttributes.max_load_factor(1.0f);
  }
  virtual ~PluginContext() = default;

  const std::vector<Tensor*>& inputs() const { return *mInputs; }
  const std::vector<Tensor*>& outputs() const { return *mOutputs; }
  const std::string& opType() const { return mOpType; }
  Backend* backend() const { return mBackend; }

  // Keeps the first attribute of a name; false for a repeated one.
  bool addAttribute(const std::string& name, const Attribute* attribute) {
    return mAttributes.emplace(name, attribute).second;
  }
  // The attribute of that name, or null.
  const Attribute* attribute(const std::string& name) const {
    const auto found = mAttributes.find(name);
    return found == mAttributes.end() ? nullptr : found->second;
  }
  const std::unordered_map<std::string, const Attribute*>& attributes() const {
    return mAttributes;
  }

 private:
  const std::vector<Tensor*>* mInputs;
  const std::vector<Tensor*>* mOutputs;
  std::unordered_map<std::string, const Attribute*> mAttributes;
  std::string mOpType;
  Backend* mBackend;
};

class CPUComputeKernel {
 public:
  virtual ~CPUComputeKernel() = default;
  // Runs the kernel on the context's tensors; false fails the run.
  virtual bool compute(PluginContext* context) = 0;
  // Prepares the kernel once, before any run.
  virtual bool init(PluginContext* context) = 0;
};

template <typename Kernel>
class ComputeKernelRegistry {
 public:
  using Factory = std::function<Kernel*()>;
  using FactoryMap = std::unordered_map<std::string, Factory>;

  static FactoryMap& getFactoryMap() {
    static FactoryMap gFactoryMap = [] {
      FactoryMap map;
      map.max_load_factor(1.0f);
      return map;
    }();
    return gFactoryMap;
  }

  // Registers a factory under a name; false, keeping the first, when the name has one.
  static bool add(const std::string& name, Factory factory) {
    if (!factory) return false;
    return getFactoryMap().emplace(name, std::move(factory)).second;
  }

  // A new kernel owned by the caller, or null after "Factory has not been registered for name
  // %s." for a name without a factory.
  static Kernel* get(const std::string& name);
};

template <>
CPUComputeKernel* ComputeKernelRegistry<CPUComputeKernel>::get(const std::string& name);

}  // namespace Tavro::plugin
