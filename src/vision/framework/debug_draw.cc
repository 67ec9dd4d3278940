/*
 * Draws lists of 2D vertices in one flat colour with GLES 3. Each component keeps its own
 * geometry, colour and shader program, and its Render passes them to the shared Draw, which
 * uploads the vertices to a temporary buffer and issues one draw call. The setters touch CPU data
 * alone, so GL work is confined to Render and the destructors.
 */
#include "vision/framework/debug_draw.h"

#include <GLES3/gl3.h>

#include <utility>

#include "effects/base/log.h"

namespace bellis::algorithm {
namespace {

constexpr const char* kVertexShader = R"(#version 300 es
layout(location = 0) in vec2 position;
uniform float point_size;
// The output target's first row is the picture's first row, at -1: y down is y as it stands.
void main() {
  gl_Position = vec4(position.x, position.y, 0.0, 1.0);
  gl_PointSize = point_size;
}
)";

constexpr const char* kFragmentShader = R"(#version 300 es
precision mediump float;
uniform vec4 color;
out vec4 frag_color;
void main() { frag_color = color; }
)";

GLuint Compile(GLenum kind, const char* source) {
  const GLuint shader = glCreateShader(kind);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  // A shader that does not compile is deleted here and reported as 0, which GL never uses as a
  // shader name, so BuildProgram can test for it.
  if (ok == 0) {
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

GLuint BuildProgram() {
  const GLuint vertex = Compile(GL_VERTEX_SHADER, kVertexShader);
  const GLuint fragment = Compile(GL_FRAGMENT_SHADER, kFragmentShader);
  GLuint program = 0;
  if (vertex != 0 && fragment != 0) {
    program = glCreateProgram();
    glAttachShader(program, vertex);
    glAttachShader(program, fragment);
    glLinkProgram(program);
    GLint ok = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok == 0) {
      glDeleteProgram(program);
      program = 0;
    }
  }
  // Linking is over by now: a linked program keeps its executable, and GL frees a shader still
  // attached once that program is deleted.
  if (vertex != 0) glDeleteShader(vertex);
  if (fragment != 0) glDeleteShader(fragment);
  if (program == 0) BELLIS_LOGW("debug drawing: the shader program does not build");
  return program;
}

// Draws `count` vertices of (x, y) floats as `mode`.
void Draw(uint32_t& program, const float* xy, int count, GLenum mode, float point_size,
          uint32_t color) {
  if (count == 0) return;
  // `program` refers to the component's own member, so a successful build is reused by later
  // draws, while a failed one leaves 0 and is tried again at the next non-empty draw.
  if (program == 0) program = BuildProgram();
  if (program == 0) return;
  GLint old_program = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &old_program);
  glUseProgram(program);
  glUniform1f(glGetUniformLocation(program, "point_size"), point_size);
  // The uniform takes red, green, blue, alpha, while alpha is the top byte of `color`: 0x80ff0000
  // becomes (1, 0, 0, 0.502).
  glUniform4f(glGetUniformLocation(program, "color"), ((color >> 16) & 0xff) / 255.0f,
              ((color >> 8) & 0xff) / 255.0f, (color & 0xff) / 255.0f,
              ((color >> 24) & 0xff) / 255.0f);
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  glBindBuffer(GL_ARRAY_BUFFER, buffer);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(count) * 2 * sizeof(float), xy,
               GL_STREAM_DRAW);
  glEnableVertexAttribArray(0);
  // The null pointer is an offset of 0 into the buffer bound above, so the binding must come
  // first; stride 0 means tightly packed pairs.
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
  glDrawArrays(mode, 0, count);
  glDisableVertexAttribArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glDeleteBuffers(1, &buffer);
  glUseProgram(static_cast<GLuint>(old_program));
}

}  // namespace

DebugPointsComponent::~DebugPointsComponent() {
  if (program_ != 0) glDeleteProgram(program_);
}

void DebugPointsComponent::SetPoints(std::vector<float> points, float point_size, uint32_t color) {
  points_ = std::move(points);
  // An x without its y is dropped: 5 floats become 4, which Render draws as 2 points.
  if (points_.size() % 2 != 0) points_.pop_back();
  point_size_ = point_size;
  color_ = color;
}

void DebugPointsComponent::Render(const RenderContext& /*context*/) {
  Draw(program_, points_.data(), static_cast<int>(points_.size() / 2), GL_POINTS, point_size_,
       color_);
}

DebugLinesComponent::~DebugLinesComponent() {
  if (program_ != 0) glDeleteProgram(program_);
}

void DebugLinesComponent::SetLines(std::vector<Vec2> polyline, uint32_t color) {
  polyline_ = std::move(polyline);
  color_ = color;
}

void DebugLinesComponent::Render(const RenderContext& /*context*/) {
  // Draw reads the Vec2 array as packed floats, so any extra member or padding would shift every
  // vertex after the first.
  static_assert(sizeof(Vec2) == 2 * sizeof(float));
  Draw(program_, reinterpret_cast<const float*>(polyline_.data()),
       static_cast<int>(polyline_.size()), GL_LINE_STRIP, 1, color_);
}

}  // namespace bellis::algorithm
