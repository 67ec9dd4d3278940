// The five delegate subscriptions: switching them at the algorithm engine, turning each result
// into its payload on the thread that delivers it, and posting the payload to the delegate on the
// main queue.

#include <memory>
#include <utility>

#include "effects/api/beauty_type_map.h"
#include "effects/api/bellis_engine_state.h"
#include "platform/main_queue.h"
#include "vision/detectors/alg_aai_facedetect.h"
#include "vision/detectors/alg_ai_body_detect.h"
#include "vision/detectors/alg_face_expression.h"
#include "vision/faceshape/alg_face_aai.h"
#include "vision/framework/alg_biz_func.h"
#include "vision/hand/hand_results.h"

namespace bellis {
namespace {

// Each name is written into the function when it is registered and passed again to
// UnRegisterFuncByName when it is switched off. Both sides have to use the same constant, or the
// function stays registered.
constexpr const char* kGestureFuncName = "AlgAaiGestureDetectFunc";
constexpr const char* kExpressionFuncName = "AlgAaiFaceExpressionFunc";
constexpr const char* kAutoFaceShapeFuncName = "didAutoFaceShape";
constexpr const char* kFaceDetectFuncName = "AlgFaceDetectFunc";
constexpr const char* kBodyDetectFuncName = "AlgAiBodyDetectFunc";

// Posts the payload to the delegate on the main queue, unless the subscription's media engine
// has gone by the time it runs.
template <class Payload>
void Post(const std::shared_ptr<BellisEngine>& engine, BellisEngine::State& state, uint64_t epoch,
          Payload payload) {
  // The captured engine pointer keeps the engine alive until this block has run. The state is
  // captured by reference, so it must live as long as the engine does.
  platform::PostToMainQueue([engine, &state, epoch, payload = std::move(payload)] {
    // The lock is held across the delegate call, so code that changes the epoch under this mutex
    // cannot slip in between the check and the call, and has to wait for a running delegate
    // method.
    std::lock_guard lock(state.delivery_mutex);
    // A payload from a subscription made at epoch 3 is dropped here if the epoch has become 4
    // while it waited in the main queue.
    if (state.delivery_epoch.load() != epoch) return;
    // The delegate is read again here because it may have been replaced or released since the
    // callback looked. The payload goes to whichever one is set now.
    if (std::shared_ptr<BellisEngineDelegate> delegate = engine->delegate()) {
      delegate->bellisEngine(*engine, payload);
    }
  });
}

// Reports just the first gesture and the first action. With gestures {5, 2} and no actions, the
// payload has gesture 5 and the default action; with both lists empty nothing is posted.
std::optional<BXGestureData> GesturePayload(const algorithm::GestureData& result) {
  const std::vector<int32_t> gestures = result.GetGestures();
  const std::vector<int32_t> actions = result.GetActions();
  if (gestures.empty() && actions.empty()) return std::nullopt;
  BXGestureData payload;
  if (!gestures.empty()) payload.gesture = gestures.front();
  if (!actions.empty()) payload.action = actions.front();
  return payload;
}

// Takes the first expression; an empty list gives no payload, so the delegate is not called for
// that result.
std::optional<BXFaceExpressionData> ExpressionPayload(const algorithm::FaceExpressionData& result) {
  if (result.expressions.empty()) return std::nullopt;
  BXFaceExpressionData payload;
  payload.expression = result.expressions.front();
  return payload;
}

// Unlike the gesture and expression payloads, this one exists for zero faces too, which lets the
// delegate see a count of 0.
BXFaceInfoData FacePayload(const algorithm::FaceDetectData& result) {
  BXFaceInfoData payload;
  payload.faceCount = result.face_count;
  std::vector<BXFaceInfoItem> items;
  for (int i = 0; i < result.face_count; ++i) {
    BXFaceInfoItem item;
    // The count and the lists are separate fields, so their lengths are not assumed to match. With
    // face_count 3 and two rectangles, the third item keeps its default rectangle.
    if (static_cast<size_t>(i) < result.face_rects.size()) {
      const Rect& rect = result.face_rects[i];
      item.faceRect = BXRect{rect.x, rect.y, rect.width, rect.height};
    }
    // Tested apart from the rectangles, so a face can have one without the other.
    if (static_cast<size_t>(i) < result.euler_angles.size()) {
      const Vec3& angles = result.euler_angles[i];
      item.faceYPR = BXFaceYPR{angles.x, angles.y, angles.z};
    }
    // Pushed even when both lists were too short, which keeps item i belonging to face i.
    items.push_back(item);
  }
  // With no faces faceInfoItems keeps its default. Otherwise the list is shared and const, so
  // copies of the payload made on the way to the main queue share one vector.
  if (!items.empty()) {
    payload.faceInfoItems = std::make_shared<const std::vector<BXFaceInfoItem>>(std::move(items));
  }
  return payload;
}

BXBodyInfoData BodyPayload(const algorithm::BodyDetectData& result) {
  BXBodyInfoData payload;
  payload.bodySportType = result.sport_type;
  payload.bodyPoseType = result.pose_type;
  payload.sportCount = result.sport_count;
  return payload;
}

// The automatic face shape's status, with the head's angles.
std::optional<BXAutoFaceShapeData> AutoFaceShapePayload(
    const SharedRef<algorithm::AutoFaceShapeData>& result) {
  if (!result) return std::nullopt;
  BXAutoFaceShapeData payload;
  payload.status = static_cast<int64_t>(result->status);
  payload.yaw = result->yaw;
  payload.pitch = result->pitch;
  payload.roll = result->roll;
  return payload;
}

// A subscription of class F whose callback turns the result into a payload with `convert` and
// posts it; it holds the engine.
template <class F, class Convert>
SharedRef<F> MakeSubscription(BellisEngine& engine, BellisEngine::State& state,
                              BeautyMediaEngine& media, const char* name, Convert convert) {
  // Needs an engine that is already owned by a shared_ptr; otherwise shared_from_this throws.
  std::shared_ptr<BellisEngine> self = engine.shared_from_this();
  // Read once, when the subscription is made, and not per result. Results of this subscription
  // therefore go stale together as soon as the epoch moves on.
  const uint64_t epoch = state.delivery_epoch.load();
  auto callback = [self, &state, epoch, convert](const auto& result) {
    // Without a delegate the conversion is skipped. Post looks at the delegate again later, on the
    // main queue.
    if (!result || !self->delegate()) return;
    // `convert` has to return an optional, and an empty one means there is nothing to post.
    if (auto payload = convert(result)) Post(self, state, epoch, std::move(*payload));
  };
  SharedRef<F> func = algorithm::MakeFunc<F>(media.GetMediaEngine(), &media, callback);
  // Set before the function reaches RegisterFunc, since the name is what a later switch-off looks
  // it up by.
  func->name = name;
  return func;
}

// Steps 1 to 3 of switching a subscription; `flag` is the engine's flag of that type.
template <class F, class Convert>
void SwitchSubscription(BellisEngine& engine, BellisEngine::State& state, BeautyMediaEngine& media,
                        bool& flag, bool enable, const char* name, Convert convert) {
  algorithm::AlgEngine& algorithms = *media.GetAlgEngine();
  if (!flag && enable) {
    // The flag takes RegisterFunc's answer. If that is false the flag stays off, and the next
    // enable tries again.
    flag = algorithms.RegisterFunc(MakeSubscription<F>(engine, state, media, name, convert));
  } else if (flag && !enable) {
    algorithms.UnRegisterFuncByName(name, &media);
    flag = false;
  } else {
    // Reached when the flag already equals `enable`, so a repeated request changes nothing:
    // enabling twice registers one function.
    flag = enable;
  }
}

}  // namespace

// Five types switch a subscription; the others are mapped to a media engine type. `mode` matters
// just to the automatic face shape and to the mapped types.
void SetBellisBeautyTypeInternal(BellisEngine& engine, BellisEngine::State& s, int64_t type,
                                 bool enable, int64_t mode) {
  BeautyMediaEngine& media = *engine.beautyMediaEngine();
  const int mode32 = static_cast<int>(mode);
  switch (type) {
    case BellisBeautyTypeGesture:
      SwitchSubscription<algorithm::AlgAaiGestureDetectFunc>(
          engine, s, media, s.gesture_subscribed, enable, kGestureFuncName,
          [](const SharedRef<algorithm::GestureData>& result) { return GesturePayload(*result); });
      return;
    case BellisBeautyTypeFaceExpression:
      SwitchSubscription<algorithm::AlgAaiFaceExpressionFunc>(
          engine, s, media, s.expression_subscribed, enable, kExpressionFuncName,
          [](const SharedRef<algorithm::FaceExpressionData>& result) {
            return ExpressionPayload(*result);
          });
      return;
    case BellisBeautyTypeFaceDetect:
      SwitchSubscription<algorithm::AlgFaceDetectFunc>(
          engine, s, media, s.face_detect_subscribed, enable, kFaceDetectFuncName,
          [](const SharedRef<algorithm::FaceDetectData>& result) {
            // Wrapped in an optional because the shared callback tests its converter's answer. It
            // is always filled, so each non-null result is posted while a delegate is set.
            return std::optional<BXFaceInfoData>(FacePayload(*result));
          });
      return;
    case BellisBeautyTypeBodyDetect:
      SwitchSubscription<algorithm::AlgAiBodyDetectFunc>(
          engine, s, media, s.body_detect_subscribed, enable, kBodyDetectFuncName,
          [](const SharedRef<algorithm::BodyDetectData>& result) {
            return std::optional<BXBodyInfoData>(BodyPayload(*result));
          });
      return;
    case BellisBeautyTypeAutoFaceShape: {
      auto convert = [](const auto& result) { return AutoFaceShapePayload(result); };
      // This type needs both a subscription and the effect itself. The subscription is registered
      // before the effect goes on and removed after it goes off, so it covers the whole time the
      // effect runs.
      if (enable) {
        SwitchSubscription<algorithm::AlgAutoFaceShapeFunc>(
            engine, s, media, s.auto_face_shape_subscribed, true, kAutoFaceShapeFuncName, convert);
        media.SetBeautyType(kBeautyAutoFaceShape, true, false, mode32);
      } else {
        media.SetBeautyType(kBeautyAutoFaceShape, false, false, mode32);
        SwitchSubscription<algorithm::AlgAutoFaceShapeFunc>(
            engine, s, media, s.auto_face_shape_subscribed, false, kAutoFaceShapeFuncName, convert);
      }
      return;
    }
    default: {
      const int media_type = MediaBeautyType(type);
      // A type without a media counterpart is ignored without a message.
      if (media_type != kNoMediaBeautyType) media.SetBeautyType(media_type, enable, false, mode32);
      return;
    }
  }
}

}  // namespace bellis
