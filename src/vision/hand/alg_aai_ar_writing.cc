/*
 * Runs the hand library's AR writing detection on each frame and delivers the strokes to
 * subscribers as a record. DoRun creates what is still missing through InitAAi, adapts the image,
 * lets the library fill the stroke list, converts the points, draws the debug overlay and calls
 * the observers, in that order. The list is made once and shared: the library writes into it,
 * RotatePointBack and MapPointToRender change it in place, and the delivered records read from it.
 */
#include "vision/hand/alg_aai_ar_writing.h"

#include <algorithm>
#include <string>

#include "effects/base/log.h"
#include "inference/aai/toolkit/status.h"
#include "vision/framework/alg_engine.h"
#include "vision/hand/hand_skeleton.h"

namespace bellis::algorithm {
namespace {

constexpr char kModelDir[] = "bellis_res/models/aai_hand";
constexpr char kPointNode[] = "debugPointNode_arWriting";
constexpr char kLineNode[] = "debugLineNode_arWriting";
constexpr DebugOverlayStyle kDebugOverlay = HandDebugOverlay(kPointNode, kLineNode);
// The hand library's detection preset, and a full detection every this many frames.
constexpr int32_t kDetectionPreset = 1;
constexpr int32_t kDetectionInterval = 10;

int CountOf(const aai_ar_writing_info* info) {
  return HandListCount(info, &aai_ar_writing_info::items);
}

}  // namespace

// The record shares the algorithm's list instead of copying the strokes, so a record kept past its
// callback reads what the next DoRun writes there.
AAiArWritingData::AAiArWritingData(SharedArWritingInfo info, const AlgEngine* engine)
    : info_(std::move(info)), geometry_(HandFrameGeometry::From(engine)) {}

int AAiArWritingData::GetStrokeCount() const { return CountOf(info_.get()); }

std::vector<float> AAiArWritingData::GetPenPoints(bool origin, bool size, bool is_signed) const {
  std::vector<float> out;
  for (int i = 0; i < GetStrokeCount(); ++i) {
    const aai_ar_writing_item& item = info_->items[i];
    geometry_.Normalize(item.pen_x, item.pen_y, origin, size, is_signed, out);
  }
  return out;
}

std::vector<float> AAiArWritingData::GetStrokePoints(bool origin, bool size, bool is_signed) const {
  std::vector<float> out;
  const int count = GetStrokeCount();
  // Two floats, x and y, for each key point: 3 strokes need 3 * 2 * kHandPointCount.
  out.reserve(static_cast<size_t>(count) * 2 * kHandPointCount);
  for (int i = 0; i < count; ++i) {
    for (const aai_hand_point& k : info_->items[i].keypoints) {
      geometry_.Normalize(k.x, k.y, origin, size, is_signed, out);
    }
  }
  return out;
}

std::vector<int32_t> AAiArWritingData::GetStrokeStartFlags() const {
  return HandListField(info_.get(), &aai_ar_writing_info::items, &aai_ar_writing_item::pen_down);
}

std::vector<int32_t> AAiArWritingData::GetPenDownFlags() const {
  return HandListField(info_.get(), &aai_ar_writing_info::items, &aai_ar_writing_item::pen_state);
}

// Like the other per-stroke getters it follows the order of the list, so entry i here belongs to
// the same stroke as entry i of the flags.
std::vector<int32_t> AAiArWritingData::GetTrackIds() const {
  return HandListField(info_.get(), &aai_ar_writing_info::items, &aai_ar_writing_item::track_id);
}

AlgAaiArWriting::AlgAaiArWriting(AlgEngine* engine)
    : AlgPointDetectBase(engine), time_cost_("AlgAaiArWritingTime_Log", false) {
  SetModelDir(kModelDir);
  BELLIS_LOGD("AlgAaiArWriting::AlgAaiArWriting End");
}

AlgAaiArWriting::~AlgAaiArWriting() {
  // Records still held keep the list; it goes with the last of them.
  info_.reset();
  if (context_ != nullptr) {
    aai_destroy_ar_writing_context(&context_);
    context_ = nullptr;
  }
  BELLIS_LOGD("AlgAaiArWriting::~AlgAaiArWriting End");
}

// Makes no context; that waits for the first DoRun, which calls InitAAi.
bool AlgAaiArWriting::Init() {
  BELLIS_LOGD("AlgAaiArWriting::Init");
  return AlgPointDetectBase::Init();
}

// Only stores the clock. InitAAi reads stages_ when it makes the context, so this has to be called
// before the first frame; the same holds for UseNetworks.
void AlgAaiArWriting::UseClock(aai_hand_clock clock, void* clock_user) {
  stages_.clock = clock;
  stages_.clock_user = clock_user;
}

void AlgAaiArWriting::UseNetworks(const aai_hand_networks& networks, aai_hand_clock clock,
                                  void* clock_user) {
  stages_ = {networks, clock, clock_user};
}

// Runs on every frame and makes the context and the list only where they are null, so a creation
// that failed is tried again on the next frame and one that succeeded is kept.
void AlgAaiArWriting::InitAAi() {
  BELLIS_LOGD("AlgAaiArWriting::InitAAi BEGIN");
  if (context_ == nullptr) {
    // Both paths need named strings, because the config below keeps only their c_str pointers,
    // which must stay valid until MakeHandContext returns.
    const std::string hand_model = ResolveModelPath(GetModelDir() + "/hand.model");
    const std::string writing_model = ResolveModelPath(GetModelDir() + "/ar_writing.model");
    const aai_ar_writing_config config{
        0, kDetectionPreset, kDetectionInterval, hand_model.c_str(), writing_model.c_str(), ""};
    const bool own_present = ModelFilesExist({hand_model, writing_model});
    const std::string public_dir = ResolveModelPath(PublicHandModelDir(GetModelDir()));
    static constexpr HandContextMakers<aai_ar_writing_context, aai_ar_writing_config> kMakers{
        aai_create_ar_writing_context_with_networks, aai_create_ar_writing_context,
        aai_create_ar_writing_context_with_backend, aai_ar_writing_set_clock};
    context_ = MakeHandContext(kMakers, config, stages_, own_present, public_dir, networks_,
                               NetworkThreads(kHandNetworkThreads), &networks_refused_);
    // Tried again on every frame, said once.
    const bool first_failure = context_ == nullptr && FirstModelFailure(writing_model);
    BELLIS_ASSERT(!first_failure, LogLevel::kWarning,
                  "aai_create_ar_writing_context create failed!!!");
    // With networks supplied through UseNetworks, no problem with model files is recorded.
    if (first_failure && !stages_.networks) {
      SetModelProblem(HandModelProblem({hand_model, writing_model}, own_present, public_dir,
                                       networks_refused_));
      // What is missing and where it was looked for, once, as the face step says it.
      BELLIS_LOGW("no writing detector: %s", GetModelProblem().c_str());
    }
    // Clears what a failed attempt on an earlier frame may have recorded.
    if (context_ != nullptr) SetModelProblem({});
  }
  BELLIS_LOGD("AlgAaiArWriting::InitAAi BEGIN...");
  // Does not depend on the context: without models there is still a list, with a count of 0, to
  // hand to the observers.
  if (!info_) {
    aai_ar_writing_info* info = aai_create_ar_writing_info(kStrokeCapacity);
    BELLIS_ASSERT(info != nullptr, LogLevel::kWarning,
                  "aai_create_ar_writing_info create failed!!!");
    if (info != nullptr) {
      info_ = SharedArWritingInfo(
          info, [](aai_ar_writing_info* list) { aai_destroy_ar_writing_info(&list); });
    }
  }
  BELLIS_LOGD("AlgAaiArWriting::InitAAi END");
}

void AlgAaiArWriting::DoRun(const SharedRef<AlgInputData>& input, int /*flag*/) {
  BELLIS_LOGD("AlgAaiArWriting::DoRun");
  InitAAi();
  AdaptHandInput(input, image_, turned_, "AlgAaiArWriting::");
  time_cost_.Begin();
  // Without models the library would refuse every frame, and say so each time: it is not asked.
  const int32_t result = context_ != nullptr
                             ? aai_ar_writing_process(info_.get(), &image_, context_)
                             : AAI_RET_ERR_PARA;
  time_cost_.End();
  time_cost_.Print(false, kTimeCostWindow);
  // After a failed run, or with no context, the list could still hold the strokes of an earlier
  // frame; a count of 0 keeps them from being delivered again.
  if (result != 0 && info_) info_->count = 0;
  // Comes before the overlay and the callback, so that both read the converted points. Observers
  // are called on failed frames too, with an empty list.
  ConvertPoints(input);
  ShowDebugOverlay(engine_ != nullptr && engine_->show_ar_writing_points, kDebugOverlay);
  CallbackObserver();
}

void AlgAaiArWriting::CallbackObserver() {
  BELLIS_LOGD("AlgAaiArWriting::CallbackObserver");
  SharedRef<ArWritingData> record = MakeRef<AAiArWritingData>(
      engine_ != nullptr ? engine_->GetEngine() : nullptr, info_, engine_);
  Deliver<AlgAaiArWritingDetectFunc>(kFuncArWriting, record);
}

// Borrows the record's conversion through a temporary record, so that the debug points and the
// delivered ones are computed alike.
std::vector<float> AlgAaiArWriting::GetNormalizedPoints(bool is_signed) {
  return AAiArWritingData(info_, engine_).GetStrokePoints(false, true, is_signed);
}

std::vector<std::vector<Vec2>> AlgAaiArWriting::GetDebugLines(bool is_signed) {
  return HandSkeletonLines(GetNormalizedPoints(is_signed));
}

int AlgAaiArWriting::GetDetectCount() { return CountOf(info_.get()); }

void AlgAaiArWriting::RotatePointBack(int detection, int /*group*/, int index, const Vec2& pivot,
                                      const Vec2& offset, float radians) {
  if (detection < 0 || detection >= GetDetectCount() || index < 0 || index >= kHandPointCount) {
    return;
  }
  aai_ar_writing_item& item = info_->items[detection];
  RotateBack(item.keypoints[index].x, item.keypoints[index].y, pivot, offset, radians);
  // The pen position is stored apart from the key points. Tying it to index 0 moves it once per
  // hand when the points are gone through one by one; without the test it would be rotated again
  // with each point.
  if (index == 0) RotateBack(item.pen_x, item.pen_y, pivot, offset, radians);
}

void AlgAaiArWriting::MapPointToRender(int detection, int /*group*/, int index, bool flip_y,
                                       const RenderMapping& mapping, SSize render_size) {
  if (detection < 0 || detection >= GetDetectCount() || index < 0 || index >= kHandPointCount) {
    return;
  }
  aai_ar_writing_item& item = info_->items[detection];
  MapToRender(item.keypoints[index].x, item.keypoints[index].y, flip_y, mapping, render_size);
  // The pen follows key point 0 here as well, so it is mapped once and not once per point.
  if (index == 0) MapToRender(item.pen_x, item.pen_y, flip_y, mapping, render_size);
}

}  // namespace bellis::algorithm
