/*
 * Owns a texture with its framebuffer, and copies pixels back to memory as RGBA or I420. BindSelf
 * remembers the former drawing destination for Restore, while the two guards move only the read
 * binding. The reads take whatever framebuffer is bound for reading, so the binding has to come
 * first.
 */
#include "render/gl/glxx_target.h"

#include <libyuv/convert.h>

#include "base/logging.h"

namespace avcore {
namespace {

constexpr char kTag[] = "RenderTarget";

}  // namespace

// complete_ is declared after texture_ and framebuffer_, so both exist by the time its initialiser
// fills them; the order of the members matters.
RenderTarget::RenderTarget(int width, int height)
    : width_(width),
      height_(height),
      complete_(CreateFramebufferTexture(framebuffer_, texture_, width, height)) {}

void RenderTarget::BindSelf(bool clear) {
  // There is room for one saved destination, so Restore belongs before the next BindSelf.
  previous_ = DrawDestination::Current();
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_.name());
  glViewport(0, 0, width_, height_);
  if (clear) ClearColourAndDepth(0, 0, 0);
}

RenderTarget::ReadSource::ReadSource(const RenderTarget& target) {
  GLint previous = 0;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &previous);
  previous_ = static_cast<GLuint>(previous);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, target.framebuffer_.name());
}

RenderTarget::ReadSource::~ReadSource() { glBindFramebuffer(GL_READ_FRAMEBUFFER, previous_); }

RenderTarget::TextureReadSource::TextureReadSource(GlFramebuffer& framebuffer, GLuint texture) {
  GLint previous = 0;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &previous);
  previous_ = static_cast<GLuint>(previous);
  if (!framebuffer) {
    GLuint name = 0;
    glGenFramebuffers(1, &name);
    framebuffer = GlFramebuffer(name);
  }
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer.name());
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  complete_ = glCheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  CheckGlError("TextureReadSource");
}

RenderTarget::TextureReadSource::~TextureReadSource() {
  // The framebuffer holds no texture between reads, so that none is kept alive by it.
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, previous_);
}

void RenderTarget::ReadPixels(uint8_t* rgba) const {
  // An RGBA row is a multiple of four bytes, so GL's default pack alignment adds no padding
  // between rows.
  glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  NEXO_LOGF(LS_DEBUG, kTag, "read pixel width %d height %d", width_, height_);
}

const uint8_t* RenderTarget::ReadBack() {
  read_back_.resize(GetBufferSize());
  ReadPixels(read_back_.data());
  return read_back_.data();
}

void RenderTarget::FetchYUV420P(uint8_t* y, uint8_t* u, uint8_t* v, bool held_top_row_first) {
  CheckGlError("FetchYUV420P in");
  // Clearing the lowest bit rounds down to even, as I420 has one chroma sample for each 2 x 2
  // pixels: 641 x 361 gives 640 x 360, with chroma rows of 320 bytes.
  const int width = width_ & ~1;
  const int height = height_ & ~1;
  // A negative height turns the rows over.
  libyuv::ABGRToI420(ReadBack(), GetStride(), y, width, u, width / 2, v, width / 2, width,
                     held_top_row_first ? height : -height);
  CheckGlError("FetchYUV420P out");
}

}  // namespace avcore
