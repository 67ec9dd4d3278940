#pragma once

// Shape kernels of plug-in operators, found by the operator's kernel name in a process-wide
// registry that the embedding code fills before any model with such an operator is resized.
// Registration may come from any thread; lookups take the same lock.

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "inference/tavro/core/tensor.h"
#include "inference/tavro/schema/model.h"

namespace Tavro::plugin {

// What a shape kernel sees: the operator's tensors and its attributes by name.
class ShapeContext {
 public:
  ShapeContext(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs)
      : mInputs(inputs), mOutputs(outputs) {
    mAttributes.max_load_factor(1.0f);
  }

  const std::vector<Tensor*>& inputs() const { return mInputs; }
  const std::vector<Tensor*>& outputs() const { return mOutputs; }
  // Keeps the first attribute of a name.
  void addAttribute(const std::string& name, const Attribute* attribute) {
    mAttributes.emplace(name, attribute);
  }
  // The attribute of that name, or null.
  const Attribute* attribute(const std::string& name) const {
    const auto found = mAttributes.find(name);
    return found == mAttributes.end() ? nullptr : found->second;
  }

 private:
  const std::vector<Tensor*>& mInputs;
  const std::vector<Tensor*>& mOutputs;
  std::unordered_map<std::string, const Attribute*> mAttributes;
};

class ShapeKernel {
 public:
  virtual ~ShapeKernel() = default;
  // Sets the outputs' shapes; false when the operator cannot take its inputs.
  virtual bool compute(ShapeContext* context) = 0;
};

using ShapeKernelFactory = std::function<std::unique_ptr<ShapeKernel>()>;

class ShapeKernelRegistry {
 public:
  // Registers a factory under a name; false, keeping the first, when the name has one.
  static bool add(const std::string& name, ShapeKernelFactory factory);
  // A new kernel of that name, or null after "Factory has not been registered for name %s.".
  static std::unique_ptr<ShapeKernel> get(const std::string& name);
};

}  // namespace Tavro::plugin
