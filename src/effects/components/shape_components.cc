#include "effects/components/shape_components.h"

#include <cmath>
#include <utility>

#include "vision/body/alg_body_shape.h"
#include "vision/faceshape/alg_face_aai.h"
#include "vision/makeup/alg_eyebrow_deform.h"

namespace bellis {
namespace {

// A mesh is drawn only when its lists agree: two floats a vertex in both, indices in range.
bool IsUsableMesh(const algorithm::TriangleShapeData& mesh) {
  if (mesh.positions.empty() || mesh.positions.size() % 2 != 0 ||
      mesh.texcoords.size() != mesh.positions.size()) {
    return false;
  }
  const size_t vertices = mesh.positions.size() / 2;
  if (mesh.indices.empty()) return vertices % 3 == 0;
  if (mesh.indices.size() % 3 != 0) return false;
  for (uint16_t index : mesh.indices) {
    if (index >= vertices) return false;
  }
  return true;
}

// Whether a vertex of `mesh` stands at least a sixteenth of a pixel of a `size` frame away from
// the place of the picture it shows; closer, bilinear sampling moves no level by more than a
// sixteenth of the step between neighbours.
bool MovesThePicture(const algorithm::TriangleShapeData& mesh, SSize size) {
  constexpr float kLeastMove = 1.0f / 16;  // pixels
  const float half_width = static_cast<float>(size.width) / 2;
  const float half_height = static_cast<float>(size.height) / 2;
  for (size_t i = 0; i + 1 < mesh.positions.size(); i += 2) {
    const float dx = (mesh.positions[i] - (2 * mesh.texcoords[i] - 1)) * half_width;
    const float dy = (mesh.positions[i + 1] - (2 * mesh.texcoords[i + 1] - 1)) * half_height;
    if (std::abs(dx) >= kLeastMove || std::abs(dy) >= kLeastMove) return true;
  }
  return false;
}

std::vector<algorithm::TriangleShapeData> CopyMeshes(const algorithm::Face3dData* first,
                                                     int count) {
  std::vector<algorithm::TriangleShapeData> meshes;
  for (int i = 0; first != nullptr && i < count; ++i) meshes.emplace_back(first[i]);
  return meshes;
}

}  // namespace

ShapeComponent::ShapeComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine)
    : AlgLink(alg_engine) {
  SetEnabled(false);
}

void ShapeComponent::SetMeshes(std::vector<algorithm::TriangleShapeData> meshes, int group) {
  std::lock_guard lock(mutex_);
  meshes_[group] = std::move(meshes);
}

size_t ShapeComponent::GetMeshCount(int group) const {
  std::lock_guard lock(mutex_);
  const auto found = meshes_.find(group);
  return found == meshes_.end() ? 0 : found->second.size();
}

bool ShapeComponent::DrawGroup(ShaderProgram& program, const SharedRef<RHITexture2D>& input,
                               const std::vector<algorithm::TriangleShapeData>& meshes,
                               RHIRenderTarget& output) {
  if (!DrawPass(program, input, output)) return false;
  for (const auto& mesh : meshes) {
    if (!IsUsableMesh(mesh)) continue;
    DrawTriangles(program, mesh.positions, 2, mesh.texcoords, mesh.indices);
    moved_in_last_draw_ = moved_in_last_draw_ || MovesThePicture(mesh, input->GetSize());
  }
  return true;
}

bool ShapeComponent::RenderStep(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) {
  moved_in_last_draw_ = false;
  if (GetDevice() == nullptr || !input) return false;
  std::vector<std::vector<algorithm::TriangleShapeData>> groups;
  {
    std::lock_guard lock(mutex_);
    for (int group = 0; group < GetGroupCount(); ++group) {
      const auto found = meshes_.find(group);
      if (found != meshes_.end() && !found->second.empty()) groups.push_back(found->second);
    }
  }
  if (groups.empty()) {
    SetIdleReason(no_mesh_reason_);
    return false;
  }
  ShaderProgram* program = GetPipelineProgram();
  if (program == nullptr) return false;
  // Every pass but the last draws into a scratch target that the next pass reads.
  SharedRef<RHITexture2D> current = input;
  SharedRef<RHIRenderTarget> scratch[2];
  for (size_t i = 0; i < groups.size(); ++i) {
    const bool last = i + 1 == groups.size();
    RHIRenderTarget* target = &output;
    if (!last) {
      scratch[i % 2] = GetScratchTarget(input->GetSize());
      if (!scratch[i % 2]) return false;
      target = scratch[i % 2].get();
    }
    if (!DrawGroup(*program, current, groups[i], *target)) return false;
    if (!last) current = target->GetTexture();
  }
  return true;
}

FaceShapeComponent::FaceShapeComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine)
    : ShapeComponent(alg_engine) {
  no_mesh_reason_ = kNoFaceFound;
}

FaceShapeComponent::~FaceShapeComponent() { UnsubscribeOwner(this); }

void FaceShapeComponent::SetShapeEnabled(bool enabled) {
  shape_enabled_ = enabled;
  SetEnabled(enabled);
  const bool was_subscribed = func_ != nullptr;
  subscribed_ = KeepSubscribed(
      enabled, func_, "FaceShapeComponent", GetEngine(), this,
      [this](algorithm::Face3dData* first, int count) { OnFaceMeshes(first, count); });
  if (enabled && !was_subscribed) {
    ForwardPendingParams();
  } else if (!enabled && was_subscribed) {
    SetMeshes({});
  }
}

void FaceShapeComponent::SetShapeParam(int type, float value) {
  params_[type] = value * param_scale_;
  pending_[type] = params_[type];
  ForwardPendingParams();
}

void FaceShapeComponent::ForwardPendingParams() {
  const auto face = FindAlgorithm<algorithm::AlgFaceAai>(algorithm::kAlgBizFaceAai);
  if (face == nullptr) return;
  for (const auto& [type, value] : TakePendingParams()) face->SetFaceShapeParam(type, value);
}

void FaceShapeComponent::OnFaceMeshes(const algorithm::Face3dData* first, int count) {
  SetMeshes(CopyMeshes(first, count));
}

BodyShapeComponent::BodyShapeComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine)
    : ShapeComponent(alg_engine) {
  no_mesh_reason_ = "no body found";
}

BodyShapeComponent::~BodyShapeComponent() { UnsubscribeOwner(this); }

void BodyShapeComponent::SetShapeEnabled(bool enabled) {
  shape_enabled_ = enabled;
  SetEnabled(enabled);
  if (enabled && funcs_.empty()) {
    for (int group = 0; group < kPassCount; ++group) {
      auto func = algorithm::MakeFunc<algorithm::AlgBellisAIBodyShapeFunc>(
          GetEngine(), this,
          [this, group](const std::vector<algorithm::TriangleShapeData>& meshes, int bodies,
                        int first) { OnBodyMeshes(group, meshes, bodies, first); });
      func->group_index = group;
      func->name = "BodyShapeComponent";
      if (Subscribe(func)) funcs_.push_back(func);
    }
    // Switching off released the algorithm and the parameters it held: the one these
    // subscriptions made is handed every value kept.
    pending_ = params_;
    ForwardPendingParams();
  } else if (!enabled) {
    for (const auto& func : funcs_) Unsubscribe(func);
    funcs_.clear();
    for (int group = 0; group < kPassCount; ++group) SetMeshes({}, group);
  }
}

void BodyShapeComponent::SetShapeParam(int type, float value) {
  params_[type] = value;
  pending_[type] = value;
  ForwardPendingParams();
}

void BodyShapeComponent::ForwardPendingParams() {
  const auto body = FindAlgorithm<algorithm::AlgBodyShape>(algorithm::kAlgBizBodyShape);
  if (body == nullptr) return;
  for (const auto& [type, value] : std::exchange(pending_, {})) body->SetShapeParam(type, value);
}

void BodyShapeComponent::OnBodyMeshes(int group,
                                      const std::vector<algorithm::TriangleShapeData>& meshes,
                                      int body_count, int first_index) {
  std::vector<algorithm::TriangleShapeData> own;
  // The group's meshes are `body_count` entries from `first_index`; out-of-range parts are left.
  for (int i = 0; i < body_count; ++i) {
    const size_t index = static_cast<size_t>(first_index) + i;
    if (first_index < 0 || index >= meshes.size()) break;
    own.push_back(meshes[index]);
  }
  SetMeshes(std::move(own), group);
}

EyeBrowShapeComponent::EyeBrowShapeComponent(
    const std::shared_ptr<algorithm::AlgEngine>& alg_engine)
    : ShapeComponent(alg_engine) {}

EyeBrowShapeComponent::~EyeBrowShapeComponent() { UnsubscribeOwner(this); }

void EyeBrowShapeComponent::SetDeformActive(bool active) {
  if (active == active_) return;
  active_ = active;
  SetEnabled(active);
  KeepSubscribed(
      active, func_, "EyeBrowShapeComponent", GetEngine(), this,
      [this](algorithm::Face3dData* first, int count) { OnEyebrowMeshes(first, count); });
  if (active) {
    ForwardEyebrowParams();
  } else {
    SetMeshes({});
  }
}

void EyeBrowShapeComponent::LoadEyebrowParams(const std::string& path) {
  param_path_ = path;
  ForwardEyebrowParams();
}

void EyeBrowShapeComponent::ForwardEyebrowParams() {
  const auto brow = FindAlgorithm<algorithm::AlgEyebrowDeform>(algorithm::kAlgBizEyebrowDeform);
  if (brow != nullptr && !param_path_.empty()) brow->SetEyebrowParamPath(param_path_, mode);
}

void EyeBrowShapeComponent::OnEyebrowMeshes(const algorithm::Face3dData* first, int count) {
  SetMeshes(CopyMeshes(first, count));
}

}  // namespace bellis
