/*
 * Compares each requested binding or setting with the last one sent and calls GL only when they
 * differ; texture bindings are the exception and go through each time. The cache is right only
 * while changes to this state pass through here, so code that calls GL directly must be followed
 * by Forget or Reset. Unknown values match no valid request, which makes the next one reach GL.
 */
#include "effects/rhi/gl_state_manager.h"

#include <GLES3/gl3.h>

namespace bellis {

void GLStateManager::CaptureDefaultFramebuffer() {
  GLint bound = 0;
  // Asked from GL because the framebuffer bound at this point need not be 0.
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  screen_framebuffer_ = static_cast<uint32_t>(bound);
  framebuffer_ = screen_framebuffer_;
}

void GLStateManager::Forget() {
  // Set aside because the assignment below resets every member, this one to 0.
  const uint32_t screen = screen_framebuffer_;
  *this = GLStateManager();
  screen_framebuffer_ = screen;
}

void GLStateManager::Reset(int shading_language_version) {
  // Must come first: with 4 still cached, SetUnpackAlignment(4) would skip GL even if foreign code
  // had set the alignment to 1.
  Forget();
  if (shading_language_version >= 300) SetUnpackRowLength(0);
  SetUnpackAlignment(4);
}

void GLStateManager::BindFramebuffer(uint32_t framebuffer) {
  // Resolved before the comparison: after Forget the cached value is kUnknown too, so the two
  // would match and nothing would be bound.
  if (framebuffer == kUnknown) framebuffer = screen_framebuffer_;
  if (framebuffer_ == framebuffer) return;
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  framebuffer_ = framebuffer;
}

void GLStateManager::UseProgram(uint32_t program) {
  if (program_ == program) return;
  glUseProgram(program);
  program_ = program;
}

void GLStateManager::BindArrayBuffer(uint32_t buffer) {
  if (array_buffer_ == buffer) return;
  glBindBuffer(GL_ARRAY_BUFFER, buffer);
  array_buffer_ = buffer;
}

void GLStateManager::BindElementBuffer(uint32_t buffer) {
  if (element_buffer_ == buffer) return;
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffer);
  element_buffer_ = buffer;
}

void GLStateManager::BindVertexArray(uint32_t array) {
  if (vertex_array_ == array) return;
  glBindVertexArray(array);
  vertex_array_ = array;
  element_buffer_ = kUnknown;  // The element binding belongs to the vertex array.
}

void GLStateManager::ActiveUnit(int unit) {
  if (active_unit_ == unit) return;
  glActiveTexture(GL_TEXTURE0 + unit);
  active_unit_ = unit;
}

void GLStateManager::BindTexture(int unit, uint32_t target, uint32_t texture) {
  // Units outside 0 to 15 are ignored, which also keeps the index into textures_ in range.
  if (unit < 0 || unit >= kTextureUnits) return;
  ActiveUnit(unit);
  // Texture bindings always reach GL: a deleted texture unbinds itself behind the cache's back.
  glBindTexture(target, texture);
  textures_[unit] = texture;
}

void GLStateManager::SetViewport(int x, int y, int width, int height) {
  const std::array<int, 4> wanted = {x, y, width, height};
  if (viewport_ == wanted) return;
  glViewport(x, y, width, height);
  viewport_ = wanted;
}

void GLStateManager::SetUnpackRowLength(int pixels) {
  if (unpack_row_length_ == pixels) return;
  glPixelStorei(GL_UNPACK_ROW_LENGTH, pixels);
  unpack_row_length_ = pixels;
}

void GLStateManager::SetUnpackAlignment(int bytes) {
  if (unpack_alignment_ == bytes) return;
  glPixelStorei(GL_UNPACK_ALIGNMENT, bytes);
  unpack_alignment_ = bytes;
}

void GLStateManager::SetBlend(bool enabled, uint32_t source_factor, uint32_t destination_factor) {
  if (blend_ != (enabled ? 1 : 0)) {
    if (enabled) {
      glEnable(GL_BLEND);
    } else {
      glDisable(GL_BLEND);
    }
    blend_ = enabled ? 1 : 0;
  }
  // Factors are sent only while blending is on. Those passed with a disabling call are dropped and
  // not cached, so the next enabling call still compares with what GL really holds.
  if (enabled && (blend_source_ != source_factor || blend_destination_ != destination_factor)) {
    glBlendFunc(source_factor, destination_factor);
    blend_source_ = source_factor;
    blend_destination_ = destination_factor;
  }
}

void GLStateManager::ForgetTexture(uint32_t texture) {
  // The same texture may be cached on several units, so the search does not stop at the first
  // match.
  for (auto& bound : textures_) {
    if (bound == texture) bound = kUnknown;
  }
}

void GLStateManager::ForgetFramebuffer(uint32_t framebuffer) {
  if (framebuffer_ == framebuffer) framebuffer_ = kUnknown;
}

}  // namespace bellis
