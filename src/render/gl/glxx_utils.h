// Small helpers over OpenGL ES. Like everything in this folder they run on the thread whose context
// is current. GL errors are logged and never stop the drawing.
#pragma once

#include <GLES3/gl3.h>

#include <cstdint>
#include <span>
#include <utility>

namespace avcore {

void DeleteTextures(GLsizei count, const GLuint* names);
void DeleteArrayBuffers(GLsizei count, const GLuint* names);

// Owns the name of one GL object; 0 is none.
template <void (*Delete)(GLsizei, const GLuint*)>
class GlObject {
 public:
  GlObject() = default;
  explicit GlObject(GLuint name) : name_(name) {}
  GlObject(GlObject&& other) noexcept : name_(std::exchange(other.name_, 0)) {}
  GlObject& operator=(GlObject other) noexcept {
    std::swap(name_, other.name_);
    return *this;
  }
  ~GlObject() {
    if (name_ != 0) Delete(1, &name_);
  }

  GLuint name() const { return name_; }
  explicit operator bool() const { return name_ != 0; }

 private:
  GLuint name_ = 0;
};

using GlTexture = GlObject<DeleteTextures>;
using GlArrayBuffer = GlObject<DeleteArrayBuffers>;
using GlFramebuffer = GlObject<glDeleteFramebuffers>;
using GlRenderbuffer = GlObject<glDeleteRenderbuffers>;

// Bits. Without any, a texture is filtered linearly and clamped to its edge.
using TextureFlags = int;
inline constexpr TextureFlags kTextureMipmaps = 0x01;
inline constexpr TextureFlags kTextureRepeatS = 0x02;
inline constexpr TextureFlags kTextureRepeatT = 0x04;
inline constexpr TextureFlags kTextureNearest = 0x20;

// Pixels in memory, a byte a channel. The first row becomes the texture's row at v = 0.
struct TextureImage {
  const uint8_t* pixels = nullptr;
  GLenum format = GL_RGBA;
  int width = 0;
  int height = 0;
  int row_length = 0;  // In pixels; 0 when the rows are packed.
};

struct Viewport {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool operator==(const Viewport&) const = default;
  void Apply() const { glViewport(x, y, width, height); }
};

// Where drawing goes: a framebuffer and the viewport in it.
class DrawDestination {
 public:
  static DrawDestination Current();

  // Falls back to framebuffer 0 if the framebuffer has been deleted since.
  void Restore() const;

 private:
  GLuint framebuffer_ = 0;
  Viewport viewport_;
};

// Takes the pending GL error, logs it under `label` and returns it.
GLenum CheckGlError(const char* label);

// These leave the texture and framebuffer bindings as they found them.
GlTexture CreateTexture(const TextureImage& image, TextureFlags flags = 0);
// Replaces the whole picture, at any size: in place while the size and format stay. False if the
// image has no pixels.
bool UpdateTexture(GLuint texture, const TextureImage& image, TextureFlags flags = 0);
// A framebuffer over a new RGBA texture. False if GL cannot draw into it.
bool CreateFramebufferTexture(GlFramebuffer& framebuffer, GlTexture& texture, int width, int height,
                              TextureFlags flags = 0);

// Whether `texture` is a 2D texture whose level 0 holds `width` x `height` texels of 8-bit RGBA or
// BGRA, which a framebuffer can be read from: false where GL cannot tell (before OpenGL ES 3.1).
// Leaves the texture binding as it found it.
bool IsColourTextureOfSize(GLuint texture, int width, int height);
// The texture that the framebuffer bound for drawing draws into, as level 0 of its colour
// attachment, where that holds `width` x `height` texels of 8-bit RGBA; 0 otherwise (the window's
// framebuffer, a renderbuffer, another level or format, or a GL that cannot tell). Leaves the
// texture binding as it found it.
GLuint DrawnRgbaTexture(int width, int height);
// Replaces the texels of all of `texture`, which is of the image's size and format, in place.
// False, with a GL error logged, where GL refuses it. Leaves the texture binding as it found it.
bool ReplaceTexels(GLuint texture, const TextureImage& image);

// Sets filtering and wrapping of the texture bound to `target`.
void SetTextureParameters(GLenum target, TextureFlags flags);

GlArrayBuffer CreateArrayBuffer(std::span<const float> values);

void ClearColourAndDepth(float red, float green, float blue);

// The renderers that are told apart. One value for the process.
enum class Renderer { kOther, kTegra, kAdreno200 };
void ProbeRenderer();
Renderer ProbedRenderer();

}  // namespace avcore
