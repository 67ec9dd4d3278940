/*
 * Counts the holders of pooled result records and turns mask bytes into textures when a consumer
 * asks for them. For a SegmentData, DescribeFrame raises flags that the next GetMaskTexture calls
 * act on and lower, so the upload happens on the consumer's side and not when the mask is
 * produced. Face3dMaskInfo shares the same upload helper but has only a size flag.
 */
#include "vision/framework/alg_result.h"

#include "effects/scene/engine.h"

namespace bellis::algorithm {
namespace {

// The largest uint8_t: one more would wrap to 0 and make a held record look free.
constexpr uint8_t kMaxInUse = 255;

// A single-channel texture of the mask: made afresh when `remake`, else refilled.
SharedRef<RHITexture2D> UploadMask(Engine* engine, SharedRef<RHITexture2D>& texture,
                                   const uint8_t* mask, SSize size, bool remake, bool refill) {
  // `texture` is the caller's own reference. When nothing can be uploaded it is left as it was,
  // which may be empty.
  if (engine == nullptr || !engine->GetDevice() || mask == nullptr || size.IsEmpty()) {
    return texture;
  }
  if (!texture || remake) {
    const auto descriptor = RHITextureDescriptor::Create(engine, PixelFormat::kR8, size);
    texture = engine->GetDevice()->CreateTexture2DFromData(*descriptor, mask);
  } else if (refill) {
    // Refilling keeps the texture's dimensions, so callers must ask for a remake when the size
    // changes.
    texture->Upload(mask, 0);
  }
  return texture;
}

}  // namespace

void AlgResult::IncInUseCount() {
  std::lock_guard lock(in_use_mutex_);
  if (in_use_ < kMaxInUse) ++in_use_;
}

void AlgResult::DecInUseCount() {
  std::lock_guard lock(in_use_mutex_);
  // Going below 0 would wrap to 255 and leave the record looking held.
  if (in_use_ > 0) --in_use_;
}

uint8_t AlgResult::GetInUseCount() const {
  std::lock_guard lock(in_use_mutex_);
  return in_use_;
}

SharedRef<SegmentData> SegmentData::Create(Engine* engine) { return MakeRef<SegmentData>(engine); }

void SegmentData::DescribeFrame(int64_t input, int64_t output, uint64_t axis, bool render_flip_y,
                                SSize size) {
  flip_axis = axis;
  input_angle = input;
  output_angle = output;
  // The producers lay their masks where the frame's points are, turned back by the output angle:
  // only the render's own flip is left to the drawing.
  flip_vertically = render_flip_y;
  mask_updated = true;
  // Only raised here, never lowered: if the size goes from 256 to 128 and a second 128 mask
  // follows before any draw, the remake is still due.
  if (!(mask_size == size)) size_changed = true;
  mask_size = size;
  region_size = size;
}

SharedRef<RHITexture2D> SegmentData::GetMaskTexture() {
  if (!mask_texture || size_changed) {
    UploadMask(GetEngine(), mask_texture, mask, mask_size, true, false);
    // When no texture could be made the flag stays set, and the next call tries again.
    if (mask_texture) size_changed = false;
  } else if (mask_updated) {
    UploadMask(GetEngine(), mask_texture, mask, mask_size, false, true);
    mask_updated = false;
  }
  return mask_texture;
}

TriangleShapeData::TriangleShapeData(const TriangleShapeData& other)
    : Ref(), positions(other.positions), texcoords(other.texcoords), indices(other.indices) {}

TriangleShapeData::TriangleShapeData(TriangleShapeData&& other) noexcept
    : Ref(),
      positions(std::move(other.positions)),
      texcoords(std::move(other.texcoords)),
      indices(std::move(other.indices)) {}

// The Ref base is not assigned, so the references already held to this mesh keep their count.
TriangleShapeData& TriangleShapeData::operator=(const TriangleShapeData& other) {
  positions = other.positions;
  texcoords = other.texcoords;
  indices = other.indices;
  return *this;
}

TriangleShapeData& TriangleShapeData::operator=(TriangleShapeData&& other) noexcept {
  positions = std::move(other.positions);
  texcoords = std::move(other.texcoords);
  indices = std::move(other.indices);
  return *this;
}

SharedRef<RHITexture2D> Face3dMaskInfo::GetMaskTexture() {
  // No flag tells of new bytes here, so each call that does not remake the texture uploads the
  // mask again.
  const bool remake = !texture || size_changed != 0;
  UploadMask(GetEngine(), texture, mask, {width, height, 0}, remake, !remake);
  if (texture && remake) size_changed = 0;
  return texture;
}

SharedRef<Face3dData> Face3dData::Create(Engine* engine) { return MakeRef<Face3dData>(engine); }

}  // namespace bellis::algorithm
