// Remembers what is bound on the engine's GL context so that repeated bindings cost nothing.
// After foreign GL code has run on the context (the application's, when it hands in textures),
// Reset forgets everything so that the next binding reaches GL. GL thread only.

#pragma once

#include <array>
#include <cstdint>

namespace bellis {

class GLStateManager {
 public:
  static constexpr int kTextureUnits = 16;

  // Takes the framebuffer bound now as the screen framebuffer and the current one.
  void CaptureDefaultFramebuffer();
  uint32_t GetScreenFramebuffer() const { return screen_framebuffer_; }
  uint32_t GetCurrentFramebuffer() const { return framebuffer_; }

  // Forgets every cached binding without touching GL; the screen framebuffer is kept.
  void Forget();
  // Forgets every cached binding, then sets GL_UNPACK_ROW_LENGTH to 0 (shading language 300 and
  // later) and GL_UNPACK_ALIGNMENT to 4.
  void Reset(int shading_language_version = 300);

  // An unknown framebuffer (GetCurrentFramebuffer after a reset) binds the screen framebuffer.
  void BindFramebuffer(uint32_t framebuffer);
  void UseProgram(uint32_t program);
  void BindArrayBuffer(uint32_t buffer);
  void BindElementBuffer(uint32_t buffer);
  void BindVertexArray(uint32_t array);
  void BindTexture(int unit, uint32_t target, uint32_t texture);
  void SetViewport(int x, int y, int width, int height);
  void SetUnpackRowLength(int pixels);
  void SetUnpackAlignment(int bytes);
  void SetBlend(bool enabled, uint32_t source_factor, uint32_t destination_factor);

  // To be called by whoever deletes these objects, so that a new object with a recycled name is
  // bound again.
  void ForgetTexture(uint32_t texture);
  void ForgetFramebuffer(uint32_t framebuffer);

 private:
  static constexpr uint32_t kUnknown = 0xffffffff;

  void ActiveUnit(int unit);

  uint32_t screen_framebuffer_ = 0;
  uint32_t framebuffer_ = kUnknown;
  uint32_t program_ = kUnknown;
  uint32_t array_buffer_ = kUnknown;
  uint32_t element_buffer_ = kUnknown;
  uint32_t vertex_array_ = kUnknown;
  int active_unit_ = -1;
  std::array<uint32_t, kTextureUnits> textures_ = [] {
    std::array<uint32_t, kTextureUnits> all{};
    all.fill(kUnknown);
    return all;
  }();
  std::array<int, 4> viewport_ = {-1, -1, -1, -1};
  int unpack_row_length_ = -1;
  int unpack_alignment_ = -1;
  int blend_ = -1;  // -1 unknown, 0 off, 1 on.
  uint32_t blend_source_ = kUnknown;
  uint32_t blend_destination_ = kUnknown;
};

}  // namespace bellis
