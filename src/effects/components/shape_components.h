// Mesh deformation steps: the picture is copied as it came, then the delivered triangles that move
// it are drawn over it, each vertex at its position (x, y in -1..1 across the frame, y = -1 at the
// first row) showing the picture at its texture coordinates (0..1), resampled by a cubic that
// keeps its fine detail (body shaping blends linearly, see BodyShapeComponent). A triangle none
// of whose vertices moves is left out, so that the step costs what its meshes move and leaves
// every other pixel as it came. Meshes apply one after the
// other, in group order and in their order within a group: each face of a group, or each body
// part, shapes the picture as the ones before it left it. Face shape, eyebrow shape and body
// shape (four groups, one per mesh group of the body algorithm) are fed by their algorithms; the
// meshes can also be handed in directly. Start disabled; GL thread, but for the locked hand-over
// of meshes.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "effects/components/alg_link.h"
#include "effects/components/sprite_component.h"
#include "vision/framework/alg_result.h"

namespace bellis {

class GLRenderTarget;

// The common step: holds the meshes by group and draws them over the picture.
class ShapeComponent : public SpriteComponent, protected AlgLink {
  BELLIS_COMPONENT_TYPE(ShapeComponent, SpriteComponent)

 public:
  explicit ShapeComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine);
  ~ShapeComponent() override;

  void SetShapeMode(int mode) { shape_mode_ = mode; }
  int GetShapeMode() const { return shape_mode_; }

  // The meshes of one pass (group); an empty list leaves the pass out.
  void SetMeshes(std::vector<algorithm::TriangleShapeData> meshes, int group = 0);
  size_t GetMeshCount(int group = 0) const;

  // Draws nothing while no group holds a mesh.
  bool RenderStep(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) override;
  // The copy of the picture and the meshes go straight into the chain's destination, so that the
  // chain's own copy of the result is left out; blended, they are made apart first.
  bool DrawsThroughOutputPass() const override { return true; }
  // The boxes that the moving triangles draw and read, with the meshes held for the next draw.
  bool PlanDraw(SSize size, DrawReach& reach) override;
  void ForgetPlan() override;
  // Whether the last RenderStep that drew moved any part of the picture: false when every vertex
  // of its meshes showed the picture where the vertex stands, as a shape whose strengths are all
  // 0 does, so that the step drew the picture as it came.
  bool MovedInLastDraw() const { return moved_in_last_draw_; }
  // Why such a step changed nothing.
  static constexpr const char* kStrengthsMoveNothing = "its strengths move nothing";

 protected:
  // Groups apply in order 0 .. GetGroupCount() - 1.
  virtual int GetGroupCount() const { return 1; }
  // The fragment shader that shows the picture where the meshes move it.
  virtual const char* GetResampleShader() const { return kCubicResampleShader; }
  static constexpr const char* kCubicResampleShader = "ShapeResample.frag.bellis";
  // Why nothing was drawn while no group holds a mesh.
  const char* no_mesh_reason_ = "no mesh has come from its algorithm";

 private:
  // The meshes of a draw, group by group, and the parts of them that move the picture.
  struct Plan;
  // The plan of a draw over a picture of `size` from the meshes held now.
  std::unique_ptr<Plan> MakePlan(SSize size) const;
  // The picture with the meshes over it, drawn into all of `output` without blending.
  bool DrawShapes(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output);

  int shape_mode_ = 0;
  bool moved_in_last_draw_ = false;
  std::unique_ptr<Plan> plan_;  // Held by PlanDraw for the next draw.
  mutable std::mutex mutex_;
  std::map<int, std::vector<algorithm::TriangleShapeData>> meshes_;
};

// Face reshaping: the face-shape algorithm's meshes, made to the parameters set here.
class FaceShapeComponent : public ShapeComponent {
  BELLIS_COMPONENT_TYPE(FaceShapeComponent, ShapeComponent)

 public:
  explicit FaceShapeComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine);
  ~FaceShapeComponent() override;

  // Subscribes or unsubscribes the face meshes and enables the step; remembers whether the
  // subscription was taken.
  void SetShapeEnabled(bool enabled);
  bool IsShapeEnabled() const { return shape_enabled_; }
  bool IsSubscribed() const { return subscribed_; }
  void SetParamScale(float scale) { param_scale_ = scale; }
  float GetParamScale() const { return param_scale_; }
  // Stores value x scale under its type and hands it to the face algorithm; pending while the
  // engine has none, and handed over when the subscription makes it.
  void SetShapeParam(int type, float value);
  // The stored parameters (type to scaled value) not yet taken by the face algorithm.
  const std::map<int, float>& GetPendingParams() const { return pending_; }
  std::map<int, float> TakePendingParams() { return std::exchange(pending_, {}); }

  // The face meshes: `count` records from `first` on.
  void OnFaceMeshes(const algorithm::Face3dData* first, int count);

 private:
  void ForwardPendingParams();

  bool shape_enabled_ = false;
  bool subscribed_ = false;
  float param_scale_ = 1.0f;
  std::map<int, float> params_;
  std::map<int, float> pending_;
  SharedRef<algorithm::AlgFace3DFunc> func_;
};

// Body shaping by the body-shape algorithm: one mesh group a pass.
class BodyShapeComponent : public ShapeComponent {
  BELLIS_COMPONENT_TYPE(BodyShapeComponent, ShapeComponent)

 public:
  static constexpr int kPassCount = 4;

  explicit BodyShapeComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine);
  ~BodyShapeComponent() override;

  // Registers one body-mesh subscription per pass (group indexes 0 to 3) or removes them. They
  // are held only while a parameter moves a part (AlgBodyShape::MovesAny): with every strength at
  // 0 the step draws the picture as it comes, and no body is looked for.
  void SetShapeEnabled(bool enabled);
  bool IsShapeEnabled() const { return shape_enabled_; }
  // Keeps every parameter (type to value) and hands it to the body algorithm; pending while the
  // engine has none, and handed over when the subscriptions make it.
  void SetShapeParam(int type, float value);
  const std::map<int, float>& GetShapeParams() const { return params_; }

  // One group's meshes: the list, the number of bodies and the index of the group's first mesh.
  void OnBodyMeshes(int group, const std::vector<algorithm::TriangleShapeData>& meshes,
                    int body_count, int first_index);

 protected:
  int GetGroupCount() const override { return kPassCount; }
  // A linear blend of the nearest four texels: the whole-body mesh moves most of a frame that a
  // person fills, where the cubic costs nearly twice as much on the software renderer.
  const char* GetResampleShader() const override { return kDefaultFragmentShader; }

 private:
  void ForwardPendingParams();
  // Subscribes while on and a parameter moves a part, else unsubscribes.
  void UpdateSubscription();

  static constexpr const char* kNoBodyFound = "no body found";

  bool shape_enabled_ = false;
  std::map<int, float> params_;
  std::map<int, float> pending_;
  std::vector<SharedRef<algorithm::AlgBellisAIBodyShapeFunc>> funcs_;
};

// Eyebrow reshaping: the eyebrow algorithm's meshes, made to a style file.
class EyeBrowShapeComponent : public ShapeComponent {
  BELLIS_COMPONENT_TYPE(EyeBrowShapeComponent, ShapeComponent)

 public:
  explicit EyeBrowShapeComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine);
  ~EyeBrowShapeComponent() override;

  // Subscribes or unsubscribes the eyebrow meshes when the value changes.
  void SetDeformActive(bool active);
  bool IsDeformActive() const { return active_; }
  // Remembers the style path and has the eyebrow algorithm load it for the component's mode, now
  // when the engine has the algorithm, else when the subscription makes it.
  void LoadEyebrowParams(const std::string& path);
  const std::string& GetEyebrowParamPath() const { return param_path_; }
  // Copied from the makeup component (21 or 22).
  int mode = 21;

  void OnEyebrowMeshes(const algorithm::Face3dData* first, int count);

 private:
  void ForwardEyebrowParams();

  bool active_ = false;
  std::string param_path_;
  SharedRef<algorithm::AlgEyeBrowDeformFunc> func_;
};

}  // namespace bellis
