/*
 * Prepares what goes into the hand library and scales what comes out of it. A frame becomes an
 * image header that borrows pixels, either the input's own or an upright copy in the caller's
 * buffer, so both must outlive the library's pass. The geometry is read from the engine once and
 * then works without it.
 */
#include "vision/hand/hand_input.h"

#include "effects/base/log.h"
#include "vision/framework/alg_engine.h"

namespace bellis::algorithm {

HandFrameGeometry HandFrameGeometry::From(const AlgEngine* engine) {
  HandFrameGeometry geometry;
  // Without an engine the geometry keeps its default values.
  if (engine == nullptr) return geometry;
  geometry.out_rect = engine->GetOutRect();
  geometry.rig.flip_y = engine->hand_rig_flip_y;
  geometry.rig.texture_height = static_cast<float>(engine->GetInputTextureSize().height);
  geometry.rig.out_rect_y = geometry.out_rect.y;
  return geometry;
}

// With x = 150, an origin of 50 and a width of 200, both flags give (150 - 50) / 200 = 0.5, which
// the signed form turns into 0. The size flag needs a rectangle that is not empty.
void HandFrameGeometry::Normalize(float x, float y, bool origin, bool size, bool is_signed,
                                  std::vector<float>& out) const {
  const float ox = origin ? out_rect.x : 0.0f;
  const float oy = origin ? out_rect.y : 0.0f;
  const float sw = size ? out_rect.width : 1.0f;
  const float sh = size ? out_rect.height : 1.0f;
  float nx = (x - ox) / sw;
  float ny = (y - oy) / sh;
  if (is_signed) {
    nx = 2 * nx - 1;
    ny = 2 * ny - 1;
  }
  out.push_back(nx);
  out.push_back(ny);
}

void AdaptHandInput(const SharedRef<AlgInputData>& input, aai_matrix& image,
                    std::vector<uint8_t>& turned, const char* prefix) {
  if (!input) return;
  const SSize size = input->GetSize();
  const uint8_t format = input->GetPixelFormat();
  const uint8_t* data = input->GetData();
  int32_t stride = input->GetStride();
  // Stays 0 for a frame that is refused; both branches below test it before attaching pixels.
  int64_t data_size = 0;
  if (format == static_cast<uint8_t>(PixelFormat::kRgb8)) {
    if (stride == 0) stride = size.width * 3;
    // The library takes the stride as 16 bits; rows it would read past are refused here.
    stride = static_cast<uint16_t>(stride);
    if (data != nullptr && size.width > 0 && size.height > 0 && stride >= size.width * 3) {
      data_size = static_cast<int64_t>(stride) * size.height;
    }
  } else {
    BELLIS_LOGW("invalid input data format: %d", format);
  }
  // A header that cannot be made for this size keeps no pixels of an earlier frame.
  image = aai_matrix{};
  if (const int32_t turn = RightAngleTurn(input->GetInputAngle()); turn != 0 && data_size > 0) {
    const SSize upright = TurnRgbClockwise(data, size, stride, turn, turned);
    if (aai_image_init(&image, upright.width, upright.height, AAI_FORMAT_RGB) == 0 &&
        aai_matrix_attach_data(&image, turned.data(), static_cast<int64_t>(turned.size())) == 0) {
      // The turned copy has no row padding, so the input's stride no longer applies.
      image.stride = static_cast<uint64_t>(upright.width) * 3;
    } else {
      image.data = nullptr;
    }
    return;
  }
  if (aai_image_init(&image, size.width, size.height, AAI_FORMAT_RGB) == 0 && data_size > 0 &&
      aai_matrix_attach_data(&image, const_cast<uint8_t*>(data), data_size) == 0) {
    image.stride = static_cast<uint64_t>(stride);
  } else {
    image.data = nullptr;
  }
  BELLIS_LOGD("%sAdaptInput [inputWidth: %d, inputHeight: %d, stride: %d,  dataSize: %d]", prefix,
              size.width, size.height, stride, static_cast<int>(data_size));
}

}  // namespace bellis::algorithm
