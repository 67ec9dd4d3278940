// The result records that algorithms hand to their subscribers, and the ones the framework itself
// defines: the person and hair mask (SegmentData) and the meshes of the reshaping and makeup
// algorithms. Every record is reference counted and made by a factory that binds it to the
// engine.
//
// A producer that keeps a pool of records reuses one only when its in-use counter is 0: it raises
// the counter while it computes into the record, and a consumer that keeps a record past its
// callback raises it while it holds the record and lowers it when it lets go.

#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "effects/base/ref.h"
#include "effects/base/types.h"
#include "effects/rhi/rhi_texture.h"

namespace bellis::algorithm {

class AlgResult : public Ref {
 public:
  // The counter saturates at 255 and never goes below 0, so that an unbalanced release can never
  // hand a held record back to its producer.
  void IncInUseCount();
  void DecInUseCount();
  uint8_t GetInUseCount() const;
  bool IsInUse() const { return GetInUseCount() != 0; }

  uint8_t flag = 0;
  // Free for the producer, to guard what it writes into the record.
  std::mutex mutex;

 private:
  mutable std::mutex in_use_mutex_;
  uint8_t in_use_ = 0;
};

// A one-byte-per-pixel mask (255 for the person or hair) with the angles of the frame it belongs
// to. The bytes belong to the producer's task, which outlives the record's use: the producer does
// not reuse a record whose counter is raised.
class SegmentData : public AlgResult {
 public:
  static SharedRef<SegmentData> Create(Engine* engine);

  // The mask as a single-channel texture of the engine's device: made afresh when there is none
  // or the size changed (clearing size_changed), otherwise refilled from the bytes when
  // mask_updated is set (clearing it). Empty without a device, mask bytes or a size. GL thread.
  SharedRef<RHITexture2D> GetMaskTexture();
  // Marks a new mask of `size` for a frame of these angles and flip axis: mask_updated, and
  // size_changed when the size differs from the last. `render_flip_y` is the engine's flag.
  // The producer's thread, while the record is not in use.
  void DescribeFrame(int64_t input, int64_t output, uint64_t axis, bool render_flip_y, SSize size);

  bool mask_updated = true;
  bool size_changed = true;
  SharedRef<RHITexture2D> mask_texture;
  const uint8_t* mask = nullptr;
  // Set by a producer that knows no byte of the mask is above 0: it covers nothing.
  bool covers_nothing = false;
  // Set by a producer that knows every pixel under the mask is black or white, which a tint that
  // keeps each pixel's luminance (the hair's) leaves as it is.
  bool tints_nothing = false;
  SSize mask_size;
  SSize region_size;
  int64_t input_angle = 0;
  int64_t output_angle = 0;
  uint64_t flip_axis = 0;
  // The engine's render flip-Y: the mask lies as the frame's points do, whatever the angles.
  bool flip_vertically = false;
};

// One triangle mesh. Makeup meshes carry 3 floats a vertex in both lists; face-shape, eyebrow and
// body meshes 2. Copying copies the lists and starts a fresh reference count.
class TriangleShapeData : public Ref {
 public:
  TriangleShapeData() = default;
  TriangleShapeData(const TriangleShapeData& other);
  TriangleShapeData(TriangleShapeData&& other) noexcept;
  TriangleShapeData& operator=(const TriangleShapeData& other);
  TriangleShapeData& operator=(TriangleShapeData&& other) noexcept;

  std::vector<float> positions;
  std::vector<float> texcoords;
  std::vector<uint16_t> indices;  // Three a triangle.
};

// Extra data attached to a face mesh; consumers reach the concrete kind by a dynamic cast.
class Face3DExtraInfo : public Ref {};

// The eye mask of eyeball makeup. The bytes belong to the makeup algorithm that made the record.
class Face3dMaskInfo : public Face3DExtraInfo {
 public:
  // The mask as a single-channel texture: made afresh when there is none or size_changed is set
  // (clearing it), else refilled from the bytes. Empty without a device, bytes or a size. GL
  // thread.
  SharedRef<RHITexture2D> GetMaskTexture();

  const uint8_t* mask = nullptr;  // width x height, 255 inside the eyes.
  int32_t lower_threshold = 0;
  int32_t upper_threshold = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t reserved = 0;
  SharedRef<RHITexture2D> texture;
  uint8_t created = 1;
  uint8_t size_changed = 1;
};

// One face mesh result of the face shape, the makeup or the eyebrow deformation.
class Face3dData : public TriangleShapeData {
 public:
  static SharedRef<Face3dData> Create(Engine* engine);

  int32_t frame_width = 0;
  int32_t frame_height = 0;
  uint32_t frame_word = 0;
  std::vector<std::vector<float>> angles;  // Yaw, pitch, roll of each face.
  uint32_t gender_bits = 0;                // Bit i set when face i is male.
  int32_t face_count = 0;
  SharedRef<Face3DExtraInfo> extra;
};

}  // namespace bellis::algorithm
