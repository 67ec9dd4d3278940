// The media engine's segmentation background picture.

#include <string>

#include "base/string_format.h"
#include "effects/base/image.h"
#include "effects/base/log.h"
#include "effects/components/mask_components.h"
#include "effects/components/sprite_component.h"
#include "effects/components/yuv_components.h"
#include "effects/media/beauty_media_engine.h"

namespace bellis {
namespace {

constexpr uint32_t kGlOne = 1;
constexpr uint32_t kGlOneMinusSrcAlpha = 0x303;
// Sprites of the background draw over the whole output: their rectangles are in clip space.
constexpr Rect kWholeOutput{-1, -1, 2, 2};
// The picture's colours are straight; its blend takes them premultiplied, so that the person cut
// out of it (by the segment mask) lets the frame through.
constexpr int kPremultiplyStraight = 1;

}  // namespace

SharedRef<RHITexture2D> BeautyMediaEngine::GetSegmentBackgroundPicture() const {
  SharedRef<SpriteComponent> sprite =
      mSegmentBgNode ? mSegmentBgNode->GetComponent<SpriteComponent>() : nullptr;
  return sprite ? sprite->GetInputTexture() : nullptr;
}

bool BeautyMediaEngine::DidSegmentBackgroundDraw(std::string& why) const {
  if (!GetSegmentBackgroundPicture()) {
    why = "its picture could not be made into a texture";
    return false;
  }
  // Without a mask the sprite would cover the person too: that is no background.
  SharedRef<SegmentMaskComponent> mask = mSegmentBgNode->GetComponent<SegmentMaskComponent>();
  if (mask && mask->MaskedLastUpdate()) return true;
  why = ModelProblemOf(kBeautyBackground);
  if (why.empty()) why = "no person mask has come from its algorithm";
  return false;
}

void BeautyMediaEngine::RemoveSegmentBackground() {
  if (!mSegmentBgNode) return;
  mSegmentBgNode->RemoveFromParent();
  mSegmentBgYuvNode.reset();
  mSegmentBgNode.reset();
}

void BeautyMediaEngine::SetSegmentBackgroundImage(const std::string& path, bool flip_x,
                                                  bool flip_y) {
  mSegmentBgProblem.clear();
  if (!path.empty()) {
    SharedRef<Image> image = mEngine->GetFileUtil()->LoadImage(path);
    const bool loaded = image && image->Load() && image->GetData() != nullptr;
    if (!loaded) {
      // The background is removed, as for an empty path; the picture asked for draws nothing,
      // and the background type says why rather than drawing without it.
      const std::string problem = image ? image->GetProblem() : std::string();
      mSegmentBgProblem = "its picture " + rtc::ShownText(path) + " cannot be read" +
                          (problem.empty() ? "" : ": " + problem);
      BELLIS_LOGW("SetSegmentBackgroundImage: %s", mSegmentBgProblem.c_str());
    }
    if (auto step = FindStep<BackgroundProcessComponent>()) step->SetPictureUnreadable(!loaded);
    if (loaded) {
      YuvFrame frame;
      frame.format = image->GetPixelFormat();
      frame.size = SSize{image->GetWidth(), image->GetHeight(), 0};
      frame.planes[0] = image->GetData();
      frame.strides[0] = image->GetWidth() * image->GetBytesPerPixel();
      SetSegmentBackground(&frame, flip_x, flip_y);
      return;
    }
  }
  if (path.empty()) {
    if (auto step = FindStep<BackgroundProcessComponent>()) step->SetPictureUnreadable(false);
  }
  SetSegmentBackground(nullptr, flip_x, flip_y);
}

void BeautyMediaEngine::SetSegmentBackground(const YuvFrame* frame, bool flip_x, bool flip_y) {
  if (frame == nullptr || frame->size.width <= 0 || frame->size.height <= 0) {
    RemoveSegmentBackground();
    return;
  }
  const SSize size{frame->size.width, frame->size.height, 0};
  if (!mSegmentBgNode) {
    mSegmentBgNode = MakeRef<Node>(mEngine.get());
    SharedRef<SpriteComponent> sprite = SpriteComponent::Create(mEngine.get());
    sprite->SetBlendFunc(BlendFunc{kGlOne, kGlOneMinusSrcAlpha});
    sprite->SetRect(kWholeOutput, true);
    sprite->SetUniform("u_premultiply", kPremultiplyStraight);
    mSegmentBgNode->AddComponent(sprite);
    auto mask = MakeRef<SegmentMaskComponent>(mEngine.get(), mAlgEngine);
    mask->SetHidesOwnerWithoutMask(true);
    mSegmentBgNode->AddComponent(mask);
    mMaterialNode->AddChild(mSegmentBgNode);
  }
  SharedRef<SpriteComponent> sprite = mSegmentBgNode->GetComponent<SpriteComponent>();
  if (!sprite) return;

  RHIDevice& device = *mEngine->GetDevice();
  if (frame->format != PixelFormat::kI420 && device.IsPixelFormatSupported(frame->format)) {
    auto descriptor = RHITextureDescriptor::Create(mEngine.get(), frame->format, size);
    sprite->SetInputTextureAutoSize(device.CreateTexture2DFromData(*descriptor, frame->planes[0]),
                                    false);
    sprite->SetFlipY(flip_y);
    sprite->SetFlipX(flip_x);
  } else if (frame->format == PixelFormat::kI420) {
    if (!mSegmentBgYuvNode) {
      mSegmentBgYuvNode = MakeRef<Node>(mEngine.get());
      auto target = MakeRef<RenderToComponent>(mEngine.get());
      target->SetRenderTarget(device.CreateRenderTarget(size, RHIDevice::kRenderTargetColor));
      mSegmentBgYuvNode->AddComponent(target);
      sprite->SetInputTextureAutoSize(target->GetRenderTarget()->GetTexture(), false);
      sprite->SetFlipY(flip_y);
      sprite->SetFlipX(flip_x);
      auto converter_node = MakeRef<Node>(mEngine.get());
      auto converter = MakeRef<YUV2RGBComponent>(mEngine.get());
      converter->SetRect(kWholeOutput, true);
      converter_node->AddComponent(converter);
      mSegmentBgYuvNode->AddChild(converter_node);
    }
    SharedRef<Node> converter_node = mSegmentBgYuvNode->GetFirstChild();
    SharedRef<YUV2RGBComponent> converter =
        converter_node ? converter_node->GetComponent<YUV2RGBComponent>() : nullptr;
    if (converter && converter->SetYuvBuffer(*frame, 0, 0)) {
      mSegmentBgYuvNode->Render(Mat4::Identity());
    } else {
      BELLIS_LOGW("SetSegmentBackground: I420 frame refused");
    }
  }
  SetBeautyType(kBeautyBackground, false, false, 0);
}

}  // namespace bellis
