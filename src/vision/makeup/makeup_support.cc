/*
 * Supplies what makeup algorithms need around mesh fitting: a resource folder and opener, face
 * angles as plain lists, and the frame size written into a mesh. The free functions keep no state,
 * and those given an engine or face infos accept null. The subscription leaves its bookkeeping to
 * its base class.
 */
#include "vision/makeup/makeup_support.h"

#include <utility>

#include "effects/base/engine_registry.h"
#include "effects/base/file_util.h"
#include "effects/scene/engine.h"
#include "vision/framework/alg_engine.h"
#include "vision/framework/alg_result.h"
#include "vision/framework/face_infos.h"

namespace bellis::algorithm {
namespace {

constexpr float kMinOutRectArea = 10;

}  // namespace

std::string MakeupResourceFolder(const std::string& model_dir) {
  return model_dir.empty() ? EngineRegistry::GetInstance().GetMakeupPath() : model_dir;
}

ResourceOpener MakeupResourceOpener(const AlgEngine* engine) {
  SharedRef<FileUtil> files;
  if (engine != nullptr && engine->GetEngine() != nullptr)
    files = engine->GetEngine()->GetFileUtil();
  if (!files) files = MakeRef<FileUtil>(nullptr);
  // The lambda captures the reference by value, so the file utility lives as long as a copy of the
  // opener does.
  return [files](const std::string& path, int mode) { return files->OpenStream(path, mode); };
}

std::vector<std::vector<float>> FaceAngles(const TFaceInfos* infos, bool flipped) {
  std::vector<std::vector<float>> angles;
  if (infos == nullptr) return angles;
  for (int face = 0; face < infos->GetFaceCount(); ++face) {
    const Vec3 euler = infos->GetEulerAngles(face);
    angles.push_back({euler.x, euler.y, flipped ? -euler.z : euler.z});
  }
  return angles;
}

void SetMeshFrame(const AlgEngine* engine, SSize face_frame, Face3dData& mesh) {
  const Rect out = engine != nullptr ? engine->GetOutRect() : Rect{};
  // An output of 4 x 2 has area 8 and falls back to the face frame, as a null engine's empty
  // rectangle does; 4 x 3 gives 12 and is used.
  if (out.width * out.height > kMinOutRectArea) {
    mesh.frame_width = static_cast<int32_t>(out.width);
    mesh.frame_height = static_cast<int32_t>(out.height);
    mesh.frame_word = 0;
  } else {
    mesh.frame_width = face_frame.width;
    mesh.frame_height = face_frame.height;
    mesh.frame_word = static_cast<uint32_t>(face_frame.third);
  }
}

bool FaceInfoSubscription::Subscribe(AlgEngine* engine, void* owner, const char* name,
                                     Callback callback) {
  // The builder moves the callback out, so it may run only once per call.
  return UpstreamSubscription::Subscribe(engine, [&]() -> SharedRef<AlgBizFunc> {
    auto func = MakeFunc<AlgFaceInfoFunc>(engine->GetEngine(), owner, std::move(callback));
    func->name = name;
    func->want_extended_points = 1;
    return func;
  });
}

}  // namespace bellis::algorithm
