// A sprite that shows a PNG picture from a file (an effect package's image, a makeup part, a
// background), loaded on the first draw, with a blend type that chooses how it lies over what is
// below. Package files are outside input: a picture that does not decode draws nothing. GL thread.

#pragma once

#include <string>

#include "effects/base/image.h"
#include "effects/components/package_pictures.h"
#include "effects/components/sprite_component.h"

namespace bellis {

// How a picture is laid over the frame. The blend-type numbers of effect packages and makeup.
enum class ImageBlendType : int {
  kNormal = 0,    // Source over, by the picture's alpha.
  kMultiply = 1,  // Darkens: frame x picture where the picture is opaque.
  kScreen = 2,    // Lightens: 1 - (1 - frame) x (1 - picture).
  kAdd = 3,       // Adds the picture, weighted by its alpha.
};

// Bit of the blend flag: the picture's colours are already multiplied by its alpha.
inline constexpr int kBlendFlagPremultiplied = 1;

// The GL blend factors of a blend type for premultiplied colours; an unknown type blends as
// kNormal.
BlendFunc BlendFuncFor(int blend_type, int flag);

// Whether a picture whose colours are multiplied by its alpha before they are blended, drawn with
// the blend type, could change no pixel whatever lies under it: a picture wholly transparent under
// any blend type, one wholly white multiplied, one wholly black screened or added. As far as its
// texture knows its contents.
bool PictureBlendsToNothing(const RHITexture2D& texture, int blend_type);
// Why such a picture that is not wholly transparent drew nothing.
inline constexpr char kUnchangingPicture[] =
    "its picture leaves the frame as it was under its blend type (white multiplied, black "
    "screened or added)";

class ImageComponent : public SpriteComponent {
  BELLIS_COMPONENT_TYPE(ImageComponent, SpriteComponent)

 public:
  static SharedRef<ImageComponent> Create(Engine* engine);

  // Replaces the picture; it is loaded on the next draw.
  void SetImagePath(const std::string& path);
  const std::string& GetImagePath() const { return path_; }
  // Stores both and marks the pipeline dirty when either changed.
  void SetBlendType(int blend_type, int flag);
  int GetBlendType() const { return blend_type_; }
  int GetBlendFlag() const { return blend_flag_; }
  bool IsPipelineDirty() const { return pipeline_dirty_; }

  // The package whose pictures this shows: they are loaded through its shared, bounded store.
  // Without one each picture is loaded on its own.
  void SetPackagePictures(const SharedRef<PackagePictures>& pictures) { pictures_ = pictures; }
  const SharedRef<PackagePictures>& GetPackagePictures() const { return pictures_; }

  void SizeToPicture() override;
  void Render(const RenderContext& context) override;

 protected:
  // The picture of `path` as a texture, or empty when it does not load.
  SharedRef<RHITexture2D> LoadTexture(const std::string& path);
  // Why the picture of `path` did not load, when its package's store knows.
  std::string GetPictureProblem(const std::string& path) const;
  // The shader multiplies each colour by its alpha unless the picture says it has done so: the
  // pictures of PictureBlendsToNothing then change nothing.
  bool BlendsToNothing(const RHITexture2D& texture) const override {
    return (blend_flag_ & kBlendFlagPremultiplied) == 0 &&
           PictureBlendsToNothing(texture, blend_type_);
  }

 private:
  SharedRef<PackagePictures> pictures_;
  std::string path_;
  bool image_dirty_ = false;
  int blend_type_ = 0;
  int blend_flag_ = 0;
  bool pipeline_dirty_ = true;
};

// The picture of a PNG or JPEG file as an RGBA texture of `engine`'s device; empty when it fails.
SharedRef<RHITexture2D> LoadImageTexture(Engine* engine, const std::string& path);
// A decoded picture as an RGBA texture of `engine`'s device.
SharedRef<RHITexture2D> TextureOfImage(Engine* engine, const Image& image);

// The background picture of a keying or mask step: chosen by path, loaded on the first draw after
// the path changed, or given as a texture, and sent to the step's shader as "u_background" with
// "hasBackground" (0 while there is none, as when the picture does not decode). GL thread.
class BackgroundPicture {
 public:
  // A new path drops the loaded picture.
  void SetPath(const std::string& path);
  // A picture already on the device, in place of a path (which becomes empty).
  void SetTexture(const SharedRef<RHITexture2D>& texture);
  const std::string& GetPath() const { return path_; }
  // The picture given or loaded; empty before the first draw after a new path.
  const SharedRef<RHITexture2D>& GetTexture() const { return texture_; }
  // Loads the picture if its path changed, then sets both values on `step`.
  void SendTo(RenderComponent& step);

 private:
  std::string path_;
  bool dirty_ = false;
  SharedRef<RHITexture2D> texture_;
};

}  // namespace bellis
