#include "effects/components/shape_components.h"

#include <GLES3/gl3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "effects/components/face_rects.h"
#include "effects/rhi/gl_object_count.h"
#include "effects/rhi/gl_state_manager.h"
#include "effects/rhi/rhi_device.h"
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
  // Drawn triangles are listed by 16-bit indices.
  if (mesh.indices.empty()) return vertices % 3 == 0 && vertices <= 65536;
  if (mesh.indices.size() % 3 != 0) return false;
  for (uint16_t index : mesh.indices) {
    if (index >= vertices) return false;
  }
  return true;
}

// A vertex that stands less than a sixteenth of a pixel from the place of the picture it shows
// does not move it: bilinear or cubic sampling there moves no level by more than a sixteenth of
// the step between neighbours.
constexpr float kLeastMove = 1.0f / 16;  // pixels
// Texels around a place that the cubic resampling reads: one before, two after.
constexpr int kReachBefore = 1;
constexpr int kReachAfter = 2;

// The bounds of points in pixels, grown as points are added.
struct Bounds {
  float min_x = std::numeric_limits<float>::max(), min_y = std::numeric_limits<float>::max();
  float max_x = std::numeric_limits<float>::lowest(), max_y = std::numeric_limits<float>::lowest();

  void Add(float x, float y) {
    min_x = std::min(min_x, x);
    min_y = std::min(min_y, y);
    max_x = std::max(max_x, x);
    max_y = std::max(max_y, y);
  }
  // The pixels from `before` whole pixels before the lowest to `after` after the highest, within
  // a `size` picture.
  PixelBox Grown(float before, float after, SSize size) const {
    if (min_x > max_x) return {};
    const auto low = [](float v, int limit) {
      return static_cast<int>(std::clamp(std::floor(v), 0.0f, static_cast<float>(limit)));
    };
    const auto high = [](float v, int limit) {
      return static_cast<int>(std::clamp(std::floor(v) + 1, 0.0f, static_cast<float>(limit)));
    };
    return {low(min_x - before, size.width), low(min_y - before, size.height),
            high(max_x + after, size.width), high(max_y + after, size.height)};
  }
};

// The part of one mesh that moves the picture: its triangles with a vertex that moves, where they
// draw and which texels they read.
struct MovingPart {
  const algorithm::TriangleShapeData* mesh = nullptr;
  std::vector<uint16_t> indices;
  PixelBox draws;
  PixelBox reads;
};

// The triangles of a usable `mesh` of a `size` frame of which a vertex moves; a triangle whose
// three vertices stay shows the picture as it is, so that drawing it is left out.
MovingPart MovingPartOf(const algorithm::TriangleShapeData& mesh, SSize size) {
  const float width = static_cast<float>(size.width);
  const float height = static_cast<float>(size.height);
  const size_t vertices = mesh.positions.size() / 2;
  const auto place = [&](size_t v) {
    return std::pair{(mesh.positions[2 * v] + 1) / 2 * width,
                     (mesh.positions[2 * v + 1] + 1) / 2 * height};
  };
  const auto shown = [&](size_t v) {
    return std::pair{mesh.texcoords[2 * v] * width, mesh.texcoords[2 * v + 1] * height};
  };
  std::vector<bool> moves(vertices);
  for (size_t v = 0; v < vertices; ++v) {
    const auto [x, y] = place(v);
    const auto [u, w] = shown(v);
    moves[v] = std::abs(x - u) >= kLeastMove || std::abs(y - w) >= kLeastMove;
  }
  MovingPart part;
  part.mesh = &mesh;
  Bounds draws;
  Bounds reads;
  const size_t corners = mesh.indices.empty() ? vertices : mesh.indices.size();
  const auto vertex = [&](size_t i) -> size_t {
    return mesh.indices.empty() ? i : mesh.indices[i];
  };
  for (size_t i = 0; i + 2 < corners; i += 3) {
    const size_t triangle[] = {vertex(i), vertex(i + 1), vertex(i + 2)};
    if (!moves[triangle[0]] && !moves[triangle[1]] && !moves[triangle[2]]) continue;
    for (const size_t v : triangle) {
      part.indices.push_back(static_cast<uint16_t>(v));
      const auto [x, y] = place(v);
      draws.Add(x, y);
      // Texel centres stand half a pixel into each pixel.
      const auto [u, w] = shown(v);
      reads.Add(u - 0.5f, w - 0.5f);
    }
  }
  // A pixel is drawn when its centre lies inside a triangle.
  part.draws = draws.Grown(0, 0, size);
  part.reads = reads.Grown(kReachBefore, kReachAfter, size);
  return part;
}

std::vector<algorithm::TriangleShapeData> CopyMeshes(const algorithm::Face3dData* first,
                                                     int count) {
  std::vector<algorithm::TriangleShapeData> meshes;
  for (int i = 0; first != nullptr && i < count; ++i) meshes.emplace_back(first[i]);
  return meshes;
}

}  // namespace

struct ShapeComponent::Plan {
  SSize size;
  std::vector<std::vector<algorithm::TriangleShapeData>> groups;
  std::vector<MovingPart> parts;  // Pointing into `groups`.
};

std::unique_ptr<ShapeComponent::Plan> ShapeComponent::MakePlan(SSize size) const {
  auto plan = std::make_unique<Plan>();
  plan->size = size;
  {
    std::lock_guard lock(mutex_);
    for (int group = 0; group < GetGroupCount(); ++group) {
      const auto found = meshes_.find(group);
      if (found != meshes_.end() && !found->second.empty()) plan->groups.push_back(found->second);
    }
  }
  for (const auto& meshes : plan->groups) {
    for (const auto& mesh : meshes) {
      if (!IsUsableMesh(mesh)) continue;
      MovingPart part = MovingPartOf(mesh, size);
      if (!part.indices.empty()) plan->parts.push_back(std::move(part));
    }
  }
  return plan;
}

bool ShapeComponent::PlanDraw(SSize size, DrawReach& reach) {
  plan_ = MakePlan(size);
  for (const MovingPart& part : plan_->parts) {
    reach.changes.push_back(part.draws);
    reach.reads.push_back(part.reads);
  }
  return true;
}

void ShapeComponent::ForgetPlan() { plan_.reset(); }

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

bool ShapeComponent::RenderStep(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) {
  if (!HasOutputBlend()) return DrawShapes(input, output);
  // The meshes move the picture, and the result blends over the destination: made apart first.
  ShaderProgram* copy = GetDevice() != nullptr && input
                            ? GetProgram(kDefaultVertexShader, kDefaultFragmentShader)
                            : nullptr;
  const SharedRef<RHIRenderTarget> made =
      copy != nullptr ? GetScratchTarget(input->GetSize()) : nullptr;
  if (!made || !DrawShapes(input, *made)) return false;
  return DrawOutputPass(*copy, made->GetTexture(), output);
}

bool ShapeComponent::DrawShapes(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) {
  moved_in_last_draw_ = false;
  if (GetDevice() == nullptr || !input) return false;
  const SSize size = input->GetSize();
  // The meshes that a plan held, or those of now.
  std::unique_ptr<Plan> own;
  if (!plan_ || !(plan_->size == size)) own = MakePlan(size);
  const Plan& plan = own ? *own : *plan_;
  if (plan.groups.empty()) {
    SetIdleReason(no_mesh_reason_);
    return false;
  }
  ShaderProgram* copy = GetProgram(kDefaultVertexShader, kDefaultFragmentShader);
  ShaderProgram* resample = GetProgram(kDefaultVertexShader, GetResampleShader());
  if (copy == nullptr || resample == nullptr) return false;
  const std::vector<MovingPart>& parts = plan.parts;
  moved_in_last_draw_ = !parts.empty();

  // The picture as it came, texel for texel, then each moving part over it in group and mesh
  // order. A part reads the picture as the parts before it left it: straight from the input where
  // none of them drew, else from a copy of what it reads.
  auto* target = dynamic_cast<GLRenderTarget*>(&output);
  if (target == nullptr || !CopyPicture(input, *target)) return false;
  SharedRef<RHIRenderTarget> scratch;
  // Copies the box of `output` into the same box of the scratch target.
  const auto copy_box = [&](const PixelBox& box) {
    if (!scratch) scratch = GetScratchTarget(size, output.GetTexture()->GetFormat());
    auto* copy_target = dynamic_cast<GLRenderTarget*>(scratch.get());
    if (copy_target == nullptr || !copy_target->Bind()) return false;
    if (copy_target->GetTexture()->GetFormat() == output.GetTexture()->GetFormat()) {
      BlitBox(target->GetFramebufferId(), copy_target->GetFramebufferId(), box);
      return true;
    }
    glEnable(GL_SCISSOR_TEST);
    glScissor(box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0);
    SampleInputExactly(true);
    const bool drawn = DrawPass(*copy, output.GetTexture(), *scratch);
    SampleInputExactly(false);
    glDisable(GL_SCISSOR_TEST);
    return drawn;
  };
  std::vector<PixelBox> drawn;
  for (const MovingPart& part : parts) {
    SharedRef<RHITexture2D> source = input;
    const bool reads_drawn = std::any_of(
        drawn.begin(), drawn.end(), [&](const PixelBox& box) { return box.Overlaps(part.reads); });
    if (reads_drawn) {
      if (!copy_box(part.reads)) return false;
      source = scratch->GetTexture();
      if (!output.Bind()) return false;
    }
    ApplyBlend(false);
    UseProgram(*resample, source, Mat4::Identity(), 1.0f);
    DrawTriangles(*resample, part.mesh->positions, 2, part.mesh->texcoords, part.indices);
    drawn.push_back(part.draws);
  }
  return true;
}

ShapeComponent::~ShapeComponent() = default;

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
  no_mesh_reason_ = kNoBodyFound;
}

BodyShapeComponent::~BodyShapeComponent() { UnsubscribeOwner(this); }

void BodyShapeComponent::SetShapeEnabled(bool enabled) {
  shape_enabled_ = enabled;
  SetEnabled(enabled);
  UpdateSubscription();
}

void BodyShapeComponent::UpdateSubscription() {
  const bool moves = algorithm::AlgBodyShape::MovesAny(params_);
  no_mesh_reason_ = moves ? kNoBodyFound : kStrengthsMoveNothing;
  const bool on = shape_enabled_ && moves;
  if (on && funcs_.empty()) {
    for (int group = 0; group < kPassCount; ++group) {
      auto func = algorithm::MakeFunc<algorithm::AlgBellisAIBodyShapeFunc>(
          GetEngine(), this,
          [this, group](const std::vector<algorithm::TriangleShapeData>& meshes, int bodies,
                        int first) { OnBodyMeshes(group, meshes, bodies, first); });
      func->group_index = group;
      func->name = "BodyShapeComponent";
      if (Subscribe(func)) funcs_.push_back(func);
    }
    // Unsubscribing released the algorithm and the parameters it held: the one these
    // subscriptions made is handed every value kept.
    pending_ = params_;
    ForwardPendingParams();
  } else if (!on && !funcs_.empty()) {
    for (const auto& func : funcs_) Unsubscribe(func);
    funcs_.clear();
    for (int group = 0; group < kPassCount; ++group) SetMeshes({}, group);
  }
}

void BodyShapeComponent::SetShapeParam(int type, float value) {
  params_[type] = value;
  pending_[type] = value;
  UpdateSubscription();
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
