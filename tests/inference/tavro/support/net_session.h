// A test net: a model built once from a ModelBuilder, its interpreter and one session on the
// engine's own CPU registration. Tests derive their fill and read-back helpers from it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "inference/tavro/interpreter/interpreter.h"
#include "inference/tavro/interpreter/registries.h"
#include "inference/tavro/support/model_builder.h"

namespace Tavro::test {

class NetSession {
 public:
  explicit NetSession(const ModelBuilder& builder, int threads = 2) : mModel(builder.finish()) {
    registerBackendsOnce();
    mInterpreter.reset(Interpreter::createFromBuffer(mModel.data(), mModel.size()));
    if (mInterpreter == nullptr) return;
    ScheduleConfig config;
    config.threadCount = threads;
    mSession = mInterpreter->createSession(config);
  }
  ~NetSession() {
    if (mSession != nullptr) mInterpreter->releaseSession(mSession);
  }
  NetSession(const NetSession&) = delete;
  NetSession& operator=(const NetSession&) = delete;

  bool ready() const { return mSession != nullptr; }
  Session* session() const { return mSession; }
  Interpreter* interpreter() const { return mInterpreter.get(); }
  ErrorCode run() { return mInterpreter->runSession(mSession); }

 private:
  struct Deleter {
    void operator()(Interpreter* i) const { Interpreter::destroy(i); }
  };
  std::vector<uint8_t> mModel;
  std::unique_ptr<Interpreter, Deleter> mInterpreter;
  Session* mSession = nullptr;
};

}  // namespace Tavro::test
