/*
 * Checks that material packages, folders with a material.json, can be added to the engine and
 * removed again by path. Each test writes its packages to a temporary directory, adds them and
 * looks where their modules take effect: stickers as children of the material node, colour filters
 * and makeup in steps of the render chain. Those steps are shared between packages, so the tests
 * also check what a removal leaves in place. Captured log lines show whether a package was parsed
 * or a removal found its node.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "effects/components/beauty_filter_component.h"
#include "effects/components/makeup_components.h"
#include "effects/components/sprite_component.h"
#include "effects/media/beauty_media_engine.h"
#include "log_capture.h"
#include "media_fixture.h"
#include "support/files.h"

namespace bellis {
namespace {

class MediaMaterialTest : public test::MediaEngineFixture {
 protected:
  void SetUp() override {
    MediaEngineFixture::SetUp();
    // Stops here if the base SetUp failed, since an ASSERT there does not end this function.
    if (HasFatalFailure()) return;
    // Passing true fixes the rectangle, so it does not follow the size of a later input.
    media_->SetOutRect({0, 0, 64, 48}, true);
  }
  // A package folder named `name` holding `json` as its "material.json".
  std::string Package(const std::string& name, const std::string& json) {
    // The returned path is also the key under which the engine knows the package, so tests must
    // pass it on unchanged.
    const std::string path = dir_.File(name);
    nexo::test::WriteText(path + "/material.json", json);
    return path;
  }
  const std::vector<SharedRef<Node>>& Roots() const {
    return media_->GetMaterialNode()->GetChildren();
  }
  // Looks the step up on every call, so it also finds one that an AddMaterial has only just put
  // into the chain.
  SharedRef<BeautyFilterComponent> Filter() const {
    return media_->GetRenderChain()->FindStep<BeautyFilterComponent>();
  }

  nexo::test::TempDir dir_;
  test::LogCapture log_;
};

// No test writes hat.png, so adding this package has to succeed without its picture.
constexpr const char* kSticker =
    R"({"type":"sticker","modules":[{"module":"Sticker","id":"hat","images":["hat.png"]}]})";

TEST_F(MediaMaterialTest, StickerIsParsedOnceAndRemovedByPath) {
  const std::string path = Package("hat", kSticker);
  EXPECT_TRUE(media_->AddMaterial(path, 3));
  ASSERT_EQ(Roots().size(), 1u);
  // A reference of the test's own keeps this node alive after its removal. The node parsed at the
  // end therefore cannot reuse its address, which the last comparison relies on.
  const SharedRef<Node> root = Roots()[0];
  EXPECT_EQ(root->GetName(), path);
  EXPECT_EQ(root->GetLocalZOrder(), 3);
  EXPECT_EQ(root->camera, media_->GetCamera(0));
  // The comparison above would also hold for two null cameras, so this rules that out.
  EXPECT_TRUE(root->camera);
  EXPECT_EQ(log_.Count("Add media ai sticker sucess:" + path + " lut:"), 1);
  EXPECT_TRUE(media_->HasActiveEffect());

  // The second add neither parses nor attaches again.
  EXPECT_TRUE(media_->AddMaterial(path, 0));
  EXPECT_EQ(Roots().size(), 1u);
  // Matches the message without its path, so a second parse would be counted whatever path it
  // logged.
  EXPECT_EQ(log_.Count("Add media ai sticker sucess"), 1);

  // The same folder with a trailing slash is another key and another tree.
  EXPECT_TRUE(media_->AddMaterial(path + "/", 0));
  EXPECT_EQ(Roots().size(), 2u);
  media_->RemoveMaterial(path + "/");
  EXPECT_EQ(Roots().size(), 1u);

  // Drops the earlier lines, so that the counts below concern this removal alone.
  log_.Clear();
  media_->RemoveMaterial(path);
  EXPECT_TRUE(Roots().empty());
  EXPECT_FALSE(media_->HasMaterial(path));
  EXPECT_EQ(log_.Count("RemoveMaterial:" + path), 1);
  EXPECT_EQ(log_.Count("child not found"), 0);

  // Added again, it is parsed afresh.
  EXPECT_TRUE(media_->AddMaterial(path, 0));
  ASSERT_EQ(Roots().size(), 1u);
  EXPECT_NE(Roots()[0], root);
}

TEST_F(MediaMaterialTest, FailuresLeaveNothingBehind) {
  EXPECT_FALSE(media_->AddMaterial("", 0));
  const std::string missing = dir_.File("absent");
  EXPECT_FALSE(media_->AddMaterial(missing, 0));
  EXPECT_EQ(log_.Count("Add media faild!:" + missing), 1);
  EXPECT_FALSE(media_->HasMaterial(missing));
  EXPECT_TRUE(Roots().empty());
  EXPECT_FALSE(media_->DetachMaterial(missing));

  // Removing a path that was never added only logs.
  media_->RemoveMaterial(missing);
  EXPECT_EQ(log_.Count("removeChildByName(name = " + missing + "): child not found!"), 1);
  log_.Clear();
  // An empty path returns without a word, unlike the unknown path above, which logs that no child
  // was found.
  media_->RemoveMaterial("");
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(MediaMaterialTest, RemovingAnyLookupPackageSwitchesTheLookupOff) {
  const std::string a = Package(
      "a",
      R"({"type":"filter","modules":[{"module":"ColorFilter","path":"a.png","intensity":0.6}]})");
  const std::string b = Package(
      "b",
      R"({"type":"filter","modules":[{"module":"ColorFilter","path":"b.png","intensity":0.3}]})");
  ASSERT_TRUE(media_->AddMaterial(a, 0));
  EXPECT_TRUE(Filter()->IsLutEnabled());
  // The module's path is relative to its package, so a.png comes back with the folder in front.
  EXPECT_EQ(Filter()->GetLutImage(), a + "/a.png");
  EXPECT_FLOAT_EQ(Filter()->GetLutAlpha(), 0.6f);
  ASSERT_TRUE(media_->AddMaterial(b, 0));
  EXPECT_EQ(Filter()->GetLutImage(), b + "/b.png");
  EXPECT_FLOAT_EQ(Filter()->GetLutAlpha(), 0.3f);

  // The last one applied wins, and removing either one switches the shared lookup off.
  media_->RemoveMaterial(a);
  EXPECT_FALSE(Filter()->IsLutEnabled());
  EXPECT_EQ(Filter()->GetLutImage(), b + "/b.png");
  EXPECT_TRUE(media_->HasMaterial(b));
}

TEST_F(MediaMaterialTest, MakeupPartsComeAndGoWithTheirPackage) {
  // Four by four pixels of four bytes each, 64 bytes in all, enough for both pictures.
  const std::vector<uint8_t> rgba(4 * 4 * 4, 200);
  const std::string path = Package("lips", R"({"type":"effect","modules":[
      {"module":"BeautyMakeup.0","images":["lip.png"],"blendType":2,
       "womanMakeupAlpha":0.75,"manMakeupAlpha":0.25},
      {"module":"BeautyMakeup.3","images":["blush.png"],"blendType":1}]})");
  ASSERT_TRUE(WritePng(path + "/lip.png", rgba.data(), 4, 4));
  ASSERT_TRUE(WritePng(path + "/blush.png", rgba.data(), 4, 4));

  // A part the package does not name keeps its sprite throughout.
  media_->SetBeautyType(kBeautyMakeup, true, false, 0);
  SharedRef<MakeupComponent> makeup = media_->GetRenderChain()->FindStep<MakeupComponent>();
  ASSERT_TRUE(makeup);
  const SharedRef<SpriteComponent> other = SpriteComponent::Create(media_->GetMediaEngine());
  makeup->SetMakeupSprite(5, other);

  ASSERT_TRUE(media_->AddMaterial(path, 0));
  EXPECT_TRUE(media_->IsBeautyTypeEnabled(kBeautyMakeup));
  EXPECT_TRUE(makeup->GetMakeupSprite(0));
  EXPECT_TRUE(makeup->GetMakeupSprite(3));
  EXPECT_EQ(makeup->GetBlendType(0), 2);
  EXPECT_EQ(makeup->GetBlendType(3), 1);
  EXPECT_FLOAT_EQ(makeup->GetFemaleAlpha(0), 0.75f);
  EXPECT_FLOAT_EQ(makeup->GetMaleAlpha(0), 0.25f);

  media_->RemoveMaterial(path);
  EXPECT_FALSE(makeup->GetMakeupSprite(0));
  EXPECT_FALSE(makeup->GetMakeupSprite(3));
  // Compares the reference itself: an equal sprite put in its place would not do.
  EXPECT_EQ(makeup->GetMakeupSprite(5), other);
  // Blend types stay, and makeup stays on.
  EXPECT_EQ(makeup->GetBlendType(0), 2);
  EXPECT_TRUE(media_->IsBeautyTypeEnabled(kBeautyMakeup));
}

// A package's makeup strengths are held to 0..1 as the settings' are: one above 1 would paint the
// face solid, one below 0 take the face's colour away.
TEST_F(MediaMaterialTest, MakeupStrengthsOfAPackageAreHeldToTheirRange) {
  const std::vector<uint8_t> rgba(4 * 4 * 4, 200);
  // Part 0 goes moderately out of range on both sides, 50 and -2. Part 3 uses 1e300 and its
  // negative, which parse as doubles but do not fit a float, with the signs swapped between the
  // two strengths.
  const std::string path = Package("strong", R"({"type":"effect","modules":[
      {"module":"BeautyMakeup.0","images":["lip.png"],"womanMakeupAlpha":50,"manMakeupAlpha":-2},
      {"module":"BeautyMakeup.3","images":["lip.png"],"womanMakeupAlpha":-1e300,
       "manMakeupAlpha":1e300}]})");
  ASSERT_TRUE(WritePng(path + "/lip.png", rgba.data(), 4, 4));
  media_->SetBeautyType(kBeautyMakeup, true, false, 0);
  SharedRef<MakeupComponent> makeup = media_->GetRenderChain()->FindStep<MakeupComponent>();
  ASSERT_TRUE(makeup);
  ASSERT_TRUE(media_->AddMaterial(path, 0));
  // Exact comparison is right here, because a held value is the bound itself: 50 becomes 1 and -2
  // becomes 0.
  EXPECT_EQ(makeup->GetFemaleAlpha(0), 1.0f);
  EXPECT_EQ(makeup->GetMaleAlpha(0), 0.0f);
  EXPECT_EQ(makeup->GetFemaleAlpha(3), 0.0f);
  EXPECT_EQ(makeup->GetMaleAlpha(3), 1.0f);
}

// Covers an engine destroyed with a sticker node and a lookup still attached, after a frame has
// been rendered with them.
TEST_F(MediaMaterialTest, EngineGoesWithItsMaterialsAttached) {
  const std::string sticker = Package("hat", kSticker);
  ASSERT_TRUE(media_->AddMaterial(sticker, 0));
  ASSERT_TRUE(media_->AddMaterial(
      Package("lut", R"({"type":"filter","modules":[{"module":"ColorFilter","path":"l.png"}]})"),
      0));
  // Zero names no texture in OpenGL, yet the frame must still render without an error.
  media_->SetInputTexture(0, 64, 48);
  EXPECT_EQ(media_->Render(true), kMediaOk);
  // The engine has to go while log_ can still record its last line: log_ belongs to this fixture
  // and is destroyed before the members of the base.
  media_.reset();
  EXPECT_EQ(log_.Count("delete BeautyMediaEngine sucess"), 1);
}

}  // namespace
}  // namespace bellis
