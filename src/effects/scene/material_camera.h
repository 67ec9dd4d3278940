// The media engine's cameras for effect materials, which are laid out in output pixels (x from 0
// to the output width, y from 0 to its height). Slot 0, the material camera, is made when the
// first material is being added and recomputed whenever the output rectangle or the render flip
// changes. The media engine keeps one of these and calls it on its frame thread.

#pragma once

#include <array>

#include "effects/base/ref.h"
#include "effects/base/types.h"
#include "effects/scene/camera.h"

namespace bellis {

class MaterialCameras {
 public:
  static constexpr int kSlots = 4;

  // The slot's camera, made, bound to `engine` and computed from `out_rect` and `render_flip_y`
  // when the slot is empty; empty for an index outside 0..3.
  SharedRef<Camera> GetCamera(int index, Engine* engine, const Rect& out_rect, bool render_flip_y);
  // Recomputes slot 0: an orthographic projection of the output rectangle's size, mirrored
  // vertically when `render_flip_y`. Nothing for an empty slot or another index.
  void UpdateCamera(int index, const Rect& out_rect, bool render_flip_y);
  // UpdateCamera for slots 0 to 3.
  void UpdateCameras(const Rect& out_rect, bool render_flip_y);
  // Drops every camera (materials may still hold theirs).
  void Clear();

 private:
  std::array<SharedRef<Camera>, kSlots> cameras_;
};

// The media engine's algorithm helper: one per media engine, bound to its engine, with a single
// reference that stays empty.
class BeautyMediaAlgHelper : public Ref {
 public:
  SharedRef<Ref> reference;
};

}  // namespace bellis
