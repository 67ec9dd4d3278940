// Makeup: each of the 11 makeup parts shows a picture (a sprite, or a frame sequence) on the mesh
// that the makeup algorithm delivers for that part, laid over the frame by the part's blend type,
// with the female or male alpha of each face. A part whose sprite is a shared layer (slots 0 and
// 10) also shows every part the layer holds (eye shadow, eyeliner and eyelashes come only so) on
// that slot's whole-face mesh. Eyeball makeup (part 2) is clipped by the eye mask that comes with
// its mesh. Algorithm-fed; GL thread, but for the locked hand-over of meshes.

#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "effects/components/alg_link.h"
#include "effects/components/image_component.h"
#include "effects/components/sticker_components.h"
#include "vision/framework/alg_result.h"
#include "vision/makeup/alg_makeup.h"

namespace bellis {

struct PixelBox;

// The makeup parts are numbered as the makeup algorithm's types.
inline constexpr int kMakeupPartCount = algorithm::kMakeupTypeCount;
inline constexpr int kMakeupEyeballPart = static_cast<int>(algorithm::MakeupType::kEyeBall);
inline constexpr int kMakeupEyebrowPart = static_cast<int>(algorithm::MakeupType::kBrow);

constexpr bool IsMakeupPart(int part) { return part >= 0 && part < kMakeupPartCount; }

// Eye shadow, eyeliner and eyelash: parts shown only through layers of frames, never as a single
// plain picture.
constexpr bool IsLayerOnlyMakeupPart(int part) {
  using algorithm::MakeupType;
  return part == static_cast<int>(MakeupType::kEyeShadow) ||
         part == static_cast<int>(MakeupType::kEyeLiner) ||
         part == static_cast<int>(MakeupType::kEyeLash);
}

// Frame sequences for the makeup parts, all on one timeline (the component's own frame rate).
class MakeupGifComponent : public GifComponent {
  BELLIS_COMPONENT_TYPE(MakeupGifComponent, GifComponent)

 public:
  // An equal list changes nothing; otherwise the part's textures are dropped and the blend type
  // and list stored. Parts outside 0..10 are ignored.
  void SetPartImages(int part, int blend_type, const std::vector<std::string>& paths);
  // Marks the part for redrawing when the alpha moved by more than 0.01.
  void SetPartAlpha(int part, float alpha);
  void ClearPart(int part);
  bool HasImages() const { return has_frames_; }
  bool PartHasImages(int part) const;
  int GetPartBlendType(int part) const;
  float GetPartAlpha(int part) const;
  bool IsPartDirty(int part) const;
  // The part's picture at the current time; empty without frames.
  SharedRef<RHITexture2D> GetPartTexture(int part);
  // The file of the part's picture at the current time, once GetPartTexture has asked for it;
  // empty before, or without frames.
  std::string GetPartPath(int part) const;

  void Update(float seconds) override;

 private:
  struct Part {
    int blend_type = 0;
    float alpha = 1.0f;
    bool dirty = false;
    std::vector<std::string> paths;
    int loaded_frame = -1;
    SharedRef<RHITexture2D> texture;
  };
  void UpdateHasFrames();

  std::array<Part, kMakeupPartCount> parts_;
  bool has_frames_ = false;
  double elapsed_ = 0;
};

// The frame sequence of eyeball makeup.
class MakeupEyeballComponent : public MakeupGifComponent {
  BELLIS_COMPONENT_TYPE(MakeupEyeballComponent, MakeupGifComponent)

 public:
  void SetImages(int blend_type, const std::vector<std::string>& paths) {
    SetPartImages(kMakeupEyeballPart, blend_type, paths);
  }
};

class MakeupComponent : public SpriteComponent, protected AlgLink {
  BELLIS_COMPONENT_TYPE(MakeupComponent, SpriteComponent)

 public:
  explicit MakeupComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine);
  ~MakeupComponent() override;

  // True for every makeup type but 7, 8 and 9 (eye shadow, eyeliner and eyelash), which are
  // handled apart; false outside 0..10.
  static bool IsMakeupType(int type);

  // A part's strength for women and for men, from 0 to 1 (the picture's own alpha); one above
  // would paint the face solid.
  static constexpr float kLowestAlpha = 0.0f;
  static constexpr float kHighestAlpha = 1.0f;
  // The idle reason of a step none of whose parts has a picture.
  static constexpr const char* kNoPicture =
      "no part of it has a picture to show (eye shadow, eyeliner and eyelashes are never drawn "
      "from "
      "one plain picture: give them two pictures or more, the first named NAME.COUNT.BLEND.png "
      "with COUNT 2 or more)";

  // Parts outside 0..10 are ignored by every setter, and give empty or default values.
  void SetBlendType(int part, int32_t blend_mode);
  int32_t GetBlendType(int part) const;
  // The strength is held to kLowestAlpha..kHighestAlpha, wherever it came from (a settings action
  // or a package).
  void SetFemaleAlpha(int part, float alpha);
  void SetMaleAlpha(int part, float alpha);
  float GetFemaleAlpha(int part) const;
  float GetMaleAlpha(int part) const;
  SharedRef<SpriteComponent> GetMakeupSprite(int part) const;
  // Replaces the part's sprite and subscribes the part to the makeup algorithm (or, with an empty
  // sprite, unsubscribes it).
  void SetMakeupSprite(int part, const SharedRef<SpriteComponent>& sprite);
  // Frame sequences that take the place of a part's sprite while they hold frames.
  void SetFrameSource(const SharedRef<MakeupGifComponent>& frames) { frames_ = frames; }

  // The part's mesh: positions (x, y, z) in pixels of the frame size the record carries, texture
  // values (u, v, any), the face count and gender bits; for the eyeball part its eye mask.
  void OnMakeupMesh(int part, const algorithm::Face3dData* mesh);

  // Draws the frame and then every part that has a picture and a mesh; nothing without any.
  bool RenderStep(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) override;
  // The step may draw into the chain's destination, and takes in a beauty filter after it that
  // would change nothing, so that it can be the last to draw.
  bool DrawsThroughOutputPass() const override { return true; }
  bool CanFold(const RenderComponent& next) const override;
  bool RenderStepFolded(const SharedRef<RHITexture2D>& input, RenderComponent& next,
                        RHIRenderTarget& output) override;
  // The boxes of the parts' meshes, with the meshes held for the next draw.
  bool PlanDraw(SSize size, DrawReach& reach) override;
  void ForgetPlan() override;
  // Whether the part was drawn by the last RenderStep that drew (see DrewInLastRun), and whether
  // a mesh for it has come: none while no face is found.
  bool PartDrewInLastDraw(int part) const;
  bool HasPartMesh(int part) const;

  // Written by the media engine (21 or 22).
  int mode = 21;
  // Written by the effects engine interface: whether the makeup outlines are shown.
  bool show_makeup_line = false;

 private:
  struct Part {
    int32_t blend_mode = 0;
    float female_alpha = 1.0f;
    float male_alpha = 1.0f;
    SharedRef<SpriteComponent> sprite;
    SharedRef<algorithm::AlgMakeupFunc> func;
    std::vector<float> positions;  // x, y, z in -1..1.
    std::vector<float> texcoords;  // u, v, alpha.
    std::vector<uint16_t> indices;
    SharedRef<algorithm::Face3dMaskInfo> mask;
    bool drawn = false;
  };
  SharedRef<RHITexture2D> PartTexture(int part);
  // "its picture PATH cannot be read" for a picture that `part` names and that gave no texture;
  // empty when there is none. After the part's textures were asked for.
  std::string UnreadablePicture(int part, const Part& p) const;
  // The frame and the parts over it, into `output` unblended.
  bool DrawParts(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output);
  // One layer of `part`: its picture on the part's mesh over `box` of `output` (which holds
  // the frame), each pixel blended once by `blend` however often the mesh's triangles cover it;
  // `coverage`, a scratch target of the frame's size, holds the mesh's colours on the way.
  bool DrawLayer(ShaderProgram& program, ShaderProgram& copy,
                 const SharedRef<RHITexture2D>& texture, int blend, const Part& part,
                 std::span<const float> texcoords, const PixelBox& box, RHIRenderTarget& coverage,
                 RHIRenderTarget& output);

  mutable std::mutex mutex_;
  std::array<Part, kMakeupPartCount> parts_;
  std::optional<std::array<Part, kMakeupPartCount>> planned_;  // Held by PlanDraw.
  SharedRef<MakeupGifComponent> frames_;
  // A mesh's texture values with a layer's alpha, while it is drawn.
  std::vector<float> layer_texcoords_;
  // The idle reason that names a picture, held here for GetIdleReason.
  std::string unreadable_reason_;
};

}  // namespace bellis
