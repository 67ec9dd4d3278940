/*
 * Loads picture files into RGBA textures, picks the GL blend factors that lay them over the frame,
 * and tells when a picture would leave the frame unchanged. Setters only record a new path or
 * blend type and raise a dirty flag; the work waits for the next draw, when the engine and device
 * are needed. ImageComponent then hands the texture to its sprite base, while BackgroundPicture
 * sends its own to the step it is given.
 */
#include "effects/components/image_component.h"

#include <GLES3/gl3.h>

#include "effects/base/image.h"
#include "effects/base/log.h"
#include "effects/scene/engine.h"

namespace bellis {

BlendFunc BlendFuncFor(int blend_type, int /*flag*/) {
  // The sprite shader hands premultiplied colours to every blend type.
  switch (static_cast<ImageBlendType>(blend_type)) {
    // With premultiplied colours, a frame of 0.8 under an opaque 0.5 gives 0.5 x 0.8 + 0.8 x 0 =
    // 0.4; where alpha is 0 the frame stays 0.8.
    case ImageBlendType::kMultiply:
      return {GL_DST_COLOR, GL_ONE_MINUS_SRC_ALPHA};
    case ImageBlendType::kScreen:
      return {GL_ONE, GL_ONE_MINUS_SRC_COLOR};
    case ImageBlendType::kAdd:
      return {GL_ONE, GL_ONE};
    case ImageBlendType::kNormal:
    default:
      return {GL_ONE, GL_ONE_MINUS_SRC_ALPHA};
  }
}

SharedRef<RHITexture2D> LoadImageTexture(Engine* engine, const std::string& path) {
  if (engine == nullptr || !engine->GetDevice() || path.empty()) return nullptr;
  Image image(path);
  if (!image.Load()) {
    BELLIS_LOGW("cannot load picture %s", path.c_str());
    return nullptr;
  }
  return TextureOfImage(engine, image);
}

SharedRef<RHITexture2D> TextureOfImage(Engine* engine, const Image& image) {
  auto descriptor = RHITextureDescriptor::Create(engine, PixelFormat::kRgba8,
                                                 SSize{image.GetWidth(), image.GetHeight()});
  SharedRef<RHITexture2D> texture =
      engine->GetDevice()->CreateTexture2DFromData(*descriptor, image.GetData());
  // A picture whose every alpha is 0 blends to nothing, as one wholly white or black does under
  // some blend types: the sprites that show it say so.
  const uint8_t* data = image.GetData();
  // The cast comes first so that the product is formed in size_t, not int.
  const size_t bytes = static_cast<size_t>(image.GetWidth()) * image.GetHeight() * 4;
  if (texture && data != nullptr && bytes != 0) {
    // Each flag holds until a pixel disproves it, and the scan stops once all three have fallen:
    // an opaque grey picture costs one pixel. White ignores alpha because half-transparent white
    // multiplied still gives 0.5 x frame + 0.5 x frame.
    bool clear = true, white = true, black = true;
    for (size_t at = 0; at < bytes && (clear || white || black); at += 4) {
      clear = clear && data[at + 3] == 0;
      white = white && data[at] == 255 && data[at + 1] == 255 && data[at + 2] == 255;
      black = black && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 0;
    }
    texture->SetKnownClear(clear);
    texture->SetKnownColour(white, black);
  }
  return texture;
}

bool PictureBlendsToNothing(const RHITexture2D& texture, int blend_type) {
  if (texture.IsKnownClear()) return true;
  switch (static_cast<ImageBlendType>(blend_type)) {
    case ImageBlendType::kMultiply:
      // The frame times the colour, plus the frame times one less the alpha: the frame.
      return texture.IsKnownWhite();
    case ImageBlendType::kScreen:
    case ImageBlendType::kAdd:
      // Nothing added to the frame, and nothing of it taken away.
      return texture.IsKnownBlack();
    case ImageBlendType::kNormal:
    default:
      return false;
  }
}

void BackgroundPicture::SetPath(const std::string& path) {
  if (path == path_) return;
  path_ = path;
  texture_.reset();
  dirty_ = true;
}

void BackgroundPicture::SetTexture(const SharedRef<RHITexture2D>& texture) {
  path_.clear();
  // Cancels a load still pending from SetPath, which would otherwise replace this texture in
  // SendTo.
  dirty_ = false;
  texture_ = texture;
}

void BackgroundPicture::SendTo(RenderComponent& step) {
  if (dirty_) {
    // Cleared before loading, so a picture that fails is tried once per path, not on every draw.
    dirty_ = false;
    texture_ = LoadImageTexture(step.GetEngine(), path_);
  }
  step.SetUniform("hasBackground", texture_ ? 1 : 0);
  step.SetUniformTexture("u_background", texture_);
}

SharedRef<ImageComponent> ImageComponent::Create(Engine* engine) {
  return MakeRef<ImageComponent>(engine);
}

void ImageComponent::SetImagePath(const std::string& path) {
  if (path == path_) return;
  path_ = path;
  image_dirty_ = true;
}

void ImageComponent::SetBlendType(int blend_type, int flag) {
  if (blend_type == blend_type_ && flag == blend_flag_) return;
  blend_type_ = blend_type;
  blend_flag_ = flag;
  pipeline_dirty_ = true;
}

SharedRef<RHITexture2D> ImageComponent::LoadTexture(const std::string& path) {
  return pictures_ ? pictures_->Get(path) : LoadImageTexture(GetEngine(), path);
}

std::string ImageComponent::GetPictureProblem(const std::string& path) const {
  return pictures_ ? pictures_->GetProblem(path) : std::string();
}

void ImageComponent::SizeToPicture() {
  // Without a device the flag stays set and the load waits for a later call.
  if (image_dirty_ && GetDevice() != nullptr) {
    image_dirty_ = false;
    SetInputTexture(LoadTexture(path_));
  }
}

void ImageComponent::Render(const RenderContext& context) {
  if (pipeline_dirty_) {
    SetBlendFunc(BlendFuncFor(blend_type_, blend_flag_));
    // The premultiplied bit takes effect only through this uniform, as BlendFuncFor ignores the
    // flag.
    SetUniform("u_premultiply", (blend_flag_ & kBlendFlagPremultiplied) != 0 ? 2 : 1);
    pipeline_dirty_ = false;
  }
  // The qualified call skips overrides in derived classes, and runs before the base draw so that a
  // new picture shows in this frame.
  ImageComponent::SizeToPicture();
  SpriteComponent::Render(context);
}

}  // namespace bellis
