/*
 * Turns the weight tables of a convolution model into arrays that kernels can use, and works out
 * bias, scale and padding. ConvolutionCommon::load picks a decoder by the table's encoding number;
 * the decoders for packed tables read the buffer strictly front to back, so the order of the read
 * calls is the format itself. Int8 results then either stay as they are, together with their alpha
 * list, or pass through dequantise and become floats. The two parameter getters call load and fall
 * back to plain lists in the model when it yields nothing they can use. The pad functions are
 * independent of the weights and work on tensor extents alone.
 */
#include "inference/tavro/weights/convolution_common.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "base/bit_buffer.h"
#include "base/byte_reader.h"
#include "base/logging.h"
#include "inference/tavro/core/tensor.h"
#include "inference/tavro/weights/half_float.h"

namespace Tavro {
namespace {

constexpr int kMaxWeightRank = 4;

// Bits per index into a table of n values: at least 1, 8 for 256.
int indexBits(int n) {
  // Five values need 3 bits, because 1 << 2 is only 4. A table with a single value still uses 1
  // bit.
  int bits = 1;
  while ((1 << bits) < n) ++bits;
  return bits;
}

// Bytes of `count` packed values of `bits` bits each, as the format counts them.
size_t packedBytes(int bits, int64_t count) {
  // Rounds up to whole bytes: 5 values of 3 bits are 15 bits and take 2 bytes. The double holds
  // these products exactly, as counts stay below 2^31 and widths at 32 bits or less.
  return static_cast<size_t>(
      std::ceil(static_cast<double>(bits) * static_cast<double>(count) * 0.125));
}

// Unpacks `count` values of `bits` bits (most significant bit first) from the next bytes of the
// reader. False when the reader does not hold them.
bool readPacked(rtc::ByteReader& reader, int bits, int64_t count, std::vector<uint32_t>* out) {
  // The byte count is consumed as a whole, so the next field of the table starts on a byte
  // boundary even if the packed values end in the middle of a byte.
  const std::span<const uint8_t> bytes = reader.ReadBytes(packedBytes(bits, count));
  if (!reader.ok()) return false;
  out->assign(static_cast<size_t>(count), 0);
  // A width of 0 occupies no bytes and means that all values are 0, which assign has already
  // written.
  if (bits == 0) return true;
  rtc::BitReader bitReader(bytes);
  for (int64_t i = 0; i < count; ++i) {
    if (!bitReader.ReadBits(&(*out)[static_cast<size_t>(i)], static_cast<size_t>(bits)))
      return false;
  }
  return true;
}

// Reads the rank byte and the extents. The weight count is their product, 1 for rank 0. False
// for a product that does not fit an int.
bool readShape(rtc::ByteReader& reader, int rank, std::vector<int>* shape, int64_t* count) {
  // The caller has already read the rank byte and passes its value in; only the extents, 16 bits
  // each, are taken from the reader.
  shape->clear();
  *count = 1;
  for (int i = 0; i < rank; ++i) {
    const int extent = reader.ReadU16Le();
    shape->push_back(extent);
    *count *= extent;
    // Testing after each factor keeps the product within 64 bits: it is at most 2^31 - 1 before
    // being multiplied by at most 65535. An extent of 0 makes the count 0.
    if (*count > INT32_MAX) return false;
  }
  return reader.ok();
}

// Reads a table size byte (0 meaning 256) and that many signed bytes.
bool readTable(rtc::ByteReader& reader, std::vector<int8_t>* table) {
  int n = reader.ReadU8();
  // One byte cannot express 256, hence the special case. It also means that a table holds at least
  // one value, so indexBits is not called with 0.
  if (n == 0) n = 256;
  const std::span<const uint8_t> bytes = reader.ReadBytes(static_cast<size_t>(n));
  if (!reader.ok()) return false;
  table->resize(bytes.size());
  std::memcpy(table->data(), bytes.data(), bytes.size());
  return true;
}

// A view into the model's memory, not a copy, so the table must stay alive while it is read. A
// missing buffer becomes an empty view.
std::span<const uint8_t> bufferBytes(const QuantizedWeights* table) {
  const auto* buffer = table->buffer();
  if (buffer == nullptr) return {};
  return {reinterpret_cast<const uint8_t*>(buffer->data()), buffer->size()};
}

// Dense table encoding: rank, shape, sorted value table, N bit-packed indexes.
bool decodeDense(const QuantizedWeights* table, AlignedStorage<int8_t>* weights) {
  rtc::ByteReader reader(bufferBytes(table));
  const int rank = reader.ReadU8();
  if (rank > kMaxWeightRank) NEXO_LOGF(LS_ERROR, "Tavro", "Read shape error!");
  // The dense form needs at least one extent, whereas the sparse form below accepts rank 0 as a
  // single weight.
  if (!reader.ok() || rank == 0 || rank > kMaxWeightRank) return false;
  std::vector<int> shape;
  int64_t count = 0;
  if (!readShape(reader, rank, &shape, &count)) return false;
  std::vector<int8_t> values;
  if (!readTable(reader, &values)) return false;
  // The indexes refer to the sorted order, not to the order in which the values are stored: from a
  // stored list of 7, -2, 4, index 0 selects -2.
  std::sort(values.begin(), values.end());
  const int n = static_cast<int>(values.size());
  const int bits = indexBits(n);
  std::vector<uint32_t> indexes;
  if (!readPacked(reader, bits, count, &indexes)) return false;
  weights->reset(static_cast<int>(count));
  if (count > 0 && weights->get() == nullptr) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Not enought memory");
    return false;
  }
  for (int64_t i = 0; i < count; ++i) {
    const uint32_t index = indexes[static_cast<size_t>(i)];
    // The bit width can express more indexes than there are values. With 5 values and 3 bits, 5, 6
    // and 7 can occur in the data and would read past the table.
    if (index >= static_cast<uint32_t>(n)) {
      NEXO_LOGF(LS_ERROR, "Tavro", "iNeedBits is %u\nRead quan weights error with idx:%d",
                static_cast<unsigned>(bits), static_cast<int>(index));
      // Frees the partly filled weights, so that a failed decode leaves none behind.
      weights->release();
      return false;
    }
    weights->get()[i] = values[index];
  }
  return true;
}

// Sparse encoding: rank, shape, stored count, bit-packed position steps, a value table and
// bit-packed value indexes; unlisted weights take the channel's zero code.
bool decodeSparse(const QuantizedWeights* table, AlignedStorage<int8_t>* weights) {
  rtc::ByteReader reader(bufferBytes(table));
  const int rank = reader.ReadU8();
  if (!reader.ok()) return false;
  std::vector<int> shape;
  int64_t count = 1;
  if (rank > kMaxWeightRank) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Read shape error!");
  } else if (!readShape(reader, rank, &shape, &count)) {
    return false;
  }
  // Read as signed, so a count with its top bit set turns negative and is refused by the next
  // test. Steps are unpacked into 32-bit values, which limits their width to 32.
  const int64_t stored = static_cast<int32_t>(reader.ReadU32Le());
  const int stepBits = reader.ReadU8();
  if (!reader.ok() || stored < 0 || stepBits > 32) return false;
  std::vector<uint32_t> steps;
  if (!readPacked(reader, stepBits, stored, &steps)) return false;
  std::vector<int8_t> listed;
  if (!readTable(reader, &listed)) return false;
  std::vector<int8_t> values;
  for (int8_t v : listed) {
    // Repeated values are dropped before the sort, so an index counts distinct values. A stored
    // list of 3, -1, 3 becomes -1, 3, and only the indexes 0 and 1 are valid.
    if (std::find(values.begin(), values.end(), v) == values.end()) values.push_back(v);
  }
  std::sort(values.begin(), values.end());
  std::vector<uint32_t> indexes;
  // The width follows the list as stored, repeats included. The list 3, -1, 3 is therefore indexed
  // with 2 bits, although one bit would do for its two distinct values.
  if (!readPacked(reader, indexBits(static_cast<int>(listed.size())), stored, &indexes)) {
    return false;
  }

  weights->reset(static_cast<int>(count));
  if (count > 0 && weights->get() == nullptr) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Not enought memory");
    return false;
  }
  int8_t* out = weights->get();
  // Zero is the code of unlisted weights when the alpha list does not hold exactly two entries per
  // channel; otherwise the loop below replaces it.
  std::fill(out, out + count, int8_t{0});
  const auto* alpha = table->alpha();
  const int channels = shape.empty() ? 0 : shape[0];
  if (alpha != nullptr && channels > 0 && alpha->size() == 2u * static_cast<unsigned>(channels)) {
    const int64_t perChannel = count / channels;
    for (int c = 0; c < channels; ++c) {
      const float scale = alpha->Get(2 * c + 1);
      int8_t fill = -128;
      if (scale > 1e-6f) {
        // Inverts the formula of dequantise for a real value of 0 with an offset of -128. For the
        // pair (-2, 0.02) the code is round(100) - 128 = -28, and (-28 + 128) * 0.02 - 2 gives 0
        // again. A scale too small to divide by, or a NaN, leaves the channel at -128; the clamp
        // keeps the cast to int8 in range.
        const float code = std::round(-alpha->Get(2 * c) / scale) - 128.0f;
        if (!std::isnan(code)) fill = static_cast<int8_t>(std::clamp(code, -128.0f, 127.0f));
      }
      std::fill(out + c * perChannel, out + (c + 1) * perChannel, fill);
    }
  }
  int64_t position = 0;
  for (int64_t i = 0; i < stored; ++i) {
    // Each step is the distance from the previous position, and the first counts from 0: steps 2,
    // 3, 1 address the weights 2, 5 and 6. The sum is kept in 64 bits and checked against the
    // count before each store.
    position += steps[static_cast<size_t>(i)];
    const uint32_t index = indexes[static_cast<size_t>(i)];
    if (index >= values.size()) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Read quan weights error with idx:%d", static_cast<int>(index));
      weights->release();
      return false;
    }
    if (position >= count) {
      NEXO_LOGF(LS_ERROR, "Tavro", "Read quan weights error with idx:%d",
                static_cast<int>(position));
      weights->release();
      return false;
    }
    out[position] = values[index];
  }
  return true;
}

// Reads binary16 values as little-endian byte pairs, independent of the host's byte order. An odd
// last byte is ignored, and a buffer that holds no complete value counts as failure.
bool decodeHalf(const QuantizedWeights* table, AlignedStorage<float>* weights) {
  const std::span<const uint8_t> bytes = bufferBytes(table);
  const int count = static_cast<int>(bytes.size() / 2);
  weights->reset(count);
  if (count > 0 && weights->get() == nullptr) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Alloc memory error for extract fp16 back to float");
    return false;
  }
  for (int i = 0; i < count; ++i) {
    const uint16_t half = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    weights->get()[i] = halfToFloat(half);
  }
  return count > 0;
}

using DecodedWeights = ConvolutionCommon::DecodedWeights;

// Dequantises the int8 weights per output channel into weightFloat. False when the alpha list
// cannot give a channel its factors: an empty list, or more channels than weights.
bool dequantise(const QuantizedWeights* table, DecodedWeights* holder) {
  const int count = holder->weight.size();
  const int alphaCount = holder->alpha.size();
  // This combination of settings marks tables whose alpha list holds pairs even though the
  // asymmetric flag is unset. Their near-zero quantScale would wipe out the weights, so a factor
  // of 1 takes its place further down.
  const bool legacy =
      table->encoding() == 4 && table->zeroOffset() == 0 && std::fabs(table->quantScale()) < 1e-6f;
  const bool asymmetric = table->asymmetric() != 0 || legacy;
  // Asymmetric tables store an offset and a scale per channel, so 8 alpha entries describe 4
  // channels; symmetric tables store just a scale.
  const int channels = asymmetric ? alphaCount / 2 : alphaCount;
  if (channels <= 0 || channels > count) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Alloc memory error for extract quantized int8/ Back to float");
    return false;
  }
  holder->weightFloat.reset(count);
  float* out = holder->weightFloat.get();
  if (out == nullptr) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Alloc memory error for extract quantized int8/ Back to float");
    return false;
  }
  // Weights that do not fill a whole channel stay 0: 10 weights over 3 channels give 3 per
  // channel, and the loop does not reach the last one.
  std::fill(out, out + count, 0.0f);
  const int perChannel = count / channels;
  const float factor = legacy ? 1.0f : table->quantScale();
  const float offset = table->zeroOffset() != 0 ? static_cast<float>(table->zeroOffset()) : -128.0f;
  const float* alpha = holder->alpha.get();
  const int8_t* weights = holder->weight.get();
  const bool pairs = alphaCount == 2 * channels;
  for (int c = 0; c < channels; ++c) {
    for (int j = 0; j < perChannel; ++j) {
      const int i = c * perChannel + j;
      const float q = weights[i];
      if (pairs) {
        // The pair is (minimum, scale). With offset -128, code 72 and the pair (-1, 0.01) the
        // result is (72 + 128) * 0.01 - 1 = 1, before the factor is applied.
        out[i] = ((q - offset) * alpha[2 * c + 1] + alpha[2 * c]) * factor;
      } else {
        out[i] = q * alpha[c] * factor;
      }
    }
  }
  return true;
}

// Copies a list of the model into aligned storage; false when the heap refuses.
template <typename T, typename U>
bool copyList(const flatbuffers::Vector<U>* list, AlignedStorage<T>* out) {
  // A null list counts as empty, and both succeed with nothing copied. The copy is made byte by
  // byte, so T and U must have the same size.
  const int count = list == nullptr ? 0 : static_cast<int>(list->size());
  out->reset(count);
  if (count == 0) return true;
  if (out->get() == nullptr) return false;
  std::memcpy(out->get(), list->data(), sizeof(T) * static_cast<size_t>(count));
  return true;
}

// Truncates toward zero, saturating, with NaN as 0: model values must not make the conversion
// undefined.
int64_t truncToInt(float value) {
  if (std::isnan(value)) return 0;
  // The upper bound is the largest float below 2^31, so the result also fits an int32: 1e12
  // becomes 2147483520 and -3.9 becomes -3.
  return static_cast<int64_t>(std::clamp(value, -2147483648.0f, 2147483520.0f));
}

int widthOf(const Tensor* t) { return t->width(); }
int heightOf(const Tensor* t) { return t->height(); }

}  // namespace

std::shared_ptr<DecodedWeights> ConvolutionCommon::load(const QuantizedWeights* table,
                                                        bool forceFloat, bool forceInt8) {
  if (table == nullptr) return nullptr;
  auto holder = std::make_shared<DecodedWeights>();
  bool decoded = false;
  switch (table->encoding()) {
    case 1:
      decoded = decodeDense(table, &holder->weight);
      break;
    case 2:
      decoded = decodeSparse(table, &holder->weight);
      break;
    case 3:
      // Half floats are final once expanded: this path returns without alpha or quan and leaves
      // the int8 storage empty, even under forceInt8. Callers that want int8 weights must
      // therefore test the storage and not just the holder.
      if (!decodeHalf(table, &holder->weightFloat)) return nullptr;
      return holder;
    case 4:
      // copyList also succeeds on an empty list, so the pointer is tested as well.
      decoded = copyList(table->buffer(), &holder->weight) && holder->weight.get() != nullptr;
      break;
    default:
      break;
  }
  if (!decoded || holder->weight.get() == nullptr) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Alloc memory error for extract quantized int8");
    return nullptr;
  }
  // A borrowed pointer into the model, so the table has to outlive any use made of it through the
  // holder.
  holder->quan = table;
  if (!copyList(table->alpha(), &holder->alpha)) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Alloc memory error for extract quantized int8");
    return nullptr;
  }
  if (forceInt8 || (table->keepInt8() && !forceFloat)) return holder;
  if (!dequantise(table, holder.get())) return nullptr;
  // Released only now because dequantise reads both storages. The caller gets a holder with floats
  // and the table pointer.
  holder->weight.release();
  holder->alpha.release();
  return holder;
}

void ConvolutionCommon::getConvParameters(std::shared_ptr<DecodedWeights>* holder,
                                          const Convolution2D* conv, const float** weights,
                                          int* count) {
  *weights = nullptr;
  *count = 0;
  if (conv->quantizedWeights() != nullptr) {
    *holder = load(conv->quantizedWeights(), false, false);
    // A table that keeps its int8 weights loads successfully but has no floats, and the plain
    // weight list is then used while *holder stays set. Decoded weights point into the holder, so
    // the caller must keep it for as long as it uses them.
    if (*holder != nullptr && (*holder)->weightFloat.get() != nullptr) {
      *weights = (*holder)->weightFloat.get();
      *count = (*holder)->weightFloat.size();
      return;
    }
  }
  if (conv->weight() != nullptr && conv->weight()->size() > 0) {
    *weights = conv->weight()->data();
    *count = static_cast<int>(conv->weight()->size());
  }
}

bool ConvolutionCommon::getConvInt8Parameters(const Convolution2D* conv,
                                              std::shared_ptr<DecodedWeights>* holder,
                                              const int8_t** weights, int* count, float* scale,
                                              int32_t* bias, float inputScale, float outputScale,
                                              int inputZeroPoint, int outputZeroPoint) {
  const int outputCount = conv->common() != nullptr ? conv->common()->outputCount() : 0;
  *weights = nullptr;
  *count = 0;
  // The weight count of the model, in 64 bits: a list longer than an int can count is refused
  // rather than wrapped.
  int64_t weightCount = 0;
  const Int8QuantParam* int8 = conv->int8Params();
  // The plain int8 list is taken first as a fallback. Compressed weights replace it if they decode
  // to int8; if they do not, the list remains in use.
  if (int8 != nullptr && int8->values() != nullptr && int8->values()->size() > 0) {
    *weights = int8->values()->data();
    weightCount = int8->values()->size();
  }
  const QuantizedWeights* quan = conv->quantizedWeights();
  if (quan != nullptr && quan->buffer() != nullptr) {
    *holder = load(quan, false, true);
    if (*holder != nullptr && (*holder)->weight.get() != nullptr) {
      *weights = (*holder)->weight.get();
      weightCount = (*holder)->weight.size();
    }
  }
  if (*weights == nullptr || weightCount <= 0 || weightCount > INT32_MAX) {
    *weights = nullptr;
    NEXO_LOGF(LS_ERROR, "Tavro", "ConvolutionCommon::getConvInt8Parameters: No weight data!");
    return false;
  }
  *count = static_cast<int>(weightCount);
  // Every output channel needs its own scale and bias; the lists come from the model and must
  // hold as many entries as the destinations.
  if (outputCount < 0) {
    NEXO_LOGF(LS_ERROR, "Tavro", "ConvolutionCommon::getConvInt8Parameters: No bias & scale data!");
    return false;
  }
  const size_t channels = static_cast<size_t>(outputCount);
  if (int8 != nullptr && int8->bias() != nullptr && int8->scale() != nullptr) {
    // Lists that are present but too short end the call with an error instead of falling through
    // to the float bias below.
    if (int8->bias()->size() < channels || int8->scale()->size() < channels) {
      NEXO_LOGF(LS_ERROR, "Tavro",
                "ConvolutionCommon::getConvInt8Parameters: No bias & scale data!");
      return false;
    }
    std::memcpy(bias, int8->bias()->data(), sizeof(int32_t) * channels);
    // Biases and scales given in the model are copied as they stand; the scale and zero-point
    // arguments have no effect on this path.
    std::memcpy(scale, int8->scale()->data(), sizeof(float) * channels);
    return true;
  }
  const auto* floatBias = conv->bias();
  const auto* alpha = quan != nullptr ? quan->alpha() : nullptr;
  if (floatBias != nullptr && alpha != nullptr && outputCount > 0 &&
      floatBias->size() >= channels && alpha->size() >= channels) {
    const int perChannel = *count / outputCount;
    // An argument of 0 means that the caller has no scale of its own, and the table's value is
    // used.
    if (inputScale == 0.0f) inputScale = quan->extraFloat1();
    if (outputScale == 0.0f) outputScale = quan->extraFloat2();
    for (int c = 0; c < outputCount; ++c) {
      int64_t sum = 0;
      // Sums the channel's weights because the input zero point adds the same amount to each
      // product; multiplied by the zero point, the sum gives the constant to subtract from the
      // bias.
      for (int k = 0; k < perChannel; ++k) sum += (*weights)[c * perChannel + k];
      const auto weightSum = static_cast<int32_t>(sum * inputZeroPoint);
      float a = alpha->Get(c);
      // The factor is a divisor below, so values near 0, negative ones included, are replaced by
      // 1e-6.
      if (std::fabs(a) < 1e-6f) a = 1e-6f;
      scale[c] = (inputScale / outputScale) * a;
      // Expresses the float bias in units of a * inputScale, removes the input zero point's share
      // and adds the output zero point in the same units. With scales 0.5 and 0.25, a = 0.5, a
      // float bias of 2, a weight sum of 3 and zero points 2 and 4, scale[c] is 1 and the bias is
      // 8 - 6 + 4 = 6.
      bias[c] = static_cast<int32_t>(truncToInt(floatBias->Get(c) / (a * inputScale))) - weightSum +
                static_cast<int32_t>(truncToInt(outputZeroPoint / scale[c]));
    }
    return true;
  }
  NEXO_LOGF(LS_ERROR, "Tavro", "ConvolutionCommon::getConvInt8Parameters: No bias & scale data!");
  return false;
}

std::pair<int, int> ConvolutionCommon::convolutionPad(const Tensor* input, const Tensor* output,
                                                      const Convolution2DCommon* common) {
  // Mode 2 derives the padding from the extents. A kernel of size k and dilation d covers (k - 1)
  // * d + 1 inputs; that plus the strides between outputs, minus the input extent, is the total
  // padding, and half of it goes in front. Kernel 3, stride 2, input 8 and output 4 give 3 + 6 - 8
  // = 1, so the front gets 0.
  if (common->padMode() == 2) {
    const int padX = ((common->kernelX() - 1) * common->dilateX() + 1 +
                      (widthOf(output) - 1) * common->strideX() - widthOf(input)) /
                     2;
    const int padY = ((common->kernelY() - 1) * common->dilateY() + 1 +
                      (heightOf(output) - 1) * common->strideY() - heightOf(input)) /
                     2;
    return {padX, padY};
  }
  int padX = common->padX();
  int padY = common->padY();
  if (common->pads() != nullptr && common->pads()->size() >= 2) {
    // The list is ordered y before x, the reverse of the returned pair, and takes precedence over
    // the single pad fields.
    padY = common->pads()->Get(0);
    padX = common->pads()->Get(1);
  }
  return {padX, padY};
}

std::pair<std::pair<int, int>, std::pair<int, int>> ConvolutionCommon::convolutionPadFull(
    const Tensor* input, const Tensor* output, const Convolution2DCommon* common) {
  const auto [padX, padY] = convolutionPad(input, output, common);
  // The input column that the kernel's last tap reaches for the last output, counted from the
  // unpadded left edge. Right padding is needed only if it lies past the input: with kernel 3,
  // stride 2, input 8 and output 4 it is 6 + 2 - 0 = 8, one past the last column 7, so padRight is
  // 1. The odd unit of the total thus ends up at the right or bottom.
  const int endX = (widthOf(output) - 1) * common->strideX() +
                   (common->kernelX() - 1) * common->dilateX() - padX;
  const int endY = (heightOf(output) - 1) * common->strideY() +
                   (common->kernelY() - 1) * common->dilateY() - padY;
  const int padRight = endX < widthOf(input) ? 0 : endX - widthOf(input) + 1;
  const int padBottom = endY < heightOf(input) ? 0 : endY - heightOf(input) + 1;
  return {{padX, padY}, {padRight, padBottom}};
}

std::pair<int, int> ConvolutionCommon::convolutionTransposePad(const Tensor* input,
                                                               const Tensor* output,
                                                               const Convolution2DCommon* common) {
  // Input and output swap roles: the input positions are spread by the stride, and the padding is
  // what must be trimmed to reach the output extent. Input 4, stride 2, kernel 3 and output 7 give
  // (6 + 3 - 7) / 2 = 1. Other modes use the same explicit pads as a plain convolution.
  if (common->padMode() == 2) {
    const int padX =
        ((widthOf(input) - 1) * common->strideX() + common->kernelX() - widthOf(output)) / 2;
    const int padY =
        ((heightOf(input) - 1) * common->strideY() + common->kernelY() - heightOf(output)) / 2;
    return {padX, padY};
  }
  return convolutionPad(input, output, common);
}

}  // namespace Tavro
