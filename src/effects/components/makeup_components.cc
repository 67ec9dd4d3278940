#include "effects/components/makeup_components.h"

#include <GLES3/gl3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "base/string_format.h"
#include "effects/base/log.h"
#include "effects/components/beauty_filter_component.h"
#include "effects/components/face_rects.h"

namespace bellis {
namespace {

constexpr const char* kMakeupVertexShader = "Makeup.vert.bellis";
constexpr const char* kMakeupFragmentShader = "Makeup.frag.bellis";
constexpr float kAlphaStep = 0.01f;
constexpr const char* kNoStrength = "its strength is 0";
constexpr const char* kOutsidePicture = "the parts of the faces it shows lie outside the picture";
constexpr const char* kClearPicture = "its picture is wholly transparent";
// The faces whose gender a mesh's bit set can carry.
constexpr size_t kGenderBitCount = 8 * sizeof(algorithm::Face3dData::gender_bits);

// The pixels of a picture of `size` that a mesh of (x, y, z) positions in -1..1 may touch: its
// bounding box and a pixel round it.
PixelBox MeshPixels(std::span<const float> positions, SSize size) {
  float x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (size_t i = 0; i + 1 < positions.size(); i += 3) {
    x0 = std::min(x0, positions[i]);
    x1 = std::max(x1, positions[i]);
    y0 = std::min(y0, positions[i + 1]);
    y1 = std::max(y1, positions[i + 1]);
  }
  const auto pixel = [size](float x, float y) {
    return Vec2{(x + 1) / 2 * static_cast<float>(size.width),
                (y + 1) / 2 * static_cast<float>(size.height)};
  };
  const std::array<Vec2, 2> corners{pixel(x0, y0), pixel(x1, y1)};
  return BoundingPixels(corners, 1.0f, size);
}

}  // namespace

void MakeupGifComponent::SetPartImages(int part, int blend_type,
                                       const std::vector<std::string>& paths) {
  if (!IsMakeupPart(part) || parts_[part].paths == paths) return;
  Part& p = parts_[part];
  p.texture.reset();
  p.loaded_frame = -1;
  p.blend_type = blend_type;
  p.paths = paths;
  UpdateHasFrames();
}

void MakeupGifComponent::SetPartAlpha(int part, float alpha) {
  if (!IsMakeupPart(part)) return;
  if (std::abs(parts_[part].alpha - alpha) > kAlphaStep) parts_[part].dirty = true;
  parts_[part].alpha = alpha;
}

void MakeupGifComponent::ClearPart(int part) {
  if (!IsMakeupPart(part)) return;
  parts_[part].paths.clear();
  parts_[part].texture.reset();
  parts_[part].loaded_frame = -1;
  UpdateHasFrames();
}

bool MakeupGifComponent::PartHasImages(int part) const {
  return IsMakeupPart(part) && !parts_[part].paths.empty();
}
int MakeupGifComponent::GetPartBlendType(int part) const {
  return IsMakeupPart(part) ? parts_[part].blend_type : 0;
}
float MakeupGifComponent::GetPartAlpha(int part) const {
  return IsMakeupPart(part) ? parts_[part].alpha : 0.0f;
}
bool MakeupGifComponent::IsPartDirty(int part) const {
  return part >= 0 && part < kMakeupPartCount && parts_[part].dirty;
}

void MakeupGifComponent::UpdateHasFrames() {
  has_frames_ =
      std::any_of(parts_.begin(), parts_.end(), [](const Part& p) { return !p.paths.empty(); });
}

void MakeupGifComponent::Update(float seconds) { elapsed_ += std::max(seconds, 0.0f); }

SharedRef<RHITexture2D> MakeupGifComponent::GetPartTexture(int part) {
  if (!PartHasImages(part)) return nullptr;
  Part& p = parts_[part];
  const auto count = static_cast<int64_t>(p.paths.size());
  const int frame = GetFrameRate() == 0
                        ? 0
                        : static_cast<int>(static_cast<int64_t>(elapsed_ * GetFrameRate()) % count);
  if (frame != p.loaded_frame) {
    p.texture = LoadTexture(p.paths[frame]);
    p.loaded_frame = frame;
  }
  p.dirty = false;
  return p.texture;
}

MakeupComponent::MakeupComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine)
    : AlgLink(alg_engine) {
  SetPipeline(kMakeupVertexShader, kMakeupFragmentShader);
}

MakeupComponent::~MakeupComponent() { UnsubscribeOwner(this); }

bool MakeupComponent::IsMakeupType(int type) {
  return IsMakeupPart(type) && !IsLayerOnlyMakeupPart(type);
}

void MakeupComponent::SetBlendType(int part, int32_t blend_mode) {
  if (IsMakeupPart(part)) parts_[part].blend_mode = blend_mode;
}
int32_t MakeupComponent::GetBlendType(int part) const {
  return IsMakeupPart(part) ? parts_[part].blend_mode : 0;
}
void MakeupComponent::SetFemaleAlpha(int part, float alpha) {
  if (IsMakeupPart(part))
    parts_[part].female_alpha = std::clamp(alpha, kLowestAlpha, kHighestAlpha);
}
void MakeupComponent::SetMaleAlpha(int part, float alpha) {
  if (IsMakeupPart(part)) parts_[part].male_alpha = std::clamp(alpha, kLowestAlpha, kHighestAlpha);
}
float MakeupComponent::GetFemaleAlpha(int part) const {
  return IsMakeupPart(part) ? parts_[part].female_alpha : 0.0f;
}
float MakeupComponent::GetMaleAlpha(int part) const {
  return IsMakeupPart(part) ? parts_[part].male_alpha : 0.0f;
}
SharedRef<SpriteComponent> MakeupComponent::GetMakeupSprite(int part) const {
  return IsMakeupPart(part) ? parts_[part].sprite : nullptr;
}

void MakeupComponent::SetMakeupSprite(int part, const SharedRef<SpriteComponent>& sprite) {
  if (!IsMakeupPart(part)) return;
  BELLIS_LOGI("MakeupComponent::SetMakeupSprite [type: %d, sprite: %d]", part, sprite ? 1 : 0);
  Part& p = parts_[part];
  p.sprite = sprite;
  KeepSubscribed(sprite != nullptr, p.func, "MakeupComponent", GetEngine(), this,
                 static_cast<algorithm::MakeupType>(part),
                 [this, part](algorithm::Face3dData* mesh) { OnMakeupMesh(part, mesh); });
}

void MakeupComponent::OnMakeupMesh(int part, const algorithm::Face3dData* mesh) {
  if (!IsMakeupPart(part)) return;
  std::lock_guard lock(mutex_);
  Part& p = parts_[part];
  p.positions.clear();
  p.texcoords.clear();
  p.indices.clear();
  p.mask.reset();
  if (mesh == nullptr || mesh->frame_width <= 0 || mesh->frame_height <= 0 ||
      mesh->positions.size() % 3 != 0 || mesh->texcoords.size() != mesh->positions.size()) {
    return;
  }
  const size_t vertices = mesh->positions.size() / 3;
  for (uint16_t index : mesh->indices) {
    if (index >= vertices) return;
  }
  const int faces = std::max(1, mesh->face_count);
  const size_t per_face = std::max<size_t>(1, vertices / faces);
  p.positions.resize(mesh->positions.size());
  p.texcoords.resize(mesh->texcoords.size());
  for (size_t v = 0; v < vertices; ++v) {
    p.positions[v * 3] = mesh->positions[v * 3] / mesh->frame_width * 2 - 1;
    p.positions[v * 3 + 1] = mesh->positions[v * 3 + 1] / mesh->frame_height * 2 - 1;
    p.positions[v * 3 + 2] = 0;
    const size_t face = std::min<size_t>(v / per_face, faces - 1);
    const bool male = face < kGenderBitCount && ((mesh->gender_bits >> face) & 1) != 0;
    p.texcoords[v * 3] = mesh->texcoords[v * 3];
    p.texcoords[v * 3 + 1] = mesh->texcoords[v * 3 + 1];
    p.texcoords[v * 3 + 2] = male ? p.male_alpha : p.female_alpha;
  }
  p.indices = mesh->indices;
  if (part == kMakeupEyeballPart) {
    p.mask = DynamicRefCast<algorithm::Face3dMaskInfo>(mesh->extra);
  }
}

std::string MakeupGifComponent::GetPartPath(int part) const {
  if (!PartHasImages(part)) return {};
  const Part& p = parts_[part];
  return p.loaded_frame >= 0 && p.loaded_frame < static_cast<int>(p.paths.size())
             ? p.paths[p.loaded_frame]
             : std::string();
}

std::string MakeupComponent::UnreadablePicture(int part, const Part& p) const {
  const auto cannot_be_read = [](const std::string& path) {
    return path.empty() ? path : "its picture " + rtc::ShownText(path) + " cannot be read";
  };
  if (frames_ && frames_->PartHasImages(part)) return cannot_be_read(frames_->GetPartPath(part));
  if (Component::IsKindOf(p.sprite.get(), MakeupGifComponent::GetTypeId())) {
    const auto* held = static_cast<const MakeupGifComponent*>(p.sprite.get());
    for (int record = 0; record < kMakeupPartCount; ++record) {
      if (std::string path = held->GetPartPath(record); !path.empty()) return cannot_be_read(path);
    }
  }
  if (!Component::IsKindOf(p.sprite.get(), GifComponent::GetTypeId())) return {};
  // Its own frames: the reason it gives for showing none, when that is a picture of them.
  std::string why = static_cast<const GifComponent*>(p.sprite.get())->WhyNoFrame();
  return why.starts_with("its picture ") ? why : std::string();
}

SharedRef<RHITexture2D> MakeupComponent::PartTexture(int part) {
  if (frames_ && frames_->PartHasImages(part)) return frames_->GetPartTexture(part);
  return parts_[part].sprite ? parts_[part].sprite->GetCurrentTexture() : nullptr;
}

bool MakeupComponent::PartDrewInLastDraw(int part) const {
  std::lock_guard lock(mutex_);
  return IsMakeupPart(part) && parts_[part].drawn;
}

bool MakeupComponent::HasPartMesh(int part) const {
  std::lock_guard lock(mutex_);
  return IsMakeupPart(part) && !parts_[part].positions.empty();
}

bool MakeupComponent::CanFold(const RenderComponent& next) const {
  return Component::IsKindOf(&next, BeautyFilterComponent::GetTypeId()) &&
         !static_cast<const BeautyFilterComponent&>(next).MayChangePicture();
}

bool MakeupComponent::RenderStepFolded(const SharedRef<RHITexture2D>& input, RenderComponent& next,
                                       RHIRenderTarget& output) {
  return CanFold(next) && RenderStep(input, output);
}

bool MakeupComponent::PlanDraw(SSize size, DrawReach& reach) {
  if (GetFlags() != 0) return false;
  std::lock_guard lock(mutex_);
  planned_ = parts_;
  // A part's layers blend over the frame inside its mesh's box: they read what they change.
  for (const Part& p : *planned_) {
    if (p.positions.empty()) continue;
    const PixelBox box = MeshPixels(p.positions, size);
    reach.changes.push_back(box);
    reach.reads.push_back(box);
  }
  return true;
}

void MakeupComponent::ForgetPlan() {
  std::lock_guard lock(mutex_);
  planned_.reset();
}

bool MakeupComponent::RenderStep(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) {
  if (!HasOutputBlend()) return DrawParts(input, output);
  // The parts blend over the frame, and the result over the destination: made apart first.
  ShaderProgram* copy = GetProgram(kDefaultVertexShader, kDefaultFragmentShader);
  const SharedRef<RHIRenderTarget> made =
      input && copy != nullptr ? GetScratchTarget(input->GetSize()) : nullptr;
  if (!made || !DrawParts(input, *made)) return false;
  return DrawOutputPass(*copy, made->GetTexture(), output);
}

bool MakeupComponent::DrawParts(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) {
  if (GetDevice() == nullptr || !input) return false;
  ShaderProgram* program = GetPipelineProgram();
  ShaderProgram* copy = GetProgram(kDefaultVertexShader, kDefaultFragmentShader);
  if (program == nullptr || copy == nullptr) return false;
  std::lock_guard lock(mutex_);
  // The meshes a plan held, or those of now; which parts drew is told of the parts themselves.
  std::array<Part, kMakeupPartCount>& parts = planned_ ? *planned_ : parts_;
  struct DrawnTold {
    std::array<Part, kMakeupPartCount>& from;
    std::array<Part, kMakeupPartCount>& to;
    ~DrawnTold() {
      for (int part = 0; part < kMakeupPartCount; ++part) to[part].drawn = from[part].drawn;
    }
  } told{parts, parts_};
  SharedRef<RHIRenderTarget> coverage;
  bool drawn = false;
  bool fitted = false;
  bool no_strength = false;
  bool clear = false;
  bool unchanging = false;
  bool outside = false;
  std::string unreadable;
  for (Part& p : parts) p.drawn = false;
  for (int part = 0; part < kMakeupPartCount; ++part) {
    Part& p = parts[part];
    if (p.positions.empty()) continue;
    fitted = true;
    // The part's own picture, then, for a layer sprite, the picture of every part it holds
    // (eye shadow, eyeliner and eyelashes among them), each painted on the standard face and
    // laid on this slot's mesh with its own blend type and alpha.
    struct Layer {
      SharedRef<RHITexture2D> texture;
      int blend;
      float alpha;
    };
    std::vector<Layer> layers;
    if (SharedRef<RHITexture2D> texture = PartTexture(part)) {
      const int blend =
          frames_ && frames_->PartHasImages(part) ? frames_->GetPartBlendType(part) : p.blend_mode;
      layers.push_back({std::move(texture), blend, 1.0f});
    }
    if (Component::IsKindOf(p.sprite.get(), MakeupGifComponent::GetTypeId())) {
      auto* held = static_cast<MakeupGifComponent*>(p.sprite.get());
      for (int record = 0; record < kMakeupPartCount; ++record) {
        SharedRef<RHITexture2D> texture = held->GetPartTexture(record);
        if (texture) {
          layers.push_back({std::move(texture), held->GetPartBlendType(record),
                            std::clamp(held->GetPartAlpha(record), 0.0f, 1.0f)});
        }
      }
    }
    // A layer of no strength on any face shows nothing, whatever its blend.
    float strongest = 0;
    for (size_t i = 2; i < p.texcoords.size(); i += 3)
      strongest = std::max(strongest, p.texcoords[i]);
    const bool pictures = !layers.empty();
    // Named pictures that gave no texture could not be read: the reason to give if none draws.
    if (!pictures && unreadable.empty()) unreadable = UnreadablePicture(part, p);
    std::erase_if(layers, [strongest](const Layer& layer) { return strongest * layer.alpha <= 0; });
    const bool strong = !layers.empty();
    // The shader premultiplies every colour by its alpha: a picture whose every alpha is 0 adds
    // nothing under any blend type, nor one wholly white multiplied or black screened or added.
    const bool all_clear = std::ranges::all_of(
        layers, [](const Layer& layer) { return layer.texture->IsKnownClear(); });
    std::erase_if(layers, [](const Layer& layer) {
      return PictureBlendsToNothing(*layer.texture, layer.blend);
    });
    if (layers.empty()) {
      no_strength = no_strength || (pictures && !strong);
      if (strong) (all_clear ? clear : unchanging) = true;
      continue;
    }
    const bool eyeball = part == kMakeupEyeballPart;
    SharedRef<RHITexture2D> mask = eyeball && p.mask ? p.mask->GetMaskTexture() : nullptr;
    if (eyeball && !mask) continue;  // The eyeball shows only inside its mask.
    const PixelBox box = MeshPixels(p.positions, input->GetSize());
    // A part whose mesh lies wholly outside the picture (the mouth of a face that the frame's
    // bottom edge cuts) shows nothing.
    if (box.IsEmpty()) {
      outside = true;
      continue;
    }
    if (!drawn) {
      coverage = GetScratchTarget(input->GetSize());
      if (!coverage || !DrawPass(*copy, input, output)) return false;
      drawn = true;
    }
    SetUniform("u_useMask", mask ? 1 : 0);
    SetUniform("u_maskFlipY", 0);
    SetUniformTexture("u_mask", mask);
    for (const Layer& layer : layers) {
      std::span<const float> texcoords = p.texcoords;
      if (layer.alpha != 1.0f) {
        layer_texcoords_ = p.texcoords;
        for (size_t i = 2; i < layer_texcoords_.size(); i += 3) layer_texcoords_[i] *= layer.alpha;
        texcoords = layer_texcoords_;
      }
      if (!DrawLayer(*program, *copy, layer.texture, layer.blend, p, texcoords, box, *coverage,
                     output)) {
        return false;
      }
    }
    p.drawn = true;
  }
  SetUniformTexture("u_mask", nullptr);
  if (!drawn) {
    // Without a part to show no face is looked for: that is not the reason. A plain picture of
    // eye shadow, eyeliner or eyelashes (a package's) is no part to show: their meshes are empty.
    bool any_part = false;
    for (int part = 0; part < kMakeupPartCount; ++part) {
      any_part = any_part || (parts_[part].sprite && !IsLayerOnlyMakeupPart(part));
    }
    if (!no_strength && !unreadable.empty()) {
      unreadable_reason_ = std::move(unreadable);
      SetIdleReason(unreadable_reason_.c_str());
    } else {
      SetIdleReason(no_strength           ? kNoStrength
                    : clear               ? kClearPicture
                    : unchanging          ? kUnchangingPicture
                    : outside             ? kOutsidePicture
                    : fitted || !any_part ? MakeupComponent::kNoPicture
                                          : kNoFaceFound);
    }
  }
  return drawn;
}

bool MakeupComponent::DrawLayer(ShaderProgram& program, ShaderProgram& copy,
                                const SharedRef<RHITexture2D>& texture, int blend, const Part& part,
                                std::span<const float> texcoords, const PixelBox& box,
                                RHIRenderTarget& coverage, RHIRenderTarget& output) {
  if (box.IsEmpty()) return true;
  // Where the mesh folds (over the nose of a face turned aside, or where two faces' meshes
  // meet) its triangles overlap: the layer's colours go into the coverage target unblended, so
  // that each pixel there holds one triangle's, and the box of it is then blended over the
  // frame once. The layer's blend types leave the frame as it was where the coverage is clear.
  if (!coverage.Bind()) return false;
  DrawInBoxes({&box, 1}, [&] {
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    ApplyBlend(false);
    UseProgram(program, texture, Mat4::Identity(), 1.0f);
    DrawTriangles(program, part.positions, 3, texcoords, part.indices, 3);
  });
  if (!output.Bind()) return false;
  SetBlendFunc(BlendFuncFor(blend, 0));
  SampleInputExactly(true);
  DrawInBoxes({&box, 1}, [&] {
    ApplyBlend(true);
    UseProgram(copy, coverage.GetTexture(), Mat4::Identity(), 1.0f);
    DrawRect(copy, {-1, -1, 2, 2}, 0, 0, 1, 1);
  });
  SampleInputExactly(false);
  return true;
}

}  // namespace bellis
