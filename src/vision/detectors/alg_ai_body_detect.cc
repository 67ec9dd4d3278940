/*
 * Feeds frames to the body-pose runtime, turns its flat integer result into joints, scores and
 * identities, and hands these to subscribers. Init picks the heat-map models or, failing those,
 * the public networks, and both kinds of context live behind the same untyped pointer. A frame
 * passes through FeedFrame into an integer buffer, ConvertPoints decodes that buffer and brings
 * the joints to the render, and DeliverResult copies them into a record. In asynchronous mode
 * FeedFrame runs on the task thread and writes only the step buffers, which the frame's thread
 * reads once TakeFinishedStep reports the pass done. The buffer stays in the pixels of its own
 * frame, so the same result can be decoded again for later frames.
 */
#include "vision/detectors/alg_ai_body_detect.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include "effects/base/engine_registry.h"
#include "effects/base/log.h"
#include "effects/scene/engine.h"
#include "inference/pose/pose_context.h"
#include "inference/pose/pose_public_networks.h"
#include "nexo/effects/body_pose.h"
#include "vision/framework/alg_engine.h"

namespace bellis::algorithm {
namespace {

constexpr uint8_t kRgbFormat = static_cast<uint8_t>(PixelFormat::kRgb8);
constexpr DebugOverlayStyle kDebugOverlay{AlgAiBodyDetect::kDebugPointNode, 12, 0xff0000ff,
                                          AlgAiBodyDetect::kDebugLineNode, 0xff00ffff};

// The runtime's arguments: actions on, single-person mode, skipping allowed.
constexpr int kActionsOn = 1;
constexpr int kSinglePerson = 0;
constexpr int kSkipping = 1;

// The skeleton's joint chains, each from the neck outwards.
constexpr std::array<std::array<int, 4>, 6> kChains = {{
    {1, 0, 14, 16},
    {1, 0, 15, 17},
    {1, 2, 3, 4},
    {1, 5, 6, 7},
    {1, 8, 9, 10},
    {1, 11, 12, 13},
}};

}  // namespace

SharedRef<BodyDetectData> BodyDetectData::Create(Engine* engine) {
  return MakeRef<BodyDetectData>(engine);
}

AlgAiBodyDetect::AlgAiBodyDetect(AlgEngine* engine)
    : AlgPointDetectBase(engine), time_cost_("AlgAiBodyDetectTime_Log", false) {
  model_dir_ = kDefaultModelDir;
  BELLIS_LOGI("AlgAiBodyDetect");
}

AlgAiBodyDetect::~AlgAiBodyDetect() {
  // A step under way uses the context.
  StopTaskThread();
  // Contexts from both creation paths end here, so CreatePublicNetworkContext must keep returning
  // an object that this call can release.
  if (pose_context_ != nullptr) pose_destroy_context(pose_context_);
  BELLIS_LOGI("~AlgAiBodyDetect destroy");
}

// An existing context is kept when this runs again. Missing or refused models do not make it fail:
// the result is that of the base Init, and the problem is only recorded.
bool AlgAiBodyDetect::Init() {
  BELLIS_LOGI("AlgAiBodyDetect::init Begin");
  std::string portrait = ResolveModelPath(model_dir_ + kPortraitModel);
  std::string landscape = ResolveModelPath(model_dir_ + kLandscapeModel);
  const std::string cache_dir = EngineRegistry::GetInstance().GetCacheDir();
  std::string networks;
  // Either set of files serves, so neither is reported missing while the other is there.
  const auto found = [&] {
    // The quiet checks run first and the reporting ones only when both sets are absent. The
    // heat-map models win when both sets are there. A successful public lookup also rewrites both
    // model paths and fills `networks`, which is what selects the way of creation below.
    if (ModelFilesExist({portrait, landscape})) return true;
    if (PublicNetworksPresent(portrait, landscape, networks, false)) return true;
    return ModelFilesPresent({portrait, landscape}) ||
           PublicNetworksPresent(portrait, landscape, networks, true);
  };
  if (pose_context_ == nullptr && found()) {
    pose_context_ = networks.empty() ? pose_create_context(portrait.c_str(), landscape.c_str(),
                                                           cache_dir.c_str(), kActionsOn,
                                                           kSinglePerson, kSkipping)
                                     : CreatePublicNetworkContext(portrait, landscape, cache_dir);
    if (pose_context_ == nullptr) BELLIS_LOGW("AlgAiBodyDetect::init: no pose models");
    if (pose_context_ == nullptr && !networks.empty()) {
      // The model paths then name files that are not there: the networks were refused, and the
      // runtime says which and why.
      const std::string refused = pose::publicPoseFinderProblem();
      SetModelProblem("the public body networks " + networks + " cannot be loaded: " +
                      (refused.empty() ? "the runtime refused them" : refused));
    } else {
      NoteModelLoad(pose_context_ != nullptr, portrait);
    }
  }
  BELLIS_LOGI("AlgAiBodyDetect::init End");
  return AlgPointDetectBase::Init();
}

// The runtime's exceptions become a null result here, so Init handles both ways of creation alike.
// release() passes ownership to the caller, who keeps it in pose_context_ until the destructor.
void* AlgAiBodyDetect::CreatePublicNetworkContext(const std::string& portrait,
                                                  const std::string& landscape,
                                                  const std::string& cache_dir) {
  try {
    return pose::PoseContext::Create(portrait.c_str(), landscape.c_str(), cache_dir.c_str(),
                                     kActionsOn != 0, kSinglePerson, kSkipping != 0,
                                     NetworkThreads(pose::kModelThreads))
        .release();
  } catch (const std::exception& error) {
    BELLIS_LOGW("AlgAiBodyDetect: the body networks' context: %s", error.what());
  }
  return nullptr;
}

// The three strings are written only on success; a false result leaves them as they were, so Init
// can go on with the heat-map paths. With the default directory the networks are looked up in
// "bellis_res/models/public", next to "bellis_res/models/pose".
bool AlgAiBodyDetect::PublicNetworksPresent(std::string& portrait, std::string& landscape,
                                            std::string& networks, bool report) const {
  namespace fs = std::filesystem;
  // The model names begin with a slash, so they are appended as strings: the path operator would
  // take them as absolute and drop the directory. For the same reason only their filename() is
  // joined further down.
  const fs::path models = fs::path(model_dir_ + kPortraitModel).parent_path();
  const fs::path public_dir = models.parent_path() / kPublicNetworkDir;
  const std::string detector = ResolveModelPath((public_dir / kPublicDetector).string());
  const std::string landmarks = ResolveModelPath((public_dir / kPublicLandmarks).string());
  if (!(report ? ModelFilesPresent({detector, landmarks}) : ModelFilesExist({detector, landmarks})))
    return false;
  // The runtime looks for the networks beside the folder of the absent models it is given.
  const fs::path beside = fs::path(detector).parent_path().parent_path() / models.filename();
  portrait = (beside / fs::path(kPortraitModel).filename()).string();
  landscape = (beside / fs::path(kLandscapeModel).filename()).string();
  networks = detector + " and " + landmarks;
  return true;
}

uint8_t AlgAiBodyDetect::GetInputFormat() { return kRgbFormat; }

// Accepts a mask with no bit outside kFuncBodyDetect: 0x2000 passes, while 0x2001 leaves 0x1 over
// and is refused.
bool AlgAiBodyDetect::IsSupportFuncType(AlgFuncType type) { return (type & ~kFuncBodyDetect) == 0; }

int AlgAiBodyDetect::FeedPoseFrame(const uint8_t* pixels, int width, int height, int rotation,
                                   int32_t* result, bool counting, int sport_type, bool reset) {
  return pose_feed_frame(pose_context_, pixels, width, height, rotation, result, counting ? 1 : 0,
                         sport_type, reset);
}

// False until Init has made a context, and for full-range frames. The cast relies on both ways of
// creation yielding a pose::PoseContext.
bool AlgAiBodyDetect::TakesYuvFrames(const YuvPlanes& planes) {
  return pose_context_ != nullptr && !planes.full_range &&
         static_cast<const pose::PoseContext*>(pose_context_)->UsesPublicNetworks();
}

int AlgAiBodyDetect::FeedPoseYuvFrame(const YuvPlanes& planes, int width, int height, int rotation,
                                      int32_t* result, bool counting, int sport_type, bool reset) {
  // The view refers to the caller's planes, so the input must stay alive until FeedFrame of the
  // context returns. A format other than I420 is described as NV12.
  nexo::networks::FrameView frame;
  frame.order = planes.format == PixelFormat::kI420 ? nexo::networks::PixelOrder::kI420
                                                    : nexo::networks::PixelOrder::kNv12;
  frame.width = width;
  frame.height = height;
  for (int p = 0; p < 3; ++p) {
    frame.planes[p] = planes.planes[p];
    frame.strides[p] = planes.strides[p];
  }
  return static_cast<pose::PoseContext*>(pose_context_)
      ->FeedFrame(frame, rotation, result, counting ? 1 : 0, sport_type, reset);
}

void AlgAiBodyDetect::DoRun(const SharedRef<AlgInputData>& input, int /*flag*/) {
  BELLIS_LOGD("AlgAiBodyDetect::DoRun");
  if (RunsBeside()) {
    DoRunBeside(input);
    return;
  }
  if (!input) return;
  const FeedResult fed = FeedFrame(*input, result_.data(), SportTypeOfFrame(), SportReset());
  // Nothing is delivered for a skipped frame, and the persons of the last good one stay in the
  // members.
  if (fed == FeedResult::kSkipped) return;
  // A frame refused for its short rows is still delivered, without persons, but leaves the sport
  // type alone and a requested reset pending for the next frame.
  if (fed == FeedResult::kFed) {
    frame_sport_type_ = SportTypeOfFrame();
    TakeSportReset();
  }
  ConvertPoints(input);
  ShowDebugOverlay(engine_ != nullptr && engine_->show_body_points, kDebugOverlay);
  DeliverResult();
}

int32_t AlgAiBodyDetect::SportTypeOfFrame() const {
  return engine_ != nullptr ? engine_->body_sport_type : 0;
}

bool AlgAiBodyDetect::SportReset() const {
  return engine_ != nullptr && engine_->clear_sport_count;
}

void AlgAiBodyDetect::TakeSportReset() {
  // SportReset is true only with an engine, so engine_ is not null in the assignment.
  if (SportReset()) engine_->clear_sport_count = false;
}

AlgAiBodyDetect::FeedResult AlgAiBodyDetect::FeedFrame(const AlgInputData& input, int32_t* result,
                                                       int32_t sport_type, bool reset) {
  const SSize size = input.GetSize();
  // The heat-map runtime reads packed rows of three bytes a pixel and nothing else; the public
  // networks read the NV12 and I420 planes as they came, converted or not.
  YuvPlanes planes;
  // GetYuvPlanes has to come first, since it fills the planes that TakesYuvFrames judges.
  const bool yuv = input.GetYuvPlanes(&planes) && TakesYuvFrames(planes);
  const int32_t stride = input.GetStride();
  if (!yuv && (input.GetPixelFormat() != kRgbFormat || input.GetData() == nullptr)) {
    BELLIS_LOGW("invalid input data format: %d", input.GetPixelFormat());
    return FeedResult::kSkipped;
  }
  // Starts as a failure, so that the path with too short rows, which never calls the runtime, also
  // clears the person count below.
  int status = 1;
  FeedResult fed = FeedResult::kRefused;
  const uint8_t* rgb = input.GetData();
  // Bytes of one packed row. For 100 pixels this is 300: a stride of 0 or 300 is read in place,
  // 304 is packed first, and 256 is refused.
  const size_t row = static_cast<size_t>(std::max(size.width, 0)) * 3;
  if (!yuv && stride != 0 && static_cast<size_t>(stride) < row) {
    BELLIS_LOGW("AlgAiBodyDetect: rows of %d bytes cannot hold %d pixels", stride, size.width);
  } else {
    // The runtime reads rows of three bytes a pixel; padded rows are packed for it.
    if (!yuv && stride != 0 && static_cast<size_t>(stride) != row) {
      packed_.resize(row * static_cast<size_t>(std::max(size.height, 0)));
      for (int y = 0; y < size.height; ++y) {
        std::memcpy(packed_.data() + row * y, rgb + static_cast<size_t>(stride) * y, row);
      }
      rgb = packed_.data();
    }
    time_cost_.Begin();
    status = yuv ? FeedPoseYuvFrame(planes, size.width, size.height, input.GetInputAngle(), result,
                                    sport_type > 0, sport_type, reset)
                 : FeedPoseFrame(rgb, size.width, size.height, input.GetInputAngle(), result,
                                 sport_type > 0, sport_type, reset);
    // Set whatever status the runtime returned: the pass has taken the reset, so the caller must
    // not send it again.
    fed = FeedResult::kFed;
    time_cost_.End();
    time_cost_.Print(false, kTimeCostWindow);
  }
  if (status != 0) result[0] = 0;  // a refused frame has no persons, not the last frame's
  if (status == 0) PostPeopleSeen(input);
  return fed;
}

// Called from FeedFrame, hence on the task thread while the detector runs asynchronously. Frames
// without a number, and passes in which the networks did not run, post nothing.
void AlgAiBodyDetect::PostPeopleSeen(const AlgInputData& input) const {
  const auto* context = static_cast<const pose::PoseContext*>(pose_context_);
  // Turned frames find the people in pixels of their own turn; those are not shared.
  if (engine_ == nullptr || context == nullptr || !context->UsesPublicNetworks() ||
      !context->LastFrameRan() || input.GetInputAngle() != 0 || input.GetFrameNumber() < 0) {
    return;
  }
  constexpr size_t kValuesPerLandmark = 3;
  AlgEngine::PeopleSeen seen;
  seen.frame = input.GetFrameNumber();
  seen.size = input.GetSize();
  // The values lie flat, as x, y and visibility for each landmark, so person n starts at n *
  // values_per_person.
  seen.values_per_person = kValuesPerLandmark * std::tuple_size_v<nexo::networks::BodyLandmarks>;
  seen.values.reserve(seen.values_per_person * context->PeopleFound().size());
  for (const nexo::networks::BodyLandmarks& person : context->PeopleFound()) {
    for (const nexo::networks::BodyLandmark& landmark : person) {
      seen.values.insert(seen.values.end(), {landmark.x, landmark.y, landmark.visibility});
    }
  }
  engine_->PostPeopleSeen(std::move(seen));
}

void AlgAiBodyDetect::DoRunBeside(const SharedRef<AlgInputData>& input) {
  // Once this returns true the task thread has finished with the step members, and they may be
  // read here.
  if (TakeFinishedStep()) {
    // Taken even when the pass skipped its frame, so that the held pixels are not kept longer than
    // needed.
    SharedRef<AlgInputData> frame = std::move(step_input_);
    // After a skipped pass result_ and found_on_ both stay, because the persons must remain paired
    // with the frame they were found on.
    if (step_fed_ != FeedResult::kSkipped) {
      result_ = step_result_;
      if (step_fed_ == FeedResult::kFed) frame_sport_type_ = step_sport_type_;
      found_on_ = std::move(frame);
    }
  }
  // The newest persons, moved as the picture moved since the frame they were found on.
  if (found_on_) {
    FollowMotion(found_on_, input);
    // Decodes result_ afresh on each frame, so rotation and mapping do not pile up on joints
    // already converted.
    ConvertPoints(found_on_);
  }
  // The step reads the frame after this call has returned, from pixels of its own. The engine's
  // settings are read here, on the frame's thread.
  const SharedRef<AlgInputData> held = input && !IsStepBusy() ? input->HeldForLater() : nullptr;
  if (held) {
    const int32_t sport_type = SportTypeOfFrame();
    const bool reset = SportReset();
    // The lambda owns a reference to the held frame and copies of the settings. Apart from
    // FeedFrame's own use of the context and packed_, it writes step members only, which the
    // frame's thread leaves alone until the step is finished.
    if (OfferStep([this, input = held, sport_type, reset] {
          step_fed_ = FeedFrame(*input, step_result_.data(), sport_type, reset);
          step_sport_type_ = sport_type;
          step_input_ = input;
        })) {
      // Cleared only when the step was accepted; otherwise the request waits for a later frame.
      TakeSportReset();
    }
  }
  ShowDebugOverlay(engine_ != nullptr && engine_->show_body_points, kDebugOverlay);
  DeliverResult();
}

void AlgAiBodyDetect::StopTaskThread() {
  // The join must come first: a pass under way still writes step_input_ and would race with the
  // resets below.
  AlgPointDetectBase::StopTaskThread();
  step_input_.reset();
  found_on_.reset();
}

// Uses the coordinates that joint_points_ hold at the time of the call. Found joints at (10, 40)
// and (30, 20) give the box {10, 20, 20, 20}; an index out of range or a person without found
// joints gives an empty one.
Rect AlgAiBodyDetect::GetDetectionBox(int detection) {
  if (detection < 0 || detection >= person_count_) return {};
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  // The first found joint sets all four corners; starting from the zeros would stretch the box to
  // the origin.
  bool any = false;
  for (int j = 0; j < kBodyJointCount; ++j) {
    const size_t k = static_cast<size_t>(detection) * kBodyJointCount + j;
    if (point_scores_[k] <= 0) continue;
    const Vec2& p = joint_points_[k];
    x0 = any ? std::min(x0, p.x) : p.x;
    y0 = any ? std::min(y0, p.y) : p.y;
    x1 = any ? std::max(x1, p.x) : p.x;
    y1 = any ? std::max(y1, p.y) : p.y;
    any = true;
  }
  return any ? Rect{x0, y0, x1 - x0, y1 - y0} : Rect{};
}

void AlgAiBodyDetect::ConvertPoints(const SharedRef<AlgInputData>& input) {
  // The clamp keeps every read inside the buffer: (443 - 3) / 55 gives 8 persons, filling entries
  // 1 to 440 and leaving two for the tail.
  person_count_ = std::clamp(result_[0], 0, std::min(kMaxBodyPersons, kRuntimePersons));
  const size_t joints = static_cast<size_t>(person_count_) * kBodyJointCount;
  joint_points_.resize(joints);
  point_scores_.resize(joints);
  person_ids_.resize(person_count_);
  for (int p = 0; p < person_count_; ++p) {
    // Each person is an identity followed by x, y and score for each joint. Person 1 starts at
    // entry 56, and the x of its joint 2 is person[7], entry 63.
    const int32_t* person = &result_[1 + kIntsPerPerson * p];
    person_ids_[p] = person[0];
    for (int j = 0; j < kBodyJointCount; ++j) {
      const size_t k = static_cast<size_t>(p) * kBodyJointCount + j;
      joint_points_[k] = {static_cast<float>(person[1 + 3 * j]),
                          static_cast<float>(person[2 + 3 * j])};
      point_scores_[k] = person[3 + 3 * j];
    }
  }
  if (person_count_ > 0) {
    // The tail directly follows the last person found, not the end of the buffer: for two persons
    // it is entries 111 and 112. Without persons it is not read, and the last pose and count stay.
    const int32_t* tail = &result_[1 + kIntsPerPerson * person_count_];
    // Tests the sport type the pass was fed with, as the engine's setting may have changed since
    // and would misread the tail.
    if (frame_sport_type_ > 0) {
      pose_type_ = 0;
      sport_count_ = tail[1];
    } else {
      pose_type_ = tail[0];
      sport_count_ = 0;
    }
  }
  // Must follow the decoding, since the base class works through RotatePointBack and
  // MapPointToRender on the arrays sized and filled above.
  AlgPointDetectBase::ConvertPoints(input);
}

// With an output rectangle at x 100 and 400 wide, a joint at 300 becomes 0.5, or 0 when signed. A
// side of zero gives 0 instead of a division, and joints outside the rectangle are not clamped.
std::vector<Vec2> AlgAiBodyDetect::NormalizedJoints(bool is_signed) const {
  const Rect out = engine_ != nullptr ? engine_->GetOutRect() : Rect{};
  std::vector<Vec2> points;
  points.reserve(joint_points_.size());
  for (const Vec2& joint : joint_points_) {
    Vec2 v{out.width != 0 ? (joint.x - out.x) / out.width : 0.0f,
           out.height != 0 ? (joint.y - out.y) / out.height : 0.0f};
    if (is_signed) v = {2 * v.x - 1, 2 * v.y - 1};
    points.push_back(v);
  }
  return points;
}

std::vector<float> AlgAiBodyDetect::GetNormalizedPoints(bool is_signed) {
  const std::vector<Vec2> joints = NormalizedJoints(is_signed);
  std::vector<float> points;
  for (size_t k = 0; k < joints.size(); ++k) {
    // Dropped joints close up the list, so a position in it no longer tells which joint or person
    // it belongs to.
    if (point_scores_[k] < 1) continue;
    points.push_back(joints[k].x);
    points.push_back(joints[k].y);
  }
  return points;
}

// Each chain is walked out and back, so the line returns to the neck before the next chain starts
// there and no stray segment joins two limbs. With the wrist missing, chain {1, 2, 3, 4} adds 1,
// 2, 3, 3, 2, 1.
std::vector<std::vector<Vec2>> AlgAiBodyDetect::GetDebugLines(bool is_signed) {
  const std::vector<Vec2> joints = NormalizedJoints(is_signed);
  std::vector<std::vector<Vec2>> lines;
  for (int p = 0; p < person_count_; ++p) {
    const size_t first = static_cast<size_t>(p) * kBodyJointCount;
    std::vector<Vec2> line;
    for (const auto& chain : kChains) {
      std::vector<Vec2> added;
      for (const int joint : chain) {
        // The chain ends at its first missing joint, so a missing neck leaves out all of the
        // person's chains.
        if (point_scores_[first + joint] <= 0) break;
        added.push_back(joints[first + joint]);
      }
      if (added.size() < 2) continue;
      line.insert(line.end(), added.begin(), added.end());
      line.insert(line.end(), added.rbegin(), added.rend());
    }
    // A person without any chain still adds an empty line, which keeps line p with person p.
    lines.push_back(std::move(line));
  }
  return lines;
}

// Changes the joint in place. The indices are not checked, so they must stay within the person
// count and the single group of kBodyJointCount points.
void AlgAiBodyDetect::RotatePointBack(int detection, int /*group*/, int index, const Vec2& pivot,
                                      const Vec2& offset, float radians) {
  Vec2& joint = joint_points_[static_cast<size_t>(detection) * kBodyJointCount + index];
  RotateBack(joint.x, joint.y, pivot, offset, radians);
}

void AlgAiBodyDetect::MapPointToRender(int detection, int /*group*/, int index, bool flip_y,
                                       const RenderMapping& mapping, SSize render_size) {
  Vec2& joint = joint_points_[static_cast<size_t>(detection) * kBodyJointCount + index];
  MapToRender(joint.x, joint.y, flip_y, mapping, render_size);
}

void AlgAiBodyDetect::DeliverResult() {
  // A new record for each delivery, holding copies, so a subscriber may keep it while the detector
  // goes on to the next frame.
  SharedRef<BodyDetectData> record =
      BodyDetectData::Create(engine_ != nullptr ? engine_->GetEngine() : nullptr);
  record->person_count = person_count_;
  record->joint_points = joint_points_;
  record->point_scores = point_scores_;
  record->person_ids = person_ids_;
  record->sport_type = frame_sport_type_;
  record->pose_type = pose_type_;
  record->sport_count = sport_count_;
  AlgPointDetectBase::Deliver<AlgAiBodyDetectFunc>(kFuncBodyDetect, record);
}

}  // namespace bellis::algorithm
