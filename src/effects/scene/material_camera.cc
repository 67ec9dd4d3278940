/*
 * Hands out shared cameras made on first request and rewrites the one in slot 0 in place, so its
 * holders see a new output size or flip without fetching it again.
 */
#include "effects/scene/material_camera.h"

namespace bellis {

SharedRef<Camera> MaterialCameras::GetCamera(int index, Engine* engine, const Rect& out_rect,
                                             bool render_flip_y) {
  if (index < 0 || index >= kSlots) return {};
  if (!cameras_[index]) {
    cameras_[index] = MakeRef<Camera>(engine);
    UpdateCamera(index, out_rect, render_flip_y);
  }
  return cameras_[index];
}

void MaterialCameras::UpdateCamera(int index, const Rect& out_rect, bool render_flip_y) {
  if (index != 0 || !cameras_[0]) return;
  Camera& camera = *cameras_[0];
  // Rebuilt from scratch every time, so flips never accumulate.
  camera.SetOrtho(0, out_rect.width, 0, out_rect.height);
  // For a height of 720, y = 0 moves from -1 to 1 in clip space and y = 720 from 1 to -1.
  if (render_flip_y) camera.ApplyScale({1, -1, 1});
}

void MaterialCameras::UpdateCameras(const Rect& out_rect, bool render_flip_y) {
  for (int index = 0; index < kSlots; ++index) UpdateCamera(index, out_rect, render_flip_y);
}

void MaterialCameras::Clear() {
  for (auto& camera : cameras_) camera.reset();
}

}  // namespace bellis
