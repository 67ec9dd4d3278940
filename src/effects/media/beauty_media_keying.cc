// The media engine's background and effect switches: green or blue screen keying and colour
// cut-out (one background step), hair colour, AR writing, the AI segmentation's settings, power
// saving and the algorithms' input-angle mode. The keying measurements of the analysis
// algorithms reach their steps through feeds of the media engine, which keep the latest result
// and hand it over on the frame thread.

#include <algorithm>
#include <mutex>
#include <string>

#include "effects/base/log.h"
#include "effects/components/alg_link.h"
#include "effects/components/face_retouch_components.h"
#include "effects/components/green_screen_component.h"
#include "effects/components/mask_components.h"
#include "effects/media/beauty_media_engine.h"
#include "vision/analysis/alg_colorRange_cutout.h"
#include "vision/analysis/alg_green_screen.h"
#include "vision/framework/alg_segment_settings.h"

namespace bellis {
namespace {

// The render-chain keys: green screen and colour cut-out share the background key.
constexpr int kStepBackgroundKeying = 5;
constexpr int kStepArWriting = 800;

// The two names go to KeepSubscribed in UpdateKeyingFeeds, one with each feed handle.
constexpr const char* kGreenScreenFeed = "BeautyMediaGreenScreenFeed";
constexpr const char* kColorCutoutFeed = "BeautyMediaColorCutoutFeed";

// The backdrop hues of the colour types, in degrees; any other type is green.
float BackdropHue(int color_type) {
  switch (color_type) {
    case 1:
      return 240;  // Blue.
    case 2:
      return 180;  // Cyan.
    case 3:
      return 300;  // Magenta.
    case 4:
      return 60;  // Yellow.
    case 5:
      return 0;  // Red.
    default:
      return 120;  // Green.
  }
}

// -1..0 maps to 1/3..1 and 0..1 to 1..3.
float CutoutRange(float threshold) {
  // The slope changes with the sign so that both halves meet at 1 for a threshold of 0: -1 gives
  // 1/3, -0.5 gives 2/3, 0.5 gives 2 and 1 gives 3.
  const float range = threshold * (threshold < 0 ? 2.0f / 3.0f : 2.0f) + 1.0f;
  // Thresholds beyond -1..1 end at the nearer limit: 2 would give 5 and is held at 3.
  return std::clamp(range, 1.0f / 3.0f, 3.0f);
}

// Copies one analysis result into the form that the cut-out step takes in OnMeasured: the backdrop
// colour, the low and high limit of hue, saturation and value, and the background probability.
ColorCutoutBox ToBox(const algorithm::ColorRangeCutoutAlgData& data) {
  ColorCutoutBox box;
  box.hsv_st = Vec3{data.backdrop_hue, data.backdrop_saturation, data.backdrop_value};
  box.h_left = data.hue_low;
  box.h_right = data.hue_high;
  box.s_left = data.saturation_low;
  box.s_right = data.saturation_high;
  box.v_left = data.value_low;
  box.v_right = data.value_high;
  box.bg_prob = data.background_probability;
  return box;
}

}  // namespace

// Every call hands over all seven settings, so it replaces the whole configuration and not a part
// of it. Without a render chain it does nothing and keeps nothing for later.
void BeautyMediaEngine::SetGreenScreen(const std::string& path, bool enable_blue,
                                       bool background_flip_y, bool auto_threshold, float threshold,
                                       bool output_gray_mask, int background_process_type) {
  if (!mRenderChain) return;
  // An empty path alone does not end the keying: the process type must be transparent and no gray
  // mask wanted either. With an empty path and output_gray_mask set, the step is kept or created.
  if (path.empty() &&
      background_process_type == static_cast<int>(BackgroundProcessType::kTransparent) &&
      !output_gray_mask) {
    // Removal goes by the key, so it takes out whichever background step stands there, a colour
    // cut-out included.
    mRenderChain->RemoveStep(kStepBackgroundKeying);
    UpdateKeyingFeeds();
    return;
  }
  SharedRef<GreenScreenV2Component> step = FindStep<GreenScreenV2Component>();
  const bool created = !step;
  if (created) step = MakeRef<GreenScreenV2Component>(mEngine.get(), mAlgEngine);
  step->SetBackgroundImagePath(path);
  step->SetEnableBlue(enable_blue);
  step->SetBackgroundFlipY(background_flip_y);
  step->SetAutoThreshold(auto_threshold);
  step->SetThreshold(threshold);
  step->SetOutputGrayMask(output_gray_mask);
  step->SetBackgroundProcessType(background_process_type);
  // A new step joins the chain only once it is configured. One already there is just given the new
  // values, and its enabled state is left as it was.
  if (created) {
    step->SetEnabled(true);
    mRenderChain->AddStep(step, kStepBackgroundKeying);
  }
  // Comes last because it looks the step up in the chain and copies its blue and auto-threshold
  // settings to the algorithm.
  UpdateKeyingFeeds();
}

// The path decides what happens: an empty one removes the background step, the path already in use
// changes flip, hue and range in place and keeps the measured box, and another path builds a new
// step.
void BeautyMediaEngine::SetPureColorToBackground(const std::string& path, bool background_flip_y,
                                                 int color_type, float threshold) {
  if (!mRenderChain) return;
  if (path.empty()) {
    mRenderChain->RemoveStep(kStepBackgroundKeying);
    UpdateKeyingFeeds();
    return;
  }
  // The hue is handed on as a fraction of the full circle: blue is 240 / 360 = 2/3, the default
  // green 1/3.
  const float hue = BackdropHue(color_type) / 360.0f;
  const float range = CutoutRange(threshold);
  SharedRef<ColorRangeCutoutComponent> step = FindStep<ColorRangeCutoutComponent>();
  if (!step || step->GetBackgroundPath() != path) {
    // The step under the key may be a cut-out with another picture, or a green screen, which the
    // lookup by type above does not find. Removing by key covers both.
    mRenderChain->RemoveStep(kStepBackgroundKeying);
    {
      // A new backdrop starts from nothing measured, not from the old one's box.
      std::lock_guard lock(mKeyingMutex);
      mColorCutoutBox.reset();
    }
    step = MakeRef<ColorRangeCutoutComponent>(mEngine.get(), mAlgEngine);
    step->SetBackgroundPath(path);
    step->SetBackgroundFlipY(background_flip_y);
    step->SetHue(hue);
    step->SetRange(range);
    step->SetEnabled(true);
    mRenderChain->AddStep(step, kStepBackgroundKeying);
  } else {
    step->SetBackgroundFlipY(background_flip_y);
    step->SetHue(hue);
    step->SetRange(range);
  }
  UpdateKeyingFeeds();
}

// Asks from the outside inwards: is there an enabled step, was the frame rendered, did the step
// draw. The reason can stay empty on a false result when the step names none, so go by the return
// value; `why` may be null.
bool BeautyMediaEngine::DidBackgroundKeyingDraw(std::string* why) const {
  std::string reason;
  const bool drew = [&] {
    SharedRef<RenderComponent> step = FindStep<GreenScreenV2Component>();
    if (!step) step = FindStep<ColorRangeCutoutComponent>();
    if (!step || !step->IsEnabled()) {
      reason = "it is off";
      return false;
    }
    // Must precede DrewInLastRun, which speaks of the step's last run and so, without a rendered
    // frame, of an earlier one.
    if (!mRenderedLastFrame) {
      reason = "the frame was not rendered";
      return false;
    }
    if (step->DrewInLastRun()) return true;
    if (step->GetIdleReason() != nullptr) reason = step->GetIdleReason();
    return false;
  }();
  if (why != nullptr) *why = drew ? std::string() : std::move(reason);
  return drew;
}

// Derives both subscriptions and the algorithms' settings from the steps now in the chain, so it
// has to run after each change to a keying step, removal included.
void BeautyMediaEngine::UpdateKeyingFeeds() {
  const AlgLink link(mAlgEngine);
  SharedRef<GreenScreenV2Component> green = FindStep<GreenScreenV2Component>();
  const bool green_on = green && green->IsEnabled();
  // Called with false as well as true, so that the same line starts the feed and ends it.
  link.KeepSubscribed(green_on, mGreenScreenFeed, kGreenScreenFeed, mEngine.get(), this,
                      [this](const SharedRef<algorithm::GreenScreenAlgData>& data) {
                        // A null result leaves the last gain standing. The callback only stores
                        // the value under the mutex; ApplyKeyingMeasurements passes it to the
                        // step.
                        if (!data) return;
                        std::lock_guard lock(mKeyingMutex);
                        mGreenScreenGain = data->gain;
                      });
  if (green_on) {
    // The measurement looks at the channel that the step keys on.
    if (auto algorithm =
            mAlgEngine->GetAlgorithmAs<algorithm::AlgGreenScreen>(algorithm::kAlgBizGreenScreen)) {
      algorithm->SetEnableBlue(green->IsBlueEnabled());
      algorithm->SetAutoThreshold(green->IsAutoThreshold());
    }
  }

  SharedRef<ColorRangeCutoutComponent> cutout = FindStep<ColorRangeCutoutComponent>();
  const bool cutout_on = cutout && cutout->IsEnabled();
  link.KeepSubscribed(cutout_on, mColorCutoutFeed, kColorCutoutFeed, mEngine.get(), this,
                      [this](const SharedRef<algorithm::ColorRangeCutoutAlgData>& data) {
                        if (!data) return;
                        std::lock_guard lock(mKeyingMutex);
                        // The box is replaced as a whole under the lock, so a reader never sees
                        // limits of two different results mixed.
                        mColorCutoutBox = ToBox(*data);
                      });
  if (cutout_on) {
    // The algorithm takes both values within 0..1, as the step does.
    if (auto algorithm = mAlgEngine->GetAlgorithmAs<algorithm::AlgColorRangeCutout>(
            algorithm::kAlgBizColorRangeCutout)) {
      algorithm->SetBackdropHue(cutout->GetHue());
      algorithm->SetThreshold(cutout->GetRange());
    }
  }
}

// Returns before taking the lock when neither feed exists. The kept values are not cleared on
// hand-over, so each call gives the steps the latest result again until a newer one arrives.
void BeautyMediaEngine::ApplyKeyingMeasurements() {
  if (!mGreenScreenFeed && !mColorCutoutFeed) return;
  std::lock_guard lock(mKeyingMutex);
  if (mGreenScreenGain) {
    if (SharedRef<GreenScreenV2Component> green = FindStep<GreenScreenV2Component>()) {
      green->SetMeasuredGain(*mGreenScreenGain);
    }
  }
  if (mColorCutoutBox) {
    if (SharedRef<ColorRangeCutoutComponent> cutout = FindStep<ColorRangeCutoutComponent>()) {
      cutout->OnMeasured(*mColorCutoutBox);
    }
  }
}

// Reaches only a hair step that is already in the chain; otherwise the colour is dropped. Each
// channel is held within 0..1, so a red of 1.4 becomes 1.
void BeautyMediaEngine::SetHairColor(float red, float green, float blue) {
  if (SharedRef<HairRecolorComponent> hair = FindStep<HairRecolorComponent>()) {
    hair->SetColor(Vec3{std::clamp(red, 0.0f, 1.0f), std::clamp(green, 0.0f, 1.0f),
                        std::clamp(blue, 0.0f, 1.0f)});
  }
}

// The step is created on the first enabling call. Disabling keeps it in the chain, switched off,
// and still passes the mode on; disabling before it exists does nothing.
void BeautyMediaEngine::SetARWriting(bool enable, int mode) {
  if (!mRenderChain) return;
  SharedRef<ArWritingComponent> writing = FindStep<ArWritingComponent>();
  if (!writing && enable) {
    writing = MakeRef<ArWritingComponent>(mEngine.get(), mAlgEngine);
    mRenderChain->AddStep(writing, kStepArWriting);
  }
  if (!writing) return;
  writing->SetEnabled(enable);
  writing->SetRenderMode(mode);
}

void BeautyMediaEngine::SetAISegmentForegroundPadding(int padding) {
  std::shared_ptr<algorithm::AlgBizBase> segmentation =
      mAlgEngine->GetAlgorithm(algorithm::kAlgBizAiSegment);
  // A missing algorithm, or one without these settings, gives null here and is skipped. The shared
  // pointer above keeps the object alive while the raw pointer is used.
  if (auto* settings = dynamic_cast<algorithm::AlgAiSegmentSettings*>(segmentation.get())) {
    settings->foreground_padding.store(padding);
  }
}

void BeautyMediaEngine::SetSegmentBackgroundProcessType(int type) {
  if (SharedRef<BackgroundProcessComponent> process = FindStep<BackgroundProcessComponent>()) {
    process->SetBackgroundProcessType(type);
  }
}

void BeautyMediaEngine::SetSegmentPerformanceMode(int mode) {
  mAlgEngine->segment_performance_mode = mode;
}

void BeautyMediaEngine::SetPowerSaving(bool on) {
  // A repeated call with the same state returns here, so it does not set the buffing mode again.
  if (on == mBuffingModeLocked) return;
  mBuffingModeLocked = on;
  mAlgEngine->power_saving = on;
  mBuffingMode = on ? kBuffingSkin : kBuffingSurface;
}

void BeautyMediaEngine::SetAlgInputMode(int mode) {
  if (mAlgEngine) mAlgEngine->SetAlgInputMode(mode);
}

}  // namespace bellis
