/*
 * Runs the engine's rendering layer against a real GL context: uploads, targets, caches, the state
 * manager and the guard around foreign state. Most tests follow one path: bytes go into a texture,
 * the texture is drawn or attached to a target, and the pixels are read back and compared with
 * what went in. Others change GL state directly and check what the state manager or the guard
 * makes of it. The fixture's engine brings its own context and has to be initialised before
 * anything touches GL. Every fixture test ends with a check that no GL error is left.
 */
#include <GLES3/gl3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "effects/rhi/gl_state_guard.h"
#include "effects/rhi/render_target_cache.h"
#include "effects/rhi/rhi_device.h"
#include "effects/scene/engine.h"
#include "effects/scene/node.h"
#include "platform/gl/egl_context.h"
#include "platform/pixel_buffer.h"
#include "support/gl_texture_quad.h"

namespace bellis {
namespace {

using Rgba = std::array<uint8_t, 4>;

class RhiTest : public testing::Test {
 protected:
  void SetUp() override {
    // With true the engine starts without a context from the caller; the last test covers false. A
    // fatal failure here keeps the test body from running.
    ASSERT_TRUE(engine_.InitRHI(true));
    device_ = engine_.GetGLDevice();
    ASSERT_NE(device_, nullptr);
    drawer_ = std::make_unique<nexo::test::GlTextureQuad>();
  }
  void TearDown() override {
    // GL keeps an error until it is asked for, so this one check covers the whole test.
    EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});
    // The quad goes while the context is still there, as engine_ is destroyed only after TearDown.
    drawer_.reset();
  }

  // The pixels of `texture` as the sampler returns them, drawn into a target of its size.
  std::vector<Rgba> Sample(const RHITexture2D& texture) {
    auto target = device_->CreateRenderTarget(texture.GetSize(), RHIDevice::kRenderTargetColor);
    // Leaves another framebuffer bound than before. A test that wants to read its own target must
    // call ReadBound before it samples anything.
    EXPECT_TRUE(target && target->Bind());
    drawer_->Draw(device_->GetStateManager(), texture.GetTextureId());
    return ReadBound(texture.GetSize());
  }
  // Reads whatever framebuffer is bound at the moment. A pixel has four bytes, so rows need no
  // padding under GL's default pack alignment of 4.
  std::vector<Rgba> ReadBound(SSize size) {
    std::vector<Rgba> pixels(static_cast<size_t>(size.width * size.height));
    glReadPixels(0, 0, size.width, size.height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
  }

  Engine engine_{false};
  GLDevice* device_ = nullptr;
  std::unique_ptr<nexo::test::GlTextureQuad> drawer_;  // Once the context exists.
};

TEST_F(RhiTest, ReportsItsVersionsAndFormats) {
  EXPECT_EQ(device_->GetApiVersion(), 300);
  EXPECT_EQ(device_->GetShadingLanguageVersion(), 100);
  EXPECT_TRUE(device_->GetContext());
  for (auto format : {PixelFormat::kRgba8, PixelFormat::kBgra8, PixelFormat::kRgb8,
                      PixelFormat::kR8, PixelFormat::kRg8}) {
    EXPECT_TRUE(device_->IsPixelFormatSupported(format));
  }
  // I420 spreads over three planes, so it is no format for a single texture. Creating one gives
  // null.
  EXPECT_FALSE(device_->IsPixelFormatSupported(PixelFormat::kI420));
  auto descriptor = RHITextureDescriptor::Create(&engine_, PixelFormat::kI420, {4, 4});
  EXPECT_FALSE(device_->CreateTexture2DFromData(*descriptor, nullptr));
  // A size with a zero side and a flag value of 1 are both refused with null.
  EXPECT_FALSE(device_->CreateRenderTarget({0, 4}, RHIDevice::kRenderTargetColor));
  EXPECT_FALSE(device_->CreateRenderTarget({4, 4}, 1));
}

TEST_F(RhiTest, UploadsRowsWithTheirRowLengthAndKeepsColourOrder) {
  // Two rows of two pixels, stored in rows of three: the third pixel of each row is padding.
  const uint8_t rgba_rows[] = {255, 0, 0,   255, 0,   255, 0,   255, 9, 9, 9, 9,
                               0,   0, 255, 255, 255, 255, 255, 255, 9, 9, 9, 9};
  auto descriptor = RHITextureDescriptor::Create(&engine_, PixelFormat::kRgba8, {2, 2});
  // Going by the data, this is the row length in pixels. Nothing else tells the device that rows
  // start 12 bytes apart while two pixels fill only 8; without it the padding of the first row
  // would be taken for the start of the second.
  descriptor->usage = 3;
  auto rgba = device_->CreateTexture2DFromData(*descriptor, rgba_rows);
  ASSERT_TRUE(rgba);
  EXPECT_EQ(rgba->GetSize(), (SSize{2, 2}));
  const std::vector<Rgba> expected = {
      {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}};
  EXPECT_EQ(Sample(*rgba), expected);

  // The same colours in B, G, R, A order sample alike.
  uint8_t bgra_rows[sizeof(rgba_rows)];
  std::memcpy(bgra_rows, rgba_rows, sizeof(rgba_rows));
  // Swaps the first and third byte of each pixel, which turns R, G, B, A into B, G, R, A. The
  // descriptor keeps its row length of three.
  for (size_t i = 0; i < sizeof(bgra_rows); i += 4) std::swap(bgra_rows[i], bgra_rows[i + 2]);
  descriptor->format = PixelFormat::kBgra8;
  auto bgra = device_->CreateTexture2DFromData(*descriptor, bgra_rows);
  ASSERT_TRUE(bgra);
  EXPECT_EQ(Sample(*bgra), expected);

  // Read back into padded rows, in either byte order.
  auto target = device_->CreateRenderTarget({2, 2}, RHIDevice::kRenderTargetColor);
  // Attaches the uploaded texture to the target, so the reads below return the uploaded texels
  // without any drawing in between.
  target->SetTexture(rgba);
  // The stride is given in bytes: two rows of 12, of which 8 are pixels. The filler 7 shows which
  // bytes a read has touched.
  std::vector<uint8_t> rows(2 * 12, 7);
  ASSERT_TRUE(target->ReadPixels(rows.data(), 12, PixelFormat::kRgba8));
  EXPECT_EQ(std::vector<uint8_t>(rows.begin(), rows.begin() + 8),
            std::vector<uint8_t>(rgba_rows, rgba_rows + 8));
  EXPECT_EQ(rows[8], 7);  // Padding is left alone.
  ASSERT_TRUE(target->ReadPixels(rows.data(), 12, PixelFormat::kBgra8));
  // Looks at the second row, which starts at byte 12, so the stride is checked along with the byte
  // order.
  EXPECT_EQ(std::vector<uint8_t>(rows.begin() + 12, rows.begin() + 20),
            std::vector<uint8_t>(bgra_rows + 12, bgra_rows + 20));
  // Two pixels need 8 bytes, so a stride of 4 is too short; the next line asks for a format the
  // target does not have.
  EXPECT_FALSE(target->ReadPixels(rows.data(), 4, PixelFormat::kRgba8));
  EXPECT_FALSE(target->ReadPixels(rows.data(), 12, PixelFormat::kR8));

  // A band of rows: the second row alone, then rows beyond the target refused.
  std::fill(rows.begin(), rows.end(), 7);
  // The band is written from the start of the buffer and not at the offset it has in the target.
  ASSERT_TRUE(target->ReadRows(1, 1, rows.data(), 12, PixelFormat::kRgba8));
  EXPECT_EQ(std::vector<uint8_t>(rows.begin(), rows.begin() + 8),
            std::vector<uint8_t>(rgba_rows + 12, rgba_rows + 20));
  EXPECT_EQ(rows[12], 7);  // Nothing past the band.
  // Row 1 plus 2 rows ends at 3, and the target has 2.
  EXPECT_FALSE(target->ReadRows(1, 2, rows.data(), 12, PixelFormat::kRgba8));
  EXPECT_FALSE(target->ReadRows(-1, 1, rows.data(), 12, PixelFormat::kRgba8));
  // A block: the second pixel of the second row alone, then columns beyond the target refused.
  std::fill(rows.begin(), rows.end(), 7);
  ASSERT_TRUE(target->ReadBlock(1, 1, 1, 1, rows.data(), 4, PixelFormat::kRgba8));
  // Source byte 16 is the second row's 12 plus one pixel of 4.
  EXPECT_EQ(std::vector<uint8_t>(rows.begin(), rows.begin() + 4),
            std::vector<uint8_t>(rgba_rows + 16, rgba_rows + 20));
  EXPECT_EQ(rows[4], 7);
  // Column 1 plus a width of 2 ends at 3, beyond the target's two columns.
  EXPECT_FALSE(target->ReadBlock(1, 0, 2, 1, rows.data(), 12, PixelFormat::kRgba8));
  EXPECT_FALSE(target->ReadBlock(-1, 0, 1, 1, rows.data(), 12, PixelFormat::kRgba8));

  // One- and two-channel targets read back their own channels, into padded rows.
  const uint8_t channels[] = {10, 20, 30, 40, 50, 60, 70, 80};
  // The one-channel plane takes the first four of these bytes, the two-channel plane all eight.
  for (const PixelFormat format : {PixelFormat::kR8, PixelFormat::kRg8}) {
    const int bytes = BytesPerPixel(format);
    SCOPED_TRACE(bytes);
    descriptor = RHITextureDescriptor::Create(&engine_, format, {2, 2});
    auto plane = MakeRef<GLRenderTarget>(&engine_, device_);
    plane->SetTexture(device_->CreateTexture2DFromData(*descriptor, channels));
    // Rows of three pixels for a plane two wide. With two channels the stride is 6 bytes, of which
    // 4 are read and 2 are padding.
    std::vector<uint8_t> plane_rows(2 * 3 * bytes, 7);
    ASSERT_TRUE(plane->ReadPixels(plane_rows.data(), 3 * bytes, format));
    for (int y = 0; y < 2; ++y) {
      EXPECT_EQ(std::vector<uint8_t>(plane_rows.begin() + y * 3 * bytes,
                                     plane_rows.begin() + (y * 3 + 2) * bytes),
                std::vector<uint8_t>(channels + y * 2 * bytes, channels + (y + 1) * 2 * bytes));
      // The first padding byte of each row still holds the filler.
      EXPECT_EQ(plane_rows[(y * 3 + 2) * bytes], 7);
    }
    // Not the target's own format, nor a stride of part of a pixel.
    EXPECT_FALSE(plane->ReadPixels(plane_rows.data(), 3 * bytes,
                                   bytes == 1 ? PixelFormat::kRg8 : PixelFormat::kR8));
    if (bytes == 2) {
      // Five bytes would hold the 4 of a row, but 5 is not a multiple of the 2 bytes of a pixel.
      EXPECT_FALSE(plane->ReadPixels(plane_rows.data(), 5, format));
    }
  }

  // A texture made elsewhere is wrapped, not owned.
  GLuint id = 0;
  glGenTextures(1, &id);
  // A generated name counts as a texture only once it has been bound; without this glIsTexture
  // would report false below whatever the wrapper does.
  glBindTexture(GL_TEXTURE_2D, id);
  {
    auto wrapped = device_->CreateTexture2DFromId(id, {8, 8});
    EXPECT_EQ(wrapped->GetTextureId(), id);
  }
  // The wrapper was released at the end of the block, and the texture has to outlive it.
  EXPECT_TRUE(glIsTexture(id));
  glDeleteTextures(1, &id);
}

// The texture for a buffer and plane is cached: asking again returns the same object, with the
// buffer's present content in it.
TEST_F(RhiTest, PixelBufferPlanesAreUploadedAfreshIntoOneTexture) {
  const struct {
    platform::PixelFormat format;
    int plane;
    SSize size;
    PixelFormat texture_format;
  } cases[] = {
      {platform::PixelFormat::kBgra, 0, {5, 3}, PixelFormat::kBgra8},
      {platform::PixelFormat::kRgba, 0, {5, 3}, PixelFormat::kRgba8},
      {platform::PixelFormat::kNv12FullRange, 0, {6, 4}, PixelFormat::kR8},
      {platform::PixelFormat::kNv12FullRange, 1, {3, 2}, PixelFormat::kRg8},
      {platform::PixelFormat::kI420, 2, {3, 2}, PixelFormat::kR8},
  };
  std::vector<platform::PixelBufferRef> buffers;  // Alive, so that no address comes back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plane);
    auto& buffer = buffers.emplace_back();
    // The table gives the size of the plane. The planes after the first are half as wide and high
    // as the picture, so the buffer is made twice that size for them.
    buffer = platform::PixelBuffer::Create(c.format, c.size.width * (c.plane > 0 ? 2 : 1),
                                           c.size.height * (c.plane > 0 ? 2 : 1));
    ASSERT_TRUE(buffer);
    // The test needs padded rows to mean anything, as only they show that the stride is respected.
    ASSERT_GT(buffer->stride(c.plane), buffer->RowBytes(c.plane));  // Padded rows.
    // The second value goes into the same buffer, so a texture that kept its first upload would
    // still sample as 40.
    for (int value : {40, 200}) {
      for (int row = 0; row < buffer->RowCount(c.plane); ++row) {
        std::memset(buffer->data(c.plane) + row * buffer->stride(c.plane), value,
                    static_cast<size_t>(buffer->RowBytes(c.plane)));
      }
      auto texture = device_->CreateTexture2DFromPixelBuffer(buffer, c.plane);
      ASSERT_TRUE(texture);
      EXPECT_EQ(texture->GetSize(), c.size);
      EXPECT_EQ(texture->GetFormat(), c.texture_format);
      EXPECT_EQ(device_->CreateTexture2DFromPixelBuffer(buffer, c.plane), texture);
      for (const Rgba& pixel : Sample(*texture)) {
        ASSERT_EQ(pixel[0], value);
        // A one-channel texture has nothing of its own in green.
        if (c.texture_format != PixelFormat::kR8) {
          ASSERT_EQ(pixel[1], value);
        }
      }
    }
    // None of the formats has a fourth plane.
    EXPECT_FALSE(device_->CreateTexture2DFromPixelBuffer(buffer, 3));
  }
  // Packed buffers sample in colour order whichever byte order they hold.
  for (auto format : {platform::PixelFormat::kBgra, platform::PixelFormat::kRgba}) {
    auto packed = platform::PixelBuffer::Create(format, 1, 1);
    const bool bgra = format == platform::PixelFormat::kBgra;
    // Both byte orders spell the same colour: red 10, green 20, blue 30.
    const uint8_t bytes[] = {uint8_t(bgra ? 30 : 10), 20, uint8_t(bgra ? 10 : 30), 255};
    std::memcpy(packed->data(), bytes, 4);
    packed->set_exposure(platform::Exposure{400, 2.5f});
    EXPECT_EQ(packed->exposure()->iso_speed, 400);
    EXPECT_EQ(Sample(*device_->CreateTexture2DFromPixelBuffer(packed, 0))[0],
              (Rgba{10, 20, 30, 255}));
    // Kept alive for the count of cached textures further down.
    buffers.push_back(packed);
  }
  // Rows that are not a whole number of pixels apart go up one by one.
  std::vector<uint8_t> memory(2 * 11);
  for (int x = 0; x < 2; ++x) {
    const uint8_t bgra[] = {10, 20, 30, 255};
    std::memcpy(&memory[x * 4], bgra, 4);
    const uint8_t second[] = {50, 60, 70, 255};
    std::memcpy(&memory[11 + x * 4], second, 4);
  }
  const platform::PixelBuffer::Plane plane{memory.data(), 11};
  auto odd = platform::PixelBuffer::Wrap(platform::PixelFormat::kBgra, 2, 2, {&plane, 1}, {});
  ASSERT_TRUE(odd);
  auto texture = device_->CreateTexture2DFromPixelBuffer(odd, 0);
  ASSERT_TRUE(texture);
  const auto pixels = Sample(*texture);
  // The bytes 10, 20, 30 are blue, green and red, so red samples as 30.
  EXPECT_EQ(pixels[0], (Rgba{30, 20, 10, 255}));
  EXPECT_EQ(pixels[3], (Rgba{70, 60, 50, 255}));

  // Flushing drops the textures of the buffers that are gone.
  auto context = device_->GetContext();
  // One texture for each row of the table, two for the packed buffers and one for the odd rows: 5
  // + 3 = 8.
  EXPECT_EQ(context->GetTextureCacheSize(), std::size(cases) + 3);
  context->FlushTextureCache();
  // Every buffer still lives, so the flush drops nothing.
  EXPECT_EQ(context->GetTextureCacheSize(), std::size(cases) + 3);
  buffers.clear();
  context->FlushTextureCache();
  // Only the buffer with the odd rows is left.
  EXPECT_EQ(context->GetTextureCacheSize(), 1u);
  odd.reset();
  context->FlushTextureCache();
  // The entry goes with its buffer, even though this test still holds the texture.
  EXPECT_EQ(context->GetTextureCacheSize(), 0u);
}

TEST_F(RhiTest, RenderTargetCacheReusesTargetsNobodyHolds) {
  auto cache = engine_.GetRenderTargetCache();
  ASSERT_TRUE(cache);
  EXPECT_EQ(engine_.GetRenderTargetCache(), cache);
  auto first = cache->GetRenderTarget({16, 8}, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetSize(), (SSize{16, 8}));
  auto second = cache->GetRenderTarget({16, 8}, 0);  // The first is still held.
  EXPECT_FALSE(second == first);
  // Same size but another code, so it may not share a target with the first two.
  auto other_code = cache->GetRenderTarget({16, 8}, 1);
  EXPECT_FALSE(other_code == first || other_code == second);
  // Kept as a bare address for comparison only. It stays meaningful because the pool still holds
  // the target after the reset below.
  const RHIRenderTarget* released = second.get();
  second.reset();
  EXPECT_EQ(cache->GetRenderTarget({16, 8}, 0).get(), released);
  // Three requests made a target and the fourth reused one.
  EXPECT_EQ(cache->GetPoolSize(), 3u);
  first->Resize(32, 4);
  EXPECT_EQ(first->GetSize(), (SSize{32, 4}));
  EXPECT_TRUE(first->Bind());
  cache->Clear();
  EXPECT_EQ(cache->GetPoolSize(), 0u);
  // Clear gives up only the pool's references; the test's own is now the last, and the target
  // stays valid.
  EXPECT_EQ(first->GetRefCount(), 1);
}

TEST_F(RhiTest, ResetForgetsBindingsAndRestoresPixelStore) {
  auto& state = device_->GetStateManager();
  auto target = device_->CreateRenderTarget({4, 4}, RHIDevice::kRenderTargetColor);
  ASSERT_TRUE(target->Bind());
  // Foreign code changes the state behind the manager's back.
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 7);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // Drops what the manager believes to be bound and sets the unpack values back to GL's defaults,
  // a row length of 0 and an alignment of 4.
  state.Reset();
  GLint value = -1;
  glGetIntegerv(GL_UNPACK_ROW_LENGTH, &value);
  EXPECT_EQ(value, 0);
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &value);
  EXPECT_EQ(value, 4);
  ASSERT_TRUE(target->Bind());  // Reaches GL although the cache had it bound.
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &value);
  EXPECT_EQ(static_cast<uint32_t>(value),
            static_cast<GLRenderTarget*>(target.get())->GetFramebufferId());

  state.BindFramebuffer(0);
  // Takes the framebuffer bound at this moment as the screen, so the binding on the line before
  // decides the result.
  state.CaptureDefaultFramebuffer();
  EXPECT_EQ(state.GetScreenFramebuffer(), 0u);
}

TEST_F(RhiTest, GuardGivesTheCallerItsStateBack) {
  // The caller's own state, all of it unlike the defaults.
  auto own = device_->CreateRenderTarget({6, 6}, RHIDevice::kRenderTargetColor);
  const GLuint own_framebuffer = static_cast<GLRenderTarget*>(own.get())->GetFramebufferId();
  // Set through GL directly and not through the manager, as a host application would do it.
  glBindFramebuffer(GL_FRAMEBUFFER, own_framebuffer);
  GLuint own_texture = 0;
  glGenTextures(1, &own_texture);
  glActiveTexture(GL_TEXTURE3);
  glBindTexture(GL_TEXTURE_2D, own_texture);
  GLuint own_sampler = 0;
  glGenSamplers(1, &own_sampler);
  // On unit 0, while the active unit is 3: the guard has to look beyond the active unit to find
  // it.
  glBindSampler(0, own_sampler);
  glViewport(1, 2, 3, 4);
  glEnable(GL_BLEND);
  glBlendFuncSeparate(GL_ONE, GL_ZERO, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 5);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glClearColor(0.25f, 0.5f, 0.75f, 1);
  auto& state = device_->GetStateManager();
  {
    // Takes the state down when it is made and gives it back at the end of the block, so the
    // caller's state must be complete by now.
    GLStateGuard guard(&state);
    // The engine's work: its own targets, uploads, programs and blending.
    auto target = device_->CreateRenderTarget({8, 8}, RHIDevice::kRenderTargetColor);
    ASSERT_TRUE(target->Bind());
    state.SetBlend(false, GL_ONE, GL_ZERO);
    // A reset in the middle of the work must not cost the guard what it has saved.
    state.Reset();
    const uint8_t pixel[] = {1, 2, 3, 4};
    auto descriptor = RHITextureDescriptor::Create(&engine_, PixelFormat::kRgba8, {1, 1});
    auto texture = device_->CreateTexture2DFromData(*descriptor, pixel);
    (void)Sample(*texture);
    glClearColor(0, 0, 0, 0);
    glBindSampler(0, 0);  // As a step that samples with its own sampler leaves it.
  }
  // Starts from -1, so a query that fails does not pass for a zero.
  auto get = [](GLenum name) {
    GLint value = -1;
    glGetIntegerv(name, &value);
    return value;
  };
  EXPECT_EQ(get(GL_FRAMEBUFFER_BINDING), static_cast<GLint>(own_framebuffer));
  EXPECT_EQ(get(GL_ACTIVE_TEXTURE), GL_TEXTURE3);
  // This query answers for the active unit, which is 3 again, the unit where the texture was
  // bound.
  EXPECT_EQ(get(GL_TEXTURE_BINDING_2D), static_cast<GLint>(own_texture));
  // The sampler query also answers for the active unit, and the caller's sampler was on unit 0.
  glActiveTexture(GL_TEXTURE0);
  EXPECT_EQ(get(GL_SAMPLER_BINDING), static_cast<GLint>(own_sampler));
  glActiveTexture(GL_TEXTURE3);
  glBindSampler(0, 0);
  glDeleteSamplers(1, &own_sampler);
  GLint viewport[4] = {};
  glGetIntegerv(GL_VIEWPORT, viewport);
  EXPECT_EQ(std::vector<GLint>(viewport, viewport + 4), (std::vector<GLint>{1, 2, 3, 4}));
  EXPECT_TRUE(glIsEnabled(GL_BLEND));
  EXPECT_EQ(get(GL_BLEND_SRC_ALPHA), GL_SRC_ALPHA);
  EXPECT_EQ(get(GL_BLEND_DST_ALPHA), GL_ONE_MINUS_SRC_ALPHA);
  EXPECT_EQ(get(GL_UNPACK_ROW_LENGTH), 5);
  EXPECT_EQ(get(GL_UNPACK_ALIGNMENT), 1);
  GLfloat clear[4] = {};
  glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
  EXPECT_EQ(clear[2], 0.75f);
  // The manager has forgotten its cache, so the engine's next binding reaches GL.
  auto target = device_->CreateRenderTarget({8, 8}, RHIDevice::kRenderTargetColor);
  ASSERT_TRUE(target->Bind());
  EXPECT_EQ(get(GL_FRAMEBUFFER_BINDING),
            static_cast<GLint>(static_cast<GLRenderTarget*>(target.get())->GetFramebufferId()));
  // From here on the test clears up its own settings and puts them back to GL's defaults.
  glActiveTexture(GL_TEXTURE0);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glDisable(GL_BLEND);
  glDeleteTextures(1, &own_texture);
}

// Fills whatever it is drawn into with one colour.
class FillComponent : public Component {
  BELLIS_COMPONENT_TYPE(FillComponent, Component)

 public:
  explicit FillComponent(Rgba colour) : colour_(colour) {}
  void Render(const RenderContext&) override {
    // GL takes colours from 0 to 1, so a byte of 255 becomes 1.
    glClearColor(colour_[0] / 255.0f, colour_[1] / 255.0f, colour_[2] / 255.0f,
                 colour_[3] / 255.0f);
    // Clears the bound framebuffer whatever the viewport is, so the colour shows up exactly where
    // the engine had bound its target.
    glClear(GL_COLOR_BUFFER_BIT);
  }

 private:
  Rgba colour_;
};

TEST_F(RhiTest, NodeWithRenderToDrawsItsSubtreeIntoTheTarget) {
  auto screen = device_->CreateRenderTarget({4, 4}, RHIDevice::kRenderTargetColor);
  // Bound before the frame is drawn: this is the framebuffer the engine has to come back to.
  ASSERT_TRUE(screen->Bind());
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);

  auto offscreen = MakeRef<Node>(&engine_);
  auto render_to = MakeRef<RenderToComponent>(&engine_);
  auto target = device_->CreateRenderTarget({8, 2}, RHIDevice::kRenderTargetColor);
  render_to->SetRenderTarget(target);
  offscreen->AddComponent(render_to);
  EXPECT_EQ(offscreen->GetRenderToComponent(), render_to);
  auto painted = MakeRef<Node>(&engine_);
  painted->AddComponent(MakeRef<FillComponent>(&engine_, Rgba{0, 255, 0, 255}));
  // The fill sits on a child and not on the node with the target, so the redirection has to reach
  // the whole subtree.
  offscreen->AddChild(painted);
  engine_.GetScene()->AddChild(offscreen);
  engine_.RenderFrame();

  // The screen target is bound again with its own viewport, and untouched.
  GLint viewport[4] = {};
  glGetIntegerv(GL_VIEWPORT, viewport);
  // The screen is 4 wide and the offscreen target 8, so a viewport left over from the target would
  // show here.
  EXPECT_EQ(viewport[2], 4);
  // Read before the target is sampled, since Sample binds a framebuffer of its own.
  for (const Rgba& pixel : ReadBound({4, 4})) EXPECT_EQ(pixel, (Rgba{0, 0, 0, 255}));
  for (const Rgba& pixel : Sample(*target->GetTexture())) EXPECT_EQ(pixel, (Rgba{0, 255, 0, 255}));
}

TEST(RhiDevice, NeedsAContextToStart) {
  // Starts as true, so the false below can only come from InitRHI.
  bool started = true;
  // A GL context is current for one thread only, so a new thread surely has none, whatever ran on
  // this one before.
  std::thread bare([&] {
    Engine engine(false);
    started = engine.InitRHI(false);
  });
  // The result may be read only after the thread has ended.
  bare.join();
  EXPECT_FALSE(started);

  // Declared before the engine that borrows it, so it is destroyed after that engine.
  auto context = platform::EglContext::Create();
  ASSERT_NE(context, nullptr);
  Engine borrowed(false);
  EXPECT_TRUE(borrowed.InitRHI(false));
  // The same handle, so the engine took the context that was there and made none of its own.
  EXPECT_EQ(borrowed.GetDevice()->GetContext()->GetHandle(), context->handle());
}

}  // namespace
}  // namespace bellis
