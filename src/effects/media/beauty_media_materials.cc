// The media engine's effect materials: packages parsed once by path, their sticker trees hung
// under the material node, their lookup put into the beauty filter and their makeup parts into
// the makeup component, all undone again by path.

#include <string>

#include "effects/base/log.h"
#include "effects/components/beauty_filter_component.h"
#include "effects/components/makeup_components.h"
#include "effects/media/beauty_media_engine.h"
#include "effects/media/media_ai_sticker.h"
#include "effects/stats/biz_stat_helper.h"

namespace bellis {
namespace {

// The slot of the camera that material trees are drawn with.
constexpr int kMaterialCamera = 0;

}  // namespace

SharedRef<Camera> BeautyMediaEngine::GetCamera(int index) {
  return mCameras.GetCamera(index, mEngine.get(), mOutRect, mAlgEngine->render_flip_y);
}

std::string BeautyMediaEngine::GetMaterialProblem(const std::string& path) const {
  const auto found = mMaterialProblems.find(path);
  return found != mMaterialProblems.end() ? found->second : std::string();
}

bool BeautyMediaEngine::AddMaterial(const std::string& path, int z_order) {
  if (BizStatHelper* stats = Stats()) stats->OnStickerAdd(path);
  if (path.empty()) return false;
  if (mMaterials.contains(path)) return true;
  // Nothing to hang a material on before the base graph exists.
  if (!mMaterialNode) return false;

  SharedRef<Camera> camera = GetCamera(kMaterialCamera);
  MaterialInfo info;
  std::string why;
  if (!MediaAISticker::Parse(mEngine.get(), mAlgEngine, path, info, camera, &why)) {
    BELLIS_LOGI("Add media faild!:%s", path.c_str());
    mMaterialProblems[path] = std::move(why);
    return false;
  }
  mMaterialProblems.erase(path);
  mMaterials[path] = info;

  if (info.root) {
    info.root->SetLocalZOrder(z_order);
    info.root->SetName(path);
    info.root->camera = camera;
    mMaterialNode->AddChild(info.root);
  }
  if (!info.lutPath.empty()) {
    if (SharedRef<BeautyFilterComponent> filter = FindStep<BeautyFilterComponent>()) {
      filter->SetLutEnabled(true);
      filter->SetLutImage(info.lutPath, false);
      filter->SetLutAlpha(info.lutIntensity);
    }
  }
  if (!info.makeups.empty()) {
    SetBeautyType(kBeautyMakeup, true, false, 0);
    SharedRef<MakeupComponent> makeup = FindStep<MakeupComponent>();
    if (!makeup) {
      BELLIS_LOGE("makeup is nullptr!");
      return false;
    }
    for (const MaterialMakeupInfo& part : info.makeups) {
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

void BeautyMediaEngine::RemoveMaterial(const std::string& path) {
  if (path.empty() || !mMaterialNode) return;
  if (!DetachMaterial(path)) mMaterialNode->removeChildByName(path);
  BELLIS_LOGD("RemoveMaterial:%s", path.c_str());
}

}  // namespace bellis
