// An algorithm engine with a scripted face detector in the face slot and the face-shape warper in
// its own, for driving the warper with injected faces frame by frame.

#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "standard_face.h"
#include "vision/faceshape/alg_face_aai.h"
#include "vision/framework/alg_biz_func.h"
#include "vision/framework/alg_engine.h"
#include "vision/framework/alg_result.h"

namespace bellis::algorithm::test {

// Hands the faces set on it to every face-info subscription on each frame.
class ScriptedFaceDetect : public AlgBizBase {
 public:
  using AlgBizBase::AlgBizBase;
  uint8_t GetInputFormat() override { return 0; }
  bool IsNeedImageData() override { return false; }
  bool IsSupportFuncType(AlgFuncType type) override { return (type & kFuncFaceInfo) == type; }
  int GetBizType() override { return kAlgBizFaceDetect; }
  void DoRun(const SharedRef<AlgInputData>&, int) override {
    const FaceView view(engine_, faces, render);
    Deliver<AlgFaceInfoFunc>(kFuncFaceInfo, &view);
  }

  std::vector<ScriptedFace> faces;
  SSize render{640, 480};
};

struct FaceShapeRig {
  ScriptedFaceDetect* detector = nullptr;
  std::vector<std::vector<Face3dData>> meshes;  // what each delivery brought
  std::vector<int32_t> statuses;
  SharedRef<AlgFace3DFunc> mesh_func;
  // Last, so that it goes first: a fit still running then reports to live members.
  std::shared_ptr<AlgEngine> engine = AlgEngine::Create();

  FaceShapeRig() {
    engine->SetOutRect({0, 0, 640, 480}, false);
    engine->SetFactory(kAlgBizFaceDetect, [this](AlgEngine* e) -> std::shared_ptr<AlgBizBase> {
      auto made = std::make_shared<ScriptedFaceDetect>(e);
      detector = made.get();
      return made;
    });
    engine->SetFactory(kAlgBizFaceAai, [](AlgEngine* e) -> std::shared_ptr<AlgBizBase> {
      return std::make_shared<AlgFaceAai>(e);
    });
  }

  // Subscribes to the meshes (and the automatic status); the warper and the detector are made.
  bool Subscribe() {
    mesh_func = MakeFunc<AlgFace3DFunc>(nullptr, this, [this](Face3dData* first, int count) {
      meshes.emplace_back(first, first + count);
    });
    auto status = MakeFunc<AlgAutoFaceShapeFunc>(
        nullptr, this,
        [this](const SharedRef<AutoFaceShapeData>& data) { statuses.push_back(data->status); });
    return engine->RegisterFunc(mesh_func) && engine->RegisterFunc(status);
  }
  std::shared_ptr<AlgFaceAai> warper() const {
    return engine->GetAlgorithmAs<AlgFaceAai>(kAlgBizFaceAai);
  }
  // One frame with these faces; the meshes it delivered.
  const std::vector<Face3dData>& Frame(std::vector<ScriptedFace> faces) {
    detector->faces = std::move(faces);
    engine->Process(0);
    return meshes.back();
  }
};

}  // namespace bellis::algorithm::test
