// The settings: every setter queues an action; the frame thread drains the queue before each
// frame and applies the actions in order.

#include <algorithm>
#include <utility>

#include "effects/api/beauty_type_map.h"
#include "effects/api/bellis_engine_state.h"
#include "effects/api/settings_actions.h"
#include "effects/api/settings_queue.h"
#include "effects/api/settings_values.h"
#include "effects/base/log.h"
#include "effects/components/makeup_components.h"
#include "nexo/effects/bellis_engine.h"

namespace bellis {
namespace {

// The makeup types that resetAllMakeupType clears, and the defaults of a cleared one.
constexpr int kResetMakeupTypes = 10;
// Used by the setMakeupWithType overload that has no rate, and for the cleared types of a reset.
constexpr int kDefaultMakeupFps = 20;

// Several flags are queued as 0 or 1 and others as plain bools. The frame thread reads both kinds
// with BoolValue, so that function has to keep accepting both.
int32_t Bit(bool value) { return value ? 1 : 0; }

// An absent path and an empty one become the same value here, so the code that applies the action
// cannot tell them apart.
std::string PathOrEmpty(const std::optional<std::string>& path) { return path.value_or(""); }

// A path list from the stored array: empty unless its first path is non-empty.
std::vector<std::string> MakeupPaths(const BellisSettings& settings) {
  // The first path decides for the whole list: {"", "a"} gives an empty list, while {"a", ""} is
  // returned with both entries.
  std::vector<std::string> paths = ArrayValue(settings, "path");
  if (paths.empty() || paths.front().empty()) return {};
  return paths;
}

}  // namespace

// Every setter ends here. True means that the action was queued, not that it has taken effect;
// that happens when UpdateSettingsInternal next drains the queue. `refusal` may be null and is
// written just when the answer is false.
bool BellisEngine::addSettings(BellisSettings settings, std::string* refusal) {
  if (std::string why = RefusalOf(settings); !why.empty()) {
    // Logged before the move below, which leaves `why` without a dependable value.
    BELLIS_LOGW("%s", why.c_str());
    if (refusal != nullptr) *refusal = std::move(why);
    return false;
  }
  // Works on this function's own copy of the settings, and before the lock, so the mutex is held
  // just for the push.
  CapSettings(settings);
  // UpdateSettingsInternal takes the queue under the same mutex, which lets setters run on other
  // threads than the frame thread.
  std::lock_guard lock(state_->mutex);
  state_->settings.Push(std::move(settings));
  return true;
}

// Queues no "mode" entry, so the frame thread's IntegerValue decides what a missing mode means.
// Like the setters below, it drops the answer of addSettings, so a refused value shows up just in
// the log.
void BellisEngine::setBellisBeautyType(int64_t type, bool enable) {
  addSettings({{"action", kActionBeautyType}, {"type", type}, {"enable", enable}});
}

void BellisEngine::setBellisBeautyType(int64_t type, bool enable, int64_t mode) {
  addSettings({{"action", kActionBeautyType}, {"type", type}, {"enable", enable}, {"mode", mode}});
}

void BellisEngine::setBellisBeautyParams(int64_t param, float value) {
  addSettings({{"action", kActionBeautyParam}, {"param", param}, {"value", value}});
}

// A missing path is not skipped: it goes on as an empty string, as in the other setters with an
// optional path.
void BellisEngine::setLutImagePath(const std::optional<std::string>& path) {
  addSettings({{"action", kActionLut}, {"path", PathOrEmpty(path)}});
}

void BellisEngine::setFaceShape(int64_t type, float value) {
  addSettings({{"action", kActionFaceShape}, {"type", type}, {"value", value}});
}

void BellisEngine::setMakeupWithType(int64_t type,
                                     const std::optional<std::vector<std::string>>& paths,
                                     int64_t blendType) {
  setMakeupWithType(type, paths, blendType, kDefaultMakeupFps);
}

void BellisEngine::setMakeupWithType(int64_t type,
                                     const std::optional<std::vector<std::string>>& paths,
                                     int64_t blendType, int32_t fps) {
  // The makeup line flag is read now, on the caller's thread, and travels with the action. Without
  // it, applying this action would overwrite the line setting with a wrong value, because the
  // apply step writes the flag each time it sets makeup.
  addSettings({{"action", kActionMakeup},
               {"type", type},
               {"path", paths.value_or(std::vector<std::string>{})},
               {"blend", blendType},
               {"fps", fps},
               {"showFaceLine", Bit(state_->face_line)}});
}

void BellisEngine::resetAllMakeupType() {
  // Carries "reset" and neither a type nor paths; the apply step tests for "reset" before it reads
  // any of those.
  addSettings({{"action", kActionMakeup}, {"reset", int32_t{1}}});
}

void BellisEngine::setMakeupAlphaWithType(int64_t type, bool female, float alpha) {
  addSettings(
      {{"action", kActionMakeupAlpha}, {"type", type}, {"female", female}, {"value", alpha}});
}

void BellisEngine::addMaterialWithPath(const std::optional<std::string>& path) {
  addSettings({{"action", kActionAddMaterial}, {"path", PathOrEmpty(path)}});
}

void BellisEngine::removeMaterialWithPath(const std::optional<std::string>& path) {
  addSettings({{"action", kActionRemoveMaterial}, {"path", PathOrEmpty(path)}});
}

void BellisEngine::showFaceDetectPoint(bool show) {
  addSettings({{"action", kActionFacePoints}, {"show", Bit(show)}});
}

void BellisEngine::showMakeupLine(bool show) {
  // Remembered at once, ahead of the queue, so that a setMakeupWithType call right after this one
  // carries the new value. If it were set when the action is applied, that call could queue the
  // old value and undo this one.
  state_->face_line = show;
  addSettings({{"action", kActionMakeupLine}, {"show", Bit(show)}});
}

void BellisEngine::setMakeupBlendWithType(int64_t type, int64_t blendType) {
  addSettings({{"action", kActionMakeupBlend}, {"type", type}, {"blend", blendType}});
}

// Just the low eight bits of `flip` are used when the action is applied.
void BellisEngine::setInputFlip(int64_t flip) {
  addSettings({{"action", kActionInputFlip}, {"flip", flip}});
}

void BellisEngine::setGreenScreen(const std::optional<std::string>& backgroundPath,
                                  bool blueScreenEnabled, float threshold,
                                  bool autoThresholdEnabled, int64_t backgroundProcessType) {
  // The two switches are queued as 0 or 1 and the process type as a 64-bit integer. The key names
  // must match those read in ApplyBackgroundSetting, since nothing else ties the two together.
  addSettings({{"action", kActionGreenScreen},
               {"bgImgPath", PathOrEmpty(backgroundPath)},
               {"blueEnabled", Bit(blueScreenEnabled)},
               {"threshold", threshold},
               {"autoThreshold", Bit(autoThresholdEnabled)},
               {"backgroundProcessType", backgroundProcessType}});
}

void BellisEngine::setAISegmentForegroundPadding(int32_t padding) {
  addSettings({{"action", kActionForegroundPadding}, {"foregroundPadding", padding}});
}

void BellisEngine::powerSavingEnabled(bool enable) {
  addSettings({{"action", kActionPowerSaving}, {"enable", enable}});
}

void BellisEngine::setScreenViewportWithOriginX(int32_t x, int32_t y, int32_t width,
                                                int32_t height) {
  addSettings({{"action", kActionViewport},
               {"originX", x},
               {"originY", y},
               {"width", width},
               {"height", height}});
}

void BellisEngine::setOutputRectWithOriginX(int32_t x, int32_t y, int32_t width, int32_t height) {
  addSettings({{"action", kActionOutRect},
               {"originX", x},
               {"originY", y},
               {"width", width},
               {"height", height}});
}

void BellisEngine::setPureColorToBackground(const std::optional<std::string>& backgroundPath,
                                            int64_t colorType, float threshold) {
  addSettings({{"action", kActionPureColor},
               {"bgImgPath", PathOrEmpty(backgroundPath)},
               {"colorType", colorType},
               {"threshold", threshold}});
}

void BellisEngine::setFaceRenderFlipY(bool renderFlipY, bool faceInfoFlipY) {
  addSettings({{"action", kActionFlipY},
               {"renderFlipY", Bit(renderFlipY)},
               {"faceInfoFlipY", Bit(faceInfoFlipY)}});
}

void BellisEngine::showBodyDetectPoint(bool show) {
  addSettings({{"action", kActionBodyPoints}, {"show", Bit(show)}});
}

void BellisEngine::showHandDetectPoint(bool show) {
  addSettings({{"action", kActionHandPoints}, {"show", Bit(show)}});
}

// Uses the same "backgroundProcessType" key as the green screen, but under its own action, so the
// two reach different media engine calls.
void BellisEngine::setSegmentBackgroundProcessType(int64_t type) {
  addSettings({{"action", kActionSegmentProcessType}, {"backgroundProcessType", type}});
}

void BellisEngine::setSegmentPerformanceMode(int64_t mode) {
  addSettings({{"action", kActionSegmentPerformance}, {"performanceMode", mode}});
}

void BellisEngine::setBodyShape(int64_t type, float value) {
  addSettings({{"action", kActionBodyShape}, {"type", type}, {"value", value}});
}

void BellisEngine::setARWriting(bool enable, int32_t mode) {
  addSettings({{"action", kActionArWriting}, {"enable", enable}, {"mode", mode}});
}

void BellisEngine::showARWritingDetectPoint(bool show) {
  addSettings({{"action", kActionArWritingPoints}, {"show", Bit(show)}});
}

void BellisEngine::setHairColorWithRed(float red, float green, float blue) {
  addSettings({{"action", kActionHairColor}, {"red", red}, {"green", green}, {"blue", blue}});
}

void BellisEngine::setSegmentBackground(const std::optional<std::string>& backgroundPath,
                                        bool flipX, bool flipY) {
  addSettings({{"action", kActionSegmentBackground},
               {"bgImgPath", PathOrEmpty(backgroundPath)},
               {"flipX", flipX},
               {"flipY", flipY}});
}

// Shares its action with clearBodySportCount. The key that is present tells them apart, so
// choosing a sport does not clear the count.
void BellisEngine::setBodyDetectSportType(int32_t type) {
  addSettings({{"action", kActionBodySport}, {"bodyDetectSportType", type}});
}

void BellisEngine::clearBodySportCount() {
  // The apply step checks that this key exists and does not read its value.
  addSettings({{"action", kActionBodySport}, {"clearSportCount", int32_t{1}}});
}

// The first makeup step of the chain; switching makeup on and off once makes it when missing.
static SharedRef<MakeupComponent> GetMakeupComponent(BeautyMediaEngine& media) {
  const SharedRef<RenderChainComponent>& chain = media.GetRenderChain();
  // A null answer is possible here and at the end, so callers test the result before using it.
  if (!chain) return nullptr;
  SharedRef<MakeupComponent> makeup = chain->FindStep<MakeupComponent>();
  if (makeup) return makeup;
  // Makes the media engine build the step and then leaves the makeup type switched off. This runs
  // just when no step was found, so makeup that is already in the chain is not disturbed.
  media.SetBeautyType(kBeautyMakeup, true, false, 0);
  media.SetBeautyType(kBeautyMakeup, false, false, 0);
  return chain->FindStep<MakeupComponent>();
}

// Each of the following applies the queued actions of one topic and answers whether `action` was
// one of them.

// Beauty types and parameters, lookups, face and body shapes, makeup, hair colour and materials.
static bool ApplyBeautySetting(BellisEngine& engine, BellisEngine::State& s, int64_t action,
                               const BellisSettings& settings) {
  BeautyMediaEngine& media = *engine.beautyMediaEngine();
  switch (action) {
    case kActionBeautyType:
      // Subscriptions are switched from here too, so they change on the frame thread and in queue
      // order with the other settings.
      SetBellisBeautyTypeInternal(engine, s, IntegerValue(settings, "type"),
                                  BoolValue(settings, "enable"), IntegerValue(settings, "mode"));
      return true;
    case kActionBeautyParam:
      media.SetBeautyParam(static_cast<int32_t>(IntegerValue(settings, "param")),
                           FloatValue(settings, "value"));
      return true;
    case kActionLut:
      media.SetLutImage(StringValue(settings, "path"), false);
      return true;
    case kActionFaceShape:
      media.UpdateFaceShape(static_cast<int>(IntegerValue(settings, "type")),
                            FloatValue(settings, "value"));
      return true;
    case kActionMakeup:
      // An ordinary makeup action has no "reset" entry, so this relies on BoolValue reading a
      // missing key as false.
      if (BoolValue(settings, "reset")) {
        // Types 0 to 9 each get an empty path list, blend 0 and 20 frames per second. The makeup
        // line flag is left as it was.
        for (int type = 0; type < kResetMakeupTypes; ++type) {
          media.SetMakeup(type, {}, 0, kDefaultMakeupFps);
        }
      } else {
        // Runs before the component is looked up, so a step made by this call is found directly
        // and the on-and-off switch in GetMakeupComponent is not needed.
        media.SetMakeup(static_cast<int>(IntegerValue(settings, "type")), MakeupPaths(settings),
                        static_cast<int>(IntegerValue(settings, "blend")),
                        IntValue(settings, "fps"));
        if (SharedRef<MakeupComponent> makeup = GetMakeupComponent(media)) {
          // The flag belongs to the component, not to one makeup type, so the latest action
          // decides for the whole step.
          makeup->show_makeup_line = BoolValue(settings, "showFaceLine");
        }
      }
      return true;
    case kActionMakeupAlpha:
      media.SetMakeupAlpha(static_cast<int>(IntegerValue(settings, "type")),
                           BoolValue(settings, "female"), FloatValue(settings, "value"));
      return true;
    case kActionMakeupLine:
      // Without a component the flag is not applied here, but the engine still remembers it and
      // the next setMakeupWithType carries it.
      if (SharedRef<MakeupComponent> makeup = GetMakeupComponent(media)) {
        makeup->show_makeup_line = BoolValue(settings, "show");
      }
      // The answer is true even when no component was found: the action belongs to this topic, and
      // false would pass it on to the other topics.
      return true;
    case kActionMakeupBlend:
      if (SharedRef<MakeupComponent> makeup = GetMakeupComponent(media)) {
        // The component ignores parts outside its range.
        makeup->SetBlendType(static_cast<int>(IntegerValue(settings, "type")),
                             static_cast<int32_t>(IntegerValue(settings, "blend")));
      }
      return true;
    case kActionAddMaterial:
      media.AddMaterial(StringValue(settings, "path"), 0);
      return true;
    case kActionRemoveMaterial:
      media.RemoveMaterial(StringValue(settings, "path"));
      return true;
    case kActionBodyShape:
      media.UpdateBodyShapeType(static_cast<int>(IntegerValue(settings, "type")),
                                FloatValue(settings, "value"));
      return true;
    case kActionHairColor:
      media.SetHairColor(FloatValue(settings, "red"), FloatValue(settings, "green"),
                         FloatValue(settings, "blue"));
      return true;
  }
  // Tells UpdateSettingsInternal to offer the action to the next topic.
  return false;
}

// Where the picture comes from and goes to: the input flip, the viewport, the output rectangle,
// the render flip and the power saving that paces the work.
static bool ApplyLayoutSetting(BeautyMediaEngine& media, BellisEngine::State& s, int64_t action,
                               const BellisSettings& settings) {
  algorithm::AlgEngine& algorithms = *media.GetAlgEngine();
  switch (action) {
    case kActionInputFlip:
      if (const SharedRef<RenderChainComponent>& chain = media.GetRenderChain()) {
        // Keeps the low eight bits, so 257 becomes 1 and 256 becomes 0.
        chain->SetFlags(static_cast<uint8_t>(IntegerValue(settings, "flip") & 0xff));
        // Read back from the chain instead of reusing the argument, so the detectors work with the
        // flags the chain really holds.
        algorithms.input_flip = chain->GetFlags();
      }
      return true;
    case kActionViewport:
      if (const SharedRef<Scene>& scene = media.GetMediaEngine()->GetScene()) {
        scene->viewport[0] = IntValue(settings, "originX");
        scene->viewport[1] = IntValue(settings, "originY");
        scene->viewport[2] = IntValue(settings, "width");
        scene->viewport[3] = IntValue(settings, "height");
      }
      // Records that the viewport was chosen by a setting. Applying settings sets this mark and
      // does not clear it.
      s.custom_viewport = true;
      return true;
    case kActionOutRect:
      // The queue holds whole numbers while Rect is built from floats; the conversion is exact up
      // to 16777216, far above usual picture sizes.
      media.SetOutRect(Rect{static_cast<float>(IntValue(settings, "originX")),
                            static_cast<float>(IntValue(settings, "originY")),
                            static_cast<float>(IntValue(settings, "width")),
                            static_cast<float>(IntValue(settings, "height"))},
                       true);
      // Like custom_viewport, this is set here and not cleared by any later setting.
      s.custom_out_rect = true;
      return true;
    case kActionFlipY: {
      // Both flips are stored on the algorithm engine first; the render flip is then passed on
      // from that stored field, so the two places get the same value.
      algorithms.render_flip_y_setting = BoolValue(settings, "renderFlipY");
      algorithms.face_info_flip_y = BoolValue(settings, "faceInfoFlipY");
      // The material cameras and the screen follow the flip when it changes.
      media.UseRenderFlip(algorithms.render_flip_y_setting);
      return true;
    }
    case kActionPowerSaving:
      media.SetPowerSaving(BoolValue(settings, "enable"));
      return true;
  }
  return false;
}

// The green screen, the segmented person's padding, and what replaces the background.
static bool ApplyBackgroundSetting(BeautyMediaEngine& media, int64_t action,
                                   const BellisSettings& settings) {
  switch (action) {
    case kActionGreenScreen:
      // The automatic threshold switch comes before the threshold value here, the reverse of the
      // order in setGreenScreen. The two fixed false arguments have no counterpart in the setter.
      media.SetGreenScreen(StringValue(settings, "bgImgPath"), BoolValue(settings, "blueEnabled"),
                           false, BoolValue(settings, "autoThreshold"),
                           FloatValue(settings, "threshold"), false,
                           static_cast<int>(IntegerValue(settings, "backgroundProcessType")));
      return true;
    case kActionForegroundPadding:
      media.SetAISegmentForegroundPadding(IntValue(settings, "foregroundPadding"));
      return true;
    case kActionPureColor:
      media.SetPureColorToBackground(StringValue(settings, "bgImgPath"), false,
                                     IntValue(settings, "colorType"),
                                     FloatValue(settings, "threshold"));
      return true;
    case kActionSegmentProcessType:
      media.SetSegmentBackgroundProcessType(
          static_cast<int>(IntegerValue(settings, "backgroundProcessType")));
      return true;
    case kActionSegmentPerformance:
      media.SetSegmentPerformanceMode(static_cast<int>(IntegerValue(settings, "performanceMode")));
      return true;
    case kActionSegmentBackground:
      // The flips were queued as plain bools, not through Bit; BoolValue reads either form.
      media.SetSegmentBackgroundImage(StringValue(settings, "bgImgPath"),
                                      BoolValue(settings, "flipX"), BoolValue(settings, "flipY"));
      return true;
  }
  return false;
}

// What the detectors show and count: their points, AR writing and body sports.
static bool ApplyDetectionSetting(BeautyMediaEngine& media, int64_t action,
                                  const BellisSettings& settings) {
  algorithm::AlgEngine& algorithms = *media.GetAlgEngine();
  switch (action) {
    case kActionFacePoints:
      // The point switches are fields of the algorithm engine, so they are written directly, while
      // AR writing goes through a media engine call.
      algorithms.show_face_points = BoolValue(settings, "show");
      return true;
    case kActionBodyPoints:
      algorithms.show_body_points = BoolValue(settings, "show");
      return true;
    case kActionHandPoints:
      algorithms.show_hand_points = BoolValue(settings, "show");
      return true;
    case kActionArWriting:
      media.SetARWriting(BoolValue(settings, "enable"),
                         static_cast<int>(IntegerValue(settings, "mode")));
      return true;
    case kActionArWritingPoints:
      algorithms.show_ar_writing_points = BoolValue(settings, "show");
      return true;
    case kActionBodySport:
      // Tested for presence because a clear request has no sport type; reading it regardless would
      // replace the chosen sport with whatever a missing key yields.
      if (settings.contains("bodyDetectSportType")) {
        algorithms.body_sport_type = IntValue(settings, "bodyDetectSportType");
      }
      // A one-way request: it is raised here and not lowered by any setting.
      if (settings.contains("clearSportCount")) algorithms.clear_sport_count = true;
      return true;
  }
  return false;
}

// Drains the queue in one go and applies the actions in the order in which they were pushed, so of
// two values for the same setting the later one wins.
void UpdateSettingsInternal(BellisEngine& engine, BellisEngine::State& s) {
  std::vector<BellisSettings> queued;
  {
    // Held just while the queue is taken, so setters do not wait for the effects to be applied. An
    // action queued during the loop below stays for the next call.
    std::lock_guard lock(s.mutex);
    queued = s.settings.Take();
  }
  for (BellisSettings& settings : queued) {
    // A copy is recorded before the action is applied, because the original is cleared at the end
    // of the loop. Actions outside the known range are recorded as well.
    s.applied.Push(settings);
    const int64_t action = IntegerValue(settings, "action");
    // Numbers below 0 or above kLastAction are not applied.
    if (action >= 0 && action <= kLastAction) {
      // Fetched inside the loop, so a call with an empty queue does not touch the media engine.
      BeautyMediaEngine& media = *engine.beautyMediaEngine();
      // The first topic that answers true ends the chain. The last topic's answer is not used, so
      // an action in range that no topic knows passes without effect.
      if (!ApplyBeautySetting(engine, s, action, settings) &&
          !ApplyLayoutSetting(media, s, action, settings) &&
          !ApplyBackgroundSetting(media, action, settings)) {
        ApplyDetectionSetting(media, action, settings);
      }
    }
    // Releases the entry's contents now, so paths and lists already applied are not held until the
    // whole batch is done.
    settings.clear();
  }
}

}  // namespace bellis
