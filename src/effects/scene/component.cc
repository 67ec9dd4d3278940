/*
 * Both setters store the new value before calling their hook, and setting the value already held
 * calls no hook.
 */
#include "effects/scene/component.h"

namespace bellis {

TypeId Component::GetTypeId() {
  static const char id = 0;
  return &id;
}

void Component::SetEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  OnEnabledChanged(enabled);
}

void Component::SetOwner(Node* owner) {
  if (owner_ == owner) return;
  owner_ = owner;
  OnOwnerChanged(owner);
}

}  // namespace bellis
