/*
 * Covers the engine from a failed start to its output: the node graph that Init builds, what
 * counts as an active effect, a plain draw of the input, and how the output rectangle and texture
 * are chosen. Textures reach the engine as GL names with a size, and the results are read back
 * through the render target on the base node. Several tests count log lines to tell work done from
 * work skipped, so the wording of those messages is part of what they check.
 */
#include "effects/media/beauty_media_engine.h"

#include <GLES3/gl3.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "effects/components/beauty_filter_component.h"
#include "effects/components/green_screen_component.h"
#include "effects/rhi/rhi_device.h"
#include "log_capture.h"
#include "media_fixture.h"
#include "support/files.h"

namespace bellis {
namespace {

// The folder that holds the built "bellis_res".
using test::ResourceParent;

class MediaEngineTest : public test::MediaEngineFixture {
 protected:
  // A texture of one colour, owned by the test.
  SharedRef<RHITexture2D> Upload(int width, int height, std::array<uint8_t, 4> colour) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = colour[i % 4];
    Engine& engine = *media_->GetMediaEngine();
    auto descriptor =
        RHITextureDescriptor::Create(&engine, PixelFormat::kRgba8, SSize{width, height});
    return engine.GetDevice()->CreateTexture2DFromData(*descriptor, pixels.data());
  }

  // GoogleTest constructs the fixture before it calls SetUp, so this also catches what is logged
  // while the engine is set up; BuildsTheBaseGraph relies on that.
  test::LogCapture log_;
};

// Each pass writes just one of the two shaders, so Init has to miss the other. The plain TEST is
// needed because the engine must not be initialised beforehand.
TEST(MediaEngineInit, FailsWithoutEitherBuiltInShader) {
  for (const char* present : {"TexturePositionMVP.vert.bellis", "TexturePosition.frag.bellis"}) {
    SCOPED_TRACE(present);
    nexo::test::TempDir dir;
    nexo::test::WriteText(dir.path() / "bellis_res/shaders" / present, "void main() {}\n");
    test::LogCapture log;
    auto media = BeautyMediaEngine::Create(false);
    // The search root has to be in place before Init, which looks for the shaders there.
    media->GetMediaEngine()->GetFileUtil()->SetSearchRoot(dir.path().string());
    EXPECT_FALSE(media->Init(true));
    // The message names TexturePositionMVP in both passes, even when the fragment shader is the
    // absent one.
    EXPECT_EQ(log.Count("CheckBuiltInResource TexturePositionMVP Faild!!!"), 1);
  }
}

TEST_F(MediaEngineTest, BuildsTheBaseGraph) {
  const SharedRef<Scene>& scene = media_->GetMediaEngine()->GetScene();
  ASSERT_TRUE(scene);
  EXPECT_EQ(scene->GetTag(), kTagScene);
  // The sizes are asserted, not just expected, because the lines after them index into the
  // children.
  ASSERT_EQ(scene->GetChildren().size(), 1u);
  const SharedRef<Node>& base = scene->GetChildren()[0];
  EXPECT_EQ(base->GetTag(), kTagBase);
  ASSERT_EQ(base->GetChildren().size(), 2u);
  EXPECT_EQ(base->GetChildren()[0]->GetTag(), kTagBeauty);
  EXPECT_EQ(base->GetChildren()[1]->GetTag(), kTagMaterial);
  ASSERT_EQ(media_->GetRenderChain()->GetSteps().size(), 1u);
  EXPECT_TRUE(media_->GetRenderChain()->FindStep<BeautyFilterComponent>());
  EXPECT_EQ(log_.Count("InitBasicNode sucess"), 1);
}

TEST_F(MediaEngineTest, RendersOnlyWhenSomethingIsActive) {
  EXPECT_FALSE(media_->HasActiveEffect());
  // The chain already holds a beauty filter step at this point, so the mere presence of that step
  // does not count as an active effect.
  EXPECT_EQ(media_->Render(false), kMediaNothingRendered);

  // Whitening on the beauty filter, a material, or a keying step each make a frame worth drawing.
  auto filter = media_->GetRenderChain()->FindStep<BeautyFilterComponent>();
  filter->SetWhiteningEnabled(true);
  EXPECT_TRUE(media_->IsBeautyTypeEnabled(kBeautyWhitening));
  EXPECT_FALSE(media_->IsBeautyTypeEnabled(kBeautyLut));
  EXPECT_TRUE(media_->HasActiveEffect());
  filter->SetWhiteningEnabled(false);
  EXPECT_FALSE(media_->HasActiveEffect());

  // An empty node is enough: a child under the material node counts whether or not it has anything
  // to draw.
  media_->GetMaterialNode()->AddChild(MakeRef<Node>(media_->GetMediaEngine()));
  EXPECT_TRUE(media_->HasActiveEffect());
  media_->GetMaterialNode()->RemoveAllChildren();
  EXPECT_FALSE(media_->HasActiveEffect());

  media_->GetRenderChain()->AddStep(
      MakeRef<GreenScreenV2Component>(media_->GetMediaEngine(), media_->GetAlgEngine()), 5);
  EXPECT_TRUE(media_->HasActiveEffect());
  for (int type : {0, 1, 2, 3, 7, 8, 9, 21, 23, 24, 99, -1}) {
    // The keying step makes the engine active without turning on any of these type numbers, and
    // numbers such as 99 and -1 give false instead of failing.
    EXPECT_FALSE(media_->IsBeautyTypeEnabled(type)) << type;
  }
}

TEST_F(MediaEngineTest, ToScreenDrawsTheInputThrough) {
  media_->mToScreen = true;
  // The engine is handed only the GL name, so this reference keeps the texture alive until the
  // draw is done.
  SharedRef<RHITexture2D> input = Upload(16, 8, {200, 100, 50, 255});
  media_->SetInputTexture(input->GetTextureId(), 16, 8);
  // Must follow SetInputTexture, which gives the output its 16 by 8 size; with no size the call
  // returns 0.
  const int name = media_->AutoGenOutTexture();
  ASSERT_GT(name, 0);
  EXPECT_EQ(media_->Render(true), kMediaOk);

  auto output = media_->GetBaseNode()->GetComponent<RenderToComponent>()->GetRenderTarget();
  std::vector<uint8_t> pixels(16 * 8 * 4);
  ASSERT_TRUE(output->ReadPixels(pixels.data(), 16 * 4, PixelFormat::kRgba8));
  for (size_t i = 0; i < pixels.size(); i += 4) {
    ASSERT_NEAR(pixels[i], 200, 2) << i;
    ASSERT_NEAR(pixels[i + 1], 100, 2) << i;
    ASSERT_NEAR(pixels[i + 2], 50, 2) << i;
  }
  const Scene& scene = *media_->GetMediaEngine()->GetScene();
  EXPECT_EQ(scene.viewport[2], 16);
  EXPECT_EQ(scene.viewport[3], 8);
  // GL keeps an error flag until it is read, so this also catches errors raised earlier in the
  // test.
  EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});
}

TEST_F(MediaEngineTest, OutputFollowsTheInputUntilTheCallerFixesIt) {
  SharedRef<RHITexture2D> small = Upload(8, 4, {0, 0, 0, 255});
  SharedRef<RHITexture2D> large = Upload(32, 16, {0, 0, 0, 255});
  media_->SetInputTexture(small->GetTextureId(), 8, 4);
  EXPECT_EQ(media_->GetOutRect(), (Rect{0, 0, 8, 4}));
  EXPECT_FALSE(media_->IsUserOutRect());
  media_->SetInputTexture(large->GetTextureId(), 32, 16);
  EXPECT_EQ(media_->GetOutRect(), (Rect{0, 0, 32, 16}));
  EXPECT_EQ(media_->GetInputSize(), (SSize{32, 16, 0}));
  EXPECT_EQ(media_->GetAlgEngine()->GetInputTextureSize(), (SSize{32, 16, 0}));

  // The size 20 by 10 matches neither input, so finding it after the next SetInputTexture shows
  // that the rectangle was kept and not recomputed.
  media_->SetOutRect({0, 0, 20, 10}, true);
  EXPECT_TRUE(media_->IsUserOutRect());
  media_->SetInputTexture(small->GetTextureId(), 8, 4);
  EXPECT_EQ(media_->GetOutRect(), (Rect{0, 0, 20, 10}));
  EXPECT_EQ(media_->GetAlgEngine()->GetOutRect(), (Rect{0, 0, 20, 10}));

  // The same rectangle again changes nothing, not even the caller's flag.
  log_.Clear();
  media_->SetOutRect({0, 0, 20, 10}, false);
  // The flag stays true although false was passed: an equal rectangle is dropped before the flag
  // is stored. To hand control back to the input, a caller can't just repeat the rectangle with
  // false.
  EXPECT_TRUE(media_->IsUserOutRect());
  EXPECT_EQ(log_.Count("SetOutRect"), 0);
  EXPECT_EQ(log_.Count("SetOutSize"), 0);
}

TEST_F(MediaEngineTest, AutoGenOutTextureKeepsItsTexture) {
  // Neither an input nor a rectangle has been set, so the output size is still zero; the call
  // fails without adding a render component.
  EXPECT_EQ(media_->AutoGenOutTexture(), 0);
  EXPECT_EQ(log_.Count("Assert failed: mOutSize size must > 0"), 1);
  EXPECT_FALSE(media_->GetBaseNode()->GetComponent<RenderToComponent>());

  media_->SetOutRect({0, 0, 16, 16}, true);
  const int first = media_->AutoGenOutTexture();
  ASSERT_GT(first, 0);
  EXPECT_EQ(media_->AutoGenOutTexture(), first);
  EXPECT_EQ(log_.Count("AutoGenOutTexture"), 1);

  media_->SetOutRect({0, 0, 24, 12}, true);
  // The resize keeps the GL name, so a name the caller took earlier stays valid while the storage
  // behind it becomes 24 by 12.
  EXPECT_EQ(media_->AutoGenOutTexture(), first);
  EXPECT_EQ(log_.Count("AutoGenOutTexture resize:24 12"), 1);
  auto target = media_->GetBaseNode()->GetComponent<RenderToComponent>()->GetRenderTarget();
  EXPECT_EQ(target->GetSize(), (SSize{24, 12, 0}));
}

TEST_F(MediaEngineTest, SetOutTextureSwapsTheNameAtTheSameSize) {
  SharedRef<RHITexture2D> a = Upload(16, 16, {0, 0, 0, 255});
  SharedRef<RHITexture2D> b = Upload(16, 16, {0, 0, 0, 255});
  SharedRef<RHITexture2D> c = Upload(8, 8, {0, 0, 0, 255});
  media_->SetOutTexture(a->GetTextureId(), 16, 16);
  EXPECT_EQ(log_.Count("SetOutTexture: add target toscreen:0"), 1);
  EXPECT_EQ(log_.Count("SetOutTexture new"), 1);
  auto target = media_->GetBaseNode()->GetComponent<RenderToComponent>()->GetRenderTarget();
  // Kept to tell two cases apart: at an equal size this same texture object takes on the new GL
  // name, while another size puts a texture of that size on the target.
  SharedRef<RHITexture2D> attached = target->GetTexture();

  log_.Clear();
  media_->SetOutTexture(b->GetTextureId(), 16, 16);
  // No log line at all means the swap from a to b went past the path that reports a new texture.
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_EQ(target->GetTexture(), attached);
  EXPECT_EQ(attached->GetTextureId(), b->GetTextureId());

  media_->SetOutTexture(c->GetTextureId(), 8, 8);
  EXPECT_EQ(log_.Count("SetOutTexture new " + std::to_string(c->GetTextureId()) + " size(8,8)"), 1);
  // The target fetched before the first swap is still the one in use; only its texture has changed
  // from 16 by 16 to 8 by 8.
  EXPECT_EQ(target->GetTexture()->GetSize(), (SSize{8, 8, 0}));
}

}  // namespace
}  // namespace bellis
