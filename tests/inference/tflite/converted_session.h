#pragma once

// A converted public network on a Tavro session, for the converter's tests: RGB 0..255 in,
// every output by name in the model's order.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inference/tavro/core/tensor.h"
#include "inference/tavro/interpreter/interpreter.h"

namespace nexo::tflite::test {

// A converted network on a Tavro session: RGB 0..255 in, every output by name.
class ConvertedSession {
 public:
  bool load(const std::vector<uint8_t>& model, int threads) {
    interpreter_.reset(Tavro::Interpreter::createFromBuffer(model.data(), model.size()));
    if (!interpreter_) return false;
    Tavro::BackendConfig backend;
    Tavro::ScheduleConfig config;
    config.threadCount = threads;
    config.backendConfig = &backend;
    session_ = interpreter_->createSession(config);
    return session_ != nullptr;
  }

  bool run(const std::vector<uint8_t>& rgb) {
    Tavro::Tensor* input = interpreter_->getSessionInput(session_, nullptr);
    if (input == nullptr) return false;
    Tavro::Tensor host(input, Tavro::Tensor::kChannelLast, true);
    if (static_cast<size_t>(host.elementSize()) != rgb.size()) return false;
    std::copy(rgb.begin(), rgb.end(), host.host<float>());
    return input->copyFromHostTensor(&host) &&
           interpreter_->runSession(session_) == Tavro::kNoError;
  }

  // The output's values in the model's order, and its extents.
  std::vector<float> output(const std::string& name, std::vector<int>* shape) {
    Tavro::Tensor* tensor = interpreter_->getSessionOutput(session_, name.c_str());
    if (tensor == nullptr) return {};
    Tavro::Tensor host(tensor, Tavro::Tensor::kChannelFirst, true);
    if (!tensor->copyToHostTensor(&host)) return {};
    *shape = host.shape();
    return {host.host<float>(), host.host<float>() + host.elementSize()};
  }

 private:
  struct Deleter {
    void operator()(Tavro::Interpreter* interpreter) const {
      Tavro::Interpreter::destroy(interpreter);
    }
  };
  std::unique_ptr<Tavro::Interpreter, Deleter> interpreter_;
  Tavro::Session* session_ = nullptr;
};

}  // namespace nexo::tflite::test
