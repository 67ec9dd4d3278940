// The algorithm engine: one per media engine. It keeps one algorithm per BizType, creates each
// through its factory table when the first subscription it serves arrives and releases it with
// its last (unless the BizType is kept alive), and runs one algorithm frame per Process: the
// image-angle analysis first, then every algorithm that wants the frame, in BizType order, each
// delivering its results to its subscriptions.
//
// The engine holds its lock only over its own tables, never while it calls an algorithm: an
// algorithm may subscribe from inside its RegisterFunc, and its destructor may unsubscribe, both
// through this engine. Process runs on the frame thread; subscriptions may come from any thread.
// The settings below are plain fields, written on the frame thread between frames.

#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "effects/base/ref.h"
#include "effects/base/types.h"
#include "vision/framework/alg_biz_base.h"
#include "vision/framework/alg_clock.h"
#include "vision/framework/alg_input.h"
#include "vision/framework/alg_types.h"

namespace bellis {
class Engine;
class Node;
}  // namespace bellis

namespace bellis::algorithm {

// Makes the algorithm of one BizType for `engine`; null when it cannot.
using AlgFactory = std::function<std::shared_ptr<AlgBizBase>(AlgEngine* engine)>;
using AlgFactoryTable = std::array<AlgFactory, kAlgBizTypeCount>;

// The factory of an algorithm class made from its engine alone, for the registration functions of
// the algorithm families.
template <class T>
AlgFactory MakeAlgFactory() {
  return
      [](AlgEngine* engine) -> std::shared_ptr<AlgBizBase> { return std::make_shared<T>(engine); };
}

class AlgEngine : public std::enable_shared_from_this<AlgEngine> {
 public:
  // The factories every new engine starts with; the algorithm libraries fill it once (from
  // their registration functions) before engines are made.
  static void SetDefaultFactory(int biz_type, AlgFactory factory);
  static AlgFactoryTable GetDefaultFactories();

  // `engine`, the effects engine, may be null (nothing is drawn and no statistics are kept); it
  // must outlive this engine, whose algorithms clear their debug drawing in its scene.
  explicit AlgEngine(Engine* engine = nullptr);
  static std::shared_ptr<AlgEngine> Create(Engine* engine = nullptr);
  // Releases every algorithm, joining their task threads.
  ~AlgEngine();
  AlgEngine(const AlgEngine&) = delete;
  AlgEngine& operator=(const AlgEngine&) = delete;

  // Replaces the factory of one BizType of this engine (tests plug in fakes here).
  void SetFactory(int biz_type, AlgFactory factory);

  // Subscriptions.
  // Creates the algorithm that serves the function type when missing, then offers the
  // subscription to the algorithms in BizType order; true when one accepted it.
  bool RegisterFunc(const SharedRef<AlgBizFunc>& func);
  // Removes the subscriptions with that name and owner; releases the algorithms left without any.
  void UnRegisterFuncByName(const std::string& name, void* owner);
  // Removes all subscriptions of that owner, with the same release rule.
  void UnRegisterFuncByOwner(void* owner);
  // Removes one subscription, with the same release rule.
  void UnRegisterFunc(const SharedRef<AlgBizFunc>& func);

  // One algorithm frame over the current input, on the calling thread; drops the input after.
  void Process(int flag);
  // Whether an algorithm other than the image angle holds a slot. Without one, Process runs
  // nothing and a frame needs no input.
  bool HasFrameAlgorithms() const;
  void SetCurrentInput(const SharedRef<AlgInput>& input);
  SharedRef<AlgInput> GetCurrentInput() const;
  SharedRef<AlgInputData> GetCurrentInputData() const;
  // Converts the current input to packed RGB when an algorithm needs image data, then hands it
  // to every algorithm through SetInput.
  void PrepareInput();

  // The algorithm of a BizType, or null.
  std::shared_ptr<AlgBizBase> GetAlgorithm(int biz_type) const;
  template <class T>
  std::shared_ptr<T> GetAlgorithmAs(int biz_type) const {
    return std::dynamic_pointer_cast<T>(GetAlgorithm(biz_type));
  }
  // Creates the algorithm of a BizType when missing (statistics hooks around Init); null when
  // there is no factory or it fails.
  std::shared_ptr<AlgBizBase> CheckBizInit(int biz_type);

  // Per-BizType flags, read by the release rule and by AlgBizBase::RunTask.
  void SetKeepAlive(int biz_type, bool keep_alive);
  bool IsKeepAlive(int biz_type) const;
  void SetAsync(int biz_type, bool async);
  bool IsAsync(int biz_type) const;
  // An algorithm runs on frames whose count its interval divides (intervals below 2: every frame).
  void SetFrameInterval(int biz_type, int interval);
  int GetFrameInterval(int biz_type) const;
  // Frames processed so far; counted at the start of each Process.
  int64_t GetFrameCount() const;

  // What the body step saw of the people on a frame, for the steps that look for parts of them
  // (the hand step reads the hands about their hands rather than find the people again).
  struct PeopleSeen {
    int64_t frame = -1;  // the frame number of the input they were found on
    SSize size;          // that input's size, upright
    // Each person's values, values_per_person of them in the order of the networks that found
    // them.
    size_t values_per_person = 0;
    std::vector<float> values;
  };
  // Replaces the people last posted. Any thread.
  void PostPeopleSeen(PeopleSeen seen);
  // The people last posted, when they were found on an input of `size` at most `frames` frames
  // before or after frame `frame`; null otherwise. Any thread.
  std::shared_ptr<const PeopleSeen> PeopleSeenNear(int64_t frame, SSize size, int64_t frames) const;

  // Also forgets every model known missing: a folder set again may now hold it.
  void SetModelPath(int biz_type, const std::string& path);
  // Empty when the application set none.
  std::string GetModelPath(int biz_type) const;

  // Model files an algorithm looked for and did not find, by full path, so that an effect
  // switched on again neither searches for them nor reports them once more. True the first time
  // a path is noted, when the caller says so.
  bool NoteModelMissing(const std::string& path);
  bool IsModelKnownMissing(const std::string& path) const;

  void SetInputTextureSize(SSize size);
  SSize GetInputTextureSize() const;
  void SetOutRect(const Rect& rect, bool user_rect);
  Rect GetOutRect() const;
  bool IsUserOutRect() const;
  // 1 is ignored.
  void SetAlgInputMode(int mode);
  int32_t GetAlgInputMode() const;

  // The render mapping of the point detectors: scale-to-render flag, offsets and scales.
  RenderMapping GetRenderMapping() const;

  // The child "DebugNode_Parent" of the scene's first child, made when missing and `create`;
  // empty without a scene with a child.
  SharedRef<Node> GetDebugParentNode(bool create = true);
  // True when the debug parent node exists and has a child.
  bool HasDebugDrawings() const;

  void SetClock(std::shared_ptr<AlgClock> clock);
  std::shared_ptr<AlgClock> GetClock() const;
  void SetTaskRunnerFactory(AlgTaskRunnerFactory factory);
  std::unique_ptr<AlgTaskRunner> MakeTaskRunner(const std::string& name) const;

  Engine* GetEngine() const { return engine_; }

  // Settings read directly by the algorithms.
  // The rows of the pictures drawn for the frame in hand run bottom-up against the pixels the
  // algorithms read: what the effects place by the points, masks and anchors found is mirrored
  // down to land on the picture. The frame sets it from `render_flip_y_setting`.
  bool render_flip_y = false;
  // The application's render flip. It holds for textures; pixel buffers are both what the
  // algorithms read and what is drawn, so their frames draw with `render_flip_y` clear.
  bool render_flip_y_setting = false;
  bool face_info_flip_y = false;
  // The second vertical flag of the hand rig. Set, the rig takes the points' y as it stands, as
  // the face rig does: the scene's anchors run as the points do. Clear, it first turns y over the
  // input's height, which puts a hand sticker at the mirror image of the hand.
  bool hand_rig_flip_y = true;
  // The input flip with which the render chain draws the picture (bit 0 across, bit 1 down): what
  // is anchored on the faces and hands found over it is mirrored with it. Read by the detectors'
  // subscribers, on whichever thread delivers.
  std::atomic<uint8_t> input_flip{0};
  bool show_face_points = false;
  bool show_hand_points = false;
  bool show_body_points = false;
  bool show_ar_writing_points = false;
  int32_t body_sport_type = 0;
  bool clear_sport_count = false;  // Cleared by the body detector after one use.
  bool power_saving = false;
  // Set before the first frame, on an engine that only readies the effects' drawing over faces:
  // its face detector hands out a stand-in face in place of those it would find, and runs no
  // network.
  bool stand_in_faces = false;
  // When (the clock's microseconds) the face detector first found a face, 0 before; and whether it
  // has handed one out to a frame since, which that frame then draws. For the log line that says
  // how long the first face waited for its picture. Written by the detector, read by the frame
  // thread.
  std::atomic<int64_t> first_face_found_us{0};
  std::atomic<bool> first_face_handed_out{false};
  int32_t segment_performance_mode = 0;
  Mat4 render_transform;
  float landmark_scale = 1.0f;
  bool angle_sign_first = true;
  bool angle_sign_second = true;
  bool angle_sign_third = false;
  // Set by SetCurrentInput from each input: on for position-to-render mode 4, whose scale, when
  // above 0, becomes both render scales.
  bool scale_to_render = false;
  float render_offset_x = 0;
  float render_offset_y = 0;
  float render_scale_x = 1;
  float render_scale_y = 1;

 private:
  // Takes the algorithm out of its slot when it has no subscription and is not kept alive.
  void ReleaseIfUnused(const std::shared_ptr<AlgBizBase>& algorithm);
  void Dispose(std::shared_ptr<AlgBizBase> algorithm);
  using Algorithms = std::array<std::shared_ptr<AlgBizBase>, kAlgBizTypeCount>;
  Algorithms Snapshot() const;
  bool IsInSlot(const AlgBizBase* algorithm) const;
  void DisposeRetired();

  Engine* const engine_;
  mutable std::mutex mutex_;
  AlgFactoryTable factories_;
  Algorithms algorithms_;
  std::array<bool, kAlgBizTypeCount> keep_alive_{};
  std::array<bool, kAlgBizTypeCount> async_{};
  std::array<int, kAlgBizTypeCount> frame_interval_{};
  std::array<std::string, kAlgBizTypeCount> model_paths_;
  std::set<std::string> missing_models_;
  // Algorithms released from their own task thread, disposed of later on another.
  std::vector<std::shared_ptr<AlgBizBase>> retired_;
  int64_t frame_count_ = 0;
  std::shared_ptr<const PeopleSeen> people_seen_;
  // The frame count when an algorithm was last released, until the heap has given back what
  // that left free; -1 when nothing waits.
  int64_t released_at_frame_ = -1;
  SharedRef<AlgInput> current_input_;
  SSize input_texture_size_;
  Rect out_rect_;
  bool user_out_rect_ = false;
  int32_t alg_input_mode_ = kAlgInputModeAnalyse;
  std::shared_ptr<AlgClock> clock_;
  AlgTaskRunnerFactory runner_factory_;
};

}  // namespace bellis::algorithm
