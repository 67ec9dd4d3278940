/*
 * Loads a built model, opens one session on it and moves data in and out through host copies of
 * its tensors. run takes the feeds through resizing, planning, filling and execution, in that
 * order; read then copies a named output into a plain vector. Both go through twin, which makes a
 * host tensor in a plain layout, so that the tensor copy does the layout conversion. Callers check
 * ready first, since the other calls use the session without testing it.
 */
#pragma once

// One-operator nets through a real session: inputs resized and filled in their logical layout,
// outputs read back the same way, whatever layout the engine keeps them in.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/interpreter/interpreter.h"
#include "inference/tavro/interpreter/registries.h"
#include "inference/tavro/interpreter/session.h"
#include "inference/tavro/support/model_builder.h"
#include "inference/tavro/support/net_session.h"

namespace Tavro::test {

struct Feed {
  std::string name;
  std::vector<int> shape;
  // The alternative held must match the input tensor's element type, because run copies bytes and
  // converts nothing.
  std::variant<std::vector<float>, std::vector<int32_t>, std::vector<uint8_t>> values;
};

class SessionRunner {
 public:
  explicit SessionRunner(const ModelBuilder& builder, int threads = 2,
                         Interpreter::InputMode mode = Interpreter::kInputCopyConstants) {
    mInterpreter = loadModel(builder.finish());
    // A model that does not load leaves mSession null, which ready reports as false.
    if (mInterpreter == nullptr) return;
    // Set before createSession, so that the session is made under the chosen mode.
    mInterpreter->setInputMode(mode);
    ScheduleConfig config;
    config.threadCount = threads;
    mSession = mInterpreter->createSession(config);
  }

  bool ready() const { return mSession != nullptr; }
  Session* session() const { return mSession; }

  // Resizes every fed input, then fills it; the run's code, or 3 when the resize failed.
  ErrorCode run(const std::vector<Feed>& feeds) {
    // All inputs are resized before any is filled, since planning lays out memory for the new
    // shapes and data written earlier could be lost.
    for (const Feed& feed : feeds) {
      Tensor* input = mInterpreter->getSessionInput(mSession, feed.name.c_str());
      if (input == nullptr) return kInvalidValue;
      mInterpreter->resizeTensor(input, feed.shape);
    }
    mInterpreter->resizeSession(mSession);
    // Still needing a resize after resizeSession means that planning failed.
    if (mSession->needResize()) return kComputeSizeError;
    for (const Feed& feed : feeds) {
      Tensor* input = mInterpreter->getSessionInput(mSession, feed.name.c_str());
      auto host = twin(input);
      std::visit(
          [&](const auto& values) {
            // A wrong count is recorded as a test failure but does not stop the run, so the copy
            // below is held to the smaller of the two sizes.
            EXPECT_EQ(values.size(), static_cast<size_t>(TensorUtils::elementCount(host.get())));
            std::memcpy(host->buffer.host, values.data(),
                        std::min<size_t>(values.size() * sizeof(values[0]),
                                         static_cast<size_t>(host->size())));
          },
          feed.values);
      EXPECT_TRUE(input->copyFromHostTensor(host.get()));
    }
    return mInterpreter->runSession(mSession);
  }

  const Tensor* output(const std::string& name) const {
    return mInterpreter->getSessionOutput(mSession, name.c_str());
  }
  std::vector<int> shape(const std::string& name) const { return output(name)->shape(); }

  template <typename T>
  std::vector<T> read(const std::string& name) const {
    const Tensor* tensor = output(name);
    // An unknown name gives an empty vector, which a size or value check in the test then catches.
    if (tensor == nullptr) return {};
    auto host = twin(tensor);
    EXPECT_TRUE(tensor->copyToHostTensor(host.get()));
    // T must be the tensor's element type: the memory is read as T without conversion.
    const T* data = host->host<T>();
    return std::vector<T>(data, data + TensorUtils::elementCount(host.get()));
  }

 private:
  static std::unique_ptr<Tensor> twin(const Tensor* tensor) {
    // Any format other than NHWC, packed ones included, gets a channel-first twin.
    const auto type = TensorUtils::getDescription(tensor)->format == DataFormat_NHWC
                          ? Tensor::kChannelLast
                          : Tensor::kChannelFirst;
    return std::unique_ptr<Tensor>(
        Tensor::create(tensor->shape(), tensor->getType(), nullptr, type));
  }

  InterpreterPtr mInterpreter;
  // Points to a session made by mInterpreter; the runner does not release it itself.
  Session* mSession = nullptr;
};

// An operator parameter record of type P.
template <typename P>
OpParameterUnion param(P record) {
  OpParameterUnion value;
  // Moved, not copied, because a record such as PluginT owns its attributes through unique_ptr.
  value.Set(std::move(record));
  return value;
}

}  // namespace Tavro::test
