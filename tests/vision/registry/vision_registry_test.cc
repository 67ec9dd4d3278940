#include "vision/registry/vision_registry.h"

#include <gtest/gtest.h>

#include "vision/framework/alg_engine.h"
#include "vision/framework/alg_types.h"

namespace bellis::algorithm {
namespace {

TEST(VisionRegistry, EveryFamilyHasItsFactories) {
  RegisterVisionAlgorithms();
  RegisterVisionAlgorithms();
  const AlgFactoryTable table = AlgEngine::GetDefaultFactories();
  // One or two types of each family: analysis, detectors, hands.
  for (int type :
       {kAlgBizImageAngle, kAlgBizGreenScreen, kAlgBizColorRangeCutout, kAlgBizAutoFilter,
        kAlgBizFaceDetect, kAlgBizFaceExpression, kAlgBizGesture, kAlgBizArWriting}) {
    EXPECT_TRUE(table[type]) << type;
  }
  // An engine made afterwards creates them on demand.
  auto engine = AlgEngine::Create();
  EXPECT_TRUE(
      engine->RegisterFunc(MakeFunc<AlgColorRangeCutoutFunc>(nullptr, this, [](const auto&) {})));
}

}  // namespace
}  // namespace bellis::algorithm
