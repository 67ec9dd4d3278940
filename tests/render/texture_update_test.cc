#include <GLES3/gl3.h>

#include <cstdint>
#include <vector>

#include "render/gl/glxx_utils.h"
#include "render/gl_fixture.h"

namespace nexo::test {
namespace {

using avcore::TextureImage;

class TextureUpdateTest : public GlTest {
 protected:
  // The texels of level 0 of `texture`, `width` x `height` of them, RGBA, first row first.
  static std::vector<uint8_t> Texels(GLuint texture, int width, int height) {
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    std::vector<uint8_t> texels(static_cast<size_t>(width) * height * 4);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
      glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer);
    return texels;
  }

  // `width` x `height` RGBA texels in rows of `row_length` texels, each byte its own.
  static std::vector<uint8_t> Rows(int width, int height, int row_length, uint8_t seed) {
    std::vector<uint8_t> rows(static_cast<size_t>(row_length) * height * 4, 0xEE);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width * 4; ++x) {
        rows[static_cast<size_t>(y) * row_length * 4 + x] = static_cast<uint8_t>(seed + 7 * y + x);
      }
    }
    return rows;
  }

  // The same rows packed.
  static std::vector<uint8_t> Packed(const std::vector<uint8_t>& rows, int width, int height,
                                     int row_length) {
    std::vector<uint8_t> packed;
    for (int y = 0; y < height; ++y) {
      const auto row = rows.begin() + static_cast<ptrdiff_t>(y) * row_length * 4;
      packed.insert(packed.end(), row, row + width * 4);
    }
    return packed;
  }
};

// A texture whose store cannot be set up again takes a picture of its own size and format all the
// same (padded rows and packed ones), so a camera's pictures go into the texture that they found;
// a picture of another size sets the texture up afresh.
TEST_F(TextureUpdateTest, ReplacesTexelsInPlaceWhileSizeAndFormatStayAndSetsUpAfreshOtherwise) {
  constexpr int kWidth = 5, kHeight = 3;
  GLuint fixed = 0;
  glGenTextures(1, &fixed);
  glBindTexture(GL_TEXTURE_2D, fixed);
  glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, kWidth, kHeight);
  glBindTexture(GL_TEXTURE_2D, 0);
  for (const int row_length : {0, 8}) {
    SCOPED_TRACE(row_length);
    const int stride = row_length == 0 ? kWidth : row_length;
    const std::vector<uint8_t> rows = Rows(kWidth, kHeight, stride, uint8_t(40 + row_length));
    EXPECT_TRUE(avcore::UpdateTexture(fixed, {rows.data(), GL_RGBA, kWidth, kHeight, row_length}));
    EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});
    EXPECT_EQ(Texels(fixed, kWidth, kHeight), Packed(rows, kWidth, kHeight, stride));
  }
  glDeleteTextures(1, &fixed);

  const std::vector<uint8_t> first = Rows(kWidth, kHeight, kWidth, 1);
  avcore::GlTexture texture = avcore::CreateTexture({first.data(), GL_RGBA, kWidth, kHeight});
  const struct {
    int width, height;
  } sizes[] = {{kWidth, kHeight}, {3, 7}, {3, 7}, {kWidth, kHeight}};
  uint8_t seed = 90;
  for (const auto& [width, height] : sizes) {
    SCOPED_TRACE(testing::Message() << width << "x" << height);
    const std::vector<uint8_t> rows = Rows(width, height, width, seed += 17);
    EXPECT_TRUE(avcore::UpdateTexture(texture.name(), {rows.data(), GL_RGBA, width, height}));
    EXPECT_TRUE(avcore::IsColourTextureOfSize(texture.name(), width, height));
    EXPECT_EQ(Texels(texture.name(), width, height), rows);
  }
  EXPECT_FALSE(avcore::UpdateTexture(texture.name(), {nullptr, GL_RGBA, kWidth, kHeight}));
}

}  // namespace
}  // namespace nexo::test
