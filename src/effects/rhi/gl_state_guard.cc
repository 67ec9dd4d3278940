/*
 * Reads the GL state into members on construction and writes the same values back on destruction,
 * so both must run with the same context current, around the drawing they cover. Each walks the
 * texture units by switching the active one, then puts the caller's active unit back. The
 * destructor writes to GL directly, past the state manager, and therefore ends by emptying the
 * manager's cache.
 */
#include "effects/rhi/gl_state_guard.h"

#include <GLES3/gl3.h>

#include "effects/rhi/gl_state_manager.h"

namespace bellis {
namespace {

// A query that GL refuses leaves the value untouched, so the result is then 0.
int Get(GLenum name) {
  GLint value = 0;
  glGetIntegerv(name, &value);
  return value;
}

void Toggle(GLenum capability, bool on) {
  if (on) {
    glEnable(capability);
  } else {
    glDisable(capability);
  }
}

}  // namespace

GLStateGuard::GLStateGuard(GLStateManager* manager) : manager_(manager) {
  draw_framebuffer_ = Get(GL_DRAW_FRAMEBUFFER_BINDING);
  read_framebuffer_ = Get(GL_READ_FRAMEBUFFER_BINDING);
  program_ = Get(GL_CURRENT_PROGRAM);
  vertex_array_ = Get(GL_VERTEX_ARRAY_BINDING);
  array_buffer_ = Get(GL_ARRAY_BUFFER_BINDING);
  // Has to be read before the loop below, which changes the active unit.
  active_texture_ = Get(GL_ACTIVE_TEXTURE);
  for (int unit = 0; unit < kUnits; ++unit) {
    // The three binding queries answer for the active unit, so each unit is made active first.
    glActiveTexture(GL_TEXTURE0 + unit);
    textures_[unit] = Get(GL_TEXTURE_BINDING_2D);
    cubes_[unit] = Get(GL_TEXTURE_BINDING_3D);
    samplers_[unit] = Get(GL_SAMPLER_BINDING);
  }
  glActiveTexture(static_cast<GLenum>(active_texture_));
  glGetIntegerv(GL_VIEWPORT, viewport_.data());
  glGetIntegerv(GL_SCISSOR_BOX, scissor_box_.data());
  glGetFloatv(GL_COLOR_CLEAR_VALUE, clear_color_.data());
  GLboolean mask[4] = {};
  glGetBooleanv(GL_COLOR_WRITEMASK, mask);
  for (int i = 0; i < 4; ++i) color_mask_[i] = mask[i];
  blend_ = glIsEnabled(GL_BLEND);
  scissor_test_ = glIsEnabled(GL_SCISSOR_TEST);
  depth_test_ = glIsEnabled(GL_DEPTH_TEST);
  cull_face_ = glIsEnabled(GL_CULL_FACE);
  // Colour and alpha factors are kept apart because the caller may have set them differently,
  // which one source and destination pair could not restore.
  blend_factors_ = {Get(GL_BLEND_SRC_RGB), Get(GL_BLEND_DST_RGB), Get(GL_BLEND_SRC_ALPHA),
                    Get(GL_BLEND_DST_ALPHA)};
  blend_equations_ = {Get(GL_BLEND_EQUATION_RGB), Get(GL_BLEND_EQUATION_ALPHA)};
  unpack_row_length_ = Get(GL_UNPACK_ROW_LENGTH);
  unpack_alignment_ = Get(GL_UNPACK_ALIGNMENT);
  pack_row_length_ = Get(GL_PACK_ROW_LENGTH);
  pack_alignment_ = Get(GL_PACK_ALIGNMENT);
}

GLStateGuard::~GLStateGuard() {
  // Two separate binds: binding GL_FRAMEBUFFER, as the state manager does, sets both targets,
  // while the caller may have had a different framebuffer on each.
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(draw_framebuffer_));
  glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read_framebuffer_));
  glUseProgram(static_cast<GLuint>(program_));
  glBindVertexArray(static_cast<GLuint>(vertex_array_));
  glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(array_buffer_));
  for (int unit = 0; unit < kUnits; ++unit) {
    glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(textures_[unit]));
    glBindTexture(GL_TEXTURE_3D, static_cast<GLuint>(cubes_[unit]));
    // glBindSampler takes the plain unit index, where glActiveTexture takes GL_TEXTURE0 plus the
    // index.
    glBindSampler(static_cast<GLuint>(unit), static_cast<GLuint>(samplers_[unit]));
  }
  glActiveTexture(static_cast<GLenum>(active_texture_));
  glViewport(viewport_[0], viewport_[1], viewport_[2], viewport_[3]);
  glScissor(scissor_box_[0], scissor_box_[1], scissor_box_[2], scissor_box_[3]);
  glClearColor(clear_color_[0], clear_color_[1], clear_color_[2], clear_color_[3]);
  glColorMask(color_mask_[0], color_mask_[1], color_mask_[2], color_mask_[3]);
  Toggle(GL_BLEND, blend_);
  Toggle(GL_SCISSOR_TEST, scissor_test_);
  Toggle(GL_DEPTH_TEST, depth_test_);
  Toggle(GL_CULL_FACE, cull_face_);
  glBlendFuncSeparate(
      static_cast<GLenum>(blend_factors_[0]), static_cast<GLenum>(blend_factors_[1]),
      static_cast<GLenum>(blend_factors_[2]), static_cast<GLenum>(blend_factors_[3]));
  glBlendEquationSeparate(static_cast<GLenum>(blend_equations_[0]),
                          static_cast<GLenum>(blend_equations_[1]));
  glPixelStorei(GL_UNPACK_ROW_LENGTH, unpack_row_length_);
  glPixelStorei(GL_UNPACK_ALIGNMENT, unpack_alignment_);
  glPixelStorei(GL_PACK_ROW_LENGTH, pack_row_length_);
  glPixelStorei(GL_PACK_ALIGNMENT, pack_alignment_);
  // If the manager still had program 7 cached while GL was back on the caller's program 3,
  // UseProgram(7) would return early and the next draw would use 3.
  if (manager_ != nullptr) manager_->Forget();
}

}  // namespace bellis
