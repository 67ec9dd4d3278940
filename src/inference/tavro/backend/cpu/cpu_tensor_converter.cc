#include "inference/tavro/backend/cpu/cpu_tensor_converter.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"
#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {
namespace {

// The share of a plain copy of `bytes` bytes that caller threadIndex of threadCount makes: a run
// of whole 64-byte lines from the start of the copy, so that two threads seldom write one line.
void copyShare(uint8_t* dst, const uint8_t* src, size_t bytes, int threadIndex, int threadCount) {
  constexpr size_t kLineBytes = 64;
  const size_t lines = (bytes + kLineBytes - 1) / kLineBytes;
  const auto count = static_cast<size_t>(std::max(threadCount, 1));
  const auto index = static_cast<size_t>(std::clamp(threadIndex, 0, threadCount - 1));
  const size_t first = std::min(bytes, lines * index / count * kLineBytes);
  const size_t end = std::min(bytes, lines * (index + 1) / count * kLineBytes);
  if (end > first) std::memcpy(dst + first, src + first, end - first);
}

// Plain-side positions of the NHWC <-> NCHW transposition.
template <typename T>
void transposeChannels(const uint8_t* src, uint8_t* dst, int batch, int area, int channel,
                       bool toChannelFirst) {
  const auto* s = reinterpret_cast<const T*>(src);
  auto* d = reinterpret_cast<T*>(dst);
  for (int n = 0; n < batch; ++n) {
    for (int i = 0; i < area; ++i) {
      for (int c = 0; c < channel; ++c) {
        const size_t planar = (static_cast<size_t>(n) * channel + c) * area + i;
        const size_t last = (static_cast<size_t>(n) * area + i) * channel + c;
        if (toChannelFirst) {
          d[planar] = s[last];
        } else {
          d[last] = s[planar];
        }
      }
    }
  }
}

void transposeByWidth(const uint8_t* src, uint8_t* dst, int batch, int area, int channel, int bytes,
                      bool toChannelFirst) {
  switch (bytes) {
    case 4:
      transposeChannels<int32_t>(src, dst, batch, area, channel, toChannelFirst);
      break;
    case 2:
      transposeChannels<int16_t>(src, dst, batch, area, channel, toChannelFirst);
      break;
    case 1:
      transposeChannels<int8_t>(src, dst, batch, area, channel, toChannelFirst);
      break;
    default:
      break;
  }
}

// A packing kernel of any element width, called through its own type: the bytes are handed to it
// as the elements it was written for.
struct AnyConverter {
  LayoutConverter<float> f32 = nullptr;
  LayoutConverter<int16_t> i16 = nullptr;
  LayoutConverter<int8_t> i8 = nullptr;

  explicit operator bool() const { return f32 != nullptr || i16 != nullptr || i8 != nullptr; }
  void operator()(void* dst, const void* src, size_t area, size_t depth,
                  const int32_t areaOffset[2]) const {
    if (f32 != nullptr) {
      f32(static_cast<float*>(dst), static_cast<const float*>(src), area, depth, areaOffset);
    } else if (i16 != nullptr) {
      i16(static_cast<int16_t*>(dst), static_cast<const int16_t*>(src), area, depth, areaOffset);
    } else if (i8 != nullptr) {
      i8(static_cast<int8_t*>(dst), static_cast<const int8_t*>(src), area, depth, areaOffset);
    }
  }
};

AnyConverter chooseKernel(const CoreFunctions* core, bool unpack, bool channelLast, int bytes) {
  AnyConverter kernel;
  if (bytes == core->bytes) {
    if (unpack) {
      kernel.f32 = channelLast ? core->unpackC4ToChannelLast : core->unpackC4;
    } else {
      kernel.f32 = channelLast ? core->packC4FromChannelLast : core->packC4;
    }
  } else if (bytes == 2) {
    if (unpack) {
      kernel.i16 = channelLast ? core->unpackC4ToChannelLastInt16 : core->unpackC4Int16;
    } else {
      kernel.i16 = channelLast ? core->packC4FromChannelLastInt16 : core->packC4Int16;
    }
  } else if (bytes == 1) {
    if (unpack) {
      kernel.i8 = channelLast ? core->unpackC4ToChannelLastInt8 : core->unpackC4Int8;
    } else {
      kernel.i8 = channelLast ? core->packC4FromChannelLastInt8 : core->packC4Int8;
    }
  }
  return kernel;
}

}  // namespace

std::tuple<int, int, int> CPUTensorConverter::splitShape(const Tensor* tensor, int format) {
  const int d = tensor->dimensions();
  const int batch = d > 0 ? tensor->length(0) : 1;
  int channel = 1;
  int area = 1;
  if (format == DataFormat_NCHW || format == DataFormat_NC4HW4) {
    if (d > 1) channel = tensor->length(1);
    for (int i = 2; i < d; ++i) area *= tensor->length(i);
  } else {
    if (d > 1) channel = tensor->length(d - 1);
    for (int i = 1; i < d - 1; ++i) area *= tensor->length(i);
  }
  return {batch, area, channel};
}

ErrorCode CPUTensorConverter::convert(const Tensor* input, const Tensor* output,
                                      const CoreFunctions* core, int threadIndex, int threadCount) {
  if (core == nullptr) core = getCoreFunctions();
  if (input->buffer.host == nullptr || output->buffer.host == nullptr) return kNoError;
  const int bytes = cpuElementBytes(input, core);
  const int srcFormat = TensorUtils::getDescription(input)->format;
  const int dstFormat = TensorUtils::getDescription(output)->format;
  if (srcFormat == dstFormat || input->dimensions() < 2) {
    // One plain copy, each of the threads that share the conversion taking its run of it.
    const int size = input->size();
    if (size > 0 && input->buffer.host != output->buffer.host) {
      copyShare(output->buffer.host, input->buffer.host,
                static_cast<size_t>(size / input->getType().bytes()) * bytes, threadIndex,
                threadCount);
    }
    return kNoError;
  }
  if (srcFormat == DataFormat_UNKNOWN || dstFormat == DataFormat_UNKNOWN) {
    NEXO_LOGF(LS_ERROR, "Tavro", "unknown data format!\nsrc: %s, dst: %s",
              dataFormatName(srcFormat), dataFormatName(dstFormat));
    return kInvalidValue;
  }
  const auto [batch, area, channel] = splitShape(input, srcFormat);
  const ErrorCode code =
      convertLayout(input->buffer.host, output->buffer.host, srcFormat, dstFormat, batch, area,
                    channel, bytes, core, threadIndex, threadCount);
  if (code != kNoError) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Error in CPUTensorConver");
    return code;
  }
  return kNoError;
}

ErrorCode CPUTensorConverter::convertLayout(const uint8_t* src, uint8_t* dst, int srcFormat,
                                            int dstFormat, int batch, int area, int channel,
                                            int bytes, const CoreFunctions* core, int threadIndex,
                                            int threadCount) {
  if (core == nullptr) core = getCoreFunctions();
  if (srcFormat == dstFormat) {
    if (src != dst && src != nullptr && dst != nullptr) {
      copyShare(dst, src, static_cast<size_t>(bytes) * channel * batch * area, threadIndex,
                threadCount);
    }
    return kNoError;
  }
  if (srcFormat == DataFormat_NHWC && dstFormat == DataFormat_NCHW) {
    if (threadIndex == 0) transposeByWidth(src, dst, batch, area, channel, bytes, true);
    return kNoError;
  }
  if (srcFormat == DataFormat_NCHW && dstFormat == DataFormat_NHWC) {
    if (threadIndex == 0) transposeByWidth(src, dst, batch, area, channel, bytes, false);
    return kNoError;
  }
  if (srcFormat != DataFormat_NC4HW4 && dstFormat != DataFormat_NC4HW4) return kNoError;
  const bool unpack = srcFormat == DataFormat_NC4HW4;
  const int other = unpack ? dstFormat : srcFormat;
  if (other != DataFormat_NCHW && other != DataFormat_NHWC) return kNoError;
  const bool channelLast = other == DataFormat_NHWC || area == 1;
  const AnyConverter kernel = chooseKernel(core, unpack, channelLast, bytes);
  if (!kernel) return kNotSupported;

  const uint8_t* packedSide = unpack ? src : dst;
  const uint8_t* plainSide = unpack ? dst : src;
  auto call = [&](size_t packedStart, size_t plainStart, int count, const int32_t offsets[2]) {
    const uint8_t* p = packedSide + packedStart * bytes;
    const uint8_t* q = plainSide + plainStart * bytes;
    if (unpack) {
      kernel(const_cast<uint8_t*>(q), p, static_cast<size_t>(count), static_cast<size_t>(channel),
             offsets);
    } else {
      kernel(const_cast<uint8_t*>(p), q, static_cast<size_t>(count), static_cast<size_t>(channel),
             offsets);
    }
  };
  auto range = [&](int total) -> std::pair<int, int> {
    const int share = (total + threadCount - 1) / std::max(threadCount, 1);
    const int start = threadIndex * share;
    const int end = std::min(total, start + share);
    return {start, end};
  };
  if (channelLast) {
    const int m = other == DataFormat_NHWC ? batch * area : batch;
    const auto [start, end] = range(m);
    if (start >= end) return kNoError;
    const int32_t offsets[2] = {m, m};
    call(static_cast<size_t>(start) * 4, static_cast<size_t>(start) * channel, end - start,
         offsets);
  } else if (batch >= 2) {
    const auto [start, end] = range(batch);
    const int32_t plane = batch * area;
    const int32_t offsets[2] = {unpack ? plane : area, unpack ? area : plane};
    for (int n = start; n < end; ++n) {
      call(static_cast<size_t>(n) * area * 4, static_cast<size_t>(n) * channel * area, area,
           offsets);
    }
  } else {
    const auto [start, end] = range(area);
    if (start >= end) return kNoError;
    const int32_t offsets[2] = {area, area};
    call(static_cast<size_t>(start) * 4, static_cast<size_t>(start), end - start, offsets);
  }
  return kNoError;
}

ErrorCode CPUCast::cast(const Tensor* src, const Tensor* dst, const CPUBackend* backend) {
  const CoreFunctions* core = backend != nullptr ? backend->coreFunctions() : getCoreFunctions();
  const CoreInt8Functions* int8 =
      backend != nullptr ? backend->int8Functions() : getCoreInt8Functions();
  const int count =
      backend != nullptr ? backend->paddedElementCount(src) : TensorUtils::elementCount(src);
  if (src->buffer.host == nullptr || dst->buffer.host == nullptr || count <= 0) return kNoError;
  if (src->getType() == dst->getType()) {
    std::memcpy(dst->buffer.host, src->buffer.host,
                static_cast<size_t>(count) * cpuElementBytes(src, core));
    return kNoError;
  }
  const auto& quant = TensorUtils::getDescription(src)->quantAttr;
  if (quant == nullptr) {
    NEXO_LOGF(LS_ERROR, "Tavro", "No quant info for Cast");
    return kInvalidValue;
  }
  const int zero = static_cast<int>(quant->zero);
  const int minimum = static_cast<int>(quant->min);
  const int maximum = static_cast<int>(quant->max);
  const int pack = core->pack;
  const int quads = count / pack;
  const int tail = count % pack;
  const ElementType floatType{TypeFloat, 32, 1};
  const ElementType int8Type{TypeInt, 8, 1};
  if (src->getType() == floatType && dst->getType() == int8Type) {
    const float lane = quant->scale == 0.0f ? 0.0f : 1.0f / quant->scale;
    const float lanes[4] = {lane, lane, lane, lane};
    const auto* in = src->host<const float>();
    auto* out = dst->host<int8_t>();
    int8->floatToInt8(in, out, static_cast<size_t>(quads), lanes, minimum, maximum, zero);
    if (tail > 0) {
      float staged[4] = {0, 0, 0, 0};
      int8_t result[4] = {0, 0, 0, 0};
      std::memcpy(staged, in + quads * pack, sizeof(float) * tail);
      int8->floatToInt8(staged, result, 1, lanes, minimum, maximum, zero);
      std::memcpy(out + quads * pack, result, static_cast<size_t>(tail));
    }
    return kNoError;
  }
  if (src->getType() == int8Type && dst->getType() == floatType) {
    const float lanes[4] = {quant->scale, quant->scale, quant->scale, quant->scale};
    const auto* in = src->host<const int8_t>();
    auto* out = dst->host<float>();
    int8->int8ToFloat(out, in, lanes, static_cast<size_t>(quads), zero);
    if (tail > 0) {
      int8_t staged[4] = {0, 0, 0, 0};
      float result[4] = {0, 0, 0, 0};
      std::memcpy(staged, in + quads * pack, static_cast<size_t>(tail));
      int8->int8ToFloat(result, staged, lanes, 1, zero);
      std::memcpy(out + quads * pack, result, sizeof(float) * tail);
    }
    return kNoError;
  }
  NEXO_LOGF(LS_ERROR, "Tavro", "Don't support cast type ");
  NEXO_LOGF(LS_ERROR, "Tavro", "Error in CPUCast");
  return kNotSupported;
}

}  // namespace Tavro
