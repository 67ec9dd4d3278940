// Person segmentation (BizType 10): each frame a subscriber wants goes through the segmentation
// runtime, and the person mask it returns, cropped to the part of the picture that the output
// rectangle shows and optionally widened by the foreground padding, is handed out as a
// SegmentData (function type 0x400), from which the render components make a mask texture.
//
// Masks are produced into reused tasks: a record a consumer holds (its in-use counter raised) is
// never overwritten; the next frame takes another task. A record owns its mask bytes, so it may
// outlive the algorithm. Runs on the thread of AlgEngine::Process.

#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <vector>

#include "effects/base/ref.h"
#include "effects/base/time_cost.h"
#include "os/page_memory.h"
#include "vision/framework/alg_biz_base.h"
#include "vision/framework/alg_result.h"
#include "vision/framework/alg_segment_settings.h"

namespace bellis::algorithm {

// The mask record of person segmentation: a SegmentData that holds its own bytes.
class AiSegmentData : public SegmentData {
 public:
  static SharedRef<AiSegmentData> Create(Engine* engine);

  // Gives the mask `count` bytes, zero-filled only when the count changes, and points the
  // record's mask at them.
  uint8_t* ResizeMask(size_t count);

 private:
  os::PageVector<uint8_t> bytes_;
};

// One frame's work, kept for reuse: the input from queueing to the end of processing, the record,
// and the raw mask as the runtime returns it.
class AlgAiSegmentTask : public Ref {
 public:
  SharedRef<AlgInputData> input;
  SharedRef<AiSegmentData> record;
  os::PageVector<uint8_t> raw_mask;
  std::vector<uint8_t> turned_mask;  // the mask of a turned frame, on its way back onto the frame
  std::vector<uint8_t> packed;       // a frame's rows without their padding
};

class AlgAISegment : public AlgBizBase, public AlgAiSegmentSettings {
 public:
  static constexpr const char* kDefaultModelDir = "bellis_res/models/bokeh";

  explicit AlgAISegment(AlgEngine* engine);
  ~AlgAISegment() override;

  // Creates the segmentation context for the engine's performance mode and power-saving flag,
  // then the base Init. A later change of either makes the next frame's context anew.
  bool Init() override;
  uint8_t GetInputFormat() override;
  bool IsNeedImageData() override { return true; }
  bool IsSupportFuncType(AlgFuncType type) override;
  int GetBizType() override { return kAlgBizAiSegment; }
  // Frames of another pixel format than packed RGB are skipped.
  void DoRun(const SharedRef<AlgInputData>& input, int flag) override;

  // Dilation steps applied to the foreground ("foregroundPadding", which the owner sets through
  // AlgAiSegmentSettings from its own thread); 0 by default, and none at 0 or below.
  void SetForegroundPadding(int padding) { foreground_padding.store(padding); }
  int GetForegroundPadding() const { return foreground_padding.load(); }

  bool HasContext() const { return context_ != nullptr; }
  // The model of the context (0 the landscape network, 1 the general one) and its skip flag.
  int ContextModel() const { return choice_.model; }
  bool ContextSkips() const { return choice_.skip; }
  // How many tasks have been made.
  size_t TaskCount() const { return pool_.size(); }

 private:
  struct ContextChoice {
    int model = 1;
    bool skip = false;
    bool operator==(const ContextChoice&) const = default;
  };
  ContextChoice ChoiceForMode() const;
  // Makes the context for ChoiceForMode unless the one held was made for it.
  void CreateContextForMode();
  bool Queue(const SharedRef<AlgInputData>& input);
  void Process();
  // The part of the mask (laid where the frame's points are) that the output shows, in mask
  // pixels.
  struct MaskCrop {
    float x = 0;
    float y = 0;
    int width = 0;
    int height = 0;
  };
  // Cuts the output's part out of the task's mask into its record, widened by the padding, and
  // describes the record.
  void PostProcess(AlgAiSegmentTask& task, int upright_width, int upright_height);
  MaskCrop CropForOutput(int upright_width, int upright_height) const;
  void CutMask(AlgAiSegmentTask& task, int upright_width, int upright_height, const MaskCrop& crop,
               uint8_t* output) const;

  void* context_ = nullptr;
  ContextChoice choice_;
  std::deque<SharedRef<AlgAiSegmentTask>> pending_;
  std::list<SharedRef<AlgAiSegmentTask>> pool_;
  TimeCost time_cost_;
};

}  // namespace bellis::algorithm
