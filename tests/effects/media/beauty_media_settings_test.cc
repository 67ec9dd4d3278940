/*
 * Drives a beauty media engine through its public setters and checks the result in three places:
 * the steps of its render chain, the values read back from the engine, and the text it logs.
 * Switching a type on makes or reuses chain steps, parameters then land on those steps, and some
 * types act through an analysis algorithm instead. Order therefore matters within a test, since a
 * parameter or switch sent before its target exists is not kept. Every test works on the engine
 * held in media_.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "effects/components/beauty_filter_component.h"
#include "effects/components/buffing_components.h"
#include "effects/components/face_filter_components.h"
#include "effects/components/face_retouch_components.h"
#include "effects/components/shape_components.h"
#include "effects/media/beauty_media_engine.h"
#include "log_capture.h"
#include "media_fixture.h"
#include "nexo/effects/bellis_engine.h"
#include "vision/analysis/alg_autofilter.h"
#include "vision/analysis/analysis_algorithms.h"
#include "vision/faceshape/alg_face_aai.h"

namespace bellis {
namespace {

class MediaSettingsTest : public test::MediaEngineFixture {
 protected:
  // Looked up again on each call, so it follows media_ when a test swaps in another engine. The
  // chain must exist, as the pointer is dereferenced unchecked.
  RenderChainComponent& chain() { return *media_->GetRenderChain(); }
  // The key of the first step of kind T, -1 when there is none.
  template <class T>
  int KeyOf() {
    // The key is the position in the step list, so comparing two keys compares the places of the
    // steps in the chain.
    const auto& steps = chain().GetSteps();
    for (size_t i = 0; i < steps.size(); ++i) {
      if (Component::IsKindOf(steps[i].get(), T::GetTypeId())) return static_cast<int>(i);
    }
    return -1;
  }

  // Lives as long as the test object, so messages from any setter called in the test body can be
  // counted afterwards.
  test::LogCapture log_;
};

TEST_F(MediaSettingsTest, BuffingModeReplacesTheStep) {
  // Switching off a buffing that never existed, in the current mode, only reports.
  media_->SetBeautyType(kBeautySkinBuffing, false, false, kBuffingSurface);
  EXPECT_FALSE(chain().FindStep<SkinBuffingComponent>());

  // Mode 0 yields the surface step. The count of 2 below is this step plus the one the chain
  // already holds before any type is switched on.
  media_->SetBeautyType(kBeautySkinBuffing, true, false, 0);
  ASSERT_TRUE(chain().FindStep<SurfaceBuffingComponent>());
  EXPECT_TRUE(media_->IsBeautyTypeEnabled(kBeautySkinBuffing));
  EXPECT_EQ(chain().GetSteps().size(), 2u);

  // Changing the mode swaps the step instead of adding one: the surface step is gone and the count
  // stays at 2, not 3.
  media_->SetBeautyType(kBeautySkinBuffing, true, false, kBuffingSkin);
  EXPECT_EQ(media_->GetBuffingMode(), kBuffingSkin);
  EXPECT_FALSE(chain().FindStep<SurfaceBuffingComponent>());
  EXPECT_EQ(chain().GetSteps().size(), 2u);
  EXPECT_TRUE(media_->IsBeautyTypeEnabled(kBeautySkinBuffing));
  media_->SetBeautyType(kBeautySkinBuffing, false, false, kBuffingSkin);
  EXPECT_FALSE(media_->IsBeautyTypeEnabled(kBeautySkinBuffing));

  // With the mode locked, asking for surface buffing leaves the mode at kBuffingSkin.
  media_->SetBuffingModeLocked(true);
  media_->SetBeautyType(kBeautySkinBuffing, true, false, kBuffingSurface);
  EXPECT_EQ(media_->GetBuffingMode(), kBuffingSkin);
}

TEST_F(MediaSettingsTest, TypesMakeTheirStepsInKeyOrder) {
  // Neither switching off a type that has no step nor switching on type 12 may add to the chain,
  // so only the initial step remains.
  media_->SetBeautyType(kBeautyMosaic, false, false, 0);
  media_->SetBeautyType(12, true, false, 0);
  EXPECT_EQ(chain().GetSteps().size(), 1u);

  // The types are requested with mosaic first and auto filter last, the reverse of the order
  // checked below, so a chain that merely appended its steps would fail.
  for (int type :
       {kBeautyMosaic, kBeautyBodyShape, kBeautyFaceShape, kBeautyMakeup, kBeautyFaceBuffing,
        kBeautyBackground, kBeautyHairRecolor, kBeautySkinBuffing, kBeautyAutoFilter}) {
    media_->SetBeautyType(type, true, false, 13);
  }
  // KeyOf gives -1 for a missing step, which is never greater than another key. Each kind on the
  // right of a comparison must therefore be present as well as in place.
  EXPECT_LT(KeyOf<AutoFilterComponent>(), KeyOf<SurfaceBuffingComponent>());
  EXPECT_LT(KeyOf<SurfaceBuffingComponent>(), KeyOf<FaceBuffingComponent>());
  EXPECT_LT(KeyOf<FaceBuffingComponent>(), KeyOf<BeautyComposeComponent>());
  EXPECT_LT(KeyOf<BeautyComposeComponent>(), KeyOf<BeautyFilterComponent>());
  EXPECT_LT(KeyOf<BeautyFilterComponent>(), KeyOf<FaceShapeComponent>());
  EXPECT_LT(KeyOf<FaceShapeComponent>(), KeyOf<FaceEffectsMosaicingComponent>());
  EXPECT_EQ(chain().GetSteps().size(), 11u);
  // The last argument reaches the face shape step as a scale: 13 gave 3.0 in the loop, and 15
  // gives 1.0 below on the step that already exists.
  EXPECT_FLOAT_EQ(chain().FindStep<FaceShapeComponent>()->GetParamScale(), 3.0f);
  media_->SetBeautyType(kBeautyFaceShape, true, false, 15);
  EXPECT_FLOAT_EQ(chain().FindStep<FaceShapeComponent>()->GetParamScale(), 1.0f);
  for (int type : {kBeautyMosaic, kBeautyFaceBuffing, kBeautyBackground, kBeautyHairRecolor}) {
    EXPECT_TRUE(media_->IsBeautyTypeEnabled(type)) << type;
    media_->SetBeautyType(type, false, false, 0);
    EXPECT_FALSE(media_->IsBeautyTypeEnabled(type)) << type;
  }
  EXPECT_EQ(chain().GetSteps().size(), 11u);  // Switched off, never removed.
}

// The automatic face shape has no step of its own: it switches the estimator of the face
// algorithm, once that is there (face shaping makes it), and reads back as the estimator's state.
TEST_F(MediaSettingsTest, AutoFaceShapeSwitchesTheFaceAlgorithmsEstimator) {
  // The face algorithm is not there yet, so this request has no effect and the type reads back as
  // off.
  media_->SetBeautyType(kBeautyAutoFaceShape, true, false, 0);
  EXPECT_FALSE(media_->IsBeautyTypeEnabled(kBeautyAutoFaceShape));
  media_->SetBeautyType(kBeautyFaceShape, true, false, 0);
  const auto face =
      media_->GetAlgEngine()->GetAlgorithmAs<algorithm::AlgFaceAai>(algorithm::kAlgBizFaceAai);
  ASSERT_NE(face, nullptr);
  // Taken after face shaping has added its own steps, so the later comparison shows only what the
  // automatic switch does to the chain.
  const size_t steps = chain().GetSteps().size();
  media_->SetBeautyType(kBeautyAutoFaceShape, true, false, 0);
  EXPECT_TRUE(face->IsAutoFaceShapeOn());
  EXPECT_TRUE(media_->IsBeautyTypeEnabled(kBeautyAutoFaceShape));
  EXPECT_EQ(chain().GetSteps().size(), steps);
  media_->SetBeautyType(kBeautyAutoFaceShape, false, false, 0);
  EXPECT_FALSE(face->IsAutoFaceShapeOn());
  EXPECT_FALSE(media_->IsBeautyTypeEnabled(kBeautyAutoFaceShape));
}

TEST_F(MediaSettingsTest, ParamsReachTheirComponents) {
  EXPECT_EQ(media_->GetBeautyParam(0), 0);
  EXPECT_EQ(media_->GetBeautyParam(25), 0);
  media_->SetBeautyParam(BellisBeautyParamEyeBags, 0.2f);  // No face buffing yet: nothing kept.
  EXPECT_EQ(media_->GetBeautyParam(BellisBeautyParamEyeBags), 0);

  media_->SetBeautyType(kBeautyFaceBuffing, true, false, 0);
  // Wrinkles are stored as the face buffing step's first overall value, while white teeth below
  // are found under the name u_WhiteTeeth.
  media_->SetBeautyParam(BellisBeautyParamWrinkles, 0.5f);
  media_->SetBeautyParam(BellisBeautyParamEyeBags, 0.2f);
  auto face = chain().FindStep<FaceBuffingComponent>();
  EXPECT_FLOAT_EQ(face->GetEyeBags(), 0.2f);
  EXPECT_FLOAT_EQ(face->GetOverallFirst(), 0.5f);
  EXPECT_FLOAT_EQ(media_->GetBeautyParam(BellisBeautyParamEyeBags), 0.2f);
  EXPECT_FLOAT_EQ(media_->GetBeautyParam(BellisBeautyParamWrinkles), 0.5f);
  media_->SetBeautyParam(BellisBeautyParamWhiteTeeth, 0.3f);
  EXPECT_FLOAT_EQ(face->GetValue("u_WhiteTeeth"), 0.3f);

  // Only face buffing has been switched on so far, yet the filter step is present once these two
  // values are set and holds both.
  media_->SetBeautyParam(BellisBeautyParamWhitening, 0.6f);
  media_->SetBeautyParam(BellisBeautyParamSaturation, 0.4f);
  auto filter = chain().FindStep<BeautyFilterComponent>();
  EXPECT_FLOAT_EQ(filter->GetWhiteningAlpha(), 0.6f);
  EXPECT_FLOAT_EQ(filter->GetSaturation(), 0.4f);

  media_->SetBeautyType(kBeautyMosaic, true, false, 0);
  // The value decides the state too: at 0.005 mosaic reads as off although it was just switched
  // on. A negative value such as -0.5 is accepted and marks the step as negative.
  media_->SetBeautyParam(BellisBeautyParamMosaic, 0.005f);
  EXPECT_FALSE(media_->IsBeautyTypeEnabled(kBeautyMosaic));
  media_->SetBeautyParam(BellisBeautyParamMosaic, -0.5f);
  EXPECT_TRUE(chain().FindStep<FaceEffectsMosaicingComponent>()->IsNegative());
}

TEST_F(MediaSettingsTest, AutoFilterRestoresTheUserSettingsOnce) {
  // Engines take the registered algorithms when they are made.
  algorithm::RegisterAnalysisAlgorithms();
  // Replaces the engine the fixture prepared before registration. SetUp has already run for that
  // one, so it is called again for the new engine.
  media_ = BeautyMediaEngine::Create(false);
  SetUp();
  ASSERT_TRUE(media_->GetAlgEngine()->CheckBizInit(algorithm::kAlgBizAutoFilter));
  media_->SetBeautyType(kBeautyWhitening, true, false, 0);
  media_->SetBeautyParam(BellisBeautyParamWhitening, 0.6f);
  ASSERT_TRUE(media_->IsBeautyTypeEnabled(kBeautyWhitening));

  // Enabling the auto filter saves the user's whitening of 0.6, sets it to 0 and turns skin
  // buffing on. Disabling it brings back 0.6 and turns buffing off again.
  media_->SetBeautyType(kBeautyAutoFilter, true, false, 0);
  EXPECT_TRUE(media_->IsBeautyTypeEnabled(kBeautyAutoFilter));
  EXPECT_TRUE(media_->IsBeautyTypeEnabled(kBeautySkinBuffing));
  EXPECT_EQ(media_->GetBeautyParam(BellisBeautyParamWhitening), 0);
  // A second enable keeps the first backup rather than the zeroed values.
  media_->SetBeautyType(kBeautyAutoFilter, true, false, 0);

  media_->SetBeautyType(kBeautyAutoFilter, false, false, 0);
  EXPECT_FLOAT_EQ(media_->GetBeautyParam(BellisBeautyParamWhitening), 0.6f);
  EXPECT_TRUE(media_->IsBeautyTypeEnabled(kBeautyWhitening));
  EXPECT_FALSE(media_->IsBeautyTypeEnabled(kBeautySkinBuffing));

  // The backup is used up by the first disable. Were it still held, this second one would
  // overwrite the new 0.1 with 0.6.
  media_->SetBeautyParam(BellisBeautyParamWhitening, 0.1f);
  media_->SetBeautyType(kBeautyAutoFilter, false, false, 0);
  EXPECT_FLOAT_EQ(media_->GetBeautyParam(BellisBeautyParamWhitening), 0.1f);
}

TEST_F(MediaSettingsTest, LutAndShapeSettersLog) {
  media_->SetLutImage("/none.png", true);
  // Counts of exactly 1 also catch a setter that logs twice. The scale is printed with six
  // decimals, so 0.5 appears as 0.500000.
  EXPECT_EQ(log_.Count("SetLutImage:/none.png flip:true"), 1);
  media_->UpdateBodyShapeType(3, 0.5f);
  EXPECT_EQ(log_.Count("UpdateBodyShapeType:3 scale:0.500000"), 1);
  media_->SetBeautyType(kBeautyFaceShape, true, false, 12);
  media_->UpdateFaceShape(1, 0.25f);
  // Setting an image earlier did not enable the LUT type; that takes its own SetBeautyType call.
  EXPECT_FALSE(media_->IsBeautyTypeEnabled(kBeautyLut));
  media_->SetBeautyType(kBeautyLut, true, false, 0);
  EXPECT_TRUE(media_->IsBeautyTypeEnabled(kBeautyLut));
}

}  // namespace
}  // namespace bellis
