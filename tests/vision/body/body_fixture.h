// A standing person in a 720 x 1280 portrait frame, and a body-pose detector that reports the
// persons set on it, so that body shaping can be driven through the algorithm engine with known
// key points.

#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "effects/base/types.h"
#include "vision/body/body_shape_engine.h"
#include "vision/detectors/alg_ai_body_detect.h"
#include "vision/framework/alg_biz_base.h"
#include "vision/framework/alg_engine.h"

namespace bellis::algorithm::test {

inline constexpr int kFrameWidth = 720;
inline constexpr int kFrameHeight = 1280;

// x, y and score of the 18 joints; a score of 0 marks a joint as not seen.
struct Body {
  std::array<Vec2, kBodyPointCount> points{};
  std::array<int32_t, kBodyPointCount> scores{};

  Body& Drop(int joint) {
    scores[joint] = 0;
    return *this;
  }
  Body& Move(float dx, float dy) {
    for (Vec2& p : points) p = {p.x + dx, p.y + dy};
    return *this;
  }
  Body& Set(int joint, Vec2 at) {
    points[joint] = at;
    scores[joint] = 90;
    return *this;
  }
};

// Facing the camera, arms hanging; shoulders 160 pixels apart (the body scale).
inline Body StandingBody() {
  Body body;
  const Vec2 points[kBodyPointCount] = {
      {360, 300}, {360, 400},  {280, 410}, {250, 550}, {240, 680},  {440, 410},
      {470, 550}, {480, 680},  {310, 700}, {305, 900}, {300, 1100}, {410, 700},
      {415, 900}, {420, 1100}, {345, 285}, {375, 285}, {330, 295},  {390, 295}};
  for (int k = 0; k < kBodyPointCount; ++k) body.Set(k, points[k]);
  return body;
}

// The key-point array of the body-shape algorithm for one body: 1, then (x, y, score) a joint.
inline std::vector<int32_t> KeyPoints(const Body& body) {
  std::vector<int32_t> values{1};
  for (int k = 0; k < kBodyPointCount; ++k) {
    values.push_back(static_cast<int32_t>(body.points[k].x));
    values.push_back(static_cast<int32_t>(body.points[k].y));
    values.push_back(body.scores[k]);
  }
  return values;
}

// One person of a detector record.
struct Person {
  int32_t id;
  Body body;
};

inline SharedRef<BodyDetectData> MakeRecord(const std::vector<Person>& persons) {
  auto record = BodyDetectData::Create(nullptr);
  record->person_count = static_cast<int32_t>(persons.size());
  for (const Person& person : persons) {
    record->person_ids.push_back(person.id);
    for (int k = 0; k < kBodyPointCount; ++k) {
      record->joint_points.push_back(person.body.points[k]);
      record->point_scores.push_back(person.body.scores[k]);
    }
  }
  return record;
}

// The body-pose slot: each run delivers the persons set on it.
class ScriptedBodyDetect : public AlgBizBase {
 public:
  using AlgBizBase::AlgBizBase;

  uint8_t GetInputFormat() override { return 0; }
  bool IsNeedImageData() override { return false; }
  bool IsSupportFuncType(AlgFuncType type) override { return (type & kFuncBodyDetect) == type; }
  int GetBizType() override { return kAlgBizBodyDetect; }
  void DoRun(const SharedRef<AlgInputData>& /*input*/, int /*flag*/) override {
    Deliver<AlgAiBodyDetectFunc>(kFuncBodyDetect, MakeRecord(persons));
  }

  std::vector<Person> persons;
};

// Plugs the scripted detector into `engine`; the returned pointer is set when the engine makes
// it and cleared when it goes.
inline std::shared_ptr<ScriptedBodyDetect*> PlugScriptedBodyDetect(AlgEngine& engine) {
  auto made = std::make_shared<ScriptedBodyDetect*>(nullptr);
  engine.SetFactory(kAlgBizBodyDetect, [made](AlgEngine* e) -> std::shared_ptr<AlgBizBase> {
    auto detector = std::shared_ptr<ScriptedBodyDetect>(new ScriptedBodyDetect(e),
                                                        [made](ScriptedBodyDetect* d) {
                                                          *made = nullptr;
                                                          delete d;
                                                        });
    *made = detector.get();
    return detector;
  });
  return made;
}

}  // namespace bellis::algorithm::test
