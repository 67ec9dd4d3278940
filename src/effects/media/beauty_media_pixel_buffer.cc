// The media engine's pixel-buffer input and output: BGRA and RGBA buffers are bound as textures,
// NV12 and I420 buffers go through the YUV-to-RGB step of the render chain on the way in and the
// RGB-to-YUV converter of the base node on the way out, which keeps the input's own samples where
// the effects left their colours alone, and converts only the effects' boxes where they know them.

#include <GLES3/gl3.h>

#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "effects/base/log.h"
#include "effects/components/face_rects.h"
#include "effects/components/sprite_component.h"
#include "effects/components/yuv_components.h"
#include "effects/media/beauty_media_engine.h"
#include "effects/rhi/rhi_device.h"

namespace bellis {
namespace {

// The render-chain key of the input conversion: it runs before every beauty step.
constexpr int kStepInputConversion = 1;
// The base node's own components draw with the scene's matrix: this rectangle is the viewport.
constexpr Rect kWholeViewport{-1, -1, 2, 2};

// 32-bit RGB buffers are bound directly; every other format counts as YUV.
bool IsRgbaFamily(const platform::PixelBuffer& buffer) {
  return buffer.format() == platform::PixelFormat::kBgra ||
         buffer.format() == platform::PixelFormat::kRgba;
}

}  // namespace

void BeautyMediaEngine::SetInputPixelBuffer(const platform::PixelBufferRef& pixel_buffer) {
  if (!pixel_buffer || !mEngine->GetDevice() || !mRenderChain) return;
  const SSize size{pixel_buffer->width(), pixel_buffer->height(), 0};
  const bool rgba = IsRgbaFamily(*pixel_buffer);
  SharedRef<YUV2RGBComponent> converter = FindStep<YUV2RGBComponent>();

  mYuvInput.reset();
  if (rgba) {
    // A converter left from an earlier YUV input would paint over this picture.
    if (converter) converter->SetEnabled(false);
    mRenderChain->SetInputTextureAutoSize(
        mEngine->GetDevice()->CreateTexture2DFromPixelBuffer(pixel_buffer, 0), !mUserOutRect);
  } else {
    // Made for the first YUV input, whatever came before it.
    if (!converter) {
      converter = MakeRef<YUV2RGBComponent>(mEngine.get());
      mRenderChain->AddStep(converter, kStepInputConversion);
      if (mUserOutRect) converter->SetRect(mRenderChain->GetRect(), true);
    }
    converter->SetEnabled(true);
    if (!converter->SetPixelBuffer(pixel_buffer)) {
      BELLIS_LOGW("SetInputPixelBuffer: buffer refused");
      return;
    }
    mYuvInput = pixel_buffer;
    // The chain runs over a picture of the input's size; the converter draws the colours.
    mRenderChain->SetInputTextureAutoSize(converter->GetPlaneTexture(0), !mUserOutRect);
  }
  if (!mUserOutRect) {
    SetOutRect(Rect{0, 0, static_cast<float>(size.width), static_cast<float>(size.height)}, false);
  }
  mAlgEngine->SetInputTextureSize(size);
  mInputSize = size;
  mHasInput = true;
}

void BeautyMediaEngine::SetOutPixelBuffer(const platform::PixelBufferRef& pixel_buffer) {
  if (!pixel_buffer || !mEngine->GetDevice() || !mBaseNode) return;
  SharedRef<RenderToComponent> output = OutputTarget();
  const SSize size{pixel_buffer->width(), pixel_buffer->height(), 0};
  const bool rgba = IsRgbaFamily(*pixel_buffer);
  SharedRef<RHIRenderTarget> target = output->GetRenderTarget();

  SharedRef<RGB2YUVComponent> converter = mBaseNode->GetComponent<RGB2YUVComponent>();
  if (!rgba && !converter) {
    converter = MakeRef<RGB2YUVComponent>(mEngine.get());
    // Drawn through, it covers the screen as the screen sprite does.
    converter->SetRect(kWholeViewport, true);
    mBaseNode->AddComponent(converter);
    if (mToScreen) {
      converter->SetFlipY(!mAlgEngine->render_flip_y);
      converter->SetDrawThrough(true);
    }
  }

  if (!target) {
    if (rgba) {
      target = MakeRef<GLRenderTarget>(mEngine.get(), mEngine->GetGLDevice());
    } else if (SharedRef<RenderTargetCache> cache = mEngine->GetRenderTargetCache()) {
      target = cache->GetRenderTarget(size, RHIDevice::kRenderTargetColor);
    }
    if (!target) {
      BELLIS_LOGE("SetOutPixelBuffer: no render target for %dx%d", size.width, size.height);
      return;
    }
    output->SetRenderTarget(target);
    if (mToScreen) {
      if (rgba) AddScreenSprite();
      SetViewportIfUnset(size.width, size.height);
    }
  }

  if (rgba) {
    // The picture is drawn into a texture of ours and read back into the buffer after the frame,
    // so that a buffer that is also the input is never drawn into while it is sampled.
    // A BGRA buffer is drawn into BGRA texels where they are stored as such (colours drawn into
    // texels read through a swizzle would land swapped): the read-back then copies them as they
    // are, and a BGRA input is copied in by a blit.
    const PixelFormat stored = pixel_buffer->format() == platform::PixelFormat::kBgra &&
                                       mEngine->GetGLDevice()->CanStoreBgra()
                                   ? PixelFormat::kBgra8
                                   : PixelFormat::kRgba8;
    if (!mOutBufferTexture || !(mOutBufferTexture->GetSize() == size) ||
        target->GetTexture() != mOutBufferTexture || mOutBufferTexture->GetFormat() != stored) {
      mOutBufferTexture = MakeRef<GLTexture2D>(mEngine.get(), stored, size);
      target->SetTexture(mOutBufferTexture);
    }
    mOutPixelBuffer = pixel_buffer;
    if (converter) {
      converter->SetOutputPixelBuffer(nullptr);
      converter->SetEnabled(false);
    }
    if (mScreenSprite) mScreenSprite->SetEnabled(true);
  } else {
    target->Resize(size.width, size.height);
    mOutPixelBuffer.reset();
    converter->SetOutputPixelBuffer(pixel_buffer);
    converter->SetEnabled(true);
    // The converter shows the picture itself when it goes to the screen.
    if (mScreenSprite) mScreenSprite->SetEnabled(false);
  }
}

void BeautyMediaEngine::ForgetPixelBuffers() {
  mOutPixelBuffer.reset();
  mYuvInput.reset();
  if (SharedRef<RGB2YUVComponent> converter =
          mBaseNode ? mBaseNode->GetComponent<RGB2YUVComponent>() : nullptr) {
    converter->SetOutputPixelBuffer(nullptr);
  }
}

void BeautyMediaEngine::BindOutputPicture() {
  SharedRef<RenderToComponent> output = mBaseNode ? mBaseNode->GetRenderToComponent() : nullptr;
  if (!output || !output->GetRenderTarget()) return;
  SharedRef<RHITexture2D> picture = output->GetRenderTarget()->GetTexture();
  // Without a screen to draw on (no window surface) the picture is only converted.
  const bool screen =
      mToScreen && glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  if (mScreenSprite) mScreenSprite->SetInputTextureAutoSize(screen ? picture : nullptr, false);
  if (SharedRef<RGB2YUVComponent> converter = mBaseNode->GetComponent<RGB2YUVComponent>()) {
    converter->SetInputTextureAutoSize(picture, false);
    converter->SetDrawThrough(screen);
    // A YUV input's own samples go back out where no effect changed their colours.
    const SharedRef<YUV2RGBComponent> input = FindStep<YUV2RGBComponent>();
    converter->SetSourcePicture(input && input->IsEnabled() ? input->GetYuvSource() : nullptr);
  }
}

void BeautyMediaEngine::PlanYuvConversions(const platform::PixelBuffer* yuv_input) {
  const SharedRef<YUV2RGBComponent> input = FindStep<YUV2RGBComponent>();
  const SharedRef<RGB2YUVComponent> output = mBaseNode->GetComponent<RGB2YUVComponent>();
  if (input) input->ConvertOnly(std::nullopt);
  if (output) output->ConvertOnly(std::nullopt);
  if (mWholeYuvPictures || yuv_input == nullptr || !input || !input->IsEnabled() ||
      input->GetYuvSource() == nullptr || !output || !output->IsEnabled() ||
      !output->IsConvertEnabled() || !output->GetOutputPixelBuffer()) {
    return;
  }
  const platform::PixelBuffer& in = *yuv_input;
  const platform::PixelBuffer& out = *output->GetOutputPixelBuffer();
  const SSize size{in.width(), in.height(), 0};
  // The output's other bytes are the input's only where the output holds the input's samples,
  // and only where nothing but the chain draws, straight onto the output.
  const int* viewport = mEngine->GetScene()->viewport;
  const bool unset = viewport[0] == 0 && viewport[1] == 0 && viewport[2] == 0 && viewport[3] == 0;
  const bool whole_viewport = viewport[0] == 0 && viewport[1] == 0 && viewport[2] == size.width &&
                              viewport[3] == size.height;
  const bool straight = out.format() == in.format() && out.width() == in.width() &&
                        out.height() == in.height() && mInputSize == size && !mToScreen &&
                        mOutRect.x == 0 && mOutRect.y == 0 &&
                        mOutRect.width == static_cast<float>(size.width) &&
                        mOutRect.height == static_cast<float>(size.height) &&
                        (unset || whole_viewport) && mRenderChain->GetFlags() == 0 &&
                        mMaterialNode->GetChildren().empty() && !mAlgEngine->HasDebugDrawings();
  DrawReach reach;
  if (!straight || !mRenderChain->PlanRun(size, reach)) return;
  output->ConvertOnly(std::span<const PixelBox>(reach.changes));
  // The input is converted where the steps read and where the output is made from.
  std::vector<PixelBox> converted = std::move(reach.reads);
  converted.insert(converted.end(), output->GetConvertBoxes()->begin(),
                   output->GetConvertBoxes()->end());
  input->ConvertOnly(MergedBoxes(converted));
  // A plane that is its own output holds the input's bytes already; the others, even of an output
  // that shares the input's luma plane alone, take them.
  for (int plane = 0; plane < in.plane_count(); ++plane) {
    if (in.data(plane) == out.data(plane)) continue;
    const size_t row_bytes = static_cast<size_t>(in.RowBytes(plane));
    for (int row = 0; row < in.RowCount(plane); ++row) {
      std::memmove(out.data(plane) + static_cast<ptrdiff_t>(row) * out.stride(plane),
                   in.data(plane) + static_cast<ptrdiff_t>(row) * in.stride(plane), row_bytes);
    }
  }
}

void BeautyMediaEngine::ReadBackOutput() {
  if (!mOutPixelBuffer) return;
  SharedRef<RenderToComponent> output = mBaseNode->GetRenderToComponent();
  SharedRef<RHIRenderTarget> target = output ? output->GetRenderTarget() : nullptr;
  if (!target || target->GetTexture() != mOutBufferTexture) return;
  const platform::PixelBuffer& buffer = *mOutPixelBuffer;
  const PixelFormat format =
      buffer.format() == platform::PixelFormat::kBgra ? PixelFormat::kBgra8 : PixelFormat::kRgba8;
  const int row_bytes = buffer.width() * 4;
  // Rows come back first row first, as they went up.
  if (buffer.stride(0) % 4 == 0) {
    if (!target->ReadPixels(buffer.data(0), buffer.stride(0), format)) {
      BELLIS_LOGE("ReadBackOutput: read failed");
    }
    return;
  }
  // A stride that is not a whole number of pixels goes through rows of our own.
  mReadBackRows.resize(static_cast<size_t>(row_bytes) * buffer.height());
  if (!target->ReadPixels(mReadBackRows.data(), row_bytes, format)) {
    BELLIS_LOGE("ReadBackOutput: read failed");
    return;
  }
  for (int row = 0; row < buffer.height(); ++row) {
    std::memcpy(buffer.data(0) + static_cast<ptrdiff_t>(row) * buffer.stride(0),
                &mReadBackRows[static_cast<size_t>(row) * row_bytes], row_bytes);
  }
}

}  // namespace bellis
