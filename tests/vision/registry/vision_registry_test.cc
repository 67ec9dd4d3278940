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
  // The types of each family: analysis, body, detectors, face shape, hair, hands, makeup.
  for (int type : {kAlgBizImageAngle, kAlgBizGreenScreen, kAlgBizColorRangeCutout,
                   kAlgBizAutoFilter, kAlgBizBodyShape, kAlgBizFaceDetect, kAlgBizFaceExpression,
                   kAlgBizFaceAai, kAlgBizHairRecolor, kAlgBizGesture, kAlgBizArWriting,
                   kAlgBizMakeup, kAlgBizEyebrowDeform}) {
    EXPECT_TRUE(table[type]) << type;
  }
  // An engine made afterwards creates them on demand.
  auto engine = AlgEngine::Create();
  EXPECT_TRUE(
      engine->RegisterFunc(MakeFunc<AlgColorRangeCutoutFunc>(nullptr, this, [](const auto&) {})));
}

}  // namespace
}  // namespace bellis::algorithm
