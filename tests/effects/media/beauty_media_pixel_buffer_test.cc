#include <GLES3/gl3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "effects/components/beauty_filter_component.h"
#include "effects/components/face_filter_components.h"
#include "effects/components/face_retouch_components.h"
#include "effects/components/makeup_components.h"
#include "effects/components/render_chain_component.h"
#include "effects/components/shape_components.h"
#include "effects/components/yuv_components.h"
#include "effects/media/beauty_media_engine.h"
#include "effects/rhi/rhi_device.h"
#include "media_fixture.h"
#include "platform/pixel_buffer.h"
#include "support/i420_picture.h"
#include "support/tools.h"

namespace bellis {
namespace {

using platform::PixelBufferRef;
using Format = platform::PixelFormat;

std::string ResourceDir() { return NEXO_EFFECTS_RESOURCE_DIR; }

using Clip = nexo::test::I420Picture;
using nexo::test::ClampByte;
using nexo::test::VideoRangeToRgb;

// A buffer of its own memory with `pad` spare bytes at the end of every row.
PixelBufferRef MakeBuffer(Format format, int width, int height, int pad) {
  const bool rgb = format == Format::kBgra || format == Format::kRgba;
  std::vector<platform::PixelBuffer::Plane> planes;
  std::vector<size_t> sizes;
  if (rgb) {
    sizes = {static_cast<size_t>(width * 4 + pad) * height};
  } else if (format == Format::kI420) {
    sizes = {static_cast<size_t>(width + pad) * height,
             static_cast<size_t>(width / 2 + pad) * (height / 2),
             static_cast<size_t>(width / 2 + pad) * (height / 2)};
  } else {
    sizes = {static_cast<size_t>(width + pad) * height,
             static_cast<size_t>(width + pad) * (height / 2)};
  }
  auto memory = std::make_shared<std::vector<std::vector<uint8_t>>>();
  for (size_t i = 0; i < sizes.size(); ++i) {
    memory->emplace_back(sizes[i], 0);
    const int row = rgb ? width * 4 : (format == Format::kI420 && i > 0 ? width / 2 : width);
    planes.push_back({memory->back().data(), row + pad});
  }
  return platform::PixelBuffer::Wrap(format, width, height, planes, [memory] {});
}

uint8_t* Row(const PixelBufferRef& b, int plane, int y) {
  return b->data(plane) + static_cast<ptrdiff_t>(y) * b->stride(plane);
}

// The clip's picture in a buffer of `format`.
PixelBufferRef FromClip(const Clip& clip, Format format, int pad) {
  PixelBufferRef b = MakeBuffer(format, clip.width, clip.height, pad);
  const int w = clip.width, h = clip.height;
  for (int y = 0; y < h; ++y) {
    const uint8_t* luma = clip.y() + y * w;
    const uint8_t* u = clip.u() + (y / 2) * (w / 2);
    const uint8_t* v = clip.v() + (y / 2) * (w / 2);
    uint8_t* out = Row(b, 0, y);
    if (format == Format::kBgra || format == Format::kRgba) {
      for (int x = 0; x < w; ++x) {
        uint8_t rgb[3];
        VideoRangeToRgb(luma[x], u[x / 2], v[x / 2], rgb);
        const bool bgra = format == Format::kBgra;
        out[x * 4 + 0] = bgra ? rgb[2] : rgb[0];
        out[x * 4 + 1] = rgb[1];
        out[x * 4 + 2] = bgra ? rgb[0] : rgb[2];
        out[x * 4 + 3] = 255;
      }
      continue;
    }
    std::memcpy(out, luma, w);
    if (y % 2 != 0) continue;
    if (format == Format::kI420) {
      std::memcpy(Row(b, 1, y / 2), u, w / 2);
      std::memcpy(Row(b, 2, y / 2), v, w / 2);
    } else {
      uint8_t* uv = Row(b, 1, y / 2);
      for (int x = 0; x < w / 2; ++x) {
        uv[x * 2] = u[x];
        uv[x * 2 + 1] = v[x];
      }
    }
  }
  return b;
}

// Peak signal to noise of the luma planes, in dB.
double LumaPsnr(const Clip& clip, const PixelBufferRef& b) {
  double squared = 0;
  for (int y = 0; y < clip.height; ++y) {
    for (int x = 0; x < clip.width; ++x) {
      const double d = clip.y()[y * clip.width + x] - Row(b, 0, y)[x];
      squared += d * d;
    }
  }
  const double mse = squared / (static_cast<double>(clip.width) * clip.height);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The BT.601 video-range luma of an RGB-family buffer, as the one plane of a buffer of its own.
PixelBufferRef ToLuma(const PixelBufferRef& rgb) {
  PixelBufferRef luma = MakeBuffer(Format::kI420, rgb->width(), rgb->height(), 0);
  const bool bgra = rgb->format() == Format::kBgra;
  for (int y = 0; y < rgb->height(); ++y) {
    const uint8_t* from = Row(rgb, 0, y);
    for (int x = 0; x < rgb->width(); ++x) {
      const double r = from[x * 4 + (bgra ? 2 : 0)], g = from[x * 4 + 1],
                   b = from[x * 4 + (bgra ? 0 : 2)];
      Row(luma, 0, y)[x] = ClampByte(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255);
    }
  }
  return luma;
}

// The largest colour difference of two RGB-family buffers of one size, in R, G, B terms.
int MaxRgbDifference(const PixelBufferRef& a, const PixelBufferRef& b) {
  int worst = 0;
  for (int y = 0; y < a->height(); ++y) {
    const uint8_t* ra = Row(a, 0, y);
    const uint8_t* rb = Row(b, 0, y);
    for (int x = 0; x < a->width(); ++x) {
      for (int c = 0; c < 3; ++c) {
        const int ca = a->format() == Format::kBgra ? 2 - c : c;
        const int cb = b->format() == Format::kBgra ? 2 - c : c;
        worst = std::max(worst, std::abs(ra[x * 4 + ca] - rb[x * 4 + cb]));
      }
    }
  }
  return worst;
}

// A YUV picture of any size, `pad` spare bytes after each row of each plane, with fine texture in
// luma and chroma that shifts with `seed`.
PixelBufferRef Textured(Format format, int width, int height, int pad, int seed) {
  const bool planar = format == Format::kI420;
  const int chroma_width = (width + 1) / 2, chroma_rows = (height + 1) / 2;
  const int rows[3] = {height, chroma_rows, chroma_rows};
  const int row_bytes[3] = {width, planar ? chroma_width : 2 * chroma_width, chroma_width};
  auto memory = std::make_shared<std::vector<std::vector<uint8_t>>>();
  std::vector<platform::PixelBuffer::Plane> planes;
  for (int plane = 0; plane < (planar ? 3 : 2); ++plane) {
    const int stride = row_bytes[plane] + pad;
    memory->emplace_back(static_cast<size_t>(stride) * rows[plane], 0);
    std::vector<uint8_t>& bytes = memory->back();
    for (int y = 0; y < rows[plane]; ++y) {
      for (int x = 0; x < row_bytes[plane]; ++x) {
        const int level = plane == 0 ? 40 + (x * 3 + y * 2 + seed) % 160 + (x * y + seed) % 13
                                     : 90 + (x * 5 + y * 7 + plane * 11 + seed) % 70;
        bytes[static_cast<size_t>(y) * stride + x] = static_cast<uint8_t>(level);
      }
    }
    planes.push_back({bytes.data(), stride});
  }
  return platform::PixelBuffer::Wrap(format, width, height, planes, [memory] {});
}

// A copy of a buffer's bytes, in buffers of its format, size and strides.
PixelBufferRef CopyOf(const PixelBufferRef& b) {
  PixelBufferRef copy =
      Textured(b->format(), b->width(), b->height(), b->stride(0) - b->RowBytes(0), 0);
  for (int plane = 0; plane < b->plane_count(); ++plane) {
    for (int y = 0; y < b->RowCount(plane); ++y) {
      std::memcpy(Row(copy, plane, y), Row(b, plane, y), b->RowBytes(plane));
    }
  }
  return copy;
}

// A rectangle of pixels [x0, x1) x [y0, y1) of a `width` x `height` frame as two triangles,
// showing the picture `shift` pixels to the right.
algorithm::TriangleShapeData MovedRect(int x0, int y0, int x1, int y1, int width, int height,
                                       float shift) {
  algorithm::TriangleShapeData mesh;
  for (int corner = 0; corner < 4; ++corner) {
    const float x = static_cast<float>(corner & 1 ? x1 : x0) / width;
    const float y = static_cast<float>(corner >> 1 ? y1 : y0) / height;
    mesh.positions.insert(mesh.positions.end(), {x * 2 - 1, y * 2 - 1});
    mesh.texcoords.insert(mesh.texcoords.end(), {x + shift / width, y});
  }
  mesh.indices = {0, 1, 2, 1, 3, 2};
  return mesh;
}

class MediaPixelBufferTest : public test::MediaEngineFixture {
 protected:
  void TearDown() override { EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR}); }

  // An identity lookup at full strength: a frame that goes through every pass and should come
  // out as it went in.
  void UseIdentityLookup() {
    media_->SetLutImage(ResourceDir() + "/lookups/identity.png", false);
    media_->SetBeautyType(kBeautyLut, true, false, 0);
    media_->GetRenderChain()->FindStep<BeautyFilterComponent>()->SetLutAlpha(1.0f);
    ASSERT_TRUE(media_->HasActiveEffect());
  }
  int Process(const PixelBufferRef& in, const PixelBufferRef& out) {
    media_->SetOutPixelBuffer(out);
    media_->SetInputPixelBuffer(in);
    return media_->Render(true);
  }
};

TEST_F(MediaPixelBufferTest, RealClipPassesThroughEveryFormat) {
  const Clip& clip = nexo::test::RealClipFirstPicture();
  ASSERT_EQ(clip.width, 1280);
  UseIdentityLookup();
  const struct {
    Format in;
    Format out;
    int pad;
    bool in_place;
  } cases[] = {
      {Format::kBgra, Format::kBgra, 0, false},
      {Format::kBgra, Format::kBgra, 0, true},
      {Format::kBgra, Format::kBgra, 36, false},
      {Format::kBgra, Format::kBgra, 6, true},
      {Format::kRgba, Format::kRgba, 16, false},
      {Format::kRgba, Format::kBgra, 0, false},
      {Format::kNv12VideoRange, Format::kNv12VideoRange, 0, false},
      {Format::kNv12VideoRange, Format::kNv12VideoRange, 24, true},
      {Format::kI420, Format::kI420, 10, false},
      {Format::kI420, Format::kNv12VideoRange, 0, false},
      {Format::kBgra, Format::kI420, 0, false},
      {Format::kNv12VideoRange, Format::kBgra, 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "in " << static_cast<int>(c.in) << " out " << static_cast<int>(c.out) << " pad "
                 << c.pad << (c.in_place ? " in place" : ""));
    const PixelBufferRef in = FromClip(clip, c.in, c.pad);
    const PixelBufferRef out = c.in_place ? in : MakeBuffer(c.out, clip.width, clip.height, c.pad);
    ASSERT_EQ(Process(in, out), kMediaOk);
    const bool from_rgb = c.in == Format::kBgra || c.in == Format::kRgba;
    const bool to_rgb = c.out == Format::kBgra || c.out == Format::kRgba;
    if (from_rgb && to_rgb) {
      // Within rounding of the picture that went in.
      EXPECT_LE(MaxRgbDifference(out, FromClip(clip, c.out, 0)), 2);
    } else if (to_rgb) {
      // The chroma is interpolated on the way up, so the judge is the luma of the colours.
      EXPECT_GT(LumaPsnr(clip, ToLuma(out)), 38.0);
    } else {
      EXPECT_GT(LumaPsnr(clip, out), 38.0);
    }
  }
}

TEST_F(MediaPixelBufferTest, EveryFrameUploadsTheBufferAgain) {
  UseIdentityLookup();
  for (Format format : {Format::kBgra, Format::kNv12VideoRange}) {
    SCOPED_TRACE(static_cast<int>(format));
    Clip grey{16, 8, std::vector<uint8_t>(16 * 8 * 3 / 2, 128)};
    const PixelBufferRef in = FromClip(grey, format, 0);
    const PixelBufferRef out = MakeBuffer(format, 16, 8, 0);
    ASSERT_EQ(Process(in, out), kMediaOk);
    const uint8_t before = Row(out, 0, 3)[5];
    // Brighter pixels in the same buffer must show in the next frame.
    std::fill(Row(in, 0, 0), Row(in, 0, 0) + in->stride(0) * in->height(), 235);
    ASSERT_EQ(Process(in, out), kMediaOk);
    EXPECT_GT(Row(out, 0, 3)[5], before + 60);
  }
}

TEST_F(MediaPixelBufferTest, KeepsRowOrderAndBuildsConvertersOnce) {
  UseIdentityLookup();
  // Top rows dark, bottom rows bright: a flip on either way would show.
  Clip clip{8, 8, std::vector<uint8_t>(8 * 8 * 3 / 2, 128)};
  std::fill(clip.i420.begin(), clip.i420.begin() + 8 * 4, 40);
  std::fill(clip.i420.begin() + 8 * 4, clip.i420.begin() + 8 * 8, 200);

  const PixelBufferRef bgra = FromClip(clip, Format::kBgra, 0);
  const PixelBufferRef bgra_out = MakeBuffer(Format::kBgra, 8, 8, 0);
  ASSERT_EQ(Process(bgra, bgra_out), kMediaOk);
  auto context = media_->GetMediaEngine()->GetDevice()->GetContext();
  const size_t cached = context->GetTextureCacheSize();
  ASSERT_EQ(Process(bgra, bgra_out), kMediaOk);
  EXPECT_EQ(context->GetTextureCacheSize(), cached);
  EXPECT_EQ(StepsOfKey(1), 0);
  EXPECT_LE(MaxRgbDifference(bgra_out, bgra), 2);

  const PixelBufferRef nv12 = FromClip(clip, Format::kNv12VideoRange, 0);
  const PixelBufferRef nv12_out = MakeBuffer(Format::kNv12VideoRange, 8, 8, 0);
  for (int frame = 0; frame < 2; ++frame) ASSERT_EQ(Process(nv12, nv12_out), kMediaOk);
  EXPECT_EQ(StepsOfKey(1), 1);
  EXPECT_GT(LumaPsnr(clip, nv12_out), 38.0);

  // Back to BGRA input: the converter is switched off, not left painting the old picture.
  ASSERT_EQ(Process(bgra, bgra_out), kMediaOk);
  EXPECT_EQ(StepsOfKey(1), 1);
  EXPECT_FALSE(media_->GetRenderChain()->FindStep<YUV2RGBComponent>()->IsEnabled());
  EXPECT_LE(MaxRgbDifference(bgra_out, bgra), 2);
}

TEST_F(MediaPixelBufferTest, OutputRectangleFollowsTheInputUnlessFixed) {
  const PixelBufferRef tall = MakeBuffer(Format::kBgra, 72, 128, 0);
  media_->SetInputPixelBuffer(tall);
  EXPECT_EQ(media_->GetOutRect(), (Rect{0, 0, 72, 128}));
  EXPECT_EQ(media_->GetInputSize(), (SSize{72, 128, 0}));
  EXPECT_EQ(media_->GetAlgEngine()->GetInputTextureSize(), (SSize{72, 128, 0}));
  EXPECT_EQ(media_->GetRenderChain()->GetRect(), (Rect{0, 0, 72, 128}));

  media_->SetOutRect({0, 0, 40, 30}, true);
  media_->SetInputPixelBuffer(MakeBuffer(Format::kBgra, 64, 32, 0));
  EXPECT_EQ(media_->GetOutRect(), (Rect{0, 0, 40, 30}));
  EXPECT_EQ(media_->GetRenderChain()->GetRect(), (Rect{0, 0, 40, 30}));
  EXPECT_EQ(media_->GetInputSize(), (SSize{64, 32, 0}));
  // A YUV step made now takes the caller's rectangle.
  media_->SetInputPixelBuffer(MakeBuffer(Format::kI420, 64, 32, 0));
  auto converter = media_->GetRenderChain()->FindStep<YUV2RGBComponent>();
  ASSERT_TRUE(converter);
  EXPECT_TRUE(converter->IsRectFixed());
  EXPECT_EQ(converter->GetRect(), (Rect{0, 0, 40, 30}));
}

TEST_F(MediaPixelBufferTest, OutputTargetIsMadeOnceAndTheViewportSetOnce) {
  media_->mToScreen = true;
  const PixelBufferRef out = MakeBuffer(Format::kBgra, 108, 192, 0);
  media_->SetOutPixelBuffer(out);
  const Scene& scene = *media_->GetMediaEngine()->GetScene();
  EXPECT_EQ(std::vector<int>(scene.viewport, scene.viewport + 4),
            (std::vector<int>{0, 0, 108, 192}));
  const SharedRef<Node>& base = media_->GetBaseNode();
  auto target = base->GetRenderToComponent()->GetRenderTarget();
  ASSERT_TRUE(target);
  const size_t components = base->GetComponents().size();

  // Another buffer of another size only swaps the target's texture.
  media_->SetOutPixelBuffer(MakeBuffer(Format::kBgra, 54, 96, 0));
  EXPECT_EQ(base->GetRenderToComponent()->GetRenderTarget(), target);
  EXPECT_EQ(target->GetSize(), (SSize{54, 96, 0}));
  EXPECT_EQ(base->GetComponents().size(), components);
  EXPECT_EQ(scene.viewport[2], 108);

  // A YUV output adds its converter, flipped and drawing through for the screen, and resizes.
  media_->SetOutPixelBuffer(MakeBuffer(Format::kNv12VideoRange, 64, 32, 0));
  auto converter = base->GetComponent<RGB2YUVComponent>();
  ASSERT_TRUE(converter);
  EXPECT_TRUE(converter->IsDrawThrough());
  EXPECT_EQ(converter->GetFlags(), SpriteComponent::kFlipY);
  EXPECT_EQ(target->GetSize(), (SSize{64, 32, 0}));
  EXPECT_EQ(scene.viewport[2], 108);
}

TEST_F(MediaPixelBufferTest, OutputSwitchesBetweenBuffersAndTextures) {
  UseIdentityLookup();
  Clip clip{16, 8, std::vector<uint8_t>(16 * 8 * 3 / 2, 128)};
  const PixelBufferRef in = FromClip(clip, Format::kBgra, 0);
  const PixelBufferRef out = MakeBuffer(Format::kBgra, 16, 8, 0);
  ASSERT_EQ(Process(in, out), kMediaOk);
  EXPECT_LE(MaxRgbDifference(out, in), 2);

  // The caller's texture of the same size takes over; the buffer is no longer written.
  GLuint caller = 0;
  glGenTextures(1, &caller);
  glBindTexture(GL_TEXTURE_2D, caller);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 16, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  media_->SetOutTexture(caller, 16, 8);
  std::fill(Row(out, 0, 0), Row(out, 0, 0) + out->stride(0) * 8, 7);
  ASSERT_EQ(media_->Render(true), kMediaOk);
  EXPECT_EQ(Row(out, 0, 4)[4], 7);
  auto target = media_->GetBaseNode()->GetRenderToComponent()->GetRenderTarget();
  EXPECT_EQ(target->GetTexture()->GetTextureId(), caller);

  // A buffer again: drawn into a texture of the engine's, never into the caller's.
  ASSERT_EQ(Process(in, out), kMediaOk);
  EXPECT_LE(MaxRgbDifference(out, in), 2);
  EXPECT_NE(target->GetTexture()->GetTextureId(), caller);
  EXPECT_TRUE(glIsTexture(caller));
  glDeleteTextures(1, &caller);
}

TEST_F(MediaPixelBufferTest, ScreenShowsTheProcessedPicture) {
  // RGBA stands for a texture frame here: a texture in, a texture of the engine's own out.
  for (Format format : {Format::kBgra, Format::kI420, Format::kRgba}) {
    SCOPED_TRACE(static_cast<int>(format));
    const bool texture = format == Format::kRgba;
    auto media = BeautyMediaEngine::Create(false);
    media->GetMediaEngine()->GetFileUtil()->SetSearchRoot(
        std::filesystem::path(ResourceDir()).parent_path().string());
    ASSERT_TRUE(media->Init(true));
    media->mToScreen = true;
    media->InitBasicNode();
    // A lookup that lifts the mid-tones: the screen must show the lifted picture, as the output
    // does.
    media->SetLutImage(ResourceDir() + "/lookups/zorv_white.png", true);
    media->SetBeautyType(kBeautyLut, true, false, 0);
    media->GetRenderChain()->FindStep<BeautyFilterComponent>()->SetLutAlpha(1.0f);
    Clip clip{8, 8, std::vector<uint8_t>(8 * 8 * 3 / 2, 128)};
    std::fill(clip.i420.begin(), clip.i420.begin() + 8 * 4, 110);
    std::fill(clip.i420.begin() + 8 * 4, clip.i420.begin() + 8 * 8, 180);
    const PixelBufferRef in = FromClip(clip, format, 0);
    const PixelBufferRef out = MakeBuffer(format, 8, 8, 0);

    // The application's screen: a framebuffer of its own, bound while the engine draws.
    auto screen = media->GetMediaEngine()->GetDevice()->CreateRenderTarget(
        SSize{8, 8}, RHIDevice::kRenderTargetColor);
    ASSERT_TRUE(screen->Bind());
    glClearColor(0, 0, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    SharedRef<RHITexture2D> input;
    if (texture) {
      Engine& engine = *media->GetMediaEngine();
      input = engine.GetDevice()->CreateTexture2DFromData(
          *RHITextureDescriptor::Create(&engine, PixelFormat::kRgba8, SSize{8, 8}), in->data());
      media->SetInputTexture(input->GetTextureId(), 8, 8);
      ASSERT_GT(media->AutoGenOutTexture(), 0);
    } else {
      media->SetOutPixelBuffer(out);
      media->SetInputPixelBuffer(in);
    }
    ASSERT_TRUE(screen->Bind());
    ASSERT_EQ(media->Render(true), kMediaOk);
    if (texture) {
      // The engine's own output, read in the order the buffers get it.
      ASSERT_TRUE(media->GetBaseNode()->GetRenderToComponent()->GetRenderTarget()->ReadPixels(
          out->data(), out->stride(), PixelFormat::kRgba8));
    }

    std::vector<uint8_t> shown(8 * 8 * 4);
    ASSERT_TRUE(screen->ReadPixels(shown.data(), 8 * 4, PixelFormat::kRgba8));
    // The output as R, G, B.
    std::vector<uint8_t> output(8 * 8 * 3);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        uint8_t* rgb = &output[(y * 8 + x) * 3];
        if (format == Format::kBgra || texture) {
          for (int c = 0; c < 3; ++c) rgb[c] = Row(out, 0, y)[x * 4 + (texture ? c : 2 - c)];
        } else {
          VideoRangeToRgb(Row(out, 0, y)[x], Row(out, 1, y / 2)[x / 2], Row(out, 2, y / 2)[x / 2],
                          rgb);
        }
      }
    }
    EXPECT_GT(output[(1 * 8 + 2) * 3 + 1],
              Row(FromClip(clip, Format::kRgba, 0), 0, 1)[2 * 4 + 1] + 4)
        << "the lookup did not take hold";
    // The screen reads bottom row first; the picture's first row is at the top of the screen.
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        for (int c = 0; c < 3; ++c) {
          ASSERT_NEAR(shown[(y * 8 + x) * 4 + c], output[((7 - y) * 8 + x) * 3 + c], 3)
              << x << "," << y << "," << c;
        }
      }
    }
  }
}

// A rectangle of pixels [x0, x1) x [y0, y1).
struct Box {
  int x0, y0, x1, y1;
};

// The rectangles as faces of a `width` x `height` picture, in its 0..1 units.
std::vector<Rect> FacesAt(const std::vector<Box>& boxes, int width, int height) {
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  std::vector<Rect> faces;
  for (const Box& b : boxes) {
    faces.push_back({b.x0 / w, b.y0 / h, (b.x1 - b.x0) / w, (b.y1 - b.y0) / h});
  }
  return faces;
}

// Whether two YUV buffers of one format and size hold the same samples.
bool SameSamples(const PixelBufferRef& a, const PixelBufferRef& b) {
  for (int plane = 0; plane < a->plane_count(); ++plane) {
    for (int y = 0; y < a->RowCount(plane); ++y) {
      if (std::memcmp(Row(a, plane, y), Row(b, plane, y), a->RowBytes(plane)) != 0) return false;
    }
  }
  return true;
}

enum Effect { kShape, kRetouch, kMosaic, kMakeup };

class MediaYuvBoxesTest : public MediaPixelBufferTest {
 protected:
  void SetUp() override {
    MediaPixelBufferTest::SetUp();
    media_->SetBeautyType(kBeautyFaceShape, true, false, 0);
    media_->SetBeautyType(kBeautyFaceBuffing, true, false, 0);
    media_->SetBeautyType(kBeautyMosaic, true, false, 0);
    media_->SetBeautyType(kBeautyMakeup, true, false, 0);
    const auto& chain = *media_->GetRenderChain();
    shape_ = chain.FindStep<FaceShapeComponent>();
    retouch_ = chain.FindStep<FaceBuffingComponent>();
    mosaic_ = chain.FindStep<FaceEffectsMosaicingComponent>();
    makeup_ = chain.FindStep<MakeupComponent>();
    ASSERT_TRUE(shape_ && retouch_ && mosaic_ && makeup_);
    retouch_->SetLipstick(1.0f);
    retouch_->SetBlush(1.0f);
    retouch_->SetEyeBags(1.0f);
    // Red lips at three quarters over each face's mesh.
    Engine* engine = media_->GetMediaEngine();
    const uint8_t red[4 * 4 * 4] = {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255,
                                    255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255,
                                    255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255,
                                    255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255};
    auto descriptor = RHITextureDescriptor::Create(engine, PixelFormat::kRgba8, SSize{4, 4});
    auto lips = SpriteComponent::Create(engine);
    lips->SetInputTexture(engine->GetDevice()->CreateTexture2DFromData(*descriptor, red));
    makeup_->SetMakeupSprite(0, lips);
    makeup_->SetFemaleAlpha(0, 0.75f);
  }
  // Switches on `effect` alone, over `boxes` of a `width` x `height` picture: each a face, or for
  // shaping a rectangle moved 3.5 pixels aside.
  void Use(Effect effect, const std::vector<Box>& boxes, int width, int height) {
    shape_->SetEnabled(effect == kShape);
    retouch_->SetEnabled(effect == kRetouch);
    mosaic_->SetIntensity(effect == kMosaic ? 0.2f : 0.0f);
    std::vector<algorithm::TriangleShapeData> meshes;
    for (const Box& b : boxes) {
      meshes.push_back(MovedRect(b.x0, b.y0, b.x1, b.y1, width, height, 3.5f));
    }
    shape_->SetMeshes(std::move(meshes));
    retouch_->SetFaceRects(FacesAt(boxes, width, height));
    mosaic_->SetFaceRects(FacesAt(boxes, width, height));
    makeup_->SetEnabled(effect == kMakeup);
    // One makeup mesh for all the faces: a square of four corners each, in pixels.
    auto mesh = algorithm::Face3dData::Create(media_->GetMediaEngine());
    mesh->frame_width = width;
    mesh->frame_height = height;
    mesh->face_count = static_cast<int>(boxes.size());
    for (const Box& b : boxes) {
      const auto first = static_cast<uint16_t>(mesh->positions.size() / 3);
      for (int corner = 0; corner < 4; ++corner) {
        mesh->positions.insert(mesh->positions.end(),
                               {static_cast<float>(corner & 1 ? b.x1 : b.x0),
                                static_cast<float>(corner >> 1 ? b.y1 : b.y0), 0});
        mesh->texcoords.insert(mesh->texcoords.end(), {static_cast<float>(corner & 1),
                                                       static_cast<float>(corner >> 1), 0});
      }
      for (const int i : {0, 1, 2, 1, 3, 2}) mesh->indices.push_back(first + i);
    }
    makeup_->OnMakeupMesh(0, boxes.empty() ? nullptr : mesh.get());
  }

  SharedRef<FaceShapeComponent> shape_;
  SharedRef<FaceBuffingComponent> retouch_;
  SharedRef<FaceEffectsMosaicingComponent> mosaic_;
  SharedRef<MakeupComponent> makeup_;
};

// Face shaping, face retouching, the mosaic or makeup alone converts a YUV picture into RGB and
// back only over the boxes where it draws, grown to whole chroma samples: the output is the whole
// picture's conversion byte for byte, and outside the boxes every byte is the input's, into another
// buffer or the input itself. Odd sizes, padded rows, the packed NV12 road and the other, faces at
// the frame's edges, and several faces or meshes, apart and overlapping (a mesh that reads what one
// before it drew). Each picture follows one of another texture converted whole, so that a box
// converted too small would show the other picture's colours.
TEST_F(MediaYuvBoxesTest, EffectsOverFacesConvertOnlyTheirBoxes) {
  const struct {
    Effect effect;
    Format format;
    int width, height, pad;
    bool in_place;
    std::vector<Box> boxes;  // The moved rectangles, or the faces.
  } cases[] = {
      {kShape, Format::kNv12VideoRange, 64, 48, 0, false, {{13, 9, 29, 26}}},  // Packed.
      {kShape, Format::kNv12VideoRange, 63, 47, 3, true, {{21, 15, 40, 30}}},  // Plane by plane.
      {kShape, Format::kI420, 63, 47, 0, false, {{0, 0, 17, 13}}},             // The first corner.
      {kShape, Format::kI420, 64, 48, 5, true, {{47, 35, 64, 48}}},            // The last corner.
      {kShape, Format::kNv12VideoRange, 64, 48, 0, true, {{45, 30, 64, 48}}},
      {kShape, Format::kNv12VideoRange, 64, 48, 0, false, {{10, 8, 30, 26}, {24, 20, 44, 40}}},
      {kShape, Format::kI420, 63, 47, 2, true, {{2, 2, 14, 12}, {41, 29, 61, 45}}},
      {kRetouch, Format::kNv12VideoRange, 96, 80, 0, false, {{33, 17, 61, 51}}},
      {kRetouch, Format::kI420, 95, 79, 2, true, {{0, 41, 27, 79}}},  // At the left and bottom.
      {kRetouch,
       Format::kNv12VideoRange,
       128,
       96,
       0,
       false,
       {{12, 6, 40, 40}, {30, 22, 58, 56}, {96, 4, 120, 30}}},
      {kMosaic, Format::kNv12VideoRange, 63, 47, 0, false, {{9, 7, 30, 33}}},
      {kMosaic, Format::kI420, 64, 48, 0, true, {{40, 0, 64, 21}}},  // At the top and right.
      {kMosaic, Format::kI420, 96, 64, 0, false, {{10, 8, 40, 38}, {30, 28, 62, 58}}},
      {kMakeup, Format::kNv12VideoRange, 64, 48, 0, false, {{13, 9, 29, 26}}},
      {kMakeup, Format::kI420, 63, 47, 3, true, {{0, 30, 20, 47}, {15, 5, 40, 28}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "effect " << c.effect << " format " << static_cast<int>(c.format) << " "
                 << c.width << "x" << c.height << " pad " << c.pad << " at " << c.boxes[0].x0 << ","
                 << c.boxes[0].y0 << ", " << c.boxes.size() << " boxes");
    Use(c.effect, c.boxes, c.width, c.height);
    media_->ConvertWholeYuvPictures(true);
    const PixelBufferRef other = Textured(c.format, c.width, c.height, c.pad, 91);
    ASSERT_EQ(Process(other, CopyOf(other)), kMediaOk);
    const PixelBufferRef in = Textured(c.format, c.width, c.height, c.pad, 0);
    const PixelBufferRef before = CopyOf(in);
    const PixelBufferRef out = c.in_place ? in : CopyOf(other);
    media_->ConvertWholeYuvPictures(false);
    ASSERT_EQ(Process(in, out), kMediaOk);
    media_->ConvertWholeYuvPictures(true);
    const PixelBufferRef whole = CopyOf(other);
    ASSERT_EQ(Process(CopyOf(before), whole), kMediaOk);

    // Where the effect may draw, grown to whole texels of four pixels across and whole chroma
    // rows: the moved rectangle, or round a face the reach of its masks (below the chin to the
    // neck) or of its cells.
    std::vector<Box> reach;
    for (Box b : c.boxes) {
      const int across = (b.x1 - b.x0) / 5 + 3, down = (b.y1 - b.y0) / 4 + 3;
      if (c.effect == kRetouch) {
        b = {b.x0 - across, b.y0 - down, b.x1 + across, b.y1 + (b.y1 - b.y0) / 2 + 3};
      } else if (c.effect == kMosaic || c.effect == kMakeup) {
        b = {b.x0 - 1, b.y0 - 1, b.x1 + 1, b.y1 + 1};
      }
      reach.push_back({std::max(0, b.x0) / 4 * 4, std::max(0, b.y0) / 2 * 2,
                       std::min(c.width, (b.x1 + 3) / 4 * 4),
                       std::min(c.height, (b.y1 + 1) / 2 * 2)});
    }
    int unlike_whole = 0, outside = 0, moved = 0;
    for (int plane = 0; plane < in->plane_count(); ++plane) {
      const int shift = plane == 0 ? 0 : 1;
      const int bytes = plane == 0 || c.format == Format::kI420 ? 1 : 2;
      for (int y = 0; y < before->RowCount(plane); ++y) {
        for (int i = 0; i < before->RowBytes(plane); ++i) {
          const int x = (i / bytes) << shift, row = y << shift;
          const int got = Row(out, plane, y)[i];
          const int change = std::abs(got - Row(before, plane, y)[i]);
          unlike_whole = std::max(unlike_whole, std::abs(got - Row(whole, plane, y)[i]));
          const bool within = std::any_of(reach.begin(), reach.end(), [&](const Box& r) {
            return x + (1 << shift) > r.x0 && x < r.x1 && row + (1 << shift) > r.y0 && row < r.y1;
          });
          (within ? moved : outside) = std::max(within ? moved : outside, change);
        }
      }
    }
    EXPECT_EQ(unlike_whole, 0);
    EXPECT_EQ(outside, 0);
    EXPECT_GT(moved, 10);
  }
}

// A run of frames into one output buffer comes out byte for byte as it does with whole pictures
// converted, whatever the frame before it converted: faces that go and come back elsewhere (no
// box is left from a face that went), a mirrored chain or step, an input of another format than
// the output, and a texture input, between YUV frames.
TEST_F(MediaYuvBoxesTest, FramesAfterOthersComeOutAsWholeConversions) {
  enum Input { kSameFormat, kOtherFormat, kTexture };
  const struct Frame {
    Effect effect;
    std::vector<Box> boxes;
    Input input = kSameFormat;
    uint8_t chain_flags = 0;
    uint8_t step_flags = 0;
  } frames[] = {
      {kRetouch, {{8, 6, 30, 30}}},
      {kRetouch, {}},  // The face went.
      {kRetouch, {{36, 10, 60, 36}}},
      {kShape, {{30, 20, 50, 40}}},
      {kShape, {}},
      {kRetouch, {{36, 10, 60, 36}}, kSameFormat, 1},     // The chain mirrored.
      {kRetouch, {{36, 10, 60, 36}}, kSameFormat, 0, 1},  // The step mirrored.
      {kMosaic, {{4, 4, 28, 28}}, kOtherFormat},
      {kMosaic, {{4, 4, 28, 28}}, kTexture},
      {kMosaic, {{20, 12, 44, 40}}},
      {kMakeup, {{20, 12, 44, 40}}},
      {kMakeup, {}},
  };
  constexpr int kWidth = 64, kHeight = 48;
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  std::vector<uint8_t> rgba(static_cast<size_t>(kWidth) * kHeight * 4);
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 7 % 251);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               rgba.data());
  for (const Format format : {Format::kNv12VideoRange, Format::kI420}) {
    SCOPED_TRACE(static_cast<int>(format));
    const Format other_format = format == Format::kI420 ? Format::kNv12VideoRange : Format::kI420;
    // Each frame as it came out, once with the conversions kept to the boxes, once whole.
    std::vector<PixelBufferRef> outputs[2];
    for (const bool whole : {false, true}) {
      media_->ConvertWholeYuvPictures(whole);
      const PixelBufferRef out = Textured(format, kWidth, kHeight, 4, 55);
      for (size_t i = 0; i < std::size(frames); ++i) {
        SCOPED_TRACE(testing::Message() << "frame " << i << (whole ? " whole" : " boxes"));
        const Frame& f = frames[i];
        Use(f.effect, f.boxes, kWidth, kHeight);
        media_->GetRenderChain()->SetFlags(f.chain_flags);
        retouch_->SetFlags(f.step_flags);
        const int seed = static_cast<int>(i) * 17;
        const PixelBufferRef in =
            Textured(f.input == kOtherFormat ? other_format : format, kWidth, kHeight, 0, seed);
        media_->SetOutPixelBuffer(out);
        if (f.input == kTexture) {
          media_->SetInputTexture(texture, kWidth, kHeight, false);
        } else {
          media_->SetInputPixelBuffer(in);
        }
        ASSERT_EQ(media_->Render(true), kMediaOk);
        outputs[whole].push_back(CopyOf(out));
        // With no face and no mesh nothing is drawn: the picture comes out as it went in.
        if (f.boxes.empty()) {
          EXPECT_TRUE(SameSamples(out, in));
        }
      }
    }
    for (size_t i = 0; i < std::size(frames); ++i) {
      SCOPED_TRACE(testing::Message() << "frame " << i);
      EXPECT_TRUE(SameSamples(outputs[0][i], outputs[1][i]));
    }
  }
  media_->GetRenderChain()->SetFlags(0);
  retouch_->SetFlags(0);
  glDeleteTextures(1, &texture);
}

}  // namespace
}  // namespace bellis
