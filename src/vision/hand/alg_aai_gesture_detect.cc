/*
 * Turns the aai library's hand results into delivered gesture records, in one of two ways that
 * DoRun chooses between for each frame. On the direct path the context is made if needed, the
 * frame is adapted, the library fills the hand list, the points are converted in place and a
 * record sharing that list is delivered. Beside the frames, a task-thread step fills a list of its
 * own, and later frames copy, move and convert its newest finished result. Records hold the list
 * and not a copy, so conversion must come before delivery and the next run changes what older
 * records read.
 */
#include "vision/hand/alg_aai_gesture_detect.h"

#include <algorithm>
#include <string>

#include "effects/base/log.h"
#include "inference/aai/toolkit/status.h"
#include "vision/framework/alg_engine.h"
#include "vision/hand/hand_skeleton.h"

namespace bellis::algorithm {
namespace {

constexpr char kModelDir[] = "bellis_res/models/aai_hand";
constexpr char kPointNode[] = "debugFaceDetectPointNode_gesture";
constexpr char kLineNode[] = "debugFaceDetectLineNode_gesture";
constexpr DebugOverlayStyle kDebugOverlay = HandDebugOverlay(kPointNode, kLineNode);

int CountOf(const aai_hand_info* info) { return HandListCount(info, &aai_hand_info::records); }

}  // namespace

AAIGestureData::AAIGestureData(SharedHandInfo info, const AlgEngine* engine)
    : info_(std::move(info)), geometry_(HandFrameGeometry::From(engine)) {}

int AAIGestureData::GetHandCount() const { return CountOf(info_.get()); }

std::vector<int32_t> AAIGestureData::GetGestures() const {
  return HandListField(info_.get(), &aai_hand_info::records, &aai_hand_record::gesture);
}

std::vector<int32_t> AAIGestureData::GetActions() const {
  return HandListField(info_.get(), &aai_hand_info::records, &aai_hand_record::action);
}

std::vector<float> AAIGestureData::GetDistances() const {
  return HandListField(info_.get(), &aai_hand_info::records, &aai_hand_record::distance);
}

// Writes x and y for each keypoint, hand after hand, so point j of hand i starts at 2 * (i *
// kHandPointCount + j): with 21 points, point 4 of the second hand (i = 1) starts at 2 * (21 + 4)
// = 50. An empty or missing list gives an empty vector, and info_ is not read in the loop.
std::vector<float> AAIGestureData::GetHandPoints(bool origin, bool size, bool is_signed) const {
  std::vector<float> out;
  const int count = GetHandCount();
  out.reserve(static_cast<size_t>(count) * 2 * kHandPointCount);
  for (int i = 0; i < count; ++i) {
    for (const aai_hand_point& k : info_->records[i].keypoints) {
      geometry_.Normalize(k.x, k.y, origin, size, is_signed, out);
    }
  }
  return out;
}

// The points go in with all three flags off, as plain list coordinates, because the rig frame kept
// in geometry_ carries the texture height, the flip and the rectangle's y separately.
std::vector<Mat4> AAIGestureData::GetHandRigMatrices(int rig_type) const {
  return HandRigMatrices(GetHandPoints(false, false, false), rig_type, geometry_.rig);
}

AlgAaiGestureDetect::AlgAaiGestureDetect(AlgEngine* engine)
    : AlgPointDetectBase(engine), time_cost_("AlgAaiGestureDetectTime_Log", false) {
  SetModelDir(kModelDir);
  BELLIS_LOGD("AlgAaiGestureDetect::AlgAaiGestureDetect End");
}

AlgAaiGestureDetect::~AlgAaiGestureDetect() {
  // A step under way uses the context.
  StopTaskThread();
  // Records still held keep the list; it goes with the last of them.
  info_.reset();
  // The networks_ member is destroyed after this body has run, so a backend that the context calls
  // through a raw pointer is still there while the context is taken down.
  if (context_ != nullptr) aai_hand_destroy_detector_context(&context_);
  BELLIS_LOGD("AlgAaiGestureDetect::~AlgAaiGestureDetect End");
}

void AlgAaiGestureDetect::UseClock(aai_hand_clock clock, void* clock_user) {
  stages_.clock = clock;
  stages_.clock_user = clock_user;
}

// Replaces the clock as well as the networks: a clock set earlier through UseClock is lost here,
// whereas UseClock leaves the networks alone.
void AlgAaiGestureDetect::UseNetworks(const aai_hand_networks& networks, aai_hand_clock clock,
                                      void* clock_user) {
  stages_ = {networks, clock, clock_user};
}

// Checks the context and the list separately, so that a later run makes only what failed. On the
// direct path it runs inside DoRun, beside the frames inside the step on the task thread.
void AlgAaiGestureDetect::InitAAiModel() {
  if (context_ == nullptr) {
    BELLIS_LOGD("AlgAaiGestureDetect::InitAAiModel Begin");
    const std::string hand_model = ResolveModelPath(GetModelDir() + "/hand.model");
    const std::string keypoint_model =
        ResolveModelPath(GetModelDir() + "/hand_keypoint_fast.model");
    const std::string metal_library = ResolveModelPath(GetModelDir() + "/aai.metallib");
    aai_hand_detector_config config{};
    config.mode = AAI_HAND_MODE_TRACKING;
    config.detection_preset = 1;
    config.detection_threshold = 0.5f;
    // Beside the frames the engine's flag is read on the frame's thread, before the step.
    const bool power_saving =
        RunsBeside() ? step_power_saving_ : engine_ != nullptr && engine_->power_saving;
    // The configuration is filled only while there is no context, so the interval is settled by
    // the flag at creation: 30 with power saving on, 5 with it off. A later change of the flag
    // does not reach a context that already exists.
    config.detection_interval = power_saving ? 30 : 5;
    config.reserved = 8;
    config.min_hand_size = 20;
    config.keypoint_threshold = 0.5f;
    config.portrait = 0;
    config.smoothing_speed = 0.3f;
    config.gesture_smoothing = 0;
    config.gesture_smoothing_weight = 0.5f;
    config.tracker_min_hits = 1.0f;
    config.tracker_max_age = 5.0f;
    config.pose_analysis = 1;
    config.field_of_view = 60.0f;
    config.keypoint_variant = 0;
    // The configuration borrows the characters of the three local strings, which must therefore
    // stay alive and unchanged until the context has been made.
    config.detection_model_path = hand_model.c_str();
    config.keypoint_model_path = keypoint_model.c_str();
    config.metal_library_path = metal_library.c_str();
    const bool own_present = ModelFilesExist({hand_model, keypoint_model});
    const std::string public_dir = ResolveModelPath(PublicHandModelDir(GetModelDir()));
    static constexpr HandContextMakers<aai_hand_detector_context, aai_hand_detector_config> kMakers{
        aai_hand_create_detector_context_with_networks, aai_hand_create_detector_context,
        aai_hand_create_detector_context_with_backend, aai_hand_set_detector_clock};
    context_ = MakeHandContext(kMakers, config, stages_, own_present, public_dir, networks_,
                               NetworkThreads(kHandNetworkThreads), &networks_refused_);
    // Tried again on every frame, said once.
    const bool first_failure = context_ == nullptr && FirstModelFailure(hand_model);
    BELLIS_ASSERT(!first_failure, LogLevel::kWarning,
                  "aai_hand_create_detector_context create failed!!!");
    // With injected network stages the model files are not what failed, so no problem text about
    // missing files is set.
    if (first_failure && !stages_.networks) {
      SetModelProblem(HandModelProblem({hand_model, keypoint_model}, own_present, public_dir,
                                       networks_refused_));
      // What is missing and where it was looked for, once, as the face step says it.
      BELLIS_LOGW("no hand detector: %s", GetModelProblem().c_str());
    }
    // A retry that succeeds clears the text left by an earlier failure.
    if (context_ != nullptr) SetModelProblem({});
  }
  // The list is made even when the context could not be, so that the direct path can still deliver
  // a record with no hands in it.
  if (!info_) info_ = MakeHandList();
  BELLIS_LOGD("AlgAaiGestureDetect::InitAAiModel End");
}

// The library's destroy call takes the address of the pointer, so the deleter passes that of its
// own parameter. The list is freed when the last holder, detector or record, lets go.
SharedHandInfo AlgAaiGestureDetect::MakeHandList() {
  aai_hand_info* info = aai_hand_create_detector_info(kHandCapacity);
  if (info == nullptr) return nullptr;
  return SharedHandInfo(info, [](aai_hand_info* list) { aai_hand_destroy_detector_info(&list); });
}

void AlgAaiGestureDetect::DoRun(const SharedRef<AlgInputData>& input, int /*flag*/) {
  if (RunsBeside()) {
    DoRunBeside(input);
    return;
  }
  InitAAiModel();
  AdaptHandInput(input, image_, turned_, "");
  if (input) UsePeopleSeen(*input);
  time_cost_.Begin();
  BELLIS_LOGD("AlgAaiGestureDetect::DoRun Begin");
  // Without models the library would refuse every frame, and say so each time: it is not asked.
  const int32_t result = context_ != nullptr
                             ? aai_hand_detector_process(info_.get(), &image_, context_)
                             : AAI_RET_ERR_PARA;
  BELLIS_LOGD("AlgAaiGestureDetect::DoRun End");
  time_cost_.End();
  time_cost_.Print(false, kTimeCostWindow);
  // The list is reused from frame to frame, so after a failed or skipped pass its count is
  // cleared; otherwise the previous frame's hands would be converted a second time and delivered
  // as new.
  if (result != 0 && info_) info_->count = 0;
  ConvertPoints(input);
  ShowDebugOverlay(engine_ != nullptr && engine_->show_hand_points, kDebugOverlay);
  {
    SharedRef<GestureData> record = MakeRef<AAIGestureData>(
        engine_ != nullptr ? engine_->GetEngine() : nullptr, info_, engine_);
    Deliver<AlgAaiGestureDetectFunc>(kFuncGesture, record);
  }
  BELLIS_LOGD("AlgAaiGestureDetect::DoRun hand: [%d / %d]", GetDetectCount(),
              info_ ? info_->capacity : kHandCapacity);
}

// Three lists keep the threads apart: the step writes step_info_, found_info_ keeps the newest
// result untouched, and info_ is the working copy that is converted and delivered. Until a first
// pass has finished, the records have no hands from it to show. Should a list be impossible to
// make, the frame ends here without a delivery.
void AlgAaiGestureDetect::DoRunBeside(const SharedRef<AlgInputData>& input) {
  // The lists are made here: the delivery reads the one, the task thread writes another.
  for (SharedHandInfo* list : {&info_, &step_info_, &found_info_}) {
    if (!*list) *list = MakeHandList();
    if (!*list) return;
  }
  // The step's list and input are read only once a finished step has been taken. Moving
  // step_input_ out keeps the picture alive for as long as its hands are followed.
  if (TakeFinishedStep()) {
    CopyHands(*step_info_, found_info_.get());
    found_on_ = std::move(step_input_);
  }
  // The newest hands, moved as the picture moved since the frame they were found on.
  if (found_on_) {
    // Conversion rewrites the points in place, so each frame starts again from the hands as found.
    // Converting info_ repeatedly would apply the mapping once more per frame.
    CopyHands(*found_info_, info_.get());
    // Motion is applied before conversion, while the points are still in the coordinates of the
    // picture they were found on. For the same reason the conversion is given found_on_ and not
    // the current input.
    FollowMotion(found_on_, input);
    ConvertPoints(found_on_);
  }
  // The step reads the frame after this call has returned, from pixels of its own.
  const SharedRef<AlgInputData> held = input && !IsStepBusy() ? input->HeldForLater() : nullptr;
  // Frames that come while a step is busy are not held or queued, so the next step starts from a
  // frame that is current when the task thread is free.
  if (held) {
    step_power_saving_ = engine_ != nullptr && engine_->power_saving;
    // The step owns a reference to its input but only borrows the detector, which is why the
    // destructor joins it first. The context, the image and the turned pixels are left to the step
    // on this path.
    OfferStep([this, input = held] {
      InitAAiModel();
      AdaptHandInput(input, image_, turned_, "");
      UsePeopleSeen(*input);
      time_cost_.Begin();
      const int32_t result = context_ != nullptr
                                 ? aai_hand_detector_process(step_info_.get(), &image_, context_)
                                 : AAI_RET_ERR_PARA;
      time_cost_.End();
      time_cost_.Print(false, kTimeCostWindow);
      // A failed pass still leaves a result, an empty one, so the old hands disappear when it is
      // taken instead of being followed further.
      if (result != 0) step_info_->count = 0;
      step_input_ = input;
    });
  }
  ShowDebugOverlay(engine_ != nullptr && engine_->show_hand_points, kDebugOverlay);
  SharedRef<GestureData> record =
      MakeRef<AAIGestureData>(engine_ != nullptr ? engine_->GetEngine() : nullptr, info_, engine_);
  Deliver<AlgAaiGestureDetectFunc>(kFuncGesture, record);
}

// Does nothing when no public networks are loaded, and skips a frame with an input angle, since
// the picture given to the networks may then have been turned.
void AlgAaiGestureDetect::UsePeopleSeen(const AlgInputData& input) {
  if (networks_ == nullptr || engine_ == nullptr || input.GetInputAngle() != 0) return;
  const std::shared_ptr<const AlgEngine::PeopleSeen> seen =
      engine_->PeopleSeenNear(input.GetFrameNumber(), input.GetSize(), kPeopleFramesApart);
  using nexo::networks::BodyLandmarks;
  constexpr size_t kValues = 3 * std::tuple_size_v<BodyLandmarks>;
  // The flat values are cut into people of kValues floats, three for each landmark, so another
  // layout is refused. For example, 2 * kValues floats make two people, the second starting at
  // index kValues.
  if (seen == nullptr || seen->values_per_person != kValues) return;
  std::vector<BodyLandmarks> people(seen->values.size() / kValues);
  const float* value = seen->values.data();
  for (BodyLandmarks& person : people) {
    for (nexo::networks::BodyLandmark& landmark : person) {
      landmark = {value[0], value[1], value[2]};
      value += 3;
    }
  }
  networks_->UsePeople(std::move(people));
}

// The base joins the step first, because a running step still assigns step_input_. Only then can
// both held frames be released from this thread.
void AlgAaiGestureDetect::StopTaskThread() {
  AlgPointDetectBase::StopTaskThread();
  step_input_.reset();
  found_on_.reset();
}

// Copies no more than either list can hold and treats a negative count as none: a count of 10 with
// capacities of 8 copies 8. Records past the new count keep their old contents and must not be
// read.
void AlgAaiGestureDetect::CopyHands(const aai_hand_info& from, aai_hand_info* to) {
  const int count = std::clamp(from.count, 0, std::min(from.capacity, to->capacity));
  std::copy_n(from.records, count, to->records);
  to->count = count;
}

// The library's box is two corners, taken in either order: {30, 50, 10, 20} gives x 10, y 20,
// width 20 and height 30. An index outside the current hands gives an empty rectangle.
Rect AlgAaiGestureDetect::GetDetectionBox(int detection) {
  if (detection < 0 || detection >= GetDetectCount()) return {};
  const float* box = info_->records[detection].box;
  return {std::min(box[0], box[2]), std::min(box[1], box[3]), std::abs(box[2] - box[0]),
          std::abs(box[3] - box[1])};
}

void AlgAaiGestureDetect::ConvertPoints(const SharedRef<AlgInputData>& input) {
  const int count = GetDetectCount();
  for (int i = 0; i < count; ++i) {
    const aai_hand_record& hand = info_->records[i];
    BELLIS_LOGD("AlgAaiGestureDetect::ConvertFaceInfo [gesture: %d, handType: %d, distance: %f]",
                hand.gesture, hand.hand_type, static_cast<double>(hand.distance));
  }
  AlgPointDetectBase::ConvertPoints(input);
}

// Divides by the output rectangle's size without subtracting its origin. The temporary record
// shares info_, so the values are those in the list at the time of the call.
std::vector<float> AlgAaiGestureDetect::GetNormalizedPoints(bool is_signed) {
  return AAIGestureData(info_, engine_).GetHandPoints(false, true, is_signed);
}

std::vector<std::vector<Vec2>> AlgAaiGestureDetect::GetDebugLines(bool is_signed) {
  return HandSkeletonLines(GetNormalizedPoints(is_signed));
}

int AlgAaiGestureDetect::GetDetectCount() { return CountOf(info_.get()); }

// Writes the turned point back into the shared list, where delivered records see it too. The group
// is ignored because kPointGroups has a single entry, and an index out of range changes nothing.
void AlgAaiGestureDetect::RotatePointBack(int detection, int /*group*/, int index,
                                          const Vec2& pivot, const Vec2& offset, float radians) {
  if (detection < 0 || detection >= GetDetectCount() || index < 0 || index >= kHandPointCount) {
    return;
  }
  aai_hand_point& k = info_->records[detection].keypoints[index];
  RotateBack(k.x, k.y, pivot, offset, radians);
}

void AlgAaiGestureDetect::MapPointToRender(int detection, int /*group*/, int index, bool flip_y,
                                           const RenderMapping& mapping, SSize render_size) {
  if (detection < 0 || detection >= GetDetectCount() || index < 0 || index >= kHandPointCount) {
    return;
  }
  aai_hand_point& k = info_->records[detection].keypoints[index];
  MapToRender(k.x, k.y, flip_y, mapping, render_size);
}

}  // namespace bellis::algorithm
