#pragma once

// The process-wide registries through which the engine finds its backends and plug-in kernels.
// They are filled once, on the first lookup, under a once-flag, and only read afterwards, so
// lookups from any thread need no lock.

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "inference/tavro/core/backend.h"
#include "inference/tavro/schema/model.h"

namespace Tavro {

// Runs every registration step exactly once per process: the CPU backend, the shape rules, the
// geometry computers.
void registerBackendsOnce();

// Adds a runtime creator for a forward type; false, keeping the first, when the type has one.
// needCheck makes every lookup probe the creator with a runtime of 4 threads. The creator lives
// for the process. Called from registration steps (and tests, after registerBackendsOnce).
bool insertRuntimeCreator(int forwardType, const RuntimeCreator* creator, bool needCheck);
// The usable creator of the type, or null.
const RuntimeCreator* getRuntimeCreator(int forwardType);

class RuntimeFactory {
 public:
  // A new runtime for the info's forward type, or null after a message.
  static std::unique_ptr<Runtime> create(const BackendInfo& info);
};

// What a plug-in kernel computes on: the operator's tensors (the caller's lists, not copies) and
// its attributes by name.
class PluginContext {
 public:
  PluginContext(const std::vector<Tensor*>* inputs, const std::vector<Tensor*>* outputs)
      : mInputs(inputs), mOutputs(outputs) {}
  virtual ~PluginContext() = default;

  const std::vector<Tensor*>& inputs() const { return *mInputs; }
  const std::vector<Tensor*>& outputs() const { return *mOutputs; }
  void setAttribute(const std::string& name, const Attribute* attribute) {
    mAttributes[name] = attribute;
  }
  // The attribute of that name, or null.
  const Attribute* attribute(const std::string& name) const {
    const auto found = mAttributes.find(name);
    return found == mAttributes.end() ? nullptr : found->second;
  }

 private:
  const std::vector<Tensor*>* mInputs;
  const std::vector<Tensor*>* mOutputs;
  std::unordered_map<std::string, const Attribute*> mAttributes;
};

// The base of plug-in kernels; their interfaces are those of the operators that use them.
class PluginKernel {
 public:
  virtual ~PluginKernel() = default;
};

using PluginKernelFactory = std::function<std::unique_ptr<PluginKernel>()>;

// Registers a factory under a name; false, keeping the first, when the name has one.
bool addPluginKernel(const std::string& name, PluginKernelFactory factory);
// A new kernel from the factory of that name, or null after a message.
std::unique_ptr<PluginKernel> createPluginKernel(const std::string& name);

// Copies source into destination on the host, converting between their layouts. False when
// either has no host memory or the conversion fails.
bool copyHostTensor(const Tensor* source, Tensor* destination);

}  // namespace Tavro
