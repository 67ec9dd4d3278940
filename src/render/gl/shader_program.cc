/*
 * Compiles and links GLSL programs and sets their inputs by name. The constructor attaches both
 * stages and links them, and a failure at any step is logged rather than reported to the caller.
 * Setters look names up on each call, and only while GL has this program current. ShaderTable
 * holds the built-in sources and builds a program from them on the first Get.
 */
#include "render/gl/shader_program.h"

#include <algorithm>
#include <string>

#include "base/logging.h"
#include "render/gl/glxx_utils.h"

namespace avcore {
namespace {

constexpr char kTag[] = "ShaderProgram";
// The same -1 that GL returns for an unknown name, so one test in the setters covers that and the
// wrong program.
constexpr GLint kNoLocation = -1;

GLint Query(decltype(glGetProgramiv) get, GLuint object, GLenum what) {
  // GL leaves the value alone when a query fails, so a bad object reads as 0, which the callers
  // take as failure.
  GLint value = 0;
  get(object, what, &value);
  return value;
}

std::string InfoLog(decltype(glGetProgramInfoLog) get, GLuint object) {
  char text[1024] = "";
  get(object, sizeof(text), nullptr, text);
  return text;
}

GLuint CurrentProgram() {
  GLint name = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &name);
  return static_cast<GLuint>(name);
}

}  // namespace

ShaderProgram::ShaderProgram(std::string_view vertex_source, std::string_view fragment_source)
    : name_(glCreateProgram()) {
  if (name_ == 0) NEXO_LOGF(LS_ERROR, kTag, "Error creating shader program!");
  Attach(GL_VERTEX_SHADER, vertex_source);
  Attach(GL_FRAGMENT_SHADER, fragment_source);
  Link();
}

void ShaderProgram::Attach(GLenum type, std::string_view source) const {
  const GLuint shader = glCreateShader(type);
  if (shader == 0) {
    NEXO_LOGF(LS_ERROR, kTag, "Error creating shader type %d\n", static_cast<int>(type));
    return;
  }
  const char* text = source.data();
  // A string_view need not end in a null, so GL is given the length.
  const auto length = static_cast<GLint>(source.size());
  glShaderSource(shader, 1, &text, &length);
  glCompileShader(shader);
  if (Query(glGetShaderiv, shader, GL_COMPILE_STATUS)) {
    glAttachShader(name_, shader);
  } else {
    NEXO_LOGF(LS_ERROR, kTag, "Error compiling shader type %d: '%s'\n", static_cast<int>(type),
              InfoLog(glGetShaderInfoLog, shader).c_str());
  }
  glDeleteShader(shader);  // An attached shader lives on with its program.
}

void ShaderProgram::Link() const {
  glLinkProgram(name_);
  if (!Query(glGetProgramiv, name_, GL_LINK_STATUS)) {
    NEXO_LOGF(LS_ERROR, kTag, "Error linking shader program: '%s'\n",
              InfoLog(glGetProgramInfoLog, name_).c_str());
  }
  // Validation judges the program against the GL state of this moment, so a failure is only
  // logged.
  glValidateProgram(name_);
  if (!Query(glGetProgramiv, name_, GL_VALIDATE_STATUS)) {
    NEXO_LOGF(LS_ERROR, kTag, "Invalid shader program: '%s'\n",
              InfoLog(glGetProgramInfoLog, name_).c_str());
  }
}

GLint ShaderProgram::AttribLocation(const char* name) const {
  if (CurrentProgram() == name_) return glGetAttribLocation(name_, name);
  NEXO_LOGF(LS_ERROR, kTag, "please use this shader before set attrib !");
  return kNoLocation;
}

GLint ShaderProgram::UniformLocation(const char* name) const {
  if (CurrentProgram() == name_) return glGetUniformLocation(name_, name);
  NEXO_LOGF(LS_ERROR, kTag, "please use this shader before set uniform !");
  return kNoLocation;
}

void ShaderProgram::SetAttribArray(const char* name, const float* values, int components) const {
  const GLint location = AttribLocation(name);
  if (location == kNoLocation) return;
  if (values == nullptr) return glDisableVertexAttribArray(location);
  glEnableVertexAttribArray(location);
  // GL takes `values` as an address only while no array buffer is bound; otherwise it would be
  // read as an offset into that buffer.
  glVertexAttribPointer(location, components, GL_FLOAT, GL_FALSE, 0, values);
}

void ShaderProgram::SetAttribBuffer(const char* name, size_t offset, int components,
                                    int stride) const {
  const GLint location = AttribLocation(name);
  if (location == kNoLocation) return;
  glEnableVertexAttribArray(location);
  // With an array buffer bound, GL reads the pointer as a byte offset: 12 skips three floats.
  glVertexAttribPointer(location, components, GL_FLOAT, GL_FALSE, stride,
                        reinterpret_cast<const void*>(offset));
}

void ShaderProgram::SetUniform1i(const char* name, int value) const {
  const GLint location = UniformLocation(name);
  if (location != kNoLocation) glUniform1i(location, value);
}

void ShaderProgram::SetUniform1f(const char* name, float value) const {
  const GLint location = UniformLocation(name);
  if (location != kNoLocation) glUniform1f(location, value);
}

void ShaderProgram::SetUniformMatrix4(const char* name, const Matrix4& matrix) const {
  if (const GLuint current = CurrentProgram(); current != name_) {
    NEXO_LOGF(LS_ERROR, kTag, "please use this shader before set uniform current shader %d prog %d",
              static_cast<int>(current), static_cast<int>(name_));
    return;
  }
  // No check of the location is needed, as GL ignores a uniform set at -1.
  glUniformMatrix4fv(glGetUniformLocation(name_, name), 1, GL_FALSE, matrix.elements().data());
}

void ShaderProgram::SetTexture(const char* name, int unit, GLuint texture) const {
  // glBindTexture acts on the active unit, so the unit is chosen first; it stays active
  // afterwards.
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(GL_TEXTURE_2D, texture);
  SetUniform1i(name, unit);
}

ShaderTable::ShaderTable()
    : sources_(BuiltInProgramSources(ProbedRenderer() == Renderer::kAdreno200)) {}

const ShaderProgram* ShaderTable::Get(std::string_view name) {
  const auto source = std::ranges::find(sources_, name, &ProgramSource::name);
  if (source == sources_.end()) return nullptr;
  // Keyed by the table's own name, not the argument, since the map keeps only a view and the
  // caller's text may be gone by the next call. A program that failed to build is kept too, and so
  // is not compiled again.
  std::unique_ptr<ShaderProgram>& program = programs_[source->name];
  if (!program) program = std::make_unique<ShaderProgram>(source->vertex, source->fragment);
  return program.get();
}

}  // namespace avcore
