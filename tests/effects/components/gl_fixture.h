// A surfaceless GL engine for component tests, with pictures as plain RGBA arrays: uploaded as
// textures and read back from render targets, first row first in both directions.

#pragma once

#include <GLES3/gl3.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "effects/components/render_component.h"
#include "effects/rhi/rhi_device.h"
#include "effects/scene/engine.h"

namespace bellis::test {

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;

  static Picture Filled(int width, int height, std::array<uint8_t, 4> color) {
    Picture p{width, height, {}};
    p.rgba.resize(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < p.rgba.size(); i += 4) {
      for (int c = 0; c < 4; ++c) p.rgba[i + c] = color[c];
    }
    return p;
  }
  uint8_t* at(int x, int y) { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
  const uint8_t* at(int x, int y) const { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
  void Fill(int x0, int y0, int x1, int y1, std::array<uint8_t, 4> color) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        for (int c = 0; c < 4; ++c) at(x, y)[c] = color[c];
  }
};

// The largest difference of the colour channels of two pictures inside [x0, x1) x [y0, y1).
inline int MaxDifference(const Picture& a, const Picture& b, int x0, int y0, int x1, int y1) {
  int worst = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(a.at(x, y)[c] - b.at(x, y)[c]));
  return worst;
}
inline int MaxDifference(const Picture& a, const Picture& b) {
  return MaxDifference(a, b, 0, 0, a.width, a.height);
}

class GlTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_.InitRHI(true));
    ASSERT_NE(engine_.GetGLDevice(), nullptr);
  }
  void TearDown() override { EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR}); }

  SharedRef<RHITexture2D> Upload(const Picture& picture) {
    auto descriptor = RHITextureDescriptor::Create(&engine_, PixelFormat::kRgba8,
                                                   SSize{picture.width, picture.height});
    return engine_.GetDevice()->CreateTexture2DFromData(*descriptor, picture.rgba.data());
  }
  SharedRef<RHIRenderTarget> Target(int width, int height) {
    return engine_.GetDevice()->CreateRenderTarget(SSize{width, height},
                                                   RHIDevice::kRenderTargetColor);
  }
  Picture Read(RHIRenderTarget& target) {
    const SSize size = target.GetSize();
    Picture p{size.width, size.height, {}};
    p.rgba.resize(static_cast<size_t>(size.width) * size.height * 4);
    EXPECT_TRUE(target.ReadPixels(p.rgba.data(), size.width * 4, PixelFormat::kRgba8));
    return p;
  }
  // Runs one chain step over `input`; the input itself when the step draws nothing.
  Picture RunStep(RenderComponent& step, const Picture& input) {
    auto target = Target(input.width, input.height);
    if (!step.RenderStep(Upload(input), *target)) return input;
    return Read(*target);
  }

  Engine engine_{false};
};

}  // namespace bellis::test
