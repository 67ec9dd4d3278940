// Keeps the caller's GL state across the engine's work when the engine draws on the caller's
// context (an application that hands in textures): the state is read on construction and put
// back on destruction, after which the state manager forgets what it had cached. GL thread only.

#pragma once

#include <array>
#include <cstdint>

namespace bellis {

class GLStateManager;

class GLStateGuard {
 public:
  // Texture and sampler bindings are kept on this many units, the ones the engine draws with.
  static constexpr int kUnits = 8;

  explicit GLStateGuard(GLStateManager* manager);
  ~GLStateGuard();
  GLStateGuard(const GLStateGuard&) = delete;
  GLStateGuard& operator=(const GLStateGuard&) = delete;

 private:
  GLStateManager* const manager_;
  int draw_framebuffer_ = 0;
  int read_framebuffer_ = 0;
  int program_ = 0;
  int vertex_array_ = 0;
  int array_buffer_ = 0;
  int active_texture_ = 0;
  std::array<int, kUnits> textures_{};
  std::array<int, kUnits> cubes_{};  // 3D textures, the colour lookups.
  std::array<int, kUnits> samplers_{};
  std::array<int, 4> viewport_{};
  std::array<int, 4> scissor_box_{};
  std::array<float, 4> clear_color_{};
  std::array<uint8_t, 4> color_mask_{};
  bool blend_ = false;
  bool scissor_test_ = false;
  bool depth_test_ = false;
  bool cull_face_ = false;
  std::array<int, 4> blend_factors_{};  // Source and destination, colour then alpha.
  std::array<int, 2> blend_equations_{};
  int unpack_row_length_ = 0;
  int unpack_alignment_ = 4;
  int pack_row_length_ = 0;
  int pack_alignment_ = 4;
};

}  // namespace bellis
