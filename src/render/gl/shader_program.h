#pragma once

#include <GLES3/gl3.h>

#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "render/gl/matrix4.h"
#include "render/gl/shader_sources.h"

namespace avcore {

// One GLSL program. A program that fails to build logs why and then draws nothing. The setters work
// only between Use and Unuse, and skip names that the program does not have.
class ShaderProgram {
 public:
  ShaderProgram(std::string_view vertex_source, std::string_view fragment_source);
  ShaderProgram(const ShaderProgram&) = delete;
  ShaderProgram& operator=(const ShaderProgram&) = delete;
  ~ShaderProgram() { glDeleteProgram(name_); }

  void Use() const { glUseProgram(name_); }
  void Unuse() const { glUseProgram(0); }

  // From memory that lives until the draw call; null switches the attribute off.
  void SetAttribArray(const char* name, const float* values, int components) const;
  // From the bound array buffer; `offset` and `stride` in bytes.
  void SetAttribBuffer(const char* name, size_t offset, int components, int stride) const;
  void DisableAttrib(const char* name) const { SetAttribArray(name, nullptr, 0); }

  void SetUniform1i(const char* name, int value) const;
  void SetUniform1f(const char* name, float value) const;
  void SetUniformMatrix4(const char* name, const Matrix4& matrix) const;

  // Binds `texture` to texture unit `unit` and points the sampler `name` at it.
  void SetTexture(const char* name, int unit, GLuint texture) const;

  GLuint name() const { return name_; }

 private:
  void Attach(GLenum type, std::string_view source) const;
  void Link() const;
  GLint AttribLocation(const char* name) const;
  GLint UniformLocation(const char* name) const;

  const GLuint name_;
};

// The named programs of one context, each compiled when it is first asked for.
class ShaderTable {
 public:
  ShaderTable();

  // Null for an unknown name. The program lives as long as the table.
  const ShaderProgram* Get(std::string_view name);

 private:
  const std::vector<ProgramSource> sources_;
  std::map<std::string_view, std::unique_ptr<ShaderProgram>> programs_;
};

}  // namespace avcore
