/*
 * Wraps the GL calls that create, fill, inspect and clear textures, framebuffers and vertex
 * buffers, and logs their errors. GL state belongs to the whole context, so texture and
 * framebuffer bindings changed along the way are put back, and the unpack settings return to GL's
 * defaults. UpdateTexture first asks whether the existing storage has the right shape, and only
 * otherwise specifies it anew. The GL functions need a current context; ProbedRenderer just reads
 * what ProbeRenderer stored.
 */
#include "render/gl/glxx_utils.h"

#include <GLES2/gl2ext.h>
#include <GLES3/gl31.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <string_view>

#include "base/logging.h"

namespace avcore {
namespace {

constexpr char kTag[] = "GlUtil";
constexpr GLint kDefaultUnpackAlignment = 4;

// One value serves the whole process, whatever the context; being atomic, it can be read on one
// thread while another probes.
std::atomic<Renderer> g_renderer = Renderer::kOther;

GLuint BoundName(GLenum binding) {
  GLint name = 0;
  glGetIntegerv(binding, &name);
  return static_cast<GLuint>(name);
}

class ScopedTextureBinding {
 public:
  // The old binding is read in the initialiser, before the body replaces it.
  explicit ScopedTextureBinding(GLuint texture) : previous_(BoundName(GL_TEXTURE_BINDING_2D)) {
    glBindTexture(GL_TEXTURE_2D, texture);
    CheckGlError("glBindTexture");
  }
  ~ScopedTextureBinding() { glBindTexture(GL_TEXTURE_2D, previous_); }

 private:
  const GLuint previous_;
};

void SpecifyBoundTexture(const TextureImage& image, TextureFlags flags) {
  // Rows may have any length: three RGB pixels take 9 bytes, where the default alignment of 4
  // would make GL step 12. A row length of 0 means rows as long as the image is wide.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, image.row_length);
  CheckGlError("glPixelStorei");
  // With null pixels this only allocates the storage, and its contents are undefined.
  glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(image.format), image.width, image.height, 0,
               image.format, GL_UNSIGNED_BYTE, image.pixels);
  CheckGlError("glTexImage2D");
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, kDefaultUnpackAlignment);
  // The smaller levels are computed from level 0, so this has to follow the upload.
  if (flags & kTextureMipmaps) {
    glGenerateMipmap(GL_TEXTURE_2D);
    CheckGlError("glGenerateMipmap");
  }
}

}  // namespace

void DeleteTextures(GLsizei count, const GLuint* names) {
  glDeleteTextures(count, names);
  CheckGlError("glDeleteTextures");
  // The first name is read for the log, so count must be at least 1.
  NEXO_LOGF(LS_DEBUG, kTag, "delete texture id %d", static_cast<int>(names[0]));
}

void DeleteArrayBuffers(GLsizei count, const GLuint* names) {
  glDeleteBuffers(count, names);
  CheckGlError("glDeleteBuffers");
}

DrawDestination DrawDestination::Current() {
  GLint viewport[4] = {};
  glGetIntegerv(GL_VIEWPORT, viewport);
  DrawDestination current;
  current.framebuffer_ = BoundName(GL_FRAMEBUFFER_BINDING);
  current.viewport_ = {viewport[0], viewport[1], viewport[2], viewport[3]};
  return current;
}

void DrawDestination::Restore() const {
  // A framebuffer deleted since Current() is no longer known to GL, and drawing then goes to
  // framebuffer 0.
  glBindFramebuffer(GL_FRAMEBUFFER, glIsFramebuffer(framebuffer_) ? framebuffer_ : 0);
  viewport_.Apply();
}

GLenum CheckGlError(const char* label) {
  // glGetError also reports an error raised by an earlier call that nobody checked, so the label
  // tells where it was noticed, not surely what caused it. Reading it clears it.
  const GLenum error = glGetError();
  if (error != GL_NO_ERROR) NEXO_LOGF(LS_DEBUG, kTag, "Error %08x after %s\n", error, label);
  return error;
}

namespace {

// The internal format of level 0 of `texture`, where it is a 2D texture of `width` x `height`
// texels; 0 otherwise, or where GL cannot tell.
GLint ColourTextureFormat(GLuint texture, int width, int height) {
  // Texture levels can be asked about from OpenGL ES 3.1 on.
  constexpr GLint kLevelQueriesFrom[] = {3, 1};
  // The zeros remain where the context does not know these queries, as in OpenGL ES 2. The pairs
  // compare major version first: 3.0 is too old, 3.1 and 3.2 will do.
  GLint version[2] = {0, 0};
  glGetIntegerv(GL_MAJOR_VERSION, &version[0]);
  glGetIntegerv(GL_MINOR_VERSION, &version[1]);
  if (texture == 0 || !glIsTexture(texture) ||
      std::pair(version[0], version[1]) < std::pair(kLevelQueriesFrom[0], kLevelQueriesFrom[1])) {
    return 0;
  }
  GLint size[2] = {0, 0};
  GLint format = 0;
  const GLuint bound = BoundName(GL_TEXTURE_BINDING_2D);
  glBindTexture(GL_TEXTURE_2D, texture);
  // A texture of another target refuses the binding.
  const bool two_d = glGetError() == GL_NO_ERROR;
  if (two_d) {
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &size[0]);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &size[1]);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
  }
  glBindTexture(GL_TEXTURE_2D, bound);
  // The former binding is already back at this point, so every way out from here leaves it as it
  // was.
  if (!two_d || CheckGlError("glGetTexLevelParameteriv") != GL_NO_ERROR) return 0;
  return size[0] == width && size[1] == height ? format : 0;
}

}  // namespace

// ColourTextureFormat gives 0 when it cannot tell, and 0 is not in the list, so an unknown texture
// counts as unsuitable.
bool IsColourTextureOfSize(GLuint texture, int width, int height) {
  constexpr GLint kColourFormats[] = {GL_RGBA8, GL_RGBA, GL_BGRA8_EXT, GL_BGRA_EXT};
  return std::ranges::find(kColourFormats, ColourTextureFormat(texture, width, height)) !=
         std::end(kColourFormats);
}

GLuint DrawnRgbaTexture(int width, int height) {
  GLint framebuffer = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &framebuffer);
  if (framebuffer == 0) return 0;  // The window's, which has no texture.
  GLint type = GL_NONE;
  GLint name = 0;
  // The start value keeps a query that wrote nothing from passing for level 0.
  GLint level = -1;
  constexpr GLenum kTarget = GL_DRAW_FRAMEBUFFER;
  glGetFramebufferAttachmentParameteriv(kTarget, GL_COLOR_ATTACHMENT0,
                                        GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &type);
  // A renderbuffer or an empty attachment stops here, before the level is asked for, which GL
  // answers only for textures.
  if (type != GL_TEXTURE) return 0;
  glGetFramebufferAttachmentParameteriv(kTarget, GL_COLOR_ATTACHMENT0,
                                        GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &name);
  glGetFramebufferAttachmentParameteriv(kTarget, GL_COLOR_ATTACHMENT0,
                                        GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_LEVEL, &level);
  if (CheckGlError("glGetFramebufferAttachmentParameteriv") != GL_NO_ERROR || level != 0) return 0;
  const auto texture = static_cast<GLuint>(name);
  const GLint format = ColourTextureFormat(texture, width, height);
  // BGRA is turned down here, although IsColourTextureOfSize accepts it.
  return format == GL_RGBA8 || format == GL_RGBA ? texture : 0;
}

// Writes into the existing storage, which must be at least as large as the image; otherwise GL
// reports an error, the texels stay as they were and the result is false.
bool ReplaceTexels(GLuint texture, const TextureImage& image) {
  if (image.pixels == nullptr) return false;
  const ScopedTextureBinding binding(texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, image.row_length);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, image.width, image.height, image.format, GL_UNSIGNED_BYTE,
                  image.pixels);
  const bool replaced = CheckGlError("glTexSubImage2D") == GL_NO_ERROR;
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, kDefaultUnpackAlignment);
  return replaced;
}

// Works on the texture bound to `target`, so the caller binds it first. With no flags set, it
// filters linearly and clamps at the edges.
void SetTextureParameters(GLenum target, TextureFlags flags) {
  const bool nearest = flags & kTextureNearest;
  const GLint filter = nearest ? GL_NEAREST : GL_LINEAR;
  const GLint mipmap_filter = nearest ? GL_NEAREST_MIPMAP_NEAREST : GL_LINEAR_MIPMAP_LINEAR;
  // A mipmap filter is chosen only with kTextureMipmaps, because a texture that lacks its smaller
  // levels would be incomplete and could not be sampled. Magnifying has no mipmap filters.
  glTexParameteri(target, GL_TEXTURE_MIN_FILTER, flags & kTextureMipmaps ? mipmap_filter : filter);
  glTexParameteri(target, GL_TEXTURE_MAG_FILTER, filter);
  glTexParameteri(target, GL_TEXTURE_WRAP_S,
                  flags & kTextureRepeatS ? GL_REPEAT : GL_CLAMP_TO_EDGE);
  glTexParameteri(target, GL_TEXTURE_WRAP_T,
                  flags & kTextureRepeatT ? GL_REPEAT : GL_CLAMP_TO_EDGE);
  CheckGlError("glTexParameteri");
}

GlTexture CreateTexture(const TextureImage& image, TextureFlags flags) {
  GLuint name = 0;
  glGenTextures(1, &name);
  NEXO_LOGF(LS_DEBUG, kTag, "new texture w %d h %d id %d", image.width, image.height,
            static_cast<int>(name));
  CheckGlError("glGenTextures");

  // A generated name becomes a texture when it is first bound, so this must come before the
  // parameters and the storage.
  const ScopedTextureBinding binding(name);
  SetTextureParameters(GL_TEXTURE_2D, flags);
  SpecifyBoundTexture(image, flags);
  return GlTexture(name);
}

namespace {

// Whether level 0 of `texture` already holds texels of the image's size in a format that its
// pixels fill as they are.
bool HoldsImageShape(GLuint texture, const TextureImage& image) {
  // The size has to match exactly: a smaller image would fit into the storage, but leave old
  // texels around it.
  const GLint held = ColourTextureFormat(texture, image.width, image.height);
  if (held == 0) return false;
  if (held == static_cast<GLint>(image.format)) return true;
  // Storage given a size of its own takes the same bytes.
  switch (image.format) {
    case GL_RGBA:
      return held == GL_RGBA8;
    case GL_RGB:
      return held == GL_RGB8;
    default:
      return false;
  }
}

}  // namespace

// False means that the image has no pixels. GL errors while the storage is specified anew are
// logged but do not change the result.
bool UpdateTexture(GLuint texture, const TextureImage& image, TextureFlags flags) {
  if (image.pixels == nullptr) return false;
  // While size and format stay, the texels are replaced in place: the texture is not set up
  // afresh (a new store for every picture of a camera).
  if (HoldsImageShape(texture, image) && ReplaceTexels(texture, image)) {
    // Replacing level 0 leaves the smaller levels with the old picture, so they are computed
    // again. ReplaceTexels has already put its binding back, so the texture is bound once more.
    if (flags & kTextureMipmaps) {
      const ScopedTextureBinding binding(texture);
      glGenerateMipmap(GL_TEXTURE_2D);
      CheckGlError("glGenerateMipmap");
    }
    return true;
  }
  const ScopedTextureBinding binding(texture);
  SpecifyBoundTexture(image, flags);
  return true;
}

bool CreateFramebufferTexture(GlFramebuffer& framebuffer, GlTexture& texture, int width, int height,
                              TextureFlags flags) {
  // This is the framebuffer bound for drawing. GL_FRAMEBUFFER sets the drawing and the read
  // binding together, so at the end both point to it.
  const GLuint previous = BoundName(GL_FRAMEBUFFER_BINDING);
  texture = CreateTexture({.width = width, .height = height}, flags);
  GLuint name = 0;
  glGenFramebuffers(1, &name);
  framebuffer = GlFramebuffer(name);

  glBindFramebuffer(GL_FRAMEBUFFER, name);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture.name(), 0);
  const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  // Fresh video memory may hold anything, and would go out in the stream wherever nothing is drawn.
  if (complete) ClearColourAndDepth(0, 0, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, previous);

  if (!complete) NEXO_LOGF(LS_ERROR, kTag, "frame buffer failed");
  // The texture and framebuffer are handed over even when incomplete, so the caller has to look at
  // the result before drawing.
  return complete;
}

GlArrayBuffer CreateArrayBuffer(std::span<const float> values) {
  GLuint name = 0;
  glGenBuffers(1, &name);
  glBindBuffer(GL_ARRAY_BUFFER, name);
  // GL copies the values here, so the span need not outlive the call.
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(values.size_bytes()), values.data(),
               GL_STATIC_DRAW);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  CheckGlError("glBindBuffer");
  return GlArrayBuffer(name);
}

void ClearColourAndDepth(float red, float green, float blue) {
  // Alpha is 1, so what is not drawn over stays opaque. The clear colour remains set in the
  // context afterwards.
  glClearColor(red, green, blue, 1);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

void ProbeRenderer() {
  const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  // GL gives no name without a current context; the earlier answer then stands.
  if (name == nullptr) return;
  NEXO_LOGF(LS_DEBUG, kTag, "glGetString(GL_RENDERER) %s", name);
  // The whole name has to match; any other renderer leaves the stored value untouched.
  if (std::string_view(name) == "NVIDIA Tegra") g_renderer = Renderer::kTegra;
  if (std::string_view(name) == "Adreno (TM) 200") g_renderer = Renderer::kAdreno200;
}

Renderer ProbedRenderer() { return g_renderer; }

}  // namespace avcore
