// Draws a texture over the whole of the bound framebuffer with raw GL, as GL samples it: a judge
// for the effects engine's textures and render targets that shares no code with their drawing.
// Tests and benchmarks only; on the thread whose GLES 3 context is current, which must outlive it.
#pragma once

#include <GLES3/gl3.h>

#include <utility>

namespace nexo::test {

class GlTextureQuad {
 public:
  GlTextureQuad() {
    const char* vertex = R"(#version 300 es
      out vec2 uv;
      void main() {
        vec2 corner = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));
        uv = corner;
        gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
      })";
    const char* fragment = R"(#version 300 es
      precision mediump float;
      uniform sampler2D picture;
      in vec2 uv;
      out vec4 color;
      void main() { color = texture(picture, uv); })";
    program_ = glCreateProgram();
    for (auto [type, source] :
         {std::pair{GL_VERTEX_SHADER, vertex}, {GL_FRAGMENT_SHADER, fragment}}) {
      const GLuint shader = glCreateShader(type);
      glShaderSource(shader, 1, &source, nullptr);
      glCompileShader(shader);
      glAttachShader(program_, shader);
      glDeleteShader(shader);
    }
    glLinkProgram(program_);
    glGenVertexArrays(1, &vertex_array_);
    picture_ = glGetUniformLocation(program_, "picture");
  }
  ~GlTextureQuad() {
    glDeleteProgram(program_);
    glDeleteVertexArrays(1, &vertex_array_);
  }
  GlTextureQuad(const GlTextureQuad&) = delete;
  GlTextureQuad& operator=(const GlTextureQuad&) = delete;

  // Draws `texture` through `state`, the caller's cache of GL bindings, so that the cache stays
  // true.
  template <typename StateManager>
  void Draw(StateManager& state, GLuint texture) const {
    state.UseProgram(program_);
    state.BindVertexArray(vertex_array_);
    state.BindTexture(0, GL_TEXTURE_2D, texture);
    glUniform1i(picture_, 0);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  }

 private:
  GLuint program_ = 0;
  GLuint vertex_array_ = 0;
  GLint picture_ = -1;
};

}  // namespace nexo::test
