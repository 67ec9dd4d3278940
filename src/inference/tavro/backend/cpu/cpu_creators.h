#pragma once

// Creator templates for the CPU operators whose execution is built from the backend alone, from
// the backend and one parameter table of the op, or by a plain function. Each operator file's
// registration makes one static creator per op type with these; registration runs once, before
// any session is made.

#include <memory>
#include <vector>

#include "inference/tavro/backend/cpu/cpu_backend.h"

namespace Tavro {

// Exec(backend), for an op with at least one input and one output.
template <typename Exec>
class SimpleCreator final : public CPUBackend::Creator {
 public:
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs, const Op*,
                                      Backend* backend) const override {
    if (inputs.empty() || outputs.empty()) return nullptr;
    return std::make_unique<Exec>(backend);
  }
};

// Exec(backend, table), for an op with at least one input and one output; the table is what
// `Accessor` reads of the op, null when the op has none, and Exec decides what that means.
template <typename Exec, typename Param, const Param* (Op::*Accessor)() const>
class ParamCreator final : public CPUBackend::Creator {
 public:
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs, const Op* op,
                                      Backend* backend) const override {
    if (inputs.empty() || outputs.empty()) return nullptr;
    return std::make_unique<Exec>(backend, op != nullptr ? (op->*Accessor)() : nullptr);
  }
};

// Whatever `make(inputs, outputs, op, backend)` returns.
template <typename Make>
class LambdaCreator final : public CPUBackend::Creator {
 public:
  explicit LambdaCreator(Make make) : mMake(make) {}
  std::unique_ptr<Execution> onCreate(const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs, const Op* op,
                                      Backend* backend) const override {
    return mMake(inputs, outputs, op, backend);
  }

 private:
  Make mMake;
};

// Registers `make` for op `type`. Every call site passes its own lambda, so each gets its own
// static creator.
template <typename Make>
void addLambdaCreator(int type, Make make) {
  static const LambdaCreator<Make> creator(make);
  CPUBackend::addCreator(type, &creator);
}

}  // namespace Tavro
