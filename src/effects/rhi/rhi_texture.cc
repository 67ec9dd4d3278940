/*
 * Creates, fills and resizes GLES textures, and wraps 2D ones in framebuffers that can be drawn
 * into and read back. ToGl turns a pixel format into GL's terms for both the allocation and the
 * later uploads of a 2D texture, so the two agree on the layout. Render targets bind through the
 * device's state manager when they have a device, so that its record of the current framebuffer
 * stays true, and through plain GL otherwise. Texture calls leave their texture bound but put the
 * pixel-store settings they change back to GL's defaults.
 */
#include "effects/rhi/rhi_texture.h"

#include <GLES3/gl3.h>

#include <cstddef>
#include <cstring>
#include <utility>

#include "effects/base/log.h"
#include "effects/rhi/gl_object_count.h"
#include "effects/rhi/rhi_device.h"

namespace bellis {
namespace {

// `internal_format` is how GL stores the texels, `format` the layout of the CPU pixels. The
// component type is GL_UNSIGNED_BYTE throughout.
struct GlFormat {
  GLint internal_format;
  GLenum format;
  bool swap_red_blue;
};

constexpr GLenum kGlBgra = 0x80E1;  // GL_BGRA_EXT.

// BGRA rows are stored in BGRA texels where the context has them, else as they are in RGBA texels
// and read back in the right order through the texture's swizzle. `bgra_stored` says which.
bool ToGl(PixelFormat format, bool bgra_stored, GlFormat* out) {
  switch (format) {
    case PixelFormat::kRgba8:
      *out = {GL_RGBA8, GL_RGBA, false};
      return true;
    // Without BGRA storage the bytes B=10, G=20, R=30 land in an RGBA texel as r=10, g=20, b=30,
    // and the swizzle hands the shader r=30, g=20, b=10.
    case PixelFormat::kBgra8:
      *out = bgra_stored ? GlFormat{kGlBgra, kGlBgra, false} : GlFormat{GL_RGBA8, GL_RGBA, true};
      return true;
    case PixelFormat::kRgb8:
      *out = {GL_RGB8, GL_RGB, false};
      return true;
    case PixelFormat::kR8:
      *out = {GL_R8, GL_RED, false};
      return true;
    case PixelFormat::kRg8:
      *out = {GL_RG8, GL_RG, false};
      return true;
    // `*out` stays unset here, so callers test the result before they read it.
    default:
      return false;
  }
}

constexpr int kMaxTextureSide = 16384;

}  // namespace

bool StoresBgraTexels() {
  // Null without a current context, which then counts as no support.
  const char* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
  return extensions != nullptr &&
         std::strstr(extensions, "GL_EXT_texture_format_BGRA8888") != nullptr;
}

SharedRef<RHITextureDescriptor> RHITextureDescriptor::Create(Engine* engine, PixelFormat format,
                                                             SSize size) {
  auto descriptor = MakeRef<RHITextureDescriptor>(engine);
  descriptor->format = format;
  descriptor->size = size;
  return descriptor;
}

// `bgra_stored_` is settled once, as every later allocation and upload has to use the layout
// chosen here.
GLTexture2D::GLTexture2D(PixelFormat format, SSize size)
    : owned_(true), bgra_stored_(format == PixelFormat::kBgra8 && StoresBgraTexels()) {
  format_ = format;
  size_ = size;
  GlFormat gl;
  // A refused format or size leaves `id_` at 0, which uploads, the destructor and
  // GLRenderTarget::Bind test for. `format_` and `size_` keep the requested values all the same.
  if (!ToGl(format, bgra_stored_, &gl) || size.IsEmpty() || size.width > kMaxTextureSide ||
      size.height > kMaxTextureSide) {
    return;
  }
  glGenTextures(1, &id_);
  if (id_ != 0) NoteGLObjects(GLObjectKind::kTexture, 1);
  glBindTexture(GL_TEXTURE_2D, id_);
  // Only level 0 is ever allocated. GL's default minifying filter expects mipmaps, and with it the
  // texture would be incomplete when sampled.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  if (gl.swap_red_blue) {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_R, GL_BLUE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_B, GL_RED);
  }
  Allocate(nullptr, 0);
}

// Format and size are taken on trust, not asked of GL: the name is treated as kRgba8 whatever it
// holds.
GLTexture2D::GLTexture2D(uint32_t id, SSize size) : id_(id), owned_(false) {
  format_ = PixelFormat::kRgba8;
  size_ = size;
}

GLTexture2D::~GLTexture2D() {
  if (owned_ && id_ != 0) {
    glDeleteTextures(1, &id_);
    NoteGLObjects(GLObjectKind::kTexture, -1);
  }
}

// After a change of name the object merely wraps: it deletes nothing more, and Resize alters just
// the recorded size. Format and size are kept, so the new texture has to match them. Passing the
// current name changes nothing, ownership included.
void GLTexture2D::SetTextureId(uint32_t id) {
  if (id == id_) return;
  if (owned_ && id_ != 0) {
    glDeleteTextures(1, &id_);
    NoteGLObjects(GLObjectKind::kTexture, -1);
  }
  id_ = id;
  owned_ = false;
}

bool GLTexture2D::ReadsThroughSwizzle() const {
  GlFormat gl;
  return ToGl(format_, bgra_stored_, &gl) && gl.swap_red_blue;
}

// Specifies level 0 anew and drops the old texels. The name and its parameters survive, so the
// filters and swizzle set by the constructor still hold after a resize.
void GLTexture2D::Allocate(const void* pixels, int row_length) {
  GlFormat gl;
  if (!ToGl(format_, bgra_stored_, &gl)) return;
  glBindTexture(GL_TEXTURE_2D, id_);
  // Rows are not padded to four bytes: five kRgb8 pixels take 15 bytes, where GL's default
  // alignment would step 16 to the next row.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, row_length);
  glTexImage2D(GL_TEXTURE_2D, 0, gl.internal_format, size_.width, size_.height, 0, gl.format,
               GL_UNSIGNED_BYTE, pixels);
  // Back to what the state manager assumes after a reset.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
}

bool GLTexture2D::Upload(const void* pixels, int row_length) {
  return UploadRows(0, size_.height, pixels, row_length);
}

bool GLTexture2D::UploadRows(int first_row, int rows, const void* pixels, int row_length) {
  GlFormat gl;
  // The row check subtracts instead of adding, so large arguments cannot overflow. With a height
  // of 100 and `first_row` 90, 10 rows pass and 11 are refused.
  if (id_ == 0 || !ToGl(format_, bgra_stored_, &gl) || pixels == nullptr || row_length < 0 ||
      (row_length != 0 && row_length < size_.width) || first_row < 0 || rows < 0 ||
      rows > size_.height - first_row) {
    return false;
  }
  // Even a partial upload can make a whole-texture claim such as "every alpha is 0" untrue.
  ForgetKnownContents();
  glBindTexture(GL_TEXTURE_2D, id_);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, row_length);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, first_row, size_.width, rows, gl.format, GL_UNSIGNED_BYTE,
                  pixels);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  return true;
}

void GLTexture2D::Resize(SSize size) {
  if (size == size_ || size.IsEmpty() || size.width > kMaxTextureSide ||
      size.height > kMaxTextureSide) {
    return;
  }
  size_ = size;
  ForgetKnownContents();
  // A wrapped texture's storage belongs to someone else, so it is not reallocated.
  if (owned_ && id_ != 0) Allocate(nullptr, 0);
}

uint32_t RHITexture2D::GetBindTarget() const { return GL_TEXTURE_2D; }

GLTexture3D::GLTexture3D(int side, const uint8_t* texels) {
  format_ = PixelFormat::kRgba8;
  // Set before the range check, so GetSize reports the side even when no texture is made.
  size_ = SSize{side, side};
  if (side < 1 || side > kMaxSide) return;
  glGenTextures(1, &id_);
  if (id_ == 0) return;
  NoteGLObjects(GLObjectKind::kTexture, 1);
  glBindTexture(GL_TEXTURE_3D, id_);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
  // The row length is not set here or in Upload: both count on the 0 that the 2D uploads restore.
  // At the largest side, 256, the cube takes 256 x 256 x 256 x 4 bytes, or 64 MiB.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA8, side, side, side, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
}

GLTexture3D::~GLTexture3D() {
  if (id_ == 0) return;
  glDeleteTextures(1, &id_);
  NoteGLObjects(GLObjectKind::kTexture, -1);
}

bool GLTexture3D::Upload(const void* pixels, int row_length) {
  if (id_ == 0 || pixels == nullptr || (row_length != 0 && row_length != size_.width)) {
    return false;
  }
  glBindTexture(GL_TEXTURE_3D, id_);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // The width serves for all three axes, since the side is the only size kept.
  glTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, 0, size_.width, size_.width, size_.width, GL_RGBA,
                  GL_UNSIGNED_BYTE, pixels);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  return true;
}

uint32_t GLTexture3D::GetBindTarget() const { return GL_TEXTURE_3D; }

GLRenderTarget::GLRenderTarget(GLDevice* device) : device_(device) {
  glGenFramebuffers(1, &framebuffer_);
  if (framebuffer_ != 0) NoteGLObjects(GLObjectKind::kFramebuffer, 1);
}

GLRenderTarget::~GLRenderTarget() {
  if (framebuffer_ == 0) return;
  if (device_) {
    auto& state = device_->GetStateManager();
    // Deleting the bound framebuffer would make GL fall back to framebuffer 0 without the state
    // manager knowing, and 0 need not be the screen's.
    if (state.GetCurrentFramebuffer() == framebuffer_) {
      state.BindFramebuffer(state.GetScreenFramebuffer());
    }
    // GL may hand a deleted name out again, so the state manager must not go on remembering it.
    state.ForgetFramebuffer(framebuffer_);
  }
  glDeleteFramebuffers(1, &framebuffer_);
  NoteGLObjects(GLObjectKind::kFramebuffer, -1);
}

void GLRenderTarget::SetTexture(SharedRef<RHITexture2D> texture) {
  if (texture == texture_) return;
  texture_ = std::move(texture);
  Attach();
}

// An attachment can only be changed on the bound framebuffer, so this binds the target, attaches
// and restores the earlier binding. With no texture it attaches id 0, which detaches. Only the
// path without a device has to ask GL for the current binding.
void GLRenderTarget::Attach() {
  if (!device_) {
    GLint previous = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                           texture_ ? texture_->GetTextureId() : 0, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
    return;
  }
  auto& state = device_->GetStateManager();
  const uint32_t previous = state.GetCurrentFramebuffer();
  state.BindFramebuffer(framebuffer_);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                         texture_ ? texture_->GetTextureId() : 0, 0);
  state.BindFramebuffer(previous);
}

void GLRenderTarget::Resize(int width, int height) {
  if (!texture_) return;
  texture_->Resize({width, height});
  Attach();
}

bool GLRenderTarget::Bind() {
  if (!texture_ || texture_->GetTextureId() == 0) return false;
  if (device_) {
    device_->GetStateManager().BindFramebuffer(framebuffer_);
  } else {
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  }
  // The status is that of the bound framebuffer, so the check must follow the bind. On failure the
  // target stays bound and the viewport is unchanged.
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    BELLIS_LOGE("GLRenderTarget::Bind framebuffer incomplete");
    return false;
  }
  const SSize size = texture_->GetSize();
  if (device_) {
    device_->GetStateManager().SetViewport(0, 0, size.width, size.height);
  } else {
    glViewport(0, 0, size.width, size.height);
  }
  return true;
}

bool GLRenderTarget::ReadBlock(int first_column, int first_row, int columns, int rows,
                               uint8_t* pixels, int stride, PixelFormat format) {
  const SSize size = GetSize();
  const bool one_or_two = format == PixelFormat::kR8 || format == PixelFormat::kRg8;
  if (pixels == nullptr ||
      (format != PixelFormat::kRgba8 && format != PixelFormat::kBgra8 && !one_or_two)) {
    return false;
  }
  if (first_row < 0 || rows < 0 || rows > size.height - first_row) return false;
  if (first_column < 0 || columns < 0 || columns > size.width - first_column) return false;
  const int bytes = BytesPerPixel(format);
  // The stride is in bytes but GL's pack row length in pixels, hence the divisibility. For 10
  // kRgba8 columns a stride of 48 passes and gives a row length of 12, while 42 is refused. Bind
  // comes last, so that a bad rectangle or stride leaves the binding alone.
  if (stride < bytes * columns || stride % bytes != 0 || !Bind()) return false;
  GLenum read_format = GL_RGBA;
  if (one_or_two) {
    // Only the format of the target's own texture, as the implementation reads it.
    GlFormat gl;
    GLint implementation = 0;
    // GL answers for the framebuffer bound just above.
    glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_FORMAT, &implementation);
    if (!texture_ || texture_->GetFormat() != format || !ToGl(format, false, &gl) ||
        static_cast<GLenum>(implementation) != gl.format) {
      return false;
    }
    read_format = gl.format;
  }
  // When BGRA cannot be read directly, the pixels are read as RGBA and reordered below.
  const bool read_bgra = format == PixelFormat::kBgra8 && device_ && device_->CanReadBgra();
  if (read_bgra) read_format = kGlBgra;
  // Keeps odd strides exact: kR8 rows 5 bytes apart would otherwise land 8 apart.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glPixelStorei(GL_PACK_ROW_LENGTH, stride / bytes);
  glReadPixels(first_column, first_row, columns, rows, read_format, GL_UNSIGNED_BYTE, pixels);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  if (format == PixelFormat::kBgra8 && !read_bgra) {
    for (int row = 0; row < rows; ++row) {
      // The offset is computed in ptrdiff_t because row times stride can exceed an int. Only the
      // columns read are swapped; padding between rows is untouched.
      uint8_t* pixel = pixels + static_cast<ptrdiff_t>(row) * stride;
      for (int x = 0; x < columns; ++x, pixel += 4) std::swap(pixel[0], pixel[2]);
    }
  }
  return true;
}

}  // namespace bellis
