// The image-angle analysis: for every processed frame it decides how the algorithm input lies
// relative to what is rendered (the output angle and the flip axis, from the engine's render
// transform and render flip-Y flag), writes them into the current input, and has the engine
// prepare that input for the other algorithms. The engine runs it first in every Process, on the
// frame thread. It is kept alive and delivers nothing to subscribers.

#pragma once

#include <cstdint>

#include "effects/base/ref.h"
#include "vision/framework/alg_biz_base.h"
#include "vision/framework/alg_result.h"

namespace bellis::algorithm {

// The last decision; all three start at 0.
class AiImageAngleData : public AlgResult {
 public:
  static SharedRef<AiImageAngleData> Create(Engine* engine);

  int32_t input_angle = 0;   // The input's angle at the last analysis, degrees.
  int32_t output_angle = 0;  // Degrees, 0 to 270.
  uint8_t flip_axis = 0;     // kFlipAxisNone or kFlipAxisVertical.
};

class AlgAiImageAngleTask : public Ref {
 public:
  static SharedRef<AlgAiImageAngleTask> Create(Engine* engine);

  // Made on first request.
  const SharedRef<AiImageAngleData>& GetData();

  bool analysed = false;

 private:
  SharedRef<AiImageAngleData> data_;
};

class AlgAiImageAngle : public AlgBizBase {
 public:
  // Marks BizType 24 kept alive (and asynchronous, which it ignores: it posts no work) and reads
  // the engine's input-angle mode once.
  explicit AlgAiImageAngle(AlgEngine* engine);
  ~AlgAiImageAngle() override;

  bool Init() override;
  // Subscriptions do not matter.
  bool IsNeedRun() override;
  uint8_t GetInputFormat() override;
  bool IsNeedImageData() override { return false; }
  bool IsSupportFuncType(AlgFuncType type) override { return (type & ~kFuncImageAngle) == 0; }
  int GetBizType() override { return kAlgBizImageAngle; }
  void DoRun(const SharedRef<AlgInputData>& input, int flag) override;

  // Derives the output angle and the flip axis for `input_angle` from the engine's render
  // transform and flip-Y flag; a negative angle keeps the stored one. Makes the task when missing.
  void AnalyzeAngle(int32_t input_angle);

  // Empty before the first analysis.
  const SharedRef<AlgAiImageAngleTask>& GetTask() const { return task_; }

 private:
  const int32_t input_mode_;
  SharedRef<AlgAiImageAngleTask> task_;
};

}  // namespace bellis::algorithm
