/*
 * Checks how makeup pictures set on the engine by path reach the makeup step. The first test calls
 * the name reader alone, with paths that need not exist. The others share a fixture that switches
 * makeup on and keeps the step found in the render chain: a test drives the engine, then reads the
 * outcome from the step's slots, where 0 and 10 hold the two layers that several parts share.
 * Config folders are written to a temporary directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "effects/components/makeup_components.h"
#include "effects/components/shape_components.h"
#include "effects/media/beauty_media_engine.h"
#include "effects/media/makeup_file_name.h"
#include "media_fixture.h"
#include "support/files.h"

namespace bellis {
namespace {

// Numbers are taken from the end of the name: the field before the extension is the blend, the one
// before that the count. So lipstick.3.2.png gives blend 2 and count 3. Blends of 999 or -1 fall
// back, 4abc counts as 4, and a bare name without a folder is not read at all. 4294967298 is 2^32
// + 2, which would wrap to 2 in 32 bits.
TEST(MakeupFileName, ReadsBlendThenCount) {
  const struct {
    const char* path;
    int blend, count;
  } cases[] = {
      {"/a/lipstick.3.2.png", 2, 3},
      {"/a/blush.1.png", 1, 7},
      {"/a/eyeshadow.12.5.6", 5, 12},
      {"/a/.a.png", 9, 7},
      {"lip.3.png", 9, 7},
      {"C:\\m\\eye.3.2.mk", 2, 3},
      {"/a/x.999.png", 9, 7},
      {"/a/x.-1.png", 9, 7},
      {"/a/x.4abc.png", 4, 7},
      {"/a/x.q.png", 0, 7},
      {"/a/x.1.99999999999999.png", 9, 1},
      // Counts beyond an int stop at a billion, keeping their sign, rather than wrapping.
      {"/a/x.3000000000.1.png", 1, 1'000'000'000},
      {"/a/x.4294967298.1.png", 1, 1'000'000'000},
      {"/a/x.-3000000000.1.png", 1, -1'000'000'000},
      {"/a/x.99999999999999999999999.1.png", 1, 1'000'000'000},
      {"/a/", 9, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Blend 9 and count 7 are the fallbacks. No path holds either as a number of its own, so
    // seeing them in a result means the name gave nothing usable.
    const MakeupFileNumbers numbers = ReadMakeupFileNumbers(c.path, {9, 7});
    EXPECT_EQ(numbers.blend, c.blend);
    EXPECT_EQ(numbers.count, c.count);
  }
}

class MakeupTest : public test::MediaEngineFixture {
 protected:
  void SetUp() override {
    MediaEngineFixture::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // lines below could run on an engine that was never set up.
    if (HasFatalFailure()) return;
    media_->SetBeautyType(kBeautyMakeup, true, false, 0);
    makeup_ = media_->GetRenderChain()->FindStep<MakeupComponent>();
    ASSERT_TRUE(makeup_);
  }
  // Gives null when the slot's sprite is of another kind, so tests can use the result as a
  // condition. The kind is checked before the static cast.
  SharedRef<MakeupGifComponent> Layer(int slot) {
    SharedRef<SpriteComponent> sprite = makeup_->GetMakeupSprite(slot);
    if (!Component::IsKindOf(sprite.get(), MakeupGifComponent::GetTypeId())) return nullptr;
    return StaticRefCast<MakeupGifComponent>(sprite);
  }
  // The folder's own name carries numbers too, as in shadow.3.0.mk. Nothing here creates the
  // folder, so WriteText has to.
  std::string Folder(const std::string& name, const std::string& config) {
    const std::string folder = dir_.File(name);
    nexo::test::WriteText(folder + "/config", config);
    return folder;
  }

  SharedRef<MakeupComponent> makeup_;
  nexo::test::TempDir dir_;
};

TEST_F(MakeupTest, PlainPicturesGetASpriteOfTheirOwn) {
  media_->SetMakeup(2, {"/a/lip.3.png"}, 0, 20);
  SharedRef<SpriteComponent> eyeball = makeup_->GetMakeupSprite(2);
  ASSERT_TRUE(Component::IsKindOf(eyeball.get(), MakeupEyeballComponent::GetTypeId()));
  // The blend comes from lip.3.png, not from the 0 passed in the call.
  EXPECT_EQ(makeup_->GetBlendType(2), 3);
  EXPECT_EQ(StaticRefCast<MakeupGifComponent>(eyeball)->GetImages(),
            std::vector<std::string>{"/a/lip.3.png"});
  EXPECT_EQ(StaticRefCast<MakeupGifComponent>(eyeball)->GetFrameRate(), 20);

  media_->SetMakeup(4, {"/a/blush.png"}, 1, 20);
  ASSERT_TRUE(Layer(4));
  // An eyeball sprite is a MakeupGifComponent as well, so Layer alone would not tell the two
  // apart.
  EXPECT_FALSE(Component::IsKindOf(Layer(4).get(), MakeupEyeballComponent::GetTypeId()));

  // Eye shadow with one plain picture is not installed; types outside the parts are ignored.
  media_->SetMakeup(7, {"/a/p.png"}, 0, 20);
  media_->SetMakeup(11, {"/a/p.png"}, 0, 20);
  media_->SetMakeup(-1, {"/a/p.png"}, 0, 20);
  EXPECT_FALSE(makeup_->GetMakeupSprite(7));

  media_->SetMakeup(2, {}, 0, 20);
  EXPECT_FALSE(makeup_->GetMakeupSprite(2));
}

TEST_F(MakeupTest, ConfigFolderFillsBothLayersAndIsCached) {
  // The two names fill the two layers in order: x.0.png goes to slot 0 with blend 0, y.1.png to
  // slot 10 with blend 1. The blank line and the \r\n ending must not disturb that.
  const std::string folder = Folder("shadow.3.0.mk", "x.0.png\n\ny.1.png\r\n");
  media_->SetMakeup(3, {folder}, 0, 20);
  ASSERT_TRUE(Layer(0));
  ASSERT_TRUE(Layer(10));
  EXPECT_TRUE(Layer(0)->PartHasImages(3));
  EXPECT_EQ(Layer(0)->GetPartBlendType(3), 0);
  EXPECT_EQ(Layer(10)->GetPartBlendType(3), 1);

  // The same folder again uses the lines already read.
  std::filesystem::remove(folder + "/config");
  media_->SetMakeup(3, {folder}, 0, 20);
  EXPECT_TRUE(Layer(0)->PartHasImages(3));
  EXPECT_TRUE(Layer(10)->PartHasImages(3));

  // The reset clears both layers, and the layers go once no part has frames.
  for (int type = 0; type <= 9; ++type) media_->SetMakeup(type, {}, 0, 20);
  EXPECT_FALSE(Layer(10));
}

TEST_F(MakeupTest, ConfigNamesThatLeaveTheFolderAreSkipped) {
  const std::string folder = Folder("eye.3.0.mk", "../../escape.png\n/abs.png\n");
  media_->SetMakeup(5, {folder}, 0, 20);
  // The layer may not exist at all here, so it is tested before it is asked about the part; either
  // outcome passes.
  EXPECT_FALSE(Layer(0) && Layer(0)->PartHasImages(5));
  EXPECT_FALSE(Layer(10) && Layer(10)->PartHasImages(5));

  // This folder is never written, so there is no config to read and part 8 must stay without
  // frames.
  const std::string missing = dir_.File("none.3.0.mk");
  media_->SetMakeup(8, {missing}, 0, 20);
  EXPECT_FALSE(Layer(0) && Layer(0)->PartHasImages(8));
}

TEST_F(MakeupTest, EyebrowsThroughTheFirstLayerAddOneDeformStep) {
  media_->SetMakeupLayerImages(5, 0, {"/a/brow.png"}, 2, 20);
  media_->SetMakeupLayerImages(5, 0, {"/a/brow2.png"}, 2, 20);
  int eyebrows = 0;
  for (const auto& step : media_->GetRenderChain()->GetSteps()) {
    // Adds 1 for each match. FindStep below would return a step even if the second call had added
    // another, so only this count shows a duplicate.
    eyebrows += Component::IsKindOf(step.get(), EyeBrowShapeComponent::GetTypeId());
  }
  EXPECT_EQ(eyebrows, 1);
  auto eyebrow = media_->GetRenderChain()->FindStep<EyeBrowShapeComponent>();
  EXPECT_TRUE(eyebrow->IsDeformActive());
  EXPECT_EQ(eyebrow->GetEyebrowParamPath(), "/a/brow2.png");
  // Emptying the layer in slot 10 must leave the deform running; only emptying slot 0, which
  // started it, stops it.
  media_->SetMakeupLayerImages(5, 10, {}, 0, 20);
  EXPECT_TRUE(eyebrow->IsDeformActive());
  media_->SetMakeupLayerImages(5, 0, {}, 0, 20);
  EXPECT_FALSE(eyebrow->IsDeformActive());
}

TEST_F(MakeupTest, FemaleAlphaReachesTheLayers) {
  media_->SetMakeupLayerImages(3, 0, {"/a/s.png"}, 0, 20);
  media_->SetMakeupAlpha(3, true, 0.5f);
  EXPECT_FLOAT_EQ(makeup_->GetFemaleAlpha(3), 0.5f);
  EXPECT_FLOAT_EQ(Layer(0)->GetPartAlpha(3), 0.5f);
  media_->SetMakeupAlpha(3, false, 0.25f);
  EXPECT_FLOAT_EQ(makeup_->GetMaleAlpha(3), 0.25f);
  // The layer keeps the female 0.5 after the male alpha becomes 0.25: the male value is stored in
  // the step without reaching the layer.
  EXPECT_FLOAT_EQ(Layer(0)->GetPartAlpha(3), 0.5f);
  media_->SetMakeupAlpha(12, true, 0.5f);  // Ignored.
}

}  // namespace
}  // namespace bellis
