// The media engine's effect materials: packages parsed once by path, their sticker trees hung
// under the material node, their lookup put into the beauty filter and their makeup parts into
// the makeup component, all undone again by path; and what each of them drew on the last frame.

#include <algorithm>
#include <string>
#include <vector>

#include "effects/base/log.h"
#include "effects/components/beauty_filter_component.h"
#include "effects/components/makeup_components.h"
#include "effects/components/sticker_components.h"
#include "effects/components/trigger_components.h"
#include "effects/media/beauty_media_engine.h"
#include "effects/media/media_ai_sticker.h"
#include "effects/stats/biz_stat_helper.h"
#include "vision/framework/alg_biz_func.h"

namespace bellis {
namespace {

// The slot of the camera that material trees are drawn with.
constexpr int kMaterialCamera = 0;

constexpr const char* kLayerOnlyMakeup =
    "its makeup is only of eye shadow, eyeliner or eyelashes (BeautyMakeup.7 to .9), which are "
    "drawn in layers set by setMakeupWithType, never from a package's pictures";

// Empty both when there is no such algorithm and when it reports no problem.
std::string ModelProblemOfAlgorithm(const algorithm::AlgEngine& algorithms, int biz_type) {
  const auto algorithm = algorithms.GetAlgorithm(biz_type);
  return algorithm ? algorithm->GetModelProblem() : std::string();
}

// Why a follower found nothing to follow: its detector's model problem, or `none_found`.
std::string WhyNothingFollowed(const algorithm::AlgEngine& algorithms, int detector,
                               const char* none_found) {
  std::string problem = ModelProblemOfAlgorithm(algorithms, detector);
  return problem.empty() ? none_found : problem;
}

// Why a sticker that waits for its trigger has not been started by it.
std::string WhyTriggerWaits(int32_t kind, const algorithm::AlgEngine& algorithms) {
  std::string why = "it waits for its trigger " + std::string(MediaAISticker::GetTriggerName(kind));
  // The choice rests on the order of the trigger kinds: those below kTriggerHandAppear are put
  // down to the face detector, that one and all above it to the gesture algorithm. A new kind has
  // to be numbered on the right side.
  const int detector =
      kind < kTriggerHandAppear ? algorithm::kAlgBizFaceDetect : algorithm::kAlgBizGesture;
  const std::string problem = ModelProblemOfAlgorithm(algorithms, detector);
  return problem.empty() ? why : why + ", and " + problem;
}

// Why a sticker drew nothing on a rendered frame, by the first rule that held it back in the order
// the scene applies them: hidden while it waits for its trigger or once it has played, following
// faces or hands of which none was found, placed wholly outside the picture, blended away or
// shrunk to nothing, or without a picture to show. Empty when none of them applies.
std::string WhyStickerIdle(const Node& sticker, const algorithm::AlgEngine& algorithms,
                           uint64_t frame) {
  // A hidden sticker counts as waiting only if its animation is idle and it has a first trigger;
  // any other hidden one is reported as played.
  if (!sticker.IsVisible()) {
    const auto animation = sticker.GetComponent<GifAnimationComponent>();
    const auto triggers = sticker.GetComponent<TriggerComponent>();
    if (animation && animation->GetPhase() == GifAnimationComponent::Phase::kIdle && triggers &&
        triggers->GetTrigger(0)) {
      return WhyTriggerWaits(triggers->GetTrigger(0)->GetKind(), algorithms);
    }
    return "it has played to its end";
  }
  if (const auto face = sticker.GetComponent<FaceRigFollowComponent>();
      face && face->GetAnchorCount() == 0) {
    // The face detector gives anchors of the parts 0 to 6 alone, whatever faces it finds.
    const int part = face->GetFacePart();
    // Asked before the detector, because no face could help here: part 7 gives "it follows the
    // face part 7, which is none of 0 to 6".
    if (part < 0 || part >= algorithm::AlgFaceRigFunc::kRigKindNone) {
      return "it follows the face part " + std::to_string(part) + ", which is none of 0 to " +
             std::to_string(algorithm::AlgFaceRigFunc::kRigKindNone - 1);
    }
    return WhyNothingFollowed(algorithms, algorithm::kAlgBizFaceDetect, "no face found");
  }
  if (const auto hand = sticker.GetComponent<HandRigFollowComponent>();
      hand && hand->GetAnchorCount() == 0) {
    return WhyNothingFollowed(algorithms, algorithm::kAlgBizGesture, "no hand found");
  }
  const auto gif = sticker.GetComponent<GifComponent>();
  // A sticker without a GifComponent passes as kNone and ends below with an empty reason.
  switch (gif ? gif->UnseenOnFrame(frame) : SpriteComponent::Unseen::kNone) {
    case SpriteComponent::Unseen::kOutside:
      return "it lies outside the picture";
    case SpriteComponent::Unseen::kTransparent:
      return "its opacity is 0";
    case SpriteComponent::Unseen::kNoArea:
      return "its size in the picture is 0";
    case SpriteComponent::Unseen::kClearPicture:
      return "its picture is wholly transparent";
    case SpriteComponent::Unseen::kUnchangingPicture:
      return kUnchangingPicture;
    case SpriteComponent::Unseen::kNone:
      break;
  }
  return gif ? gif->WhyNoFrame() : std::string();
}

}  // namespace

SharedRef<Camera> BeautyMediaEngine::GetCamera(int index) {
  return mCameras.GetCamera(index, mEngine.get(), mOutRect, mAlgEngine->render_flip_y);
}

// For an attached material the first refused picture comes before the lookup's problem, and that
// before the description's. For any other path it returns what AddMaterial kept from a failed
// parse, or an empty string. A path is not in both maps, since a successful parse erases its old
// problem.
std::string BeautyMediaEngine::GetMaterialProblem(const std::string& path) const {
  if (const auto entry = mMaterials.find(path); entry != mMaterials.end()) {
    const MaterialInfo& info = entry->second;
    const std::string refusal = info.pictures ? info.pictures->GetFirstRefusal() : std::string();
    if (!refusal.empty()) return refusal;
    return info.lutProblem.empty() ? info.descriptionProblem : info.lutProblem;
  }
  const auto found = mMaterialProblems.find(path);
  return found != mMaterialProblems.end() ? found->second : std::string();
}

// One part that drew is enough for true, and `why` is then cleared. Otherwise the reasons of the
// stickers, the lookup and the makeup are joined in that order, as in "no face found; its lookup
// is off". `why` may be null.
bool BeautyMediaEngine::DidMaterialDraw(const std::string& path, std::string* why) const {
  std::vector<std::string> reasons;
  // Repeats are dropped, so ten stickers without a face give "no face found" once.
  const auto note = [&reasons](std::string reason) {
    if (!reason.empty() && std::ranges::find(reasons, reason) == reasons.end()) {
      reasons.push_back(std::move(reason));
    }
  };
  const bool drew = [&] {
    const auto entry = mMaterials.find(path);
    if (entry == mMaterials.end()) {
      const std::string problem = GetMaterialProblem(path);
      note(problem.empty() ? "it is not attached" : problem);
      return false;
    }
    // Comes before the parts are asked, since the filter and the makeup report on their last run,
    // which would then belong to an earlier frame.
    if (!mRenderedLastFrame) {
      note("the frame was not rendered");
      return false;
    }
    const MaterialInfo& info = entry->second;
    const uint64_t frame = mEngine->GetFrameNumber();
    // Separates a material without any parts from one whose parts drew nothing but gave no reason;
    // only the first has "nothing to draw".
    bool parts = false;
    if (info.root) {
      for (const SharedRef<Node>& sticker : info.root->GetChildren()) {
        parts = true;
        const auto gif = sticker->GetComponent<GifComponent>();
        if (gif && gif->DrewOnFrame(frame)) return true;
        note(WhyStickerIdle(*sticker, *mAlgEngine, frame));
      }
    }
    // A lookup with a problem is reported from the record alone, and the filter is not asked about
    // it.
    if (!info.lutProblem.empty()) {
      parts = true;
      note(info.lutProblem);
    } else if (!info.lutPath.empty()) {
      parts = true;
      std::string reason;
      if (DidMaterialLookupDraw(info, reason)) return true;
      note(std::move(reason));
    }
    if (!info.makeups.empty()) {
      parts = true;
      std::string reason;
      if (DidMaterialMakeupDraw(info, reason)) return true;
      note(std::move(reason));
    }
    if (!parts) note("it has nothing to draw");
    return false;
  }();
  if (why != nullptr) {
    why->clear();
    if (!drew) {
      for (const std::string& reason : reasons) *why += (why->empty() ? "" : "; ") + reason;
    }
  }
  return drew;
}

// The filter holds one lookup image for all materials, so it must be on and hold this material's
// path before its drawing says anything about this material.
bool BeautyMediaEngine::DidMaterialLookupDraw(const MaterialInfo& info, std::string& why) const {
  const SharedRef<BeautyFilterComponent> filter = FindStep<BeautyFilterComponent>();
  if (!filter || !filter->IsEnabled() || !filter->IsLutEnabled()) {
    why = "its lookup is off";
    return false;
  }
  if (filter->GetLutImage() != info.lutPath) {
    why = "the lookup " + filter->GetLutImage() + " took the place of its own";
    return false;
  }
  constexpr int kSlot = BeautyFilterComponent::kLutSlot;
  // Has to stand before the success test below, whose conditions hold here too: the filter ran
  // with the slot in use, yet the lookup changed nothing.
  if (filter->DrewInLastRun() && filter->IsSlotInUse(kSlot) && !filter->ShowsTone() &&
      filter->LookupsLeftOut()) {
    why = "its lookup maps every colour to itself";
    return false;
  }
  if (filter->DrewInLastRun() && filter->IsSlotInUse(kSlot)) return true;
  // The slot's own problem goes first; a strength of 0 is given only when there is none and the
  // slot is not in use.
  why = filter->GetSlotProblem(kSlot);
  if (why.empty() && !filter->IsSlotInUse(kSlot)) why = "its lookup's strength is 0";
  return false;
}

// The flags record how far the parts got: installed in their slots, of a kind that can be drawn,
// fitted with a mesh. If no part drew, the first flag still false after the loop picks the reason;
// with all three set, the reason found in the loop stands.
bool BeautyMediaEngine::DidMaterialMakeupDraw(const MaterialInfo& info, std::string& why) const {
  const SharedRef<MakeupComponent> makeup = FindStep<MakeupComponent>();
  if (!makeup || !makeup->IsEnabled()) {
    why = "its makeup is off";
    return false;
  }
  bool installed = false;
  bool fitted = false;
  // Eye shadow, eyeliner and eyelashes are drawn only in layers, never from a package's picture.
  bool drawable = false;
  for (const MaterialMakeupInfo& part : info.makeups) {
    // Compares the objects themselves: the slot must still hold the very sprite that this material
    // brought, as a later material or SetMakeup call can put another there.
    if (!part.component || makeup->GetMakeupSprite(part.part).get() != part.component.get()) {
      continue;
    }
    installed = true;
    drawable = drawable || !IsLayerOnlyMakeupPart(part.part);
    if (makeup->DrewInLastRun() && makeup->PartDrewInLastDraw(part.part)) return true;
    // A part without a mesh leaves `fitted` as it is, so if none has one the answer below is the
    // makeup's model problem or "no face found".
    if (!makeup->HasPartMesh(part.part)) continue;
    fitted = true;
    why = part.component->WhyNoFrame();
    // Its picture shown, the makeup step knows why it changed nothing (a picture wholly
    // transparent, no strength).
    if (why.empty() && makeup->GetIdleReason() != nullptr) why = makeup->GetIdleReason();
  }
  if (!installed) {
    // Tells makeup that was replaced from makeup that never had a sprite. In the second case the
    // first part's own problem, if it has one, is more exact than the general text.
    const bool pictures = std::ranges::any_of(
        info.makeups, [](const MaterialMakeupInfo& part) { return part.component != nullptr; });
    why = pictures ? "other makeup took the place of its own" : "its makeup names no pictures";
    if (!pictures && !info.makeups.empty() && !info.makeups.front().problem.empty()) {
      why = info.makeups.front().problem;
    }
  } else if (!drawable) {
    why = kLayerOnlyMakeup;
  } else if (!fitted) {
    // A model problem goes first, because "no face found" would hide the cause.
    why = ModelProblemOf(kBeautyMakeup);
    if (why.empty()) why = "no face found";
  }
  return false;
}

// A path that is already attached returns true at once: it is not parsed again, and the new
// z_order is not applied. The statistics are told before any check, so they also hear of empty,
// repeated and failing paths.
bool BeautyMediaEngine::AddMaterial(const std::string& path, int z_order) {
  if (BizStatHelper* stats = Stats()) stats->OnStickerAdd(path);
  if (path.empty()) return false;
  if (mMaterials.contains(path)) return true;
  // Nothing to hang a material on before the base graph exists.
  if (!mMaterialNode) return false;

  SharedRef<Camera> camera = GetCamera(kMaterialCamera);
  MaterialInfo info;
  std::string why;
  // Nothing is attached yet when parsing fails; only the reason is kept, for GetMaterialProblem to
  // return.
  if (!MediaAISticker::Parse(mEngine.get(), mAlgEngine, path, info, camera, &why)) {
    BELLIS_LOGI("Add media faild!:%s", path.c_str());
    mMaterialProblems[path] = std::move(why);
    return false;
  }
  mMaterialProblems.erase(path);
  // This record is what DetachMaterial works from: the tree, the lookup path and the makeup parts
  // to undo.
  mMaterials[path] = info;

  if (info.root) {
    info.root->SetLocalZOrder(z_order);
    // The path has to stay the root's name, as removal finds the tree under the material node by
    // it.
    info.root->SetName(path);
    info.root->camera = camera;
    mMaterialNode->AddChild(info.root);
  }
  if (!info.lutPath.empty()) {
    // Without a beauty filter the lookup is passed over and the rest of the material is still
    // installed; DidMaterialDraw then reports that its lookup is off.
    if (SharedRef<BeautyFilterComponent> filter = FindStep<BeautyFilterComponent>()) {
      filter->SetLutEnabled(true);
      filter->SetLutImage(info.lutPath, false);
      filter->SetLutAlpha(info.lutIntensity);
    }
  }
  if (!info.makeups.empty()) {
    // Switched on before the lookup below, which expects the makeup component to be in the chain.
    SetBeautyType(kBeautyMakeup, true, false, 0);
    SharedRef<MakeupComponent> makeup = FindStep<MakeupComponent>();
    if (!makeup) {
      BELLIS_LOGE("makeup is nullptr!");
      return false;
    }
    for (const MaterialMakeupInfo& part : info.makeups) {
      // Takes the part's slot over from whatever was there. An earlier material that loses all its
      // slots this way reports that other makeup took its place.
      makeup->SetMakeupSprite(part.part, part.component);
      makeup->SetBlendType(part.part, part.blendType);
      makeup->SetMaleAlpha(part.part, part.manMakeupAlpha);
      makeup->SetFemaleAlpha(part.part, part.womanMakeupAlpha);
    }
  }
  BELLIS_LOGD("Add media ai sticker sucess:%s lut:%s", path.c_str(), info.lutPath.c_str());
  return true;
}

bool BeautyMediaEngine::DetachMaterial(const std::string& path) {
  const auto entry = mMaterials.find(path);
  if (entry == mMaterials.end()) return false;
  // Refers into the map entry and is read until the end, so the entry may be erased only as the
  // last step.
  const MaterialInfo& info = entry->second;
  if (info.root) mMaterialNode->removeChildByName(path);
  if (!info.lutPath.empty()) {
    if (SharedRef<BeautyFilterComponent> filter = FindStep<BeautyFilterComponent>()) {
      filter->SetLutEnabled(false);
    }
  }
  if (!info.makeups.empty()) {
    SharedRef<MakeupComponent> makeup = FindStep<MakeupComponent>();
    if (!makeup) {
      BELLIS_LOGE("makeup is nullptr!");
      return false;
    }
    for (const MaterialMakeupInfo& part : info.makeups) makeup->SetMakeupSprite(part.part, nullptr);
  }
  mMaterials.erase(entry);
  return true;
}

// The node test also covers DetachMaterial, which uses mMaterialNode without asking. For a path
// that could not be detached, a child of that name is still removed from the node.
void BeautyMediaEngine::RemoveMaterial(const std::string& path) {
  if (path.empty() || !mMaterialNode) return;
  if (!DetachMaterial(path)) mMaterialNode->removeChildByName(path);
  BELLIS_LOGD("RemoveMaterial:%s", path.c_str());
}

}  // namespace bellis
