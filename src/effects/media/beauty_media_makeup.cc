// The media engine's makeup: resolving a part's pictures, and installing them as the part's own
// frame sequence or as a part of one of the two shared layers.

#include <string>
#include <string_view>
#include <vector>

#include "base/string_format.h"
#include "effects/base/log.h"
#include "effects/components/makeup_components.h"
#include "effects/components/shape_components.h"
#include "effects/media/beauty_media_engine.h"
#include "effects/media/makeup_file_name.h"
#include "effects/media/media_ai_sticker.h"
#include "effects/stats/biz_stat_helper.h"

namespace bellis {
namespace {

// The two shared layers are sprite slots of the makeup component, numbered in the same range as
// the parts. That is why the setters below treat the part numbers 0 and 10 apart.
constexpr int kLayerFirst = 0;
constexpr int kLayerSecond = 10;
constexpr int kStepEyebrow = 42;

// Parts drawn through the shared layers when they have several frames: the mouth, the eyebrows
// and the layer-only parts.
bool IsLayered(int type) {
  return type == static_cast<int>(algorithm::MakeupType::kMouth) || type == kMakeupEyebrowPart ||
         IsLayerOnlyMakeupPart(type);
}

// Empty lines are dropped, so an index into the result counts only lines with text: "a\n\nb" gives
// "a" at 0 and "b" at 1.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find('\n', begin);
    // Without a further line break the rest of the text is the last line; `begin` then moves past
    // the size and ends the loop.
    if (end == std::string::npos) end = text.size();
    if (end > begin) lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

// "the picture NAME that CONFIG lists" and why it was refused. A name too long to repeat is left
// out.
std::string MakeupConfigRefusal(const std::string& config, const std::string& name,
                                const std::string& why) {
  // A name holding a NUL character is left out as well, and a config path that cannot be shown
  // becomes "its folder's config".
  const auto shown = [](const std::string& text) {
    return text.size() <= MediaAISticker::kMaxNameLength && text.find('\0') == std::string::npos;
  };
  // `why` follows "lists" directly, so it has to bring its own leading space or colon.
  return "the picture " + (shown(name) ? rtc::ShownText(name) + " " : std::string()) + "that " +
         (shown(config) ? rtc::ShownText(config) : "its folder's config") + " lists" + why;
}

}  // namespace

// Chooses between a sprite of the part's own and the shared layers. An empty list for a layered
// part runs through to the end with both layers empty, which takes the part out of them.
void BeautyMediaEngine::SetMakeup(int makeup_type, const std::vector<std::string>& paths,
                                  int blend_type, int fps) {
  if (!IsMakeupPart(makeup_type)) return;
  // Forgotten before any return below, so a kept refusal belongs to the part's latest call.
  mMakeupConfigProblems.erase(makeup_type);
  if (BizStatHelper* stats = Stats()) stats->OnMakeupImageChanged(makeup_type, paths, blend_type);
  if (!FindStep<MakeupComponent>()) return;

  // The caller's blend type and a count of 1 stand when there are no paths to read numbers from.
  MakeupFileNumbers numbers{blend_type, 1};
  if (!paths.empty()) numbers = ReadMakeupFileNumbers(paths[0], numbers);
  // A count of 1 goes to the part's own sprite, except for layer-only parts, which get nothing
  // from a single picture. Parts that are not layered end here whatever their count.
  if ((!paths.empty() && numbers.count <= 1) || !IsLayered(makeup_type)) {
    if (!IsLayerOnlyMakeupPart(makeup_type))
      SetMakeupImages(makeup_type, paths, numbers.blend, fps);
    return;
  }

  std::vector<std::string> first_layer, second_layer;
  int first_blend = 0, second_blend = 0;
  // A count of 2 puts the given paths into the first layer as they are. From 3 on, paths[0] is
  // taken as a folder whose config lists picture names: its first line fills the first layer, its
  // second line the second.
  if (numbers.count < 3) {
    first_layer = paths;
    first_blend = numbers.blend;
  } else {
    const std::string folder = paths[0];
    const std::string separator = folder.find('\\') != std::string::npos ? "\\" : "/";
    const std::string config_path = folder + separator + "config";
    std::vector<std::string> lines;
    // The lines are reused while the part keeps the same config path, so a config changed on disk
    // is not read again until the path changes. An empty result is not reused but read anew.
    if (mMakeupConfigPaths[makeup_type] == config_path) lines = mMakeupConfigLines[makeup_type];
    if (lines.empty()) lines = SplitLines(mEngine->GetFileUtil()->ReadText(config_path));
    mMakeupConfigLines[makeup_type] = lines;
    mMakeupConfigPaths[makeup_type] = config_path;
    // A listed picture that leaves the folder, or that the file system cannot resolve, leaves its
    // layer empty; the first such says why the part has no picture.
    std::string refused;
    // Writes to `layer` and `blend` only at its very end, so a missing line or a refused name
    // leaves the layer empty and its blend at 0.
    auto layer_of = [&](size_t index, std::vector<std::string>& layer, int& blend) {
      if (index >= lines.size()) return;
      const std::string& name = lines[index];
      // Tells the two refusals apart: text here means that the path could not be resolved, while
      // empty means that the name leads outside the folder.
      std::string unresolved;
      if (!MediaAISticker::IsNameInsidePackage(name) ||
          (separator == "/" &&
           !MediaAISticker::StaysInsidePackage(folder, folder + separator + name, &unresolved))) {
        const bool too_long = name.size() > MediaAISticker::kMaxNameLength;
        if (too_long) {
          BELLIS_LOGW("SetMakeup skips a picture of a name of %zu characters", name.size());
        } else if (unresolved.empty()) {
          BELLIS_LOGW("SetMakeup skips a picture outside its folder:%s", name.c_str());
        } else {
          BELLIS_LOGW("SetMakeup cannot resolve the picture %s: %s", name.c_str(),
                      unresolved.c_str());
        }
        if (refused.empty()) {
          refused = MakeupConfigRefusal(
              config_path, name,
              too_long ? " has a name longer than " +
                             std::to_string(MediaAISticker::kMaxNameLength) + " characters"
              : unresolved.empty() ? std::string(" lies outside its folder")
                                   : ": " + unresolved);
        }
        return;
      }
      layer = {folder + separator + name};
      // Each listed picture has its numbers read from its own path, starting from a blend of 0 and
      // not from the caller's blend_type.
      blend = ReadMakeupFileNumbers(layer[0], {0, 1}).blend;
    };
    layer_of(0, first_layer, first_blend);
    layer_of(1, second_layer, second_blend);
    if (!refused.empty()) mMakeupConfigProblems[makeup_type] = std::move(refused);
  }
  // Both layers are set even when one list is empty, so a part that had two pictures and now has
  // one also leaves the second layer.
  SetMakeupLayerImages(makeup_type, kLayerFirst, first_layer, first_blend, fps);
  SetMakeupLayerImages(makeup_type, kLayerSecond, second_layer, second_blend, fps);
}

void BeautyMediaEngine::SetMakeupAlpha(int part, bool female, float alpha) {
  if (!IsMakeupPart(part)) return;
  if (BizStatHelper* stats = Stats()) stats->OnMakeupAlphaChanged(part, !female, alpha);
  if (SharedRef<MakeupComponent> makeup = FindStep<MakeupComponent>()) {
    if (female) {
      makeup->SetFemaleAlpha(part, alpha);
      // A part drawn in a shared layer has no sprite in its own slot, and the layer's own strength
      // is set to 1, so the value must also reach the part inside each layer.
      for (int layer : {kLayerFirst, kLayerSecond}) {
        SharedRef<SpriteComponent> sprite = makeup->GetMakeupSprite(layer);
        if (Component::IsKindOf(sprite.get(), MakeupGifComponent::GetTypeId())) {
          StaticRefCast<MakeupGifComponent>(sprite)->SetPartAlpha(part, alpha);
        }
      }
    } else {
      makeup->SetMaleAlpha(part, alpha);
    }
  }
  BELLIS_LOGD("SetMakeupAlpha:%d %s:%f", part, female ? "female" : "male", alpha);
}

void BeautyMediaEngine::SetMakeupImages(int part, const std::vector<std::string>& images,
                                        int blend_type, int fps) {
  SharedRef<MakeupComponent> makeup = FindStep<MakeupComponent>();
  if (!makeup || !IsMakeupPart(part)) return;
  auto layer_of = [&](int slot) -> SharedRef<MakeupGifComponent> {
    SharedRef<SpriteComponent> sprite = makeup->GetMakeupSprite(slot);
    // The static cast checks nothing itself, so the kind is tested first. A sprite of another kind
    // counts as none and is replaced below.
    if (!Component::IsKindOf(sprite.get(), MakeupGifComponent::GetTypeId())) return nullptr;
    return StaticRefCast<MakeupGifComponent>(sprite);
  };
  if (!images.empty()) {
    SharedRef<MakeupGifComponent> sprite = layer_of(part);
    if (!sprite) {
      if (part == kMakeupEyeballPart) {
        sprite = MakeRef<MakeupEyeballComponent>(mEngine.get());
      } else {
        sprite = MakeRef<MakeupGifComponent>(mEngine.get());
      }
      makeup->SetMakeupSprite(part, sprite);
    }
    sprite->SetFrameRate(static_cast<uint8_t>(fps));
    makeup->SetBlendType(part, blend_type);
    // The qualified call sets the sprite's own sequence, as opposed to the pictures that
    // SetPartImages files under a part.
    sprite->GifComponent::SetImages(images);
    return;
  }
  // Slot 10 is a shared layer, so an empty list for that number must not remove the sprite that
  // other parts are drawn with.
  if (part == kLayerSecond) return;
  SharedRef<MakeupGifComponent> first_layer = layer_of(kLayerFirst);
  // In slot 0 likewise only the sprite's own sequence is emptied; the sprite stays in place.
  if (part == kLayerFirst && first_layer && first_layer->HasImages()) {
    first_layer->GifComponent::SetImages({});
    return;
  }
  makeup->SetMakeupSprite(part, nullptr);
}

// One layer sprite serves several parts: it is created for the first part that needs it and
// removed once clearing a part leaves it without images.
void BeautyMediaEngine::SetMakeupLayerImages(int part, int layer,
                                             const std::vector<std::string>& images, int blend_type,
                                             int fps) {
  SharedRef<MakeupComponent> makeup = FindStep<MakeupComponent>();
  if (!makeup || !IsMakeupPart(part) || (layer != kLayerFirst && layer != kLayerSecond)) return;
  SharedRef<SpriteComponent> slot = makeup->GetMakeupSprite(layer);
  SharedRef<MakeupGifComponent> sprite =
      Component::IsKindOf(slot.get(), MakeupGifComponent::GetTypeId())
          ? StaticRefCast<MakeupGifComponent>(slot)
          : nullptr;
  if (!images.empty()) {
    // The part's own sprite has to go, or the part would be drawn there and in the layer.
    makeup->SetMakeupSprite(part, nullptr);
    if (!sprite) {
      sprite = MakeRef<MakeupGifComponent>(mEngine.get());
      makeup->SetMakeupSprite(layer, sprite);
    }
    sprite->SetFrameRate(static_cast<uint8_t>(fps));
    sprite->SetPartImages(part, blend_type, images);
    makeup->SetBlendType(layer, blend_type);
    // The slot itself runs at full strength, since SetMakeupAlpha sets the female strength per
    // part inside the sprite.
    makeup->SetMaleAlpha(layer, 1.0f);
    makeup->SetFemaleAlpha(layer, 1.0f);
    // Eyebrow pictures also need the eyebrow shape step, which is added on first use and takes its
    // parameters from the first picture's path. Clearing the part later only makes its deformation
    // inactive.
    if (part == kMakeupEyebrowPart) {
      SharedRef<EyeBrowShapeComponent> eyebrow = FindStep<EyeBrowShapeComponent>();
      if (!eyebrow) {
        eyebrow = MakeRef<EyeBrowShapeComponent>(mEngine.get(), mAlgEngine);
        mRenderChain->AddStep(eyebrow, kStepEyebrow);
      }
      eyebrow->SetDeformActive(true);
      eyebrow->mode = makeup->mode;
      eyebrow->LoadEyebrowParams(images[0]);
      eyebrow->SetShapeMode(0);
    }
    return;
  }
  // These numbers name the layers themselves; emptying their slots would drop the pictures of
  // every part in them.
  if (part == kLayerFirst || part == kLayerSecond) return;
  makeup->SetMakeupSprite(part, nullptr);
  if (sprite) {
    sprite->ClearPart(part);
    if (!sprite->HasImages()) makeup->SetMakeupSprite(layer, nullptr);
  }
  // SetMakeup may fill the first layer and then pass an empty list for the second. Without the
  // layer test, that second call would switch off the deformation just switched on.
  if (part == kMakeupEyebrowPart && layer == kLayerFirst) {
    if (SharedRef<EyeBrowShapeComponent> eyebrow = FindStep<EyeBrowShapeComponent>()) {
      eyebrow->SetDeformActive(false);
    }
  }
}

}  // namespace bellis
