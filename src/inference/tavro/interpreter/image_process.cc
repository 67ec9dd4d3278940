/*
 * Converts an image block by block: each row is cut into runs of up to 256 pixels, and each run is
 * sampled from the source, changed to the destination format and, for floats, normalised.
 * convert() picks the memory to write, staging when the destination is planar or off the CPU, and
 * convertToBuffer() does the pixel work. The sampler and blitter are chosen once per conversion
 * and agree on one intermediate layout: packed pixels, or for YUV n luma bytes followed by V, U
 * pairs. The two line buffers are shared by successive blocks, so stages must run in order.
 */
#include "inference/tavro/interpreter/image_process.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include "base/logging.h"
#include "inference/tavro/backend/cpu/pixel_to_float.h"
#include "inference/tavro/core/aligned_memory.h"
#include "inference/tavro/core/backend.h"
#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/interpreter/host_layout.h"

namespace Tavro::CV {
namespace {

// The two constants belong together: 256 pixels of at most 4 bytes fill a line of 1024 bytes. A
// YUV block needs less, 256 luma bytes plus 256 chroma bytes. Raising the block size means raising
// the line size too.
constexpr int kBlockPixels = 256;
constexpr int kLineBytes = 1024;
// Indexed by the format value, so the order must follow RGBA, RGB, BGR, GRAY, BGRA.
constexpr int kPackedBytesPerPixel[5] = {4, 3, 3, 1, 4};
// The neutral chroma value: with U and V both 128 the offsets in fromYuv cancel, and red, green
// and blue all equal the luma.
constexpr uint8_t kChromaPadding = 128;

bool isYuv(int format) { return format == YUV_NV21 || format == YUV_NV12 || format == YUV_I420; }

int bytesPerPixel(int format) {
  // YUV and unknown formats give 0, which callers use to tell that there is no packed pixel size.
  return (format >= RGBA && format <= BGRA) ? kPackedBytesPerPixel[format] : 0;
}

// Byte destinations of four values per pixel take the four-channel form of the format.
int widenedFormat(int format) {
  // Built once on first use, under the language's guard for static initialisation, and kept until
  // the process ends.
  static const std::map<int, int>* widened = [] {
    return new std::map<int, int>{{RGB, RGBA}, {BGR, BGRA}, {GRAY, RGBA}};
  }();
  const auto found = widened->find(format);
  return found == widened->end() ? format : found->second;
}

// Where a YUV source keeps its planes.
struct YuvPlanes {
  const uint8_t* y;
  int yStride;
  const uint8_t* chroma;  // the interleaved plane (NV), or U (I420)
  const uint8_t* v;       // I420 only
  int chromaStride;
  int chromaWidth;
  int chromaHeight;
};

YuvPlanes yuvPlanes(const uint8_t* source, int format, int iw, int ih, int stride) {
  YuvPlanes planes{};
  planes.y = source;
  // A positive stride applies to the luma and chroma rows alike; otherwise each plane is taken as
  // tightly packed. A packed 5 x 3 I420 image has 3 x 2 chroma planes, so U starts at byte 15 and
  // V at byte 21. The chroma sizes round up so that an odd last column or row keeps its own
  // sample.
  planes.yStride = stride > 0 ? stride : iw;
  planes.chroma = source + static_cast<size_t>(ih) * planes.yStride;
  planes.chromaWidth = (iw + 1) / 2;
  planes.chromaHeight = (ih + 1) / 2;
  if (format == YUV_I420) {
    planes.chromaStride = stride > 0 ? stride : planes.chromaWidth;
    planes.v = planes.chroma + static_cast<size_t>(planes.chromaHeight) * planes.chromaStride;
  } else {
    planes.chromaStride = stride > 0 ? stride : 2 * planes.chromaWidth;
  }
  return planes;
}

struct SampleRequest {
  const uint8_t* source;
  int format;
  int iw, ih, stride;
  Point start;  // of the first sampled pixel
  Point step;
  int count;       // pixels to sample
  int index;       // sample index of the first one
  int blockCount;  // pixels in the block (where the chroma part begins)
  uint8_t* target;
};

int roundedClamp(float value, int high) {
  // Clamping comes before rounding, so the result stays within 0 to high whatever finite position
  // comes in. Halves round up here: 2.5 gives 3.
  return static_cast<int>(std::round(std::clamp(value, 0.0f, static_cast<float>(high))));
}

void sampleNearest(const SampleRequest& r) {
  const int bpp = bytesPerPixel(r.format);
  // Writing starts at the sample index, not at the start of the target, so padding already placed
  // before the run survives.
  uint8_t* out = r.target + r.index * bpp;
  for (int k = 0; k < r.count; ++k) {
    // Each position is computed from the start instead of adding the step repeatedly, so rounding
    // errors do not build up along the row.
    const int x = roundedClamp(r.start.x + k * r.step.x, r.iw - 1);
    const int y = roundedClamp(r.start.y + k * r.step.y, r.ih - 1);
    std::memcpy(out + k * bpp, r.source + static_cast<size_t>(y) * r.stride + x * bpp, bpp);
  }
}

void sampleBilinear(const SampleRequest& r) {
  const int bpp = bytesPerPixel(r.format);
  uint8_t* out = r.target + r.index * bpp;
  for (int k = 0; k < r.count; ++k) {
    // With the position clamped to the last pixel, the floor and the ceiling are both valid
    // indices. On a whole coordinate the two coincide and the fraction is 0, so no neighbour
    // beyond the edge is read.
    const float x = std::clamp(r.start.x + k * r.step.x, 0.0f, static_cast<float>(r.iw - 1));
    const float y = std::clamp(r.start.y + k * r.step.y, 0.0f, static_cast<float>(r.ih - 1));
    const int x0 = static_cast<int>(std::floor(x));
    const int x1 = static_cast<int>(std::ceil(x));
    const int y0 = static_cast<int>(std::floor(y));
    const int y1 = static_cast<int>(std::ceil(y));
    const float fx = x - x0;
    const float fy = y - y0;
    const float w00 = (1.0f - fx) * (1.0f - fy);
    const float w10 = fx * (1.0f - fy);
    const double w01 = static_cast<double>(1.0f - fx) * fy;
    const float w11 = fx * fy;
    const uint8_t* row0 = r.source + static_cast<size_t>(y0) * r.stride;
    const uint8_t* row1 = r.source + static_cast<size_t>(y1) * r.stride;
    for (int c = 0; c < bpp; ++c) {
      const float head = row0[x0 * bpp + c] * w00 + row0[x1 * bpp + c] * w10;
      double v = head + row1[x0 * bpp + c] * w01;
      v += row1[x1 * bpp + c] * w11;
      // The fraction is dropped, not rounded: neighbours 10 and 20 with fx = 0.25 and fy = 0 give
      // 12.5, stored as 12.
      out[k * bpp + c] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
    }
  }
}

void sampleFastPacked(const SampleRequest& r) {
  const int bpp = bytesPerPixel(r.format);
  const int x = roundedClamp(r.start.x, r.iw - 1);
  const int y = roundedClamp(r.start.y, r.ih - 1);
  // Copies consecutive pixels without clamping each one, so it relies on the caller having checked
  // for an identity transform and a source at least as wide as the destination.
  std::memcpy(r.target + r.index * bpp, r.source + static_cast<size_t>(y) * r.stride + x * bpp,
              static_cast<size_t>(r.count) * bpp);
}

// Luma at [index, index + count), then (V, U) pairs from byte blockCount + index rounded down.
void sampleYuv(const SampleRequest& r) {
  const YuvPlanes planes = yuvPlanes(r.source, r.format, r.iw, r.ih, r.stride);
  for (int k = 0; k < r.count; ++k) {
    const int x = roundedClamp(r.start.x + k * r.step.x, r.iw - 1);
    const int y = roundedClamp(r.start.y + k * r.step.y, r.ih - 1);
    r.target[r.index + k] = planes.y[static_cast<size_t>(y) * planes.yStride + x];
  }
  // Pixel i finds its pair at offset i & ~1 after the luma, the same rule fromYuv reads by, so
  // pixels 6 and 7 share the pair at offset 6.
  uint8_t* pairs = r.target + r.blockCount + (r.index & ~1);
  // The small shift makes whole luma positions round down to their chroma sample: 1 becomes 0.495
  // and picks 0, and 2 becomes 0.995 and picks 1. Plain halving would turn 1 into 0.5 and round it
  // up to 1.
  const Point chromaStart{(r.start.x - 0.01f) * 0.5f, (r.start.y - 0.01f) * 0.5f};
  const int pairCount = (r.count + 1) / 2;
  for (int j = 0; j < pairCount; ++j) {
    // The full luma step is right here: one pair spans two pixels, and chroma coordinates are half
    // as large, so the two factors cancel.
    const int x = roundedClamp(chromaStart.x + j * r.step.x, planes.chromaWidth - 1);
    const int y = roundedClamp(chromaStart.y + j * r.step.y, planes.chromaHeight - 1);
    const size_t row = static_cast<size_t>(y) * planes.chromaStride;
    uint8_t v, u;
    if (r.format == YUV_I420) {
      u = planes.chroma[row + x];
      v = planes.v[row + x];
    } else {
      const uint8_t* pair = planes.chroma + row + 2 * x;
      v = pair[0];
      u = pair[1];
      // NV12 stores U first; swapping gives the V, U order that the blitters expect from every YUV
      // source.
      if (r.format == YUV_NV12) std::swap(u, v);
    }
    pairs[2 * j] = v;
    pairs[2 * j + 1] = u;
  }
}

// The identity fast path of a YUV source: one row segment of each plane, with the same row
// lengths as every other path.
void sampleFastYuv(const SampleRequest& r) {
  const YuvPlanes planes = yuvPlanes(r.source, r.format, r.iw, r.ih, r.stride);
  const int x = roundedClamp(r.start.x, r.iw - 1);
  const int y = roundedClamp(r.start.y, r.ih - 1);
  std::memcpy(r.target + r.index, planes.y + static_cast<size_t>(y) * planes.yStride + x,
              static_cast<size_t>(r.count));
  uint8_t* pairs = r.target + r.blockCount + (r.index & ~1);
  // Two luma rows share one chroma row, so rows 4 and 5 both read chroma row 2.
  const size_t row = static_cast<size_t>(y / 2) * planes.chromaStride;
  const int cx = x / 2;
  // Rounds up to cover an odd last pixel, but stops at the end of the chroma row.
  const int pairCount = std::min((r.count + 1) / 2, planes.chromaWidth - cx);
  for (int j = 0; j < pairCount; ++j) {
    uint8_t v, u;
    if (r.format == YUV_I420) {
      u = planes.chroma[row + cx + j];
      v = planes.v[row + cx + j];
    } else {
      const uint8_t* pair = planes.chroma + row + 2 * (cx + j);
      v = pair[0];
      u = pair[1];
      if (r.format == YUV_NV12) std::swap(u, v);
    }
    pairs[2 * j] = v;
    pairs[2 * j + 1] = u;
  }
}

using Sampler = void (*)(const SampleRequest&);

Sampler chooseSampler(int format, int filter, bool fast) {
  // The filter setting has no effect on YUV sources, which are sampled at the nearest position.
  if (isYuv(format)) return fast ? sampleFastYuv : sampleYuv;
  if (bytesPerPixel(format) == 0) return nullptr;
  // Tested before the filter because an identity transform lands on whole pixels, where nearest
  // and bilinear sampling both return the source bytes.
  if (fast) return sampleFastPacked;
  return filter == BILINEAR ? sampleBilinear : sampleNearest;
}

// Blitters: n pixels from the sample layout of the source format into the destination format.
using Blitter = void (*)(const uint8_t* in, uint8_t* out, int n);

// The weights add up to 64, so the shift by 6 divides by their sum and white stays 255. Pure red
// gives 255 * 19 = 4845, which becomes 75.
uint8_t grayOf(int r, int g, int b) { return static_cast<uint8_t>((r * 19 + g * 38 + b * 7) >> 6); }

// Channel picks: out pixel byte i = in pixel byte kPick[i], or 255 for -1.
template <int InBpp, int R, int G, int B, int A, int OutBpp>
void pick(const uint8_t* in, uint8_t* out, int n) {
  // The fourth pick is ignored when OutBpp is 3. Input and output must be separate buffers, since
  // a swap done in place would read bytes it had already overwritten.
  const int order[4] = {R, G, B, A};
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < OutBpp; ++c) {
      out[i * OutBpp + c] = order[c] < 0 ? 255 : in[i * InBpp + order[c]];
    }
  }
}

template <int InBpp, int R, int G, int B>
void toGray(const uint8_t* in, uint8_t* out, int n) {
  for (int i = 0; i < n; ++i) {
    // R, G and B are byte offsets within the input pixel, so one template serves both channel
    // orders.
    const uint8_t* p = in + i * InBpp;
    out[i] = grayOf(p[R], p[G], p[B]);
  }
}

template <int OutBpp, bool Alpha>
void fromGray(const uint8_t* in, uint8_t* out, int n) {
  for (int i = 0; i < n; ++i) {
    // The three colour bytes are equal, so the same code fits RGB and BGR order.
    out[i * OutBpp] = out[i * OutBpp + 1] = out[i * OutBpp + 2] = in[i];
    if (Alpha) out[i * OutBpp + 3] = 255;
  }
}

void copyBytes(const uint8_t* in, uint8_t* out, int n, int bpp) {
  std::memcpy(out, in, static_cast<size_t>(n) * bpp);
}
template <int Bpp>
void copyPixels(const uint8_t* in, uint8_t* out, int n) {
  copyBytes(in, out, n, Bpp);
}

uint8_t clampByte(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// YUV in the sample layout (n luma bytes, then V, U pairs) to RGB-like pixels.
template <int OutBpp, bool Bgr, bool Alpha>
void fromYuv(const uint8_t* in, uint8_t* out, int n) {
  // n must be the pixel count the sampler was given as blockCount; any other value would read the
  // chroma from the wrong place.
  const uint8_t* pairs = in + n;
  for (int i = 0; i < n; ++i) {
    const int c = 64 * in[i];
    const int v = pairs[i & ~1];
    const int u = pairs[(i & ~1) + 1];
    // Fixed-point arithmetic in 64ths. With Y = 100, V = 148 and U = 128, red is (6400 + 10804 -
    // 9344) >> 6 = 122, green is 88 and blue is 100. Sums can fall below 0 or pass 255, hence the
    // clamp after the shift.
    const uint8_t r = clampByte((c + 73 * v - 9344) >> 6);
    const uint8_t g = clampByte((c - 37 * v - 25 * u + 7936) >> 6);
    const uint8_t b = clampByte((c + 130 * u - 16640) >> 6);
    uint8_t* p = out + i * OutBpp;
    p[0] = Bgr ? b : r;
    p[1] = g;
    p[2] = Bgr ? r : b;
    if (Alpha) p[3] = 255;
  }
}

// The luma plane already is the gray image; the chroma pairs behind it are ignored.
void yuvToGray(const uint8_t* in, uint8_t* out, int n) { std::memcpy(out, in, n); }

// Returns null for a pair it does not serve, which convertToBuffer turns into an error before any
// output is written. No YUV format is accepted as a destination.
Blitter chooseBlitter(int source, int dest) {
  if (isYuv(source)) {
    switch (dest) {
      case RGBA:
        return fromYuv<4, false, true>;
      case RGB:
        return fromYuv<3, false, false>;
      case BGR:
        return fromYuv<3, true, false>;
      case GRAY:
        return yuvToGray;
      case BGRA:
        return fromYuv<4, true, true>;
      default:
        return nullptr;
    }
  }
  switch (source) {
    case RGBA:
    case BGRA: {
      const bool same = source == dest;
      const bool swapped = (source == RGBA && dest == BGRA) || (source == BGRA && dest == RGBA);
      // convertToBuffer skips the blitter when the formats match, but a null here would still make
      // it reject the conversion.
      if (same) return copyPixels<4>;
      // Swaps bytes 0 and 2 and keeps alpha: (10, 20, 30, 40) becomes (30, 20, 10, 40).
      if (swapped) return pick<4, 2, 1, 0, 3, 4>;
      if (dest == GRAY) return source == RGBA ? toGray<4, 0, 1, 2> : toGray<4, 2, 1, 0>;
      // Three-channel destinations: same order drops A, the other order reverses too.
      const bool sameOrder = (source == RGBA && dest == RGB) || (source == BGRA && dest == BGR);
      if (dest == RGB || dest == BGR)
        return sameOrder ? pick<4, 0, 1, 2, 0, 3> : pick<4, 2, 1, 0, 0, 3>;
      return nullptr;
    }
    case RGB:
    case BGR:
      if (dest == source) return copyPixels<3>;
      if (dest == RGB || dest == BGR) return pick<3, 2, 1, 0, 0, 3>;
      if (dest == GRAY) return source == RGB ? toGray<3, 0, 1, 2> : toGray<3, 2, 1, 0>;
      return nullptr;
    case GRAY:
      switch (dest) {
        case RGBA:
        case BGRA:
          return fromGray<4, true>;
        case RGB:
        case BGR:
          return fromGray<3, false>;
        case GRAY:
          return copyPixels<1>;
        default:
          return nullptr;
      }
    default:
      return nullptr;
  }
}

// Values each pixel of a float destination receives from the normaliser.
int normalisedValues(int destFormat, int outputBpp) {
  // Slots of four floats are requested from the converter as four values even for three-channel or
  // gray formats. In other widths only the format's own channels count, so gray with an outputBpp
  // of 3 gives 1.
  switch (destFormat) {
    case RGBA:
    case BGRA:
      return 4;
    case RGB:
    case BGR:
      return outputBpp == 4 ? 4 : 3;
    case GRAY:
      return outputBpp == 4 ? 4 : 1;
    default:
      return 0;
  }
}

// The backend's pixel converters do the arithmetic; a destination whose pixels are wider than
// what the normaliser writes is filled one pixel at a time.
void normalise(const uint8_t* in, float* out, int n, int destFormat, int outputBpp,
               const float* mean, const float* normal) {
  const int values = normalisedValues(destFormat, outputBpp);
  const CV::PixelToFloatConverter convert = CV::selectPixelToFloatConverter(destFormat, values);
  if (convert == nullptr || n <= 0) return;
  // With no gap between pixels, one call handles the whole run.
  if (outputBpp == values) {
    convert(in, out, mean, normal, static_cast<size_t>(n));
    return;
  }
  // The input advances by the format's bytes and the output by the slot width. Gray into slots of
  // 3 reads bytes 0, 1, 2 and starts its writes at floats 0, 3, 6.
  const int channels = bytesPerPixel(destFormat);
  for (int i = 0; i < n; ++i) {
    convert(in + static_cast<size_t>(i) * channels, out + static_cast<size_t>(i) * outputBpp, mean,
            normal, 1);
  }
}

bool insideSource(Point p, int iw, int ih) {
  // Both limits are inclusive: with a width of 4, position 3.0 is inside and 3.2 is already
  // outside.
  return p.x >= 0.0f && p.x <= static_cast<float>(iw - 1) && p.y >= 0.0f &&
         p.y <= static_cast<float>(ih - 1);
}

}  // namespace

// Per-converter state. Every conversion writes to the same two buffers, which is why two
// conversions must not overlap on one converter.
struct ImageProcess::Inside {
  Config config;
  AlignedStorage<uint8_t> sampleBuffer;
  AlignedStorage<uint8_t> blitBuffer;
};

ImageProcess::ImageProcess(const Config& config) : mInside(std::make_unique<Inside>()) {
  mInside->config = config;
  mInside->sampleBuffer.reset(kLineBytes);
  mInside->blitBuffer.reset(kLineBytes);
}

ImageProcess::~ImageProcess() = default;

ImageProcess* ImageProcess::create(const Config& config, const Tensor* destination) {
  (void)destination;
  auto* process = new ImageProcess(config);
  // The constructor cannot report a failed buffer allocation, so it is checked here, and the
  // caller receives null instead of a half-made converter.
  if (process->mInside->sampleBuffer.get() == nullptr ||
      process->mInside->blitBuffer.get() == nullptr) {
    delete process;
    return nullptr;
  }
  return process;
}

ImageProcess* ImageProcess::create(int sourceFormat, int destFormat, const float* means,
                                   int meanCount, const float* normals, int normalCount,
                                   const Tensor* destination) {
  Config config;
  config.sourceFormat = sourceFormat;
  config.destFormat = destFormat;
  if (means != nullptr && meanCount > 0) {
    // Entries beyond the given count keep their defaults, so three means leave mean[3] at 0.
    std::copy(means, means + std::min(meanCount, 4), config.mean);
  }
  if (normals != nullptr && normalCount > 0) {
    std::copy(normals, normals + std::min(normalCount, 4), config.normal);
  }
  return create(config, destination);
}

void ImageProcess::setMatrix(const Matrix& matrix) {
  // Sampling reads this matrix directly, from destination to source. A scale of 2 therefore steps
  // two source pixels per output pixel and shrinks the image by half.
  mTransform = matrix;
  matrix.invert(&mInverse);
}

int ImageProcess::convert(const uint8_t* source, int iw, int ih, int stride, Tensor* destination) {
  if (source == nullptr || destination == nullptr) {
    NEXO_LOGF(LS_ERROR, "Tavro", "null dest or source for image process");
    return 10;
  }
  const TensorDescription* describe = TensorUtils::getDescription(destination);
  // A tensor without a backend must already have host memory, because the pixels are written
  // straight into it or copied there from the staging tensor.
  if (describe->backend == nullptr && destination->host<uint8_t>() == nullptr) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Invalid Tensor, the session may not be ready");
    return 10;
  }
  const int ow = destination->width();
  const int oh = destination->height();
  const int channels = destination->channel();
  std::unique_ptr<Tensor> staging;
  Tensor* target = destination;
  const bool offCpu = describe->backend != nullptr && describe->backend->type() != 0;
  if (offCpu) {
    staging.reset(Tensor::create({1, channels, oh, ow}, destination->getType(), nullptr,
                                 Tensor::kChannelPacked4));
  } else if (describe->format == DataFormat_NCHW) {
    // The pixel loop writes the channels of a pixel side by side, which a planar layout cannot
    // take, so the image is built in a packed tensor and rearranged afterwards.
    staging = std::make_unique<Tensor>(destination, Tensor::kChannelPacked4, true);
  }
  if (staging != nullptr) {
    if (staging->host<uint8_t>() == nullptr) return 10;
    target = staging.get();
  }
  // Packed tensors reserve four values per pixel whatever the channel count, so the slot width is
  // 4 there.
  const bool packed = TensorUtils::getDescription(target)->format == DataFormat_NC4HW4;
  const int result = convertToBuffer(source, iw, ih, stride, target->host<uint8_t>(), ow, oh,
                                     packed ? 4 : channels, 0, destination->getType());
  // Staging reaches the destination only after success; a failed conversion leaves the caller's
  // tensor as it was.
  if (staging != nullptr && result == 0) {
    if (offCpu) {
      destination->copyFromHostTensor(staging.get());
    } else {
      return convertHostLayout(staging.get(), destination) == kNoError ? 0 : 10;
    }
  }
  return result;
}

int ImageProcess::convertToBuffer(const uint8_t* source, int iw, int ih, int stride,
                                  void* destination, int ow, int oh, int outputBpp,
                                  int outputStride, ElementType type) {
  (void)outputStride;
  const Config& config = mInside->config;
  if (source == nullptr || destination == nullptr) {
    NEXO_LOGF(LS_ERROR, "Tavro", "null dest or source for image process");
    return 10;
  }
  const bool floatOutput = type.code == TypeFloat;
  if (floatOutput ? type.bits != 32 : type.bits != 8) return 10;
  const int sourceFormat = config.sourceFormat;
  const int sourceBpp = bytesPerPixel(sourceFormat);
  // For YUV sources the pixel size is 0, so the stride stays 0 and yuvPlanes takes its packed row
  // lengths.
  if (stride <= 0) stride = sourceBpp * iw;
  int destFormat = config.destFormat;
  // Bytes go directly from the blitter to the output, so the blitter itself must fill a four-byte
  // slot. Float output keeps its format, and the normaliser deals with the slot width.
  if (outputBpp == 4 && !floatOutput) destFormat = widenedFormat(destFormat);
  const Blitter blitter = chooseBlitter(sourceFormat, destFormat);
  if (blitter == nullptr) return 10;
  // The size test matters as much as the identity: with a 200-pixel source and a 300-pixel
  // destination, a straight copy would run past the row, while the other samplers repeat the edge.
  const bool fast = (mTransform.kind() & 0x0f) == 0 && iw >= ow && ih >= oh;
  const Sampler sampler = chooseSampler(sourceFormat, config.filter, fast);
  if (sampler == nullptr) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Don't support sampler for format:%d, type:%d", sourceFormat,
              config.filter);
    return 10;
  }
  const int destBpp = bytesPerPixel(destFormat);
  if (outputBpp == 0) outputBpp = destBpp;
  // Each pixel's slot must hold what the blitter or the normaliser writes into it.
  const int written = floatOutput ? normalisedValues(destFormat, outputBpp) : destBpp;
  // Together with the checks above, this settles all error returns before the loop, so nothing has
  // been written when 10 is returned.
  if (outputBpp < written || written == 0) return 10;
  if (iw <= 0 || ih <= 0) return 10;

  const int valueBytes = type.bytes();
  uint8_t* out = static_cast<uint8_t*>(destination);
  uint8_t* sampleBuffer = mInside->sampleBuffer.get();
  uint8_t* blitBuffer = mInside->blitBuffer.get();
  const bool yuv = isYuv(sourceFormat);
  for (int y = 0; y < oh; ++y) {
    for (int x0 = 0; x0 < ow; x0 += kBlockPixels) {
      // The last block of a row may be shorter: a width of 600 gives 256, 256 and 88.
      const int n = std::min(kBlockPixels, ow - x0);
      // Output rows follow each other without gaps. For y = 2, ow = 600, x0 = 256 and three floats
      // per pixel, the block starts at (1200 + 256) * 12 = 17472 bytes.
      uint8_t* block =
          out + (static_cast<size_t>(y) * ow + x0) * static_cast<size_t>(outputBpp) * valueBytes;
      uint8_t* blitTarget = floatOutput ? blitBuffer : block;
      // Equal formats need no blit, so sampling goes straight to where the blitter would have
      // written. For bytes that is the output itself.
      uint8_t* sampleTarget = sourceFormat == destFormat ? blitTarget : sampleBuffer;
      const Point start = mTransform.mapXY(static_cast<float>(x0), static_cast<float>(y));
      // The end is one past the last pixel, so dividing by n gives the step per pixel: a scale of
      // 2 takes a block at 256 from 512 to 1024, a step of 2. Positions in between are linear,
      // which matches affine transforms; a perspective one is approximated within each block.
      const Point end = mTransform.mapXY(static_cast<float>(x0 + n), static_cast<float>(y));
      const Point step{(end.x - start.x) / n, (end.y - start.y) / n};
      int u = 0;
      int v = n;
      if (config.wrap == ZERO) {
        // The pixels whose source position lies inside the image form one run along the row.
        u = n;
        v = 0;
        for (int k = 0; k < n; ++k) {
          if (insideSource({start.x + k * step.x, start.y + k * step.y}, iw, ih)) {
            // u ends as the first inside pixel and v as one past the last. With pixels 2 to 5 of 8
            // inside, u = 2 and v = 6, leaving 0, 1, 6 and 7 to be padded.
            u = std::min(u, k);
            v = k + 1;
          }
        }
        // With no pixel inside, u is still n and v is 0. Setting both to n makes the leading fill
        // cover the whole block and skips the sampler.
        if (u >= v) u = v = n;
        if (u != 0 || v < n) {
          if (yuv) {
            // Luma and chroma lie in separate parts, so the whole block is padded first and the
            // sampler then overwrites its run.
            std::memset(sampleTarget, mPaddingValue, n);
            std::memset(sampleTarget + n, kChromaPadding, 2 * ((n + 1) / 2));
          } else {
            // Padding is written in the source format before the later stages, so it is converted
            // and normalised like any pixel: a padding byte of 0 ends up as -mean * normal in a
            // float output.
            std::memset(sampleTarget, mPaddingValue, static_cast<size_t>(u) * sourceBpp);
            std::memset(sampleTarget + static_cast<size_t>(v) * sourceBpp, mPaddingValue,
                        static_cast<size_t>(n - v) * sourceBpp);
          }
        }
      }
      if (v > u) {
        // The start moves forward by u steps to match the sample index, while blockCount stays n
        // so that the chroma part keeps its place.
        SampleRequest request{
            source, sourceFormat, iw, ih, stride,      {start.x + u * step.x, start.y + u * step.y},
            step,   v - u,        u,  n,  sampleTarget};
        sampler(request);
      }
      if (sourceFormat != destFormat) blitter(sampleTarget, blitTarget, n);
      if (floatOutput) {
        // The block offset is a multiple of four bytes here, so the float access is aligned as
        // long as the caller's destination is.
        normalise(blitTarget, reinterpret_cast<float*>(block), n, destFormat, outputBpp,
                  config.mean, config.normal);
      }
    }
  }
  return 0;
}

}  // namespace Tavro::CV
