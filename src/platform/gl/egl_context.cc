/*
 * Creates OpenGL ES 3 contexts that need no surface and switches between them. Create leaves the
 * new context current; the first time that works in the process, it also draws once and then
 * installs the exit gate. An EglCurrentScope remembers what was current when it was built, Use
 * switches to another context, and the destructor switches back. What is current belongs to a
 * thread, so a scope must end on the thread where it began.
 */
#include "platform/gl/egl_context.h"

#include <GLES3/gl3.h>

#include <mutex>

#include "platform/gl/egl_display.h"
#include "platform/gl/exit_gate.h"

namespace platform {
namespace {

constexpr char kWarmUpVertexShader[] = R"(#version 300 es
in vec2 position;
out vec2 place;
void main() {
  place = position * 0.5 + 0.5;
  gl_Position = vec4(position, 0.0, 1.0);
})";
constexpr char kWarmUpFragmentShader[] = R"(#version 300 es
precision mediump float;
uniform sampler2D picture;
in vec2 place;
out vec4 colour;
void main() { colour = texture(picture, place) * 0.5 + vec4(place, 0.0, 1.0); })";

GLuint CompileShader(GLenum kind, const char* source) {
  const GLuint shader = glCreateShader(kind);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  return shader;
}

// Draws one textured triangle in the current, new context and waits for it. A software driver
// compiles its shaders as they are first drawn, and its compiler sets up exit handlers of its own
// then, which the exit would run before the gate's: they are set up here, before the gate is.
void WarmUpTheShaderCompiler() {
  const GLuint vertex = CompileShader(GL_VERTEX_SHADER, kWarmUpVertexShader);
  const GLuint fragment = CompileShader(GL_FRAGMENT_SHADER, kWarmUpFragmentShader);
  const GLuint program = glCreateProgram();
  glAttachShader(program, vertex);
  glAttachShader(program, fragment);
  // Takes effect only at linking, so it comes first; the vertex data below goes to attribute 0.
  glBindAttribLocation(program, 0, "position");
  glLinkProgram(program);

  constexpr GLsizei kSide = 4;
  GLuint textures[2] = {};
  glGenTextures(2, textures);
  for (const GLuint texture : textures) {
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kSide, kSide, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    // The default filter expects mipmaps, and without them the texture would be incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  }
  GLuint framebuffer = 0;
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, textures[1], 0);
  // Reaches beyond the viewport, so that this one triangle covers all of it.
  constexpr GLfloat kTriangle[] = {-1, -1, 3, -1, -1, 3};
  GLuint vertices = 0;
  glGenBuffers(1, &vertices);
  glBindBuffer(GL_ARRAY_BUFFER, vertices);
  glBufferData(GL_ARRAY_BUFFER, sizeof kTriangle, kTriangle, GL_STATIC_DRAW);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
  glEnableVertexAttribArray(0);
  glViewport(0, 0, kSide, kSide);
  glUseProgram(program);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, textures[0]);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
    glDrawArrays(GL_TRIANGLES, 0, 3);
  }
  // Drivers may put work off; this returns only once the drawing is done, and with it the
  // compiling.
  glFinish();

  // The caller goes on using this context, so its bindings are put back to the defaults.
  glDisableVertexAttribArray(0);
  glUseProgram(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteBuffers(1, &vertices);
  glDeleteFramebuffers(1, &framebuffer);
  glDeleteTextures(2, textures);
  glDeleteProgram(program);
  glDeleteShader(vertex);
  glDeleteShader(fragment);
}

}  // namespace

std::unique_ptr<EglContext> EglContext::Create(void* share_context) {
  const EglDisplay* display = EglDisplay::Get();
  if (display == nullptr || !eglBindAPI(EGL_OPENGL_ES_API)) return nullptr;

  constexpr EGLint kAttributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
  const EGLContext handle =
      eglCreateContext(display->handle, display->config, share_context, kAttributes);
  if (handle == EGL_NO_CONTEXT) return nullptr;

  // Owned from here on, so the handle is destroyed if it cannot be made current.
  std::unique_ptr<EglContext> context(new EglContext(display->handle, handle));
  if (!context->MakeCurrent()) return nullptr;
  // Once the driver has set up its own exit handlers, its compiler's among them.
  static std::once_flag warmed_up;
  // Runs once in the process; other threads creating their first context wait here until the gate
  // is in place.
  std::call_once(warmed_up, [] {
    WarmUpTheShaderCompiler();
    InstallGlExitGate();
  });
  return context;
}

EglContext::~EglContext() {
  // EGL puts off destroying a context while it is current, so it is released first. The thread's
  // remaining EGL state goes only if this context was current.
  const bool was_current = eglGetCurrentContext() == handle_;
  if (was_current) eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroyContext(display_, handle_);
  if (was_current) eglReleaseThread();
}

bool EglContext::MakeCurrent() {
  return eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, handle_);
}

EglCurrentScope::EglCurrentScope()
    : display_(eglGetCurrentDisplay()),
      context_(eglGetCurrentContext()),
      draw_(eglGetCurrentSurface(EGL_DRAW)),
      read_(eglGetCurrentSurface(EGL_READ)) {}

EglCurrentScope::~EglCurrentScope() {
  // If nothing was current at the start, a context made current since then stays so.
  if (context_ == EGL_NO_CONTEXT || eglGetCurrentContext() == context_) return;
  eglMakeCurrent(display_, draw_, read_, context_);
}

bool EglCurrentScope::Use(EglContext* context) {
  // A null context counts as success and leaves the current one in place.
  if (context == nullptr || eglGetCurrentContext() == context->handle()) return true;
  return context->MakeCurrent();
}

}  // namespace platform
