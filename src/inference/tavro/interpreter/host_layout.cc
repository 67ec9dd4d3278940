/*
 * Copies a tensor between host buffers of different layouts, element by element. Both tensors are
 * reduced to the same batch, channel and area coordinates, and each side turns a coordinate into
 * its own memory offset. Everything is checked before the first write, so a refused conversion
 * leaves the destination untouched.
 */
#include "inference/tavro/interpreter/host_layout.h"

#include <cstring>

#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {
namespace {

// A tensor seen as batch x channel x area, with the element offset of each (b, c, i).
struct LayoutView {
  DataFormat format;
  int batch = 1, channel = 1, area = 1;

  // In NC4HW4 four channels lie side by side at each position. With 6 channels and area 5, channel
  // 5 at position 2 of batch 0 is in block 1, lane 1: (5 + 2) * 4 + 1 = 29. The cast comes first
  // so that the products are computed in size_t.
  size_t offset(int b, int c, int i) const {
    switch (format) {
      case DataFormat_NHWC:
        return (static_cast<size_t>(b) * area + i) * channel + c;
      case DataFormat_NC4HW4: {
        const int blocks = (channel + 3) / 4;
        return ((static_cast<size_t>(b) * blocks + c / 4) * area + i) * 4 + c % 4;
      }
      default:
        return (static_cast<size_t>(b) * channel + c) * area + i;
    }
  }
};

bool knownFormat(DataFormat f) {
  return f == DataFormat_NCHW || f == DataFormat_NHWC || f == DataFormat_NC4HW4;
}

LayoutView viewOf(const Tensor* t) {
  LayoutView view{TensorUtils::getDescription(t)->format};
  const int rank = t->dimensions();
  // Missing dimensions count as 1, so a scalar is a single element.
  if (rank == 0) return view;
  view.batch = t->length(0);
  if (rank == 1) return view;
  const bool channelLast = view.format == DataFormat_NHWC;
  const int channelAxis = channelLast ? rank - 1 : 1;
  view.channel = t->length(channelAxis);
  for (int i = 1; i < rank; ++i) {
    if (i != channelAxis) view.area *= t->length(i);
  }
  return view;
}

}  // namespace

ErrorCode convertHostLayout(const Tensor* source, Tensor* destination) {
  const DataFormat from = TensorUtils::getDescription(source)->format;
  const DataFormat to = TensorUtils::getDescription(destination)->format;
  // offset treats any other format as NCHW, so unknown ones have to be refused here.
  if (!knownFormat(from) || !knownFormat(to)) return kInvalidValue;
  if (source->getType() != destination->getType() ||
      TensorUtils::elementCount(source) != TensorUtils::elementCount(destination)) {
    return kInvalidValue;
  }
  const LayoutView in = viewOf(source);
  const LayoutView out = viewOf(destination);
  // Equal counts can still split differently, as 2x3 and 3x2 do.
  if (in.batch != out.batch || in.channel != out.channel || in.area != out.area) {
    return kInvalidValue;
  }
  const size_t bytes = source->getType().bytes();
  const uint8_t* src = source->host<uint8_t>();
  uint8_t* dst = destination->host<uint8_t>();
  if (src == nullptr || dst == nullptr) return kInvalidValue;
  // Only real channels are visited. When the destination is NC4HW4 and the channel count is not a
  // multiple of 4, the spare lanes of the last block keep their previous bytes.
  for (int b = 0; b < in.batch; ++b) {
    for (int c = 0; c < in.channel; ++c) {
      for (int i = 0; i < in.area; ++i) {
        std::memcpy(dst + out.offset(b, c, i) * bytes, src + in.offset(b, c, i) * bytes, bytes);
      }
    }
  }
  return kNoError;
}

}  // namespace Tavro
