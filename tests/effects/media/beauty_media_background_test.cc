/*
 * Exercises the picture or YUV frame that can stand behind a segmented person, and how it trades
 * places with the background process step. Setting a picture or frame makes a node that carries a
 * sprite, whose texture and flip flags the tests read to judge the result. A picture switches the
 * process off, and switching the process on removes the node, so the order of the two calls
 * decides which remains.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "effects/base/image.h"
#include "effects/components/mask_components.h"
#include "effects/components/sprite_component.h"
#include "effects/media/beauty_media_engine.h"
#include "effects/rhi/rhi_texture.h"
#include "media_fixture.h"
#include "support/files.h"

namespace bellis {
namespace {

class SegmentBackgroundTest : public test::MediaEngineFixture {
 protected:
  // Looks the node up afresh on each call, because the setters add and remove it. Null means no
  // node or no sprite on it, so one ASSERT_TRUE covers both.
  SharedRef<SpriteComponent> Sprite() {
    const SharedRef<Node>& node = media_->GetSegmentBackgroundNode();
    return node ? node->GetComponent<SpriteComponent>() : nullptr;
  }
  // The RGBA pixels of a texture.
  std::vector<uint8_t> Read(const SharedRef<RHITexture2D>& texture) {
    GLRenderTarget target(media_->GetMediaEngine()->GetGLDevice());
    target.SetTexture(texture);
    const SSize size = texture->GetSize();
    std::vector<uint8_t> pixels(static_cast<size_t>(size.width) * size.height * 4);
    EXPECT_TRUE(target.ReadPixels(pixels.data(), size.width * 4, PixelFormat::kRgba8));
    return pixels;
  }

  nexo::test::TempDir dir_;
};

TEST_F(SegmentBackgroundTest, PictureReplacesTheBackgroundProcess) {
  const std::vector<uint8_t> rgba(4 * 2 * 4, 90);
  const std::string png = dir_.File("bg.png");
  ASSERT_TRUE(WritePng(png, rgba.data(), 4, 2));
  media_->SetBeautyType(kBeautyBackground, true, false, 0);
  ASSERT_TRUE(media_->IsBeautyTypeEnabled(kBeautyBackground));

  media_->SetSegmentBackgroundImage(png, true, false);
  ASSERT_TRUE(Sprite());
  EXPECT_EQ(media_->GetSegmentBackgroundNode()->GetParent(), media_->GetMaterialNode().get());
  EXPECT_EQ(Sprite()->GetInputTexture()->GetSize(), (SSize{4, 2, 0}));
  EXPECT_EQ(Sprite()->GetFlags(), SpriteComponent::kFlipX);
  EXPECT_FALSE(media_->IsBeautyTypeEnabled(kBeautyBackground));
  EXPECT_TRUE(media_->HasActiveEffect());
  // The person is cut out of it as soon as the segmentation delivers.
  const SharedRef<SegmentMaskComponent> mask =
      media_->GetSegmentBackgroundNode()->GetComponent<SegmentMaskComponent>();
  ASSERT_TRUE(mask);
  EXPECT_TRUE(mask->IsEnabled());
  EXPECT_TRUE(mask->IsSubscribed());
  // Holds the texture past the removal of its node, so the pointer comparison below proves that
  // the process shows this very object and not a second load of the file.
  const SharedRef<RHITexture2D> picture = Sprite()->GetInputTexture();

  // Switching the background process on removes the picture node again; the process shows the
  // same picture behind the person.
  media_->SetBeautyType(kBeautyBackground, true, false, 0);
  EXPECT_FALSE(media_->GetSegmentBackgroundNode());
  EXPECT_TRUE(media_->GetMaterialNode()->GetChildren().empty());
  const SharedRef<BackgroundProcessComponent> process =
      media_->GetRenderChain()->FindStep<BackgroundProcessComponent>();
  ASSERT_TRUE(process);
  EXPECT_EQ(process->GetBackgroundTexture(), picture);

  // An empty path or a file that does not decode removes it and leaves the process alone.
  for (const std::string& path : {std::string(), dir_.File("absent.png")}) {
    media_->SetSegmentBackgroundImage(png, false, false);
    media_->SetBeautyType(kBeautyBackground, true, false, 0);
    // Switching the process on has already removed the picture node; a path without a picture must
    // neither bring a node back nor switch the process off.
    media_->SetSegmentBackgroundImage(path, false, false);
    EXPECT_FALSE(media_->GetSegmentBackgroundNode()) << path;
    EXPECT_TRUE(media_->IsBeautyTypeEnabled(kBeautyBackground)) << path;
  }
}

TEST_F(SegmentBackgroundTest, I420IsConvertedOnce) {
  constexpr int kWidth = 8, kHeight = 4;
  const std::vector<uint8_t> y(kWidth * kHeight, 128), chroma(kWidth * kHeight / 4, 128);
  YuvFrame frame;
  frame.format = PixelFormat::kI420;
  frame.size = SSize{kWidth, kHeight, 0};
  frame.planes[0] = y.data();
  frame.planes[1] = chroma.data();
  frame.planes[2] = chroma.data();
  frame.strides[0] = kWidth;
  // Each chroma plane is 4 by 2 samples, 8 bytes in all. Both can share one buffer because neutral
  // chroma is 128 in each.
  frame.strides[1] = frame.strides[2] = kWidth / 2;
  media_->SetSegmentBackground(&frame, false, true);
  ASSERT_TRUE(Sprite());
  const SharedRef<RHITexture2D> converted = Sprite()->GetInputTexture();
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->GetSize(), (SSize{kWidth, kHeight, 0}));
  const std::vector<uint8_t> pixels = Read(converted);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    // Mid grey in, grey out: equal channels near the middle.
    ASSERT_NEAR(pixels[i], pixels[i + 1], 2) << i;
    ASSERT_NEAR(pixels[i], pixels[i + 2], 2) << i;
    // Luma 128 gives 128 in full range and (128 - 16) * 255 / 219, about 130, in video range; the
    // tolerance admits either.
    ASSERT_NEAR(pixels[i], 128, 6) << i;
  }
  // A second frame reuses the pass.
  media_->SetSegmentBackground(&frame, true, false);
  EXPECT_EQ(Sprite()->GetInputTexture(), converted);
  // The pair true, false gives kFlipY here but kFlipX in SetSegmentBackgroundImage, so flags can't
  // be carried over from one call to the other.
  EXPECT_EQ(Sprite()->GetFlags(), SpriteComponent::kFlipY);

  media_->SetSegmentBackground(nullptr, false, false);
  EXPECT_FALSE(media_->GetSegmentBackgroundNode());
}

}  // namespace
}  // namespace bellis
