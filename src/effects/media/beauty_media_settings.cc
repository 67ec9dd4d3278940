// The media engine's beauty types, params, lookup and shape settings.

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "effects/base/engine_registry.h"
#include "effects/base/log.h"
#include "effects/components/beauty_filter_component.h"
#include "effects/components/buffing_components.h"
#include "effects/components/face_filter_components.h"
#include "effects/components/face_retouch_components.h"
#include "effects/components/makeup_components.h"
#include "effects/components/mask_components.h"
#include "effects/components/shape_components.h"
#include "effects/media/beauty_media_engine.h"
#include "effects/stats/biz_stat_helper.h"
#include "nexo/effects/bellis_engine.h"
#include "vision/analysis/alg_autofilter.h"
#include "vision/faceshape/alg_face_aai.h"

namespace bellis {
namespace {

// Appended straight to EngineRegistry::kLookupsFolder when whitening is switched on, so that
// folder constant has to bring its own separator.
constexpr const char* kWhiteningLookup = "zorv_white.png";

// The face-shape parameter scale of a mode.
float FaceShapeScale(int mode) {
  // Modes 12, 13 and 14 strengthen the shape params 2, 3 and 4 times; any other mode, 0 included,
  // leaves them at their own size.
  switch (mode) {
    case 12:
      return 2.0f;
    case 13:
      return 3.0f;
    case 14:
      return 4.0f;
    default:
      return 1.0f;
  }
}

// The strength nearest to minus infinity that a param is drawn at.
constexpr float kLowestDrawnParam = -1.0f;

// The params of the colour stage and their setters.
constexpr std::pair<int, void (BeautyFilterComponent::*)(float)> kFilterParams[] = {
    {BellisBeautyParamWhitening, &BeautyFilterComponent::SetWhiteningAlpha},
    {BellisBeautyParamLutAlpha, &BeautyFilterComponent::SetLutAlpha},
    {BellisBeautyParamSkinRed, &BeautyFilterComponent::SetSkinRed},
    {BellisBeautyParamSaturation, &BeautyFilterComponent::SetSaturation},
    {BellisBeautyParamContrast, &BeautyFilterComponent::SetContrast},
};

// Sets a param of the colour stage; false for any other.
bool SetFilterParam(BeautyFilterComponent& filter, int param, float value) {
  // The result tells ApplyParam whether the param was taken here or has to go on to the mosaic or
  // the face step.
  for (const auto& [known, setter] : kFilterParams) {
    if (known == param) {
      (filter.*setter)(value);
      return true;
    }
  }
  return false;
}

// The params of face retouching; the second overall value also sets the compose intensity.
void SetFaceParam(FaceBuffingComponent& face, const SharedRef<BeautyComposeComponent>& compose,
                  int param, float value) {
  switch (param) {
    case BellisBeautyParamEyeBags:
      return face.SetEyeBags(value);
    case BellisBeautyParamNasolabialFolds:
      return face.SetNasolabialFolds(value);
    case BellisBeautyParamWhiteTeeth:
      return face.SetWhiteTeeth(value);
    case BellisBeautyParamLipstick:
      return face.SetLipstick(value);
    case BellisBeautyParamBlush:
      return face.SetBlush(value);
    case BellisBeautyParamLipstickColor: {
      // One number: the colour's strength; its hue stays.
      Vec4 colour = face.GetLipstickColorParam();
      // The setter takes the whole colour, so the present one is read first and written back with
      // a new w; x, y and z stay as they were.
      colour.w = value;
      return face.SetLipstickColorParam(colour);
    }
    case BellisBeautyParamLipstickGloss:
      return face.SetLipstickGlossParam(value);
    case BellisBeautyParamLipstickBrightness:
      return face.SetLipstickBrightnessParam(value);
    case BellisBeautyParamBrightenEye:
      return face.SetBrightenEye(value);
    // Wrinkles and face brightening share one setter with two values. Each case reads the other's
    // value back, so that setting one does not reset the other.
    case BellisBeautyParamWrinkles:
      return face.SetOverall(value, face.GetOverallSecond());
    case BellisBeautyParamBrightenFace:
      face.SetOverall(face.GetOverallFirst(), value);
      // The compose step may be missing; the face step has its value by then either way.
      if (compose) compose->SetIntensity(value);
      return;
    case BellisBeautyParamNeck:
      return face.SetNeck(value);
    case BellisBeautyParamForehead:
      return face.SetForehead(value);
    default:
      return;
  }
}

}  // namespace

// Returns the chain's step of type T, making it under `key` when `create` is set. Callers pass
// their `enable` as `create`, so switching off an effect that was never used adds nothing to the
// chain. The result is null when there was nothing to find and nothing was made, so check it
// before use. A new step is not switched on or off here; that is left to the caller.
template <class T>
SharedRef<T> BeautyMediaEngine::FindOrCreateStep(bool create, int key) {
  SharedRef<T> step = FindStep<T>();
  if (!step && create && mRenderChain) {
    step = MakeRef<T>(mEngine.get(), mAlgEngine);
    mRenderChain->AddStep(step, key);
  }
  return step;
}

// A borrowed pointer that may be null; callers test it on each use and do not keep it.
BizStatHelper* BeautyMediaEngine::Stats() const { return mEngine->GetBizStatHelper().get(); }

// Finds the buffing step of the current mode only. A step of the other kind counts as missing,
// which makes SetSkinBuffing build the right one after a change of mode.
SharedRef<RenderComponent> BeautyMediaEngine::FindBuffingStep() const {
  if (!mRenderChain) return nullptr;
  for (const SharedRef<RenderComponent>& step : mRenderChain->GetSteps()) {
    const bool surface = Component::IsKindOf(step.get(), SurfaceBuffingComponent::GetTypeId());
    const bool skin = Component::IsKindOf(step.get(), SkinBuffingComponent::GetTypeId());
    // A surface step can also pass the test for skin buffing, so skin mode has to rule it out
    // explicitly.
    if (mBuffingMode == kBuffingSkin ? (skin && !surface) : surface) return step;
  }
  return nullptr;
}

void BeautyMediaEngine::SetSkinBuffing(bool enable, int mode) {
  const int entry_mode = mBuffingMode;
  // A mode of 0 or less keeps the present one, as does a locked mode. SetAutoFilter relies on this
  // when it passes 0 to switch buffing without choosing a kind.
  if (mode > 0 && !mBuffingModeLocked) mBuffingMode = mode;
  SharedRef<RenderComponent> step = FindBuffingStep();
  if ((enable && !step) || mode != entry_mode) {
    if (!step) {
      if (mBuffingMode == kBuffingSkin) {
        step = MakeRef<SkinBuffingComponent>(mEngine.get(), mAlgEngine);
      } else {
        step = MakeRef<SurfaceBuffingComponent>(mEngine.get(), mAlgEngine);
      }
    }
    // What is under the key goes first, so that a step of the former kind does not stay beside the
    // new one. `step` holds a reference, so an existing step outlives its removal and goes back in
    // with its settings.
    mRenderChain->RemoveStep(kStepBuffing);
    mRenderChain->AddStep(step, kStepBuffing);
  }
  // Switching off a buffing that was never made only reports.
  if (step) step->SetEnabled(enable);
}

void BeautyMediaEngine::SetAutoFilter(bool enable) {
  // Read before the step is switched below, so that it tells the state before this call.
  const bool was_on = IsBeautyTypeEnabled(kBeautyAutoFilter);
  if (SharedRef<AutoFilterComponent> step =
          FindOrCreateStep<AutoFilterComponent>(enable, kStepAutoFilter)) {
    step->SetEnabled(enable);
  }
  auto algorithm =
      mAlgEngine->GetAlgorithmAs<algorithm::AlgAutofilter>(algorithm::kAlgBizAutoFilter);
  // Without the algorithm there is nowhere to keep the user's settings, so they are neither zeroed
  // nor restored.
  if (!algorithm) return;
  algorithm->SetEnabled(enable);
  if (enable) {
    // A second enable must not overwrite the user's settings with the zeroed ones.
    if (was_on) return;
    // The snapshot has to be complete before the calls below change the same settings. With
    // whitening at 0.6, 0.6 is saved, 0 is drawn while the auto filter is on, and 0.6 returns when
    // it goes off. A param without a component is saved as 0.
    algorithm::AutoFilterBeautySettings saved;
    saved.valid = true;
    saved.skin_whiting_enabled = IsBeautyTypeEnabled(kBeautyWhitening);
    saved.skin_buffing_enabled = IsBeautyTypeEnabled(kBeautySkinBuffing);
    saved.skin_whiting = GetBeautyParam(BellisBeautyParamWhitening);
    saved.skin_red = GetBeautyParam(BellisBeautyParamSkinRed);
    saved.skin_buffing = GetBeautyParam(BellisBeautyParamSkinSmoothing);
    saved.skin_sharpen = GetBeautyParam(BellisBeautyParamSharpening);
    algorithm->SaveBeautySettings(saved);
    // Buffing is switched on with its smoothing and sharpening left as they are; only whitening
    // and skin red go to 0.
    SetBeautyType(kBeautySkinBuffing, true, false, 0);
    SetBeautyParam(BellisBeautyParamWhitening, 0);
    SetBeautyParam(BellisBeautyParamSkinRed, 0);
    return;
  }
  const algorithm::AutoFilterBeautySettings saved = algorithm->TakeBeautySettings();
  if (!saved.valid) return;
  // Types come before params: SetBeautyParam drops a value whose component does not exist, and
  // switching a type on is what makes the buffing component.
  SetBeautyType(kBeautyWhitening, saved.skin_whiting_enabled, false, 0);
  SetBeautyType(kBeautySkinBuffing, saved.skin_buffing_enabled, false, 0);
  SetBeautyParam(BellisBeautyParamWhitening, saved.skin_whiting);
  SetBeautyParam(BellisBeautyParamSkinRed, saved.skin_red);
  SetBeautyParam(BellisBeautyParamSkinSmoothing, saved.skin_buffing);
  SetBeautyParam(BellisBeautyParamSharpening, saved.skin_sharpen);
}

// Switches one effect. `mode` matters to buffing, makeup and face shape alone. The auto filter
// comes back into this method for whitening and buffing, so one call can report several switches
// to the statistics.
void BeautyMediaEngine::SetBeautyType(int type, bool enable, bool /*unused*/, int mode) {
  switch (type) {
    case kBeautySkinBuffing:
      SetSkinBuffing(enable, mode);
      break;
    case kBeautyFaceBuffing:
      if (auto step = FindOrCreateStep<FaceBuffingComponent>(enable, kStepFaceBuffing)) {
        step->SetEnabled(enable);
      }
      if (auto compose = FindOrCreateStep<BeautyComposeComponent>(enable, kStepCompose)) {
        compose->SetFaceBuffingEnabled(enable);
      }
      break;
    case kBeautyMakeup:
      if (auto step = FindOrCreateStep<MakeupComponent>(enable, kStepMakeup)) {
        step->SetEnabled(enable);
        step->mode = mode;
      }
      // The eyebrow step follows the makeup switch where there is one; it is not made here.
      if (auto eyebrow = FindStep<EyeBrowShapeComponent>()) eyebrow->SetEnabled(enable);
      break;
    case kBeautyFaceShape:
      if (auto step = FindOrCreateStep<FaceShapeComponent>(enable, kStepFaceShape)) {
        step->SetShapeEnabled(enable);
        step->SetParamScale(FaceShapeScale(mode));
      }
      break;
    case kBeautyWhitening:
      // Whitening and the lookup are two switches of one shared colour step, so neither may
      // disable the step itself. It is only looked up here; without it the call just reports.
      if (auto filter = FindStep<BeautyFilterComponent>()) {
        if (enable) {
          // Under this engine's own root first, then the application's process-wide one.
          filter->SetWhiteningEnabled(
              true, mEngine->GetFileUtil()->GetFullPath(
                        std::string(EngineRegistry::kLookupsFolder) + kWhiteningLookup));
        } else {
          filter->SetWhiteningEnabled(false);
        }
      }
      break;
    case kBeautyLut:
      if (auto filter = FindStep<BeautyFilterComponent>()) filter->SetLutEnabled(enable);
      break;
    case kBeautyBackground:
      if (auto step = FindOrCreateStep<BackgroundProcessComponent>(enable, kStepBackground)) {
        step->SetEnabled(enable);
        // The picture set for the background goes behind the person of the process instead.
        if (enable && mSegmentBgNode) step->SetBackgroundTexture(GetSegmentBackgroundPicture());
        // A picture asked for that could not be read stands for none behind the person.
        if (enable) step->SetPictureUnreadable(!mSegmentBgProblem.empty());
      }
      // Has to follow the block above, which takes the picture while the segment background still
      // exists.
      if (enable) RemoveSegmentBackground();
      break;
    case kBeautyBodyShape:
      if (auto step = FindOrCreateStep<BodyShapeComponent>(enable, kStepBodyShape)) {
        step->SetShapeEnabled(enable);
      }
      break;
    case kBeautyHairRecolor:
      if (auto step = FindOrCreateStep<HairRecolorComponent>(enable, kStepHairRecolor)) {
        step->SetEnabled(enable);
      }
      break;
    case kBeautyAutoFilter:
      SetAutoFilter(enable);
      break;
    case kBeautyMosaic:
      if (auto step = FindOrCreateStep<FaceEffectsMosaicingComponent>(enable, kStepMosaic)) {
        step->SetEnabled(enable);
      }
      break;
    case kBeautyAutoFaceShape:
      // No component: the face algorithm's estimator chooses the strengths that face shaping
      // draws. The algorithm is there once anything subscribed to it (the application-facing
      // type subscribes to its status first).
      if (auto face =
              mAlgEngine->GetAlgorithmAs<algorithm::AlgFaceAai>(algorithm::kAlgBizFaceAai)) {
        face->SetAutoFaceShape(enable);
      }
      break;
    default:
      break;
  }
  // Reported whatever became of the switch, even for a type that no case handles.
  if (BizStatHelper* stats = Stats()) stats->OnBeautyTypeSwitch(type, enable);
}

// Tells whether the component that draws a param exists. ApplyParam and GetBeautyParam use the
// component without a null check on the strength of this answer, so a param given a new component
// must be changed here and there together.
bool BeautyMediaEngine::HasParamComponent(int param) const {
  switch (param) {
    case BellisBeautyParamSkinSmoothing:
    case BellisBeautyParamSharpening:
      return static_cast<bool>(FindBuffingStep());
    case BellisBeautyParamWhitening:
    case BellisBeautyParamLutAlpha:
    case BellisBeautyParamSkinRed:
    case BellisBeautyParamSaturation:
    case BellisBeautyParamContrast:
      return static_cast<bool>(FindStep<BeautyFilterComponent>());
    case BellisBeautyParamMosaic:
      return static_cast<bool>(FindStep<FaceEffectsMosaicingComponent>());
    case BellisBeautyParamLRate:
    case BellisBeautyParamARate:
    case BellisBeautyParamBRate:
      return static_cast<bool>(FindStep<AutoFilterComponent>());
    default:
      // Any other number in the range belongs to face retouching; one outside it gives false
      // without a lookup.
      return param >= 1 && param <= kBeautyParamCount &&
             static_cast<bool>(FindStep<FaceBuffingComponent>());
  }
}

// Stores the user's value and draws it scaled by the share that shedding leaves. Smoothing set to
// 0.8 at a share of 0.5 is drawn at 0.4, while GetBeautyParam still returns 0.8.
void BeautyMediaEngine::SetBeautyParam(int param, float value) {
  if (BizStatHelper* stats = Stats()) stats->OnBeautyParamChanged(param, value);
  // The range check guards the index into mParams. The three rates are read from the auto filter's
  // component and cannot be set. A param without a component is dropped, not kept for later,
  // though the statistics have seen it.
  if (param < 1 || param > kBeautyParamCount || param == BellisBeautyParamLRate ||
      param == BellisBeautyParamARate || param == BellisBeautyParamBRate ||
      !HasParamComponent(param)) {
    return;
  }
  mParams[param] = value;
  ApplyParam(param, value * KeptShare(param));
}

// Requires HasParamComponent(param) to be true. `value` already includes the shed share, and
// mParams is left alone.
void BeautyMediaEngine::ApplyParam(int param, float value) {
  // The settings hold a param to at most 1 and keep a negative value as it came (the mosaic reads
  // its sign); a component draws it no further from 0 on that side than on the other, where the
  // colour stage's formulas end (no colour, no contrast at -1) instead of turning the picture's
  // colours inside out.
  value = std::max(value, kLowestDrawnParam);
  if (param == BellisBeautyParamSkinSmoothing || param == BellisBeautyParamSharpening) {
    // The cast holds for both kinds of buffing, since the surface step is used through the skin
    // step's interface.
    auto buffing = StaticRefCast<SkinBuffingComponent>(FindBuffingStep());
    if (param == BellisBeautyParamSkinSmoothing) {
      buffing->SetSmoothStrength(value);
    } else {
      buffing->SetSharpenStrength(value);
    }
    return;
  }
  // The colour step being there does not mean the param is its own; a false from SetFilterParam
  // lets the others go on.
  if (auto filter = FindStep<BeautyFilterComponent>();
      filter && SetFilterParam(*filter, param, value)) {
    return;
  }
  if (param == BellisBeautyParamMosaic) {
    return FindStep<FaceEffectsMosaicingComponent>()->SetIntensity(value);
  }
  SetFaceParam(*FindStep<FaceBuffingComponent>(), FindStep<BeautyComposeComponent>(), param, value);
}

// 1 draws a param as set and 0 leaves it out. Smoothing and sharpening share one value because one
// step draws both.
float BeautyMediaEngine::KeptShare(int param) const {
  switch (param) {
    case BellisBeautyParamWhitening:
      return mWhiteningKept;
    case BellisBeautyParamSkinSmoothing:
    case BellisBeautyParamSharpening:
      return mSmoothingKept;
    default:
      return 1;
  }
}

// Empty unless the effect has a setting above 0 and its share has reached 0, so a fade still under
// way gives no reason. Sharpening at 0.3 is enough for buffing even with smoothing at 0. Types
// that are not shed give an empty string.
std::string BeautyMediaEngine::ShedReason(int type) const {
  bool set = false;
  float kept = 1;
  if (type == kBeautyWhitening) {
    set = mParams[BellisBeautyParamWhitening] > 0;
    kept = mWhiteningKept;
  } else if (type == kBeautySkinBuffing) {
    set = mParams[BellisBeautyParamSkinSmoothing] > 0 || mParams[BellisBeautyParamSharpening] > 0;
    kept = mSmoothingKept;
  }
  if (!set || kept > 0) return {};
  return "it is left out while the frames are short of processor (shedding level " +
         std::to_string(mShedLevel) + ")";
}

// Each call moves the shares one step towards their goals: with kShedFadeFrames at 4, whitening
// would go 1, 0.75, 0.5, 0.25, 0. A reversed goal turns the fade round from where it stands,
// without a jump.
void BeautyMediaEngine::FadeShedEffects() {
  constexpr float kStep = 1.0f / kShedFadeFrames;
  // Returns true when the share moved, so that params are applied again only on those frames.
  const auto fade = [kStep](float& kept, bool shed) {
    const float goal = shed ? 0.0f : 1.0f;
    if (kept == goal) return false;
    kept = goal > kept ? std::min(goal, kept + kStep) : std::max(goal, kept - kStep);
    // The steps' rounding would leave a trace of a share at the end of a fade.
    if (std::abs(kept - goal) < kStep / 2) kept = goal;
    return true;
  };
  // Starts from the stored value each time, so the shares do not multiply up over a fade. Without
  // a component the share still moves, and SetBeautyParam uses it once there is one.
  const auto apply = [this](int param) {
    if (HasParamComponent(param)) ApplyParam(param, mParams[param] * KeptShare(param));
  };
  // Whitening goes from level 1 up, smoothing and sharpening from level 2 up; falling from 2 to 1
  // brings back the latter two alone.
  if (fade(mWhiteningKept, mShedLevel >= 1)) apply(BellisBeautyParamWhitening);
  if (fade(mSmoothingKept, mShedLevel >= 2)) {
    apply(BellisBeautyParamSkinSmoothing);
    apply(BellisBeautyParamSharpening);
  }
}

// Returns the value as set, without the shed share, or 0 for a number out of range or a param
// whose component is missing.
float BeautyMediaEngine::GetBeautyParam(int param) const {
  if (param < 1 || param > kBeautyParamCount || !HasParamComponent(param)) return 0;
  if (param == BellisBeautyParamLRate || param == BellisBeautyParamARate ||
      param == BellisBeautyParamBRate) {
    SharedRef<AutoFilterComponent> filter = FindStep<AutoFilterComponent>();
    if (param == BellisBeautyParamLRate) return filter->GetLRate();
    return param == BellisBeautyParamARate ? filter->GetARate() : filter->GetBRate();
  }
  return mParams[param];
}

// The path goes to the colour step alone and is not kept here, so without that step it is only
// reported and logged.
void BeautyMediaEngine::SetLutImage(const std::string& path, bool flip) {
  if (BizStatHelper* stats = Stats()) stats->OnLutPathChanged(path);
  if (auto filter = FindStep<BeautyFilterComponent>()) filter->SetLutImage(path, flip);
  BELLIS_LOGD("SetLutImage:%s flip:%s", path.c_str(), flip ? "true" : "false");
}

// A value that comes before the face-shape step exists is reported but not kept; switch
// kBeautyFaceShape on first.
void BeautyMediaEngine::UpdateFaceShape(int shape_type, float value) {
  if (BizStatHelper* stats = Stats()) stats->OnFaceShapeParamChanged(shape_type, value);
  if (auto shape = FindStep<FaceShapeComponent>()) shape->SetShapeParam(shape_type, value);
}

// As with the face, the body-shape step has to exist before its values can take hold.
void BeautyMediaEngine::UpdateBodyShapeType(int shape_type, float scale) {
  if (BizStatHelper* stats = Stats()) stats->OnBodyShapeParamChanged(shape_type, scale);
  if (auto shape = FindStep<BodyShapeComponent>()) shape->SetShapeParam(shape_type, scale);
  BELLIS_LOGD("UpdateBodyShapeType:%d scale:%f", shape_type, scale);
}

}  // namespace bellis
