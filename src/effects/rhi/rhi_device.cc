/*
 * Builds textures and render targets on the current GL context and turns pixel buffers into
 * textures. A buffer request goes from the device to its context object, which finds or makes the
 * texture cached for that buffer and plane, then uploads the pixels again. The cache holds buffers
 * weakly, so it never keeps one alive, and entries of dead buffers stay until FlushTextureCache
 * runs. What the driver can do is asked once, in the device's constructor, and steers later
 * choices.
 */
#include "effects/rhi/rhi_device.h"

#include <EGL/egl.h>
#include <GLES3/gl3.h>

#include <cstdio>
#include <cstring>

#include "effects/base/log.h"
#include "platform/gl/egl_context.h"

namespace bellis {

PixelFormat PlaneFormat(const platform::PixelBuffer& buffer, int plane) {
  if (plane < 0 || plane >= buffer.plane_count()) return PixelFormat::kUnknown;
  switch (buffer.format()) {
    case platform::PixelFormat::kBgra:
      return PixelFormat::kBgra8;
    case platform::PixelFormat::kRgba:
      return PixelFormat::kRgba8;
    case platform::PixelFormat::kNv12FullRange:
    case platform::PixelFormat::kNv12VideoRange:
      return plane == 0 ? PixelFormat::kR8 : PixelFormat::kRg8;
    case platform::PixelFormat::kI420:
      return PixelFormat::kR8;
  }
  return PixelFormat::kUnknown;
}

// handle_ is initialised after context_, in the order of declaration, and so reads the member and
// not the moved-from parameter.
ZorvEAGLContext::ZorvEAGLContext(std::unique_ptr<platform::EglContext> context)
    : context_(std::move(context)),
      handle_(context_ ? context_->handle() : eglGetCurrentContext()) {}

ZorvEAGLContext::~ZorvEAGLContext() {
  // The textures go while their context is still alive.
  cache_.clear();
}

bool ZorvEAGLContext::MakeCurrent() { return context_ ? context_->MakeCurrent() : true; }

SharedRef<RHITexture2D> ZorvEAGLContext::GetPixelBufferTexture(
    const platform::PixelBufferRef& buffer, int plane) {
  if (!buffer) return {};
  const PixelFormat format = PlaneFormat(*buffer, plane);
  const int bytes_per_pixel = BytesPerPixel(format);
  // Covers planes the buffer lacks and guards the divisions by bytes_per_pixel below.
  if (bytes_per_pixel == 0) return {};
  // The width comes from the bytes of a row: 1280 bytes at 2 bytes per pixel make 640 pixels.
  const SSize size{buffer->RowBytes(plane) / bytes_per_pixel, buffer->RowCount(plane)};
  auto& entry = cache_[{buffer.get(), plane}];
  // An address may come back for a new buffer once the old one is gone.
  if (entry.texture && (entry.buffer.lock() != buffer || !(entry.texture->GetSize() == size) ||
                        entry.texture->GetFormat() != format)) {
    entry.texture.reset();
  }
  if (!entry.texture) {
    entry.texture = MakeRef<GLTexture2D>(GetEngine(), format, size);
    entry.buffer = buffer;
  }
  if (entry.texture->GetTextureId() == 0) return {};
  const int stride = buffer->stride(plane);
  // Upload takes the row length in whole pixels: at 4 bytes per pixel a stride of 1344 passes 336,
  // while a stride of 1342 has to take the other branch.
  if (stride % bytes_per_pixel == 0) {
    entry.texture->Upload(buffer->data(plane), stride / bytes_per_pixel);
  } else {
    // A stride that is not a whole number of pixels goes up row by row.
    for (int row = 0; row < size.height; ++row) {
      entry.texture->UploadRows(row, 1, buffer->data(plane) + static_cast<ptrdiff_t>(row) * stride,
                                0);
    }
  }
  return entry.texture;
}

void ZorvEAGLContext::FlushTextureCache() {
  // Dropping an entry may release the last reference to its texture, so the context should be
  // current here.
  std::erase_if(cache_, [](const auto& item) { return item.second.buffer.expired(); });
}

GLDevice::GLDevice(SharedRef<ZorvEAGLContext> context) : context_(std::move(context)) {
  const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  // Stays 3 when the version string is null or does not match the pattern. "OpenGL ES 2.0" gives 2
  // and so api_version_ 200; "OpenGL ES 3.2" gives 3 and so 300.
  int major = 3;
  if (version != nullptr) std::sscanf(version, "OpenGL ES %d", &major);
  api_version_ = major >= 3 ? 300 : 200;
  const char* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
  read_bgra_ =
      extensions != nullptr && std::strstr(extensions, "GL_EXT_read_format_bgra") != nullptr;
  store_bgra_ = StoresBgraTexels();
  // Whatever framebuffer is bound at this moment becomes the screen framebuffer, so the device
  // must be made while the intended one is bound.
  state_.CaptureDefaultFramebuffer();
}

SharedRef<RHITexture2D> GLDevice::CreateTexture2DFromId(uint32_t id, SSize size) {
  return MakeRef<GLTexture2D>(GetEngine(), id, size);
}

SharedRef<RHITexture2D> GLDevice::CreateTexture2DFromData(const RHITextureDescriptor& descriptor,
                                                          const void* pixels) {
  if (!IsPixelFormatSupported(descriptor.format)) return {};
  auto texture = MakeRef<GLTexture2D>(GetEngine(), descriptor.format, descriptor.size);
  if (texture->GetTextureId() == 0) return {};
  // Null pixels skip the upload and still return the texture; a failed upload returns empty, and
  // the new texture is released with its last reference.
  if (pixels != nullptr && !texture->Upload(pixels, descriptor.usage)) return {};
  return texture;
}

SharedRef<RHITexture2D> GLDevice::CreateTexture2DFromPixelBuffer(
    const platform::PixelBufferRef& buffer, int plane) {
  return context_ ? context_->GetPixelBufferTexture(buffer, plane) : SharedRef<RHITexture2D>();
}

SharedRef<RHIRenderTarget> GLDevice::CreateRenderTarget(SSize size, int kind) {
  // Any code besides the two kinds is refused, and the BGRA kind also where the device does not
  // store BGRA texels. RenderTargetCache maps its other format codes to the colour kind before
  // calling.
  if (kind != kRenderTargetColor && (kind != kRenderTargetBgra || !store_bgra_)) return {};
  auto texture = MakeRef<GLTexture2D>(
      GetEngine(), kind == kRenderTargetBgra ? PixelFormat::kBgra8 : PixelFormat::kRgba8, size);
  if (texture->GetTextureId() == 0) return {};
  auto target = MakeRef<GLRenderTarget>(GetEngine(), this);
  target->SetTexture(texture);
  return target;
}

bool GLDevice::IsPixelFormatSupported(PixelFormat format) const {
  switch (format) {
    case PixelFormat::kRgba8:
    // Accepted whatever store_bgra_ says: that flag limits only the render targets.
    case PixelFormat::kBgra8:
    case PixelFormat::kRgb8:
    case PixelFormat::kR8:
    case PixelFormat::kRg8:
      return true;
    default:
      return false;
  }
}

}  // namespace bellis
