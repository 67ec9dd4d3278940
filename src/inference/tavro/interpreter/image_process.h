#pragma once

// Turns a caller's 8-bit image (packed RGBA, RGB, BGR, gray, BGRA, or a 4:2:0 YUV layout) into
// the input of a network: resamples it through a transform that maps each destination pixel to a
// source position, converts the pixel format and, for float destinations, normalises each
// channel as (value - mean) * normal. Rows are processed in blocks of at most 256 pixels through
// two line buffers made at creation, so a conversion allocates nothing (except the staging tensor
// of an NCHW or non-CPU destination).
//
// The source must hold ih rows of `stride` bytes (and the chroma planes of a YUV layout); the
// destination ow * oh pixels of outputBpp values. One conversion at a time per converter;
// converters on different threads are independent.

#include <cstdint>
#include <memory>

#include "inference/tavro/core/tensor.h"
#include "inference/tavro/interpreter/image_matrix.h"

namespace Tavro::CV {

enum ImageFormat : int32_t {
  RGBA = 0,
  RGB = 1,
  BGR = 2,
  GRAY = 3,
  BGRA = 4,
  YUV_NV21 = 11,  // Y plane, then interleaved V, U
  YUV_NV12 = 12,  // Y plane, then interleaved U, V
  YUV_I420 = 13,  // Y plane, U plane, V plane
};

enum Filter : int32_t { NEAREST = 0, BILINEAR = 1 };
enum Wrap : int32_t { CLAMP_TO_EDGE = 0, ZERO = 1 };

class ImageProcess {
 public:
  struct Config {
    int32_t filter = NEAREST;  // 1 bilinear, anything else nearest
    int32_t sourceFormat = RGBA;
    int32_t destFormat = RGBA;
    float mean[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float normal[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    int32_t wrap = CLAMP_TO_EDGE;  // 1: positions outside the source get the padding value
  };

  // New converters, owned by the caller. The tensor is not used.
  static ImageProcess* create(const Config& config, const Tensor* destination = nullptr);
  // Nearest filter, clamping; means default to 0 and normals to 1, at most four of each read.
  static ImageProcess* create(int sourceFormat, int destFormat, const float* means, int meanCount,
                              const float* normals, int normalCount,
                              const Tensor* destination = nullptr);
  ~ImageProcess();
  ImageProcess(const ImageProcess&) = delete;
  ImageProcess& operator=(const ImageProcess&) = delete;

  // The destination-to-source transform; its inverse is kept unchanged when it cannot be
  // inverted.
  void setMatrix(const Matrix& matrix);
  const Matrix& matrix() const { return mTransform; }

  // Converts into a session tensor (NHWC, NCHW or NC4HW4, on any backend). 0, or 10 on error.
  int convert(const uint8_t* source, int iw, int ih, int stride, Tensor* destination);
  // Converts into ow x oh pixels of outputBpp values (0: the destination format's) of the given
  // element type (32-bit float, or 8-bit integers). stride is the source row length in bytes (0:
  // packed). 0, or 10 on error, with nothing written.
  int convertToBuffer(const uint8_t* source, int iw, int ih, int stride, void* destination, int ow,
                      int oh, int outputBpp, int outputStride, ElementType type);

 private:
  explicit ImageProcess(const Config& config);

  struct Inside;
  Matrix mTransform;
  Matrix mInverse;
  std::unique_ptr<Inside> mInside;
  uint8_t mPaddingValue = 0;
};

}  // namespace Tavro::CV
