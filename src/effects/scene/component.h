// Components give nodes their behaviour: drawing, following a face, timed actions. A component
// belongs to at most one node at a time (its owner), is updated once a frame and drawn with the
// owner's matrix. Type ids let callers find a component by class without RTTI names: every class
// states its base with BELLIS_COMPONENT_TYPE. GL thread only.

#pragma once

#include <optional>
#include <utility>

#include "effects/base/ref.h"
#include "effects/base/types.h"
#include "effects/rhi/rhi_texture.h"

namespace bellis {

class Node;

using TypeId = const void*;

// What a component needs to draw itself.
struct RenderContext {
  Mat4 matrix;           // Projection and model matrices of the owner, multiplied.
  float opacity = 1.0f;  // The owner's opacity times its ancestors', 0 to 1.
  // `matrix` without the owner's own rotation and scale (its position kept), where the owner's
  // node gives it: for a follower that draws the owner's sprites at anchors of its own, and turns
  // and scales them there, about each anchor.
  std::optional<Mat4> unturned;
};

#define BELLIS_COMPONENT_TYPE(Class, Base)                     \
 public:                                                       \
  static ::bellis::TypeId GetTypeId() {                        \
    static const char id = 0;                                  \
    return &id;                                                \
  }                                                            \
  bool IsOfType(::bellis::TypeId type) const override {        \
    return type == Class::GetTypeId() || Base::IsOfType(type); \
  }                                                            \
                                                               \
 private:

class Component : public Ref {
 public:
  static TypeId GetTypeId();
  // True when `type` is this class's id or that of one of its bases.
  virtual bool IsOfType(TypeId type) const { return type == GetTypeId(); }
  // False for a null component.
  static bool IsKindOf(const Component* component, TypeId type) {
    return component != nullptr && component->IsOfType(type);
  }
  static bool IsKindOf(const SharedRef<Component>& component, TypeId type) {
    return IsKindOf(component.get(), type);
  }

  // Calls OnEnabledChanged when the flag changes; an algorithm-fed component subscribes there.
  void SetEnabled(bool enabled);
  bool IsEnabled() const { return enabled_; }

  Node* GetOwner() const { return owner_; }
  // Set by Node::AddComponent and cleared by Node::RemoveComponent.
  void SetOwner(Node* owner);

  // Once a frame before drawing, with the seconds since the last frame.
  virtual void Update(float /*seconds*/) {}
  virtual void Render(const RenderContext& /*context*/) {}
  // Whether Render in `context` writes every pixel of the viewport, colour and alpha alike,
  // whatever the framebuffer held: then nothing need be cleared before it.
  virtual bool CoversViewport(const RenderContext& /*context*/) const { return false; }

 protected:
  virtual void OnEnabledChanged(bool /*enabled*/) {}
  virtual void OnOwnerChanged(Node* /*owner*/) {}

 private:
  bool enabled_ = true;
  Node* owner_ = nullptr;
};

// Makes its node draw its children into a render target instead of the current framebuffer; the
// node's own components then draw where the node is drawn, and may show the target's picture.
class RenderToComponent : public Component {
  BELLIS_COMPONENT_TYPE(RenderToComponent, Component)

 public:
  void SetRenderTarget(SharedRef<RHIRenderTarget> target) { target_ = std::move(target); }
  const SharedRef<RHIRenderTarget>& GetRenderTarget() const { return target_; }
  // Whether the target is cleared to transparent black before the subtree is drawn (on by
  // default).
  void SetClearEnabled(bool clear) { clear_ = clear; }
  bool IsClearEnabled() const { return clear_; }

 private:
  SharedRef<RHIRenderTarget> target_;
  bool clear_ = true;
};

}  // namespace bellis
