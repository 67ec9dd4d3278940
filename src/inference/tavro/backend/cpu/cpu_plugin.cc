// Plug-in operators, which run a compute kernel registered by name, and OneHot.

#include <cstring>
#include <memory>

#include "base/logging.h"
#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/backend/cpu/cpu_operator_families.h"
#include "inference/tavro/backend/cpu/plugin_kernel_registry.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {

namespace plugin {

// Runs plug-in ops through kernels looked up by name, and computes OneHot directly. For a plug-in,
// the creator gathers the op's attributes in a context, obtains a kernel from the registry's
// factory and initialises it once; the resulting execution keeps both and calls the kernel on each
// run with a context for that run's tensors. OneHot checks axis and index types on resize, but
// reads the depth and the two fill values only on execution.
template <>
CPUComputeKernel* ComputeKernelRegistry<CPUComputeKernel>::get(const std::string& name) {
  const FactoryMap& map = getFactoryMap();
  const auto found = map.find(name);
  if (found == map.end()) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Factory has not been registered for name %s.", name.c_str());
    return nullptr;
  }
  // The map holds factories, so a lookup calls one. The caller puts the raw pointer in an owning
  // shared_ptr, so a factory must return an object that can be deleted and that nobody else owns.
  return found->second();
}

}  // namespace plugin

namespace {

// Only logs: control returns to the caller, which must itself decide whether to stop.
void checkFailed(const char* condition, const char* message) {
  NEXO_LOGF(LS_ERROR, "Tavro", "Check failed: %s ==> \"%s\"", condition, message);
}

class CPUPlugin final : public Execution {
 public:
  CPUPlugin(Backend* backend, std::unique_ptr<plugin::PluginContext> context,
            std::shared_ptr<plugin::CPUComputeKernel> kernel)
      : Execution(backend), mContext(std::move(context)), mKernel(std::move(kernel)) {}

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    plugin::PluginContext context(mContext->opType(), mContext->backend(), &inputs, &outputs);
    // The run's context is a new object, so the attributes gathered at creation are added again
    // before the kernel can look them up.
    for (const auto& [name, attribute] : mContext->attributes()) {
      context.addAttribute(name, attribute);
    }
    if (!mKernel->compute(&context)) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Plugin kernel compute failed with false returned.");
      return kInvalidValue;
    }
    return kNoError;
  }

 private:
  // Declared before the kernel so that it is destroyed after this object's reference to the kernel
  // is released; a kernel that kept the pointer given to init can still use it until then.
  std::unique_ptr<plugin::PluginContext> mContext;
  std::shared_ptr<plugin::CPUComputeKernel> mKernel;
};

class CPUPluginCreator final : public CPUBackend::Creator {
 public:
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs, const Op* op,
                                      Backend* backend) const override {
    if (inputs.empty() && outputs.empty()) {
      checkFailed("inputs.size() > 0 || outputs.size() > 0",
                  "Plugin op should has inputs or outputs, or both of them.");
    }
    const Plugin* param = op != nullptr ? op->main_as_Plugin() : nullptr;
    if (param == nullptr) return nullptr;
    const std::string name = param->type() != nullptr ? param->type()->str() : std::string();
    // The context keeps the creation's tensor lists only for init; every run binds its own.
    auto context = std::make_unique<plugin::PluginContext>(name, backend, &inputs, &outputs);
    if (param->attributes() != nullptr) {
      for (const Attribute* attribute : *param->attributes()) {
        // The name is the key under which an attribute is stored, so an entry without one is
        // skipped and the rest still load.
        if (attribute == nullptr || attribute->name() == nullptr) continue;
        context->addAttribute(attribute->name()->str(), attribute);
      }
    }
    std::shared_ptr<plugin::CPUComputeKernel> kernel(
        plugin::ComputeKernelRegistry<plugin::CPUComputeKernel>::get(name));
    if (kernel == nullptr) {
      checkFailed("nullptr != kernel_.get()",
                  "CPU compute kernel has not been registered for plugin op.");
      return nullptr;
    }
    // Must follow the attribute loop, so that init sees the full set. Moving the unique_ptr
    // afterwards does not move the context itself, so its address stays the same.
    kernel->init(context.get());
    return std::make_unique<CPUPlugin>(backend, std::move(context), std::move(kernel));
  }
};

// Accepts single-lane 32-bit float or signed int, the types whose values OneHot can copy as raw
// bits without converting.
bool isWord(const Tensor* tensor) {
  const ElementType type = tensor->getType();
  return type.bits == 32 && type.lanes == 1 && (type.code == TypeFloat || type.code == TypeInt);
}

class CPUOneHot final : public Execution {
 public:
  CPUOneHot(Backend* backend, int axis) : Execution(backend), mAxis(axis) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 4 || outputs.empty()) return kInvalidValue;
    const Tensor* indices = inputs[0];
    const Tensor* output = outputs[0];
    int axis = mAxis;
    // A negative axis counts from the output's rank, which is one more than that of the indices:
    // with 2-D indices and a 3-D output, -1 becomes 2. That is why an axis equal to the indices'
    // rank is accepted.
    if (axis < 0) axis += output->dimensions();
    if (axis < 0 || axis > indices->dimensions()) return kInvalidValue;
    if (indices->getType() != ElementType::of<int32_t>() ||
        inputs[1]->getType() != ElementType::of<int32_t>()) {
      return kNotSupported;
    }
    return kNoError;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const Tensor* indices = inputs[0];
    const Tensor* onValue = inputs[2];
    const Tensor* offValue = inputs[3];
    Tensor* output = outputs[0];
    if (!isWord(onValue) || !isWord(offValue) || output->getType().bytes() != 4) {
      return kNotSupported;
    }
    // The first element of these three inputs is read below, so an empty one has to be refused
    // first.
    if (TensorUtils::elementCount(inputs[1]) < 1 || TensorUtils::elementCount(onValue) < 1 ||
        TensorUtils::elementCount(offValue) < 1) {
      return kInvalidValue;
    }
    int axis = mAxis;
    if (axis < 0) axis += output->dimensions();
    if (axis < 0 || axis > indices->dimensions()) return kInvalidValue;
    const int depth = inputs[1]->host<int32_t>()[0];
    int64_t outer = 1;
    // Splits the indices around the new axis. For 2x3 indices and axis 1, outer is 2 and inner is
    // 3; for axis 2, outer is 6 and inner is 1.
    for (int i = 0; i < axis; ++i) outer *= indices->length(i);
    const int64_t count = TensorUtils::elementCount(indices);
    // A negative depth is an error even when the indices are empty. An outer of zero returns here
    // with nothing to write, before it could become the divisor below.
    if (depth < 0 || outer < 1) return depth < 0 ? kInvalidValue : kNoError;
    const int64_t inner = count / outer;
    // A depth from the run's input must not write past what the shape rule sized.
    if (outer * depth * inner > TensorUtils::elementCount(output)) return kSizeMismatch;
    const int32_t* index = indices->host<int32_t>();
    uint32_t on, off;
    // Copying the bits lets one loop fill both float and int outputs.
    std::memcpy(&on, onValue->host<void>(), sizeof(on));
    std::memcpy(&off, offValue->host<void>(), sizeof(off));
    auto* out = output->host<uint32_t>();
    for (int64_t o = 0; o < outer; ++o) {
      for (int64_t d = 0; d < depth; ++d) {
        for (int64_t i = 0; i < inner; ++i) {
          // With outer 2, depth 4 and inner 3, o=1, d=2, i=0 writes element 18 and tests index 3.
          // An index that is negative or not below depth matches no d, so its whole line along the
          // axis is filled with the off value.
          out[(o * depth + d) * inner + i] = index[o * inner + i] == d ? on : off;
        }
      }
    }
    return kNoError;
  }

 private:
  int mAxis;
};

class CPUOneHotCreator final : public CPUBackend::Creator {
 public:
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&,
                                      const Op* op, Backend* backend) const override {
    const OneHotParam* param = op != nullptr ? op->main_as_OneHotParam() : nullptr;
    // Without parameters the axis is -1, which puts the new dimension last.
    return std::make_unique<CPUOneHot>(backend, param != nullptr ? param->axis() : -1);
  }
};

}  // namespace

void registerPluginCreators() {
  static const CPUPluginCreator pluginCreator;
  static const CPUOneHotCreator oneHotCreator;
  CPUBackend::addCreator(OpType_Plugin, &pluginCreator);
  CPUBackend::addCreator(OpType_OneHot, &oneHotCreator);
}

}  // namespace Tavro
