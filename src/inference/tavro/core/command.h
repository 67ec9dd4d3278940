#pragma once

// The executable steps that decomposition makes of a net, in execution order. A step either runs
// an operator of the model (op points into the model buffer), one built at run time (op points
// into the step's own buffer) or the geometry context's shared Raster operator. Decomposition
// builds them while a pipeline resizes; the pipeline then creates and runs their executions.

#include <cstdint>
#include <memory>
#include <vector>

#include "inference/tavro/schema/model.h"

namespace Tavro {

class Tensor;

struct Command {
  const Op* op = nullptr;
  std::vector<Tensor*> inputs;
  std::vector<Tensor*> outputs;
  std::vector<uint8_t> buffer;  // a finished Op flatbuffer built at run time, or empty

  Command() = default;
  Command(const Command& other)
      : op(other.op), inputs(other.inputs), outputs(other.outputs), buffer(other.buffer) {
    repoint();
  }
  Command(Command&& other) noexcept
      : op(other.op),
        inputs(std::move(other.inputs)),
        outputs(std::move(other.outputs)),
        buffer(std::move(other.buffer)) {
    repoint();
  }
  Command& operator=(const Command& other) {
    if (this != &other) {
      op = other.op;
      inputs = other.inputs;
      outputs = other.outputs;
      buffer = other.buffer;
      repoint();
    }
    return *this;
  }
  Command& operator=(Command&& other) noexcept {
    if (this != &other) {
      op = other.op;
      inputs = std::move(other.inputs);
      outputs = std::move(other.outputs);
      buffer = std::move(other.buffer);
      repoint();
    }
    return *this;
  }

  // Takes a finished builder's bytes as this command's operator.
  void setOperator(const uint8_t* data, size_t size) {
    buffer.assign(data, data + size);
    repoint();
  }

 private:
  // An op built at run time lives in this command's own buffer, never in another's.
  void repoint() {
    if (!buffer.empty()) op = flatbuffers::GetRoot<Op>(buffer.data());
  }
};

struct CommandBuffer {
  std::vector<Command> command;
  std::vector<std::shared_ptr<Tensor>> extras;  // tensors made by decomposition, kept alive here
};

}  // namespace Tavro
