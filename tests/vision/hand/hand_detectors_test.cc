// What both hand detectors promise alike: how they are made and what they take, frames that fail,
// models that are missing and come later, and records that outlive the detector.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "hand_fixture.h"
#include "support/log_capture.h"
#include "vision/hand/alg_aai_ar_writing.h"
#include "vision/hand/alg_aai_gesture_detect.h"

namespace bellis::algorithm {
namespace {

struct Gestures {
  using Detector = AlgAaiGestureDetect;
  using Func = AlgAaiGestureDetectFunc;
  using Record = GestureData;
  static constexpr int kBizType = kAlgBizGesture;
  static constexpr AlgFuncType kOwnType = 0x4000;
  static constexpr AlgFuncType kOtherType = 0x200000;
  static constexpr const char* kLoadFailure =
      "Assert failed: aai_hand_create_detector_context create failed!!!";
  static constexpr const char* kMissing = "no hand detector: the hand models ";

  static int Count(const Record& record) { return record.GetHandCount(); }
  // Everything the record gives, one list.
  static std::vector<float> Values(const Record& record) {
    std::vector<float> out = record.GetHandPoints(false, false, false);
    for (int32_t gesture : record.GetGestures()) out.push_back(static_cast<float>(gesture));
    for (int32_t action : record.GetActions()) out.push_back(static_cast<float>(action));
    for (float distance : record.GetDistances()) out.push_back(distance);
    for (const Mat4& rig : record.GetHandRigMatrices(0)) out.push_back(rig.m[12]);
    return out;
  }
};

struct ArWriting {
  using Detector = AlgAaiArWriting;
  using Func = AlgAaiArWritingDetectFunc;
  using Record = ArWritingData;
  static constexpr int kBizType = kAlgBizArWriting;
  static constexpr AlgFuncType kOwnType = 0x200000;
  static constexpr AlgFuncType kOtherType = 0x4000;
  static constexpr const char* kLoadFailure =
      "Assert failed: aai_create_ar_writing_context create failed!!!";
  static constexpr const char* kMissing = "no writing detector: the hand models ";

  static int Count(const Record& record) { return record.GetStrokeCount(); }
  static std::vector<float> Values(const Record& record) {
    std::vector<float> out = record.GetStrokePoints(false, false, false);
    for (float pen : record.GetPenPoints(false, false, false)) out.push_back(pen);
    for (const auto& flags :
         {record.GetStrokeStartFlags(), record.GetPenDownFlags(), record.GetTrackIds()}) {
      for (int32_t flag : flags) out.push_back(static_cast<float>(flag));
    }
    return out;
  }
};

template <class Traits>
class HandDetectors : public testing::Test {
 protected:
  using Rig = test::HandRig<typename Traits::Detector>;

  struct Seen {
    int calls = 0;
    int count = -1;
    std::vector<float> values;
    SharedRef<typename Traits::Record> held;
  };

  // Subscribes a callback that copies the record's values.
  static SharedRef<typename Traits::Func> Subscribe(Rig& rig, Seen& seen, bool hold = false) {
    auto func = MakeFunc<typename Traits::Func>(
        nullptr, &rig.owner, [&seen, hold](SharedRef<typename Traits::Record> record) {
          ++seen.calls;
          seen.count = Traits::Count(*record);
          seen.values = Traits::Values(*record);
          if (hold) seen.held = std::move(record);
        });
    EXPECT_TRUE(rig.engine->RegisterFunc(func));
    return func;
  }
};

using Detectors = testing::Types<Gestures, ArWriting>;
TYPED_TEST_SUITE(HandDetectors, Detectors);

TYPED_TEST(HandDetectors, AreMadeByTheirFirstSubscriptionAndTakeOnlyTheirType) {
  RegisterHandAlgorithms();
  auto engine = AlgEngine::Create();
  int owner = 0;
  auto func = MakeFunc<typename TypeParam::Func>(nullptr, &owner, nullptr);
  ASSERT_TRUE(engine->RegisterFunc(func));
  const auto detector =
      engine->template GetAlgorithmAs<typename TypeParam::Detector>(TypeParam::kBizType);
  ASSERT_NE(detector, nullptr);
  EXPECT_EQ(detector->GetBizType(), TypeParam::kBizType);
  EXPECT_EQ(detector->GetInputFormat(), 4);
  EXPECT_TRUE(detector->IsNeedImageData());
  EXPECT_EQ(detector->GetModelDir(), "bellis_res/models/aai_hand");
  for (const auto& [type, accepted] :
       std::vector<std::pair<AlgFuncType, bool>>{{0, true},
                                                 {TypeParam::kOwnType, true},
                                                 {TypeParam::kOwnType | 1, false},
                                                 {TypeParam::kOtherType, false}}) {
    EXPECT_EQ(detector->IsSupportFuncType(type), accepted) << std::hex << type;
  }
  engine->UnRegisterFunc(func);
  EXPECT_EQ(engine->GetAlgorithm(TypeParam::kBizType), nullptr);
}

// A frame of a format other than packed RGB reaches the subscribers as a frame without results,
// with a warning that says why.
TYPED_TEST(HandDetectors, AFrameOfAnotherFormatDeliversNothing) {
  for (uint8_t format : {1, 2}) {
    SCOPED_TRACE(static_cast<int>(format));
    typename TestFixture::Rig rig(TypeParam::kBizType);
    typename TestFixture::Seen seen;
    TestFixture::Subscribe(rig, seen);
    ASSERT_TRUE(rig.Run());
    ASSERT_EQ(seen.count, 1);
    test::LogCapture log;
    ASSERT_TRUE(rig.Run(0, format));
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(seen.count, 0);
    EXPECT_TRUE(seen.values.empty());
    EXPECT_EQ(log.Matching("invalid input data format: " + std::to_string(format)).size(), 1u);
  }
}

// Without model files every run retries, the failure is said once, and the library is not asked
// to refuse each frame aloud; once networks can be had, the next frame loads them.
TYPED_TEST(HandDetectors, RetryMissingModelsOnEveryFrameAndSayItOnce) {
  typename TestFixture::Rig rig(TypeParam::kBizType, false);
  rig.detector->SetModelDir("/nonexistent/models");
  typename TestFixture::Seen seen;
  TestFixture::Subscribe(rig, seen);
  test::LogCapture log;
  const nexo::test::LogCapture runtime_log(rtc::LS_ERROR);
  ASSERT_TRUE(rig.Run());
  ASSERT_TRUE(rig.Run());
  EXPECT_FALSE(runtime_log.Contains("Your input params are wrong"));
  EXPECT_EQ(seen.calls, 2);
  EXPECT_EQ(seen.count, 0);
  EXPECT_EQ(log.Matching(TypeParam::kLoadFailure).size(), 1u);
  // Beside the failure, once: which files are missing and where they were looked for.
  EXPECT_EQ(
      log.Matching(std::string(TypeParam::kMissing) + "/nonexistent/models/hand.model").size(), 1u);
  rig.detector->UseNetworks(rig.script.Networks(), aai_hand_test::Script::Clock, &rig.script);
  ASSERT_TRUE(rig.Run());
  EXPECT_EQ(seen.count, 1);
}

// A subscriber may keep the record after the detector is gone: it shares the result list.
TYPED_TEST(HandDetectors, AHeldRecordOutlivesTheDetector) {
  typename TestFixture::Rig rig(TypeParam::kBizType);
  typename TestFixture::Seen seen;
  auto func = TestFixture::Subscribe(rig, seen, true);
  ASSERT_TRUE(rig.Run());
  rig.detector.reset();
  rig.engine->UnRegisterFunc(func);
  ASSERT_EQ(rig.engine->GetAlgorithm(TypeParam::kBizType), nullptr);
  rig.engine.reset();
  ASSERT_TRUE(seen.held);
  EXPECT_EQ(TypeParam::Count(*seen.held), 1);
  EXPECT_FALSE(seen.values.empty());
  EXPECT_EQ(TypeParam::Values(*seen.held), seen.values);
}

}  // namespace
}  // namespace bellis::algorithm
