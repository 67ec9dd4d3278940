#pragma once

// One executable instance of a loaded net: the tensors the schedule made, one pipeline per
// schedule config with the backends they run on, and the runtimes behind them. It refuses to run
// while shapes or memory are pending. Built, resized and destroyed by the interpreter under its
// lock; run without a lock, never from two threads at once, nor during a resize.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inference/tavro/core/backend.h"
#include "inference/tavro/interpreter/pipeline.h"
#include "inference/tavro/interpreter/schedule.h"

namespace Tavro {

class Session {
 public:
  // Takes the schedule result over. The model buffer the result points into is kept alive by
  // `model` for as long as the session lives.
  Session(Schedule::ScheduleResult&& result, const RuntimeSet& runtimes,
          std::shared_ptr<const void> model = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Recomputes shapes and plans memory when marked for a resize; nothing otherwise. A resize that
  // fails gives back all it made: the session holds only its constants until a resize succeeds.
  ErrorCode resize(bool staticForm = false);
  // Runs every pipeline once; kComputeSizeError while a resize is pending.
  ErrorCode run() const;

  // The tensor of that name, or of the first name when null; null after a message.
  Tensor* getInput(const char* name) const;
  Tensor* getOutput(const char* name) const;
  const std::map<std::string, Tensor*>& inputs() const { return mInputs; }
  const std::map<std::string, Tensor*>& outputs() const { return mOutputs; }

  bool loadCache(const void* buffer, size_t size);
  std::pair<const void*, size_t> getCache();

  // Memory its runtimes and CPU backends hold, in megabytes (2^20 bytes).
  float memoryInMB() const;

  bool valid() const { return mValid; }
  void setNeedResize() { mState = State::kNeedsResize; }
  bool needResize() const { return mState != State::kReady; }
  const std::vector<std::shared_ptr<Pipeline>>& pipelines() const { return mPipelines; }

 private:
  std::shared_ptr<const void> mModel;
  std::map<int, std::shared_ptr<Runtime>> mRuntimes;
  std::shared_ptr<Runtime> mDefaultRuntime;
  std::vector<std::shared_ptr<Pipeline>> mPipelines;
  std::vector<std::shared_ptr<Tensor>> mTensors;
  std::map<std::string, Tensor*> mInputs;
  std::map<std::string, Tensor*> mOutputs;
  // kNotSupported, after a line, when one run of the encoded commands would take more element
  // operations than the limits allow.
  ErrorCode checkRunWork() const;
  ErrorCode dropPlan(ErrorCode code);
  // A resize infers the shapes, encodes the commands and plans the memory, all or nothing: a
  // failed step leaves the whole resize to do again, and the session refuses to run until then.
  enum class State { kNeedsResize, kReady };
  State mState = State::kNeedsResize;
  SessionLimits mLimits;
  bool mValid = true;
};

}  // namespace Tavro
