// Body pose detection (BizType 13): on each frame a subscriber wants, the body-pose runtime finds
// up to 8 persons with 18 joints each, an identity, and either the static pose of the frame or the
// repetition count of the engine's sport type. The joints are brought back to the output frame and
// the render coordinates, optionally drawn as debug points and skeleton lines, and handed out as
// one BodyDetectData (function type 0x2000) to the body shaping and the application's body
// delegate.
//
// The models load in Init from the model directory ("bellis_res/models/pose" unless the
// application set one), or, where those heat-map models are absent, the public body networks
// from "public" beside it; without either every frame reports no persons. Runs on the thread of
// AlgEngine::Process, which is also where subscribers are called.

#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "effects/base/time_cost.h"
#include "effects/base/types.h"
#include "vision/framework/alg_point_detect_base.h"
#include "vision/framework/alg_result.h"

namespace bellis::algorithm {

// Joints a person, in the pose runtime's order: 0 nose, 1 neck, 2 to 4 right shoulder, elbow and
// wrist, 5 to 7 left shoulder, elbow and wrist, 8 to 10 right hip, knee and ankle, 11 to 13 left
// hip, knee and ankle, 14 right eye, 15 left eye, 16 right ear, 17 left ear.
inline constexpr int kBodyJointCount = 18;
inline constexpr int kMaxBodyPersons = 10;

// The persons of one frame. Owns its values: a copy, not a view of the detector.
class BodyDetectData : public AlgResult {
 public:
  static SharedRef<BodyDetectData> Create(Engine* engine);

  int32_t person_count = 0;
  // The static pose class of the frame when counting is off, else 0.
  int32_t pose_type = 0;
  // The engine's sport type at the time of the frame: 0 none, 1 rope skipping, 2 jumping jack,
  // 3 deep squat, 4 arm circle, 5 up-down stretching, 6 chest expanding, 7 sit-up, 8 push-up,
  // 9 kneel push-up.
  int32_t sport_type = 0;
  // Exercise repetitions when counting is on, else 0.
  int32_t sport_count = 0;
  // kBodyJointCount a person, person by person, in render coordinates.
  std::vector<Vec2> joint_points;
  // kBodyJointCount a person: the runtime's score x 100.
  std::vector<int32_t> point_scores;
  // One a person.
  std::vector<int32_t> person_ids;
};

class AlgAiBodyDetect : public AlgPointDetectBase {
 public:
  static constexpr const char* kDefaultModelDir = "bellis_res/models/pose";
  static constexpr const char* kPortraitModel = "/pose_w192_h320_v_220530.tavro";
  static constexpr const char* kLandscapeModel = "/pose_w320_h192_h_220530.tavro";
  // Without those heat-map models the runtime finds the people with the public body networks
  // in this folder beside the model folder.
  static constexpr const char* kPublicNetworkDir = "public";
  static constexpr const char* kPublicDetector = "pose_detection.tavro";
  static constexpr const char* kPublicLandmarks = "pose_landmark_full.tavro";
  static constexpr const char* kDebugPointNode = "debugDetectPointNode_body";
  static constexpr const char* kDebugLineNode = "debugDetectLineNode_body";
  // The runtime's result: the count, 55 ints for each of up to 8 persons, pose and count.
  static constexpr int kResultInts = 443;
  static constexpr int kIntsPerPerson = 1 + 3 * kBodyJointCount;
  static constexpr int kRuntimePersons = (kResultInts - 3) / kIntsPerPerson;

  explicit AlgAiBodyDetect(AlgEngine* engine);
  ~AlgAiBodyDetect() override;

  // Creates the pose context, then the base Init.
  bool Init() override;
  uint8_t GetInputFormat() override;
  bool IsNeedImageData() override { return true; }
  // Over the public body networks the runtime reads video-range NV12 and I420 frames in place.
  bool TakesYuvFrames(const YuvPlanes& planes) override;
  bool IsSupportFuncType(AlgFuncType type) override;
  int GetBizType() override { return kAlgBizBodyDetect; }
  // Frames of another pixel format than RGB (or the NV12 and I420 frames that TakesYuvFrames
  // accepts) are skipped; padded rows are packed for the runtime; a frame whose rows are shorter
  // than its width, or that the runtime refuses, reports no persons.
  // While the engine marks the detector asynchronous, the runtime's pass runs on the task thread
  // over the newest frame, and each frame hands out the newest persons found (those of an earlier
  // frame), converted onto the frame they were found on.
  void DoRun(const SharedRef<AlgInputData>& input, int flag) override;
  // Also joins a pass under way.
  void StopTaskThread() override;

  // Decodes the runtime's result, then rotates and maps every joint.
  void ConvertPoints(const SharedRef<AlgInputData>& input) override;
  // Joints with a score of at least 1, relative to the output rectangle.
  std::vector<float> GetNormalizedPoints(bool is_signed) override;
  // One polyline a person over the head, arm and leg chains, each up to its first missing joint
  // and back.
  std::vector<std::vector<Vec2>> GetDebugLines(bool is_signed) override;
  int GetDetectCount() override { return person_count_; }
  std::span<const int32_t> GetPointGroups() override { return kPointGroups; }
  static constexpr int32_t kPointGroups[] = {kBodyJointCount};
  void RotatePointBack(int detection, int group, int index, const Vec2& pivot, const Vec2& offset,
                       float radians) override;
  void MapPointToRender(int detection, int group, int index, bool flip_y,
                        const RenderMapping& mapping, SSize render_size) override;
  // The box of the person's joints that were found.
  Rect GetDetectionBox(int detection) override;

  bool HasPoseContext() const { return pose_context_ != nullptr; }

 protected:
  // One frame step of the body-pose runtime; tests script it.
  virtual int FeedPoseFrame(const uint8_t* pixels, int width, int height, int rotation,
                            int32_t* result, bool counting, int sport_type, bool reset);
  // The same over a frame's YUV planes, read in place.
  virtual int FeedPoseYuvFrame(const YuvPlanes& planes, int width, int height, int rotation,
                               int32_t* result, bool counting, int sport_type, bool reset);

 private:
  // Whether the public body networks lie beside the heat-map models' folder; if so, the model
  // paths become the absent models' beside the networks as the file lookup found them, and
  // `networks` names the two networks. When `report`, a missing one is the step's problem and is
  // logged once.
  bool PublicNetworksPresent(std::string& portrait, std::string& landscape, std::string& networks,
                             bool report) const;
  // The runtime's context over the public body networks that the model paths lead it to, their
  // networks on NetworkThreads' count; null when they cannot be loaded.
  void* CreatePublicNetworkContext(const std::string& portrait, const std::string& landscape,
                                   const std::string& cache_dir);
  enum class FeedResult { kSkipped, kFed, kRefused };
  // One pass of the runtime over the frame into `result` (no persons when it refuses the frame or
  // its rows are too short); kSkipped, with `result` untouched, for a frame of another format.
  FeedResult FeedFrame(const AlgInputData& input, int32_t* result, int32_t sport_type, bool reset);
  // The people that the public networks found on an upright input, posted to the engine for the
  // steps that look for parts of them (AlgEngine::PeopleSeen).
  void PostPeopleSeen(const AlgInputData& input) const;
  // The engine's sport settings for the frame in hand; the reset reaches one pass.
  int32_t SportTypeOfFrame() const;
  bool SportReset() const;
  void TakeSportReset();
  void DoRunBeside(const SharedRef<AlgInputData>& input);
  // Every joint relative to the output rectangle, without the score filter.
  std::vector<Vec2> NormalizedJoints(bool is_signed) const;
  void DeliverResult();

  int32_t person_count_ = 0;
  std::vector<Vec2> joint_points_;
  std::vector<int32_t> point_scores_;
  std::vector<int32_t> person_ids_;
  int32_t pose_type_ = 0;
  int32_t sport_count_ = 0;
  void* pose_context_ = nullptr;
  std::array<int32_t, kResultInts> result_{};
  std::vector<uint8_t> packed_;  // a frame's rows without their padding
  int32_t frame_sport_type_ = 0;
  // Beside the frames: what the task thread's pass wrote, and the frame it read; the task
  // thread's while a pass is under way.
  std::array<int32_t, kResultInts> step_result_{};
  FeedResult step_fed_ = FeedResult::kSkipped;
  int32_t step_sport_type_ = 0;
  SharedRef<AlgInputData> step_input_;
  // The frame that the persons of result_ were found on.
  SharedRef<AlgInputData> found_on_;
  TimeCost time_cost_;
};

}  // namespace bellis::algorithm
