// The scene graph: a node has a transform, an opacity, components and children, which it draws
// after its own components in z-order (stable for equal values). A node with a camera draws its
// subtree with the camera's projection in front of the node matrices; one with a render-to
// component draws its children into that target and then its own components where the node
// itself is drawn, so that they can show or convert the target's picture. GL thread only.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "effects/base/ref.h"
#include "effects/base/types.h"
#include "effects/scene/camera.h"
#include "effects/scene/component.h"

namespace bellis {

class Node : public Ref {
 public:
  explicit Node(int tag = 0) : tag_(tag) {}
  ~Node() override;

  void SetTag(int tag) { tag_ = tag; }
  int GetTag() const { return tag_; }
  void SetName(const std::string& name);
  const std::string& GetName() const { return name_; }
  void SetLocalZOrder(int z_order);
  int GetLocalZOrder() const { return z_order_; }

  void SetPosition(const Vec3& position) { position_ = position; }
  const Vec3& GetPosition() const { return position_; }
  void SetScale(const Vec3& scale) { scale_ = scale; }
  const Vec3& GetScale() const { return scale_; }
  // Rotation about `axis` by `radians`.
  void SetRotation(const Vec3& axis, float radians);
  // Rotation about x, then y, then z, in degrees; what the timed rotations change.
  void SetRotationEuler(const Vec3& degrees);
  const Vec3& GetRotationEuler() const { return euler_degrees_; }
  void SetVisible(bool visible) { visible_ = visible; }
  bool IsVisible() const { return visible_; }

  // Translation, then rotation, then scale.
  Mat4 GetLocalMatrix() const;
  // The rotation, then the scale: the local matrix about the node's own origin.
  Mat4 GetTurnAndScale() const;

  // A null child only logs.
  void AddChild(const SharedRef<Node>& child);
  void RemoveChild(Node* child);
  void RemoveAllChildren();
  void RemoveFromParent();
  // Removes the first direct child with that name.
  void removeChildByName(const std::string& name);
  SharedRef<Node> GetChildByName(const std::string& name) const;
  SharedRef<Node> GetFirstChild() const;
  const std::vector<SharedRef<Node>>& GetChildren() const { return children_; }
  Node* GetParent() const { return parent_; }

  // A null component only logs. A render-to component becomes the node's render-to component.
  void AddComponent(const SharedRef<Component>& component);
  void RemoveComponent(const SharedRef<Component>& component);
  // The first component, in insertion order, that is a kind of `type`.
  SharedRef<Component> GetComponent(TypeId type) const;
  template <class T>
  SharedRef<T> GetComponent() const {
    return StaticRefCast<T>(GetComponent(T::GetTypeId()));
  }
  const std::vector<SharedRef<Component>>& GetComponents() const { return components_; }
  SharedRef<RenderToComponent> GetRenderToComponent() const { return render_to_; }

  // Updates the enabled components and then the children.
  void Update(float seconds);
  // Draws the node and its subtree at once with `parent_matrix` in front of its own.
  void Render(const Mat4& parent_matrix) { Render(parent_matrix, 1.0f); }
  void Render(const Mat4& parent_matrix, float parent_opacity);

  uint8_t opacity = 255;
  SharedRef<Camera> camera;

 private:
  void SortChildren();
  // The node's matrix under `parent_matrix`: its camera's projection, when it has one, in front.
  Mat4 MatrixUnder(const Mat4& parent_matrix) const;
  // What components draw with under `parent_matrix` and `parent_opacity`.
  RenderContext ContextUnder(const Mat4& parent_matrix, float parent_opacity) const;
  // Whether the first thing the node draws, under `parent_matrix` and `parent_opacity`, writes
  // every pixel of the viewport (Component::CoversViewport).
  bool FirstDrawCoversViewport(const Mat4& parent_matrix, float parent_opacity);
  void RenderSubtree(const RenderContext& context);
  void RenderComponents(const RenderContext& context);
  void RenderChildren(const Mat4& matrix, float opacity);

  int tag_;
  std::string name_;
  size_t name_hash_ = 0;
  int z_order_ = 0;
  Vec3 position_;
  Vec3 scale_{1, 1, 1};
  Vec3 euler_degrees_;
  Mat4 rotation_;
  bool visible_ = true;
  Node* parent_ = nullptr;
  bool children_dirty_ = false;
  std::vector<SharedRef<Node>> children_;
  std::vector<SharedRef<Component>> components_;
  SharedRef<RenderToComponent> render_to_;
};

// The root node that the engine draws. A viewport that is not all zero is applied to GL while the
// scene draws.
class Scene : public Node {
 public:
  int viewport[4] = {0, 0, 0, 0};  // x, y, width, height.
};

}  // namespace bellis
