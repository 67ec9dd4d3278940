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

  // Recomputes shapes (when marked) and plans memory (when pending).
  ErrorCode resize(bool staticForm = false);
  // Runs every pipeline once; 3 while a resize is pending.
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
  void setNeedResize() { mNeedResize = true; }
  bool needResize() const { return mNeedResize; }
  const std::vector<std::shared_ptr<Pipeline>>& pipelines() const { return mPipelines; }

 private:
  std::shared_ptr<const void> mModel;
  std::map<int, std::shared_ptr<Runtime>> mRuntimes;
  std::shared_ptr<Runtime> mDefaultRuntime;
  std::vector<std::shared_ptr<Pipeline>> mPipelines;
  std::vector<std::shared_ptr<Tensor>> mTensors;
  std::map<std::string, Tensor*> mInputs;
  std::map<std::string, Tensor*> mOutputs;
  bool mNeedResize = true;
  bool mValid = true;
  bool mNeedAllocate = true;
};

}  // namespace Tavro
