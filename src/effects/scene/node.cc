/*
 * Updates and draws a tree of nodes by walking it from the top. Matrix and opacity pass from
 * parent to child as arguments and are multiplied afresh at each draw, so moving a node needs no
 * invalidation. Children and components are held by counted references, while the links back to
 * parent and owner are plain pointers that adding, removing and destruction must keep in step.
 * Adding a child or changing a z-order only marks the list; the sort waits until drawing needs it.
 */
#include "effects/scene/node.h"

#include <GLES3/gl3.h>

#include <algorithm>
#include <functional>

#include "effects/base/log.h"
#include "effects/scene/engine.h"

namespace bellis {

Node::~Node() {
  // Children and components may live on in other holders, so their plain pointers to this node are
  // cleared.
  for (auto& child : children_) child->parent_ = nullptr;
  for (auto& component : components_) component->SetOwner(nullptr);
}

void Node::SetName(const std::string& name) {
  name_ = name;
  name_hash_ = std::hash<std::string>()(name);
}

void Node::SetLocalZOrder(int z_order) {
  z_order_ = z_order;
  if (parent_ != nullptr) parent_->children_dirty_ = true;
}

void Node::SetRotation(const Vec3& axis, float radians) {
  rotation_ = Mat4::Rotation(axis, radians);
}

void Node::SetRotationEuler(const Vec3& degrees) {
  constexpr float kRadiansPerDegree = 3.14159265358979f / 180;
  euler_degrees_ = degrees;
  rotation_ = Mat4::FromEulerAngles(degrees.x * kRadiansPerDegree, degrees.y * kRadiansPerDegree,
                                    degrees.z * kRadiansPerDegree);
}

Mat4 Node::GetLocalMatrix() const { return Mat4::Translation(position_) * GetTurnAndScale(); }

Mat4 Node::GetTurnAndScale() const { return rotation_ * Mat4::Scale(scale_); }

void Node::AddChild(const SharedRef<Node>& child) {
  if (!child) {
    BELLIS_LOGW("Assert failed: %s", "AddChild is nullptr");
    return;
  }
  // A child that is already here keeps its place in the list.
  if (child.get() == this || child->parent_ == this) return;
  // Keep the child alive while it moves from its old parent.
  const SharedRef<Node> keep = child;
  child->RemoveFromParent();
  child->parent_ = this;
  children_.push_back(child);
  children_dirty_ = true;
}

void Node::RemoveChild(Node* child) {
  const auto it = std::find_if(children_.begin(), children_.end(),
                               [child](const SharedRef<Node>& c) { return c.get() == child; });
  if (it == children_.end()) return;
  (*it)->parent_ = nullptr;
  children_.erase(it);
}

void Node::RemoveAllChildren() {
  for (auto& child : children_) child->parent_ = nullptr;
  children_.clear();
}

void Node::RemoveFromParent() {
  if (parent_ != nullptr) parent_->RemoveChild(this);
}

void Node::removeChildByName(const std::string& name) {
  const size_t hash = std::hash<std::string>()(name);
  for (auto& child : children_) {
    // The hash turns away mismatches cheaply; the string comparison settles two names that share a
    // hash.
    if (child->name_hash_ == hash && child->name_ == name) {
      RemoveChild(child.get());
      // Leaving at once matters, because RemoveChild has just erased from the list this loop
      // walks.
      return;
    }
  }
  BELLIS_LOGW("removeChildByName(name = %s): child not found!", name.c_str());
}

SharedRef<Node> Node::GetChildByName(const std::string& name) const {
  const size_t hash = std::hash<std::string>()(name);
  for (const auto& child : children_) {
    if (child->name_hash_ == hash && child->name_ == name) return child;
  }
  return {};
}

SharedRef<Node> Node::GetFirstChild() const {
  return children_.empty() ? SharedRef<Node>() : children_.front();
}

void Node::AddComponent(const SharedRef<Component>& component) {
  if (!component) {
    BELLIS_LOGW("Assert failed: %s", "AddComponent is NULL");
    return;
  }
  // Taking the component out of its old node also drops that node's render-to reference, so the
  // old node stops drawing into the target.
  if (Node* previous = component->GetOwner(); previous != nullptr && previous != this) {
    previous->RemoveComponent(component);
  }
  component->SetOwner(this);
  components_.push_back(component);
  if (Component::IsKindOf(component, RenderToComponent::GetTypeId())) {
    render_to_ = StaticRefCast<RenderToComponent>(component);
  }
}

void Node::RemoveComponent(const SharedRef<Component>& component) {
  const auto it = std::find(components_.begin(), components_.end(), component);
  if (it == components_.end()) return;
  // Held past the erase, which may drop the list's last reference, so that the owner can still be
  // cleared and the render-to comparison made.
  const SharedRef<Component> keep = *it;
  components_.erase(it);
  keep->SetOwner(nullptr);
  if (render_to_ == keep) render_to_.reset();
}

SharedRef<Component> Node::GetComponent(TypeId type) const {
  for (const auto& component : components_) {
    if (Component::IsKindOf(component, type)) return component;
  }
  return {};
}

void Node::SortChildren() {
  // Removing a child leaves a sorted list sorted, so only adding and z-order changes set the flag.
  if (!children_dirty_) return;
  // Equal values keep their present order: 1, 0, 1 becomes 0, 1, 1 with the two 1s not swapped.
  std::stable_sort(
      children_.begin(), children_.end(),
      [](const SharedRef<Node>& a, const SharedRef<Node>& b) { return a->z_order_ < b->z_order_; });
  children_dirty_ = false;
}

// An update or a draw may add or remove components and children: the loops below index the live
// lists and hold each element while it runs, which costs no allocation on the frame path.
void Node::Update(float seconds) {
  for (size_t i = 0; i < components_.size(); ++i) {
    const SharedRef<Component> component = components_[i];
    // SetOwner is public, so a listed component may name another owner or none; it is then left
    // alone here.
    if (component->IsEnabled() && component->GetOwner() == this) component->Update(seconds);
  }
  for (size_t i = 0; i < children_.size(); ++i) {
    const SharedRef<Node> child = children_[i];
    child->Update(seconds);
  }
}

Mat4 Node::MatrixUnder(const Mat4& parent_matrix) const {
  const Mat4 matrix = parent_matrix * GetLocalMatrix();
  // The projection goes in front of the parent's matrix too, which already holds the projection of
  // any camera higher up.
  return camera ? camera->projection * matrix : matrix;
}

RenderContext Node::ContextUnder(const Mat4& parent_matrix, float parent_opacity) const {
  // Only this node's rotation and scale are left out; those of its ancestors are part of the
  // parent matrix.
  const Mat4 unturned = parent_matrix * Mat4::Translation(position_);
  // An opacity of 128 under a parent at 0.5 gives 0.5 * 128 / 255, about 0.251.
  return {MatrixUnder(parent_matrix), parent_opacity * static_cast<float>(opacity) / 255.0f,
          camera ? camera->projection * unturned : unturned};
}

bool Node::FirstDrawCoversViewport(const Mat4& parent_matrix, float parent_opacity) {
  // A target of the node's own is drawn into first, and then shown by its components.
  if (!visible_ || (render_to_ && render_to_->IsEnabled() && render_to_->GetRenderTarget())) {
    return false;
  }
  const RenderContext context{MatrixUnder(parent_matrix),
                              parent_opacity * static_cast<float>(opacity) / 255.0f};
  // Only the first enabled component is asked: one that blends or leaves gaps would work on
  // uncleared pixels before a later layer could cover them.
  for (const SharedRef<Component>& component : components_) {
    if (component->IsEnabled()) return component->CoversViewport(context);
  }
  SortChildren();
  // A hidden or empty front child answers false even when the next child would cover, which costs
  // no more than a clear.
  return !children_.empty() &&
         children_.front()->FirstDrawCoversViewport(context.matrix, context.opacity);
}

void Node::Render(const Mat4& parent_matrix, float parent_opacity) {
  if (!visible_) return;
  const RenderContext context = ContextUnder(parent_matrix, parent_opacity);
  const Mat4& matrix = context.matrix;
  const float node_opacity = context.opacity;
  if (!render_to_ || !render_to_->IsEnabled() || !render_to_->GetRenderTarget()) {
    RenderSubtree(context);
    return;
  }
  auto* device = GetEngine() != nullptr ? GetEngine()->GetGLDevice() : nullptr;
  // Without a device, a node with a target draws nothing, its own components included.
  if (device == nullptr) return;
  auto& state = device->GetStateManager();
  // Framebuffer and viewport are saved so that a target nested in another target's subtree hands
  // back the outer one.
  const uint32_t previous = state.GetCurrentFramebuffer();
  GLint viewport[4] = {};
  glGetIntegerv(GL_VIEWPORT, viewport);
  // When binding fails the children are skipped, but the state is still restored and the node's
  // own components still draw.
  if (render_to_->GetRenderTarget()->Bind()) {
    // A first layer that writes every pixel leaves nothing of the clear to see; the software
    // renderer's clear of a 720p target costs as much as a copy of the picture.
    SortChildren();
    const bool covered =
        !children_.empty() && children_.front()->FirstDrawCoversViewport(matrix, node_opacity);
    if (render_to_->IsClearEnabled() && !covered) {
      glClearColor(0, 0, 0, 0);
      glClear(GL_COLOR_BUFFER_BIT);
    }
    RenderChildren(matrix, node_opacity);
  }
  state.BindFramebuffer(previous);
  state.SetViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
  // The node's own components show or convert the picture: they draw where the node was drawn.
  RenderComponents(context);
}

void Node::RenderSubtree(const RenderContext& context) {
  RenderComponents(context);
  RenderChildren(context.matrix, context.opacity);
}

void Node::RenderComponents(const RenderContext& context) {
  for (size_t i = 0; i < components_.size(); ++i) {
    const SharedRef<Component> component = components_[i];
    if (component->IsEnabled()) component->Render(context);
  }
}

void Node::RenderChildren(const Mat4& matrix, float opacity_value) {
  SortChildren();
  for (size_t i = 0; i < children_.size(); ++i) {
    const SharedRef<Node> child = children_[i];
    child->Render(matrix, opacity_value);
  }
}

}  // namespace bellis
