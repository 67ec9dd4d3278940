/*
 * Builds GPU compute layers that run on half-precision tensors, plus the converter that moves
 * float32 host data in and out of them. Each init function checks shapes, uploads constants and a
 * parameter record, then picks a pipeline and thread grid; it returns a layer even when it refuses
 * the arguments. The forward functions bind buffers through the shared Encode, which reports a
 * missing pipeline or buffer as not supported. Work encoded without a commit stays on the
 * context's encoder until a later flush and commit, so layers that share a context also share that
 * pending work.
 */
#include "inference/aai/gpu/metal_layers.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "base/logging.h"
#include "inference/aai/cpu/conv_params.h"
#include "inference/aai/gpu/half.h"
#include "inference/aai/toolkit/status.h"

namespace aai_gpu {
namespace {

constexpr int32_t kUnsupported = AAI_RET_ERR_NOT_SUPPORT;
// Serves both as the threadgroup size and as the divisor that turns the output extent into a group
// count, so the two stay in step.
constexpr Size3 kDepthwiseTile = {8, 8, 1};
// Threads per concat group, each standing for four values: one group covers 32 * 4 = 128 output
// values.
constexpr uint64_t kConcatQuadsPerGroup = 32;
constexpr uint64_t kReduceThreads = 32;

// Extents past the tensor's rank read as 1, so a two-dimensional tensor reports one channel
// instead of reading an unset entry.
int32_t Dim(const aai_tensor* t, int index) { return index < t->ndims ? t->dims[index] : 1; }

// Channels are packed four to a slice, rounded up: 6 channels take 2 slices, with two padding
// lanes in the last.
int32_t Slices(int32_t channels) { return (channels + 3) / 4; }

uint64_t CeilDiv(uint64_t n, uint64_t d) { return (n + d - 1) / d; }

// The float32 host data of a tensor when it holds at least `count` values, else null.
const float* FloatData(const aai_tensor* t, int64_t count) {
  // The count is tested for a negative value before it is cast to unsigned for the byte check;
  // otherwise it would turn into a huge size. Type is judged by the element size of 4 alone.
  if (t == nullptr || t->data == nullptr || t->elem_size != 4 || count < 0 || t->count < count ||
      t->byte_len < static_cast<uint64_t>(count) * 4) {
    return nullptr;
  }
  return static_cast<const float*>(t->data);
}

// Tells the two device layouts apart. From three dimensions up, values are stored as slices of
// four interleaved channels; below that they stay in host order, padded at the end to a multiple
// of four.
bool Blocked(const aai_tensor* t) { return t->ndims >= 3; }

// Halves a tensor stores on the device, padding lanes included.
int64_t StoredValues(const aai_tensor* t) { return static_cast<int64_t>(TensorBufferBytes(t) / 2); }

// Planar float32 values of `t`'s shape, as halves in its device order (padding lanes zero).
std::vector<uint16_t> ToStorageOrder(const float* values, const aai_tensor* t) {
  // The zero fill matters: the loops below write real channels and leave the spare lanes of the
  // last slice untouched.
  std::vector<uint16_t> halves(static_cast<size_t>(StoredValues(t)), 0);
  if (!Blocked(t)) {
    aai_float32_to_float16(values, halves.data(), std::min<int64_t>(t->count, halves.size()));
    return halves;
  }
  const int64_t w = Dim(t, 0);
  const int64_t h = Dim(t, 1);
  const int64_t c = Dim(t, 2);
  const int64_t slices = Slices(static_cast<int32_t>(c));
  const int64_t images = t->count / std::max<int64_t>(1, w * h * c);
  for (int64_t n = 0; n < images; ++n) {
    for (int64_t ch = 0; ch < c; ++ch) {
      for (int64_t p = 0; p < w * h; ++p) {
        // Four lanes of one pixel lie side by side, then the pixels of the slice, then the slices,
        // then the images. With w = h = 2 and c = 8, channel 5 at pixel 3 moves from planar index
        // 5 * 4 + 3 = 23 to ((1 * 4) + 3) * 4 + 1 = 29.
        const int64_t to = ((n * slices + ch / 4) * w * h + p) * 4 + ch % 4;
        halves[static_cast<size_t>(to)] = FloatToHalf(values[(n * c + ch) * w * h + p]);
      }
    }
  }
  return halves;
}

}  // namespace

// Gives the device size in bytes at two bytes per half, padding included. A 10 x 10 x 6 tensor
// needs 10 * 10 * 2 slices * 8 = 1600 bytes, and a flat tensor of 5 values needs 16. Zero is
// returned for a null tensor, a rank below 1, or outer dimensions that push the product past the
// limit.
uint64_t TensorBufferBytes(const aai_tensor* t) {
  if (t == nullptr || t->ndims < 1) return 0;
  constexpr uint64_t kLimit = uint64_t{1} << 62;
  uint64_t bytes = 0;
  if (t->ndims >= 3) {
    bytes = static_cast<uint64_t>(std::max(0, t->dims[0])) *
            static_cast<uint64_t>(std::max(0, t->dims[1])) *
            static_cast<uint64_t>((std::max(0, t->dims[2]) + 3) / 4) * 8;
    for (int i = 3; i < t->ndims && i < AAI_TENSOR_MAX_DIMS; ++i) {
      const auto extent = static_cast<uint64_t>(std::max(0, t->dims[i]));
      // Dividing the limit keeps the test itself from overflowing. An extent of 0 skips the
      // division and makes the product 0, which ends as the 8-byte minimum.
      if (extent != 0 && bytes > kLimit / extent) return 0;
      bytes *= extent;
    }
  } else {
    bytes = (static_cast<uint64_t>(std::max<int64_t>(0, t->count)) + 3) / 4 * 8;
  }
  // An empty tensor still gets one group of four halves, so the size 0 is left to mean failure.
  return bytes < 9 ? 8 : bytes;
}

// Returns the tensor's own buffer pointer without taking a reference. A null result is passed on
// to Encode, which refuses it.
DeviceBuffer* BufferOf(const aai_tensor* tensor) {
  return tensor != nullptr ? static_cast<DeviceBuffer*>(tensor->gpu_buffer) : nullptr;
}

// ---- Common ----------------------------------------------------------------------------------

void MetalLayer::Choose(const char* kernel, Size3 grid) {
  // The grid counts threads, and computeBestGroupAndLocal splits it into groups and a local size.
  // The pipeline must be prepared for that local size; when this fails the pointer is cleared, so
  // that the failure shows up in Encode as kUnsupported.
  _pipelineState = _context->pipelineWithName(kernel);
  if (_pipelineState == nullptr) return;
  _threads = Context::computeBestGroupAndLocal(_pipelineState, grid);
  if (!_pipelineState->Prepare(_threads.localSize)) _pipelineState = nullptr;
}

// Unlike Choose, this takes the number of threadgroups, not of threads, together with a local size
// the caller has fixed.
void MetalLayer::ChooseFixed(const char* kernel, Size3 groups, Size3 local) {
  _pipelineState = _context->pipelineWithName(kernel);
  if (_pipelineState == nullptr) return;
  _threads = {groups, local};
  if (!_pipelineState->Prepare(local)) _pipelineState = nullptr;
}

int32_t MetalLayer::Encode(std::initializer_list<DeviceBuffer*> buffers, bool commit) {
  return Encode(buffers, commit, _threads.globalSize, _threads.localSize);
}

int32_t MetalLayer::Encode(std::initializer_list<DeviceBuffer*> buffers, bool commit, Size3 groups,
                           Size3 local) {
  // Pipeline and buffers are checked before the encoder is touched, so a refused call leaves no
  // half-bound dispatch behind.
  if (_pipelineState == nullptr) return kUnsupported;
  for (DeviceBuffer* buffer : buffers) {
    if (buffer == nullptr) return kUnsupported;
  }
  _context->encoder_net();
  ComputeCommandEncoder* encoder = _context->currentEncoder();
  if (encoder == nullptr) return kUnsupported;
  encoder->setComputePipelineState(_pipelineState);
  int index = 0;
  // The position in the list is the binding index, so the order in each forward function must
  // match the kernel's arguments. Reordering a list would still compile but feed the kernel the
  // wrong buffers.
  for (DeviceBuffer* buffer : buffers) encoder->setBuffer(buffer, 0, index++);
  encoder->dispatchThreadgroups(groups, local);
  if (commit) {
    // The encoder is flushed before the commit. Without commit the dispatch stays pending, and
    // later layers can add to the same encoder.
    _context->flushEncoder(encoder);
    _context->commit_net();
  }
  return AAI_RET_OK;
}

// ---- Convolution -----------------------------------------------------------------------------

Ref<MetalConvLayer> MetalConvLayer::initWithSrc(const aai_tensor* src, const aai_tensor* dst,
                                                const aai_tensor* weight, Ref<Context> context,
                                                const aai_conv_params* info, int32_t activeType) {
  auto layer = Ref<MetalConvLayer>::Adopt(new MetalConvLayer(std::move(context)));
  MetalConvLayer& l = *layer;
  l._inChannel = Dim(src, 2);
  l._inSlices = Slices(l._inChannel);
  l._inW = Dim(src, 0);
  l._inH = Dim(src, 1);
  l._outChannel = Dim(dst, 2);
  l._outSlices = Slices(l._outChannel);
  l._outW = Dim(dst, 0);
  l._outH = Dim(dst, 1);
  const int32_t kx = info->kernel_w;
  const int32_t ky = info->kernel_h;
  // Depthwise: the group count is the output channels rounded up to four, or all the channels.
  const bool depthwise = info->groups > 1 && l._inChannel == l._outChannel &&
                         (info->groups == l._outSlices * 4 || info->groups == l._outChannel);
  // A 1 x 1 depthwise convolution must not land here, because its weights hold one value per
  // channel and not a full channel matrix. With 6 channels, group counts of 6 and 8 both count as
  // depthwise.
  if (kx == 1 && ky == 1 && !depthwise) {
    l._op = kPointwise;
  } else if (depthwise) {
    l._op = kDepthwise;
  } else if (kx == 3 && ky == 3) {
    l._op = k3x3;
  } else {
    l._op = kGeneral;
  }
  // One stride serves both axes; grouped convolutions other than depthwise have no kernel.
  const int64_t taps = int64_t{kx} * ky;
  // The weight tensor holds the matrix first and the bias straight after it. A 3 x 3 convolution
  // from 16 to 32 channels needs 9 * 16 * 32 = 4608 values, or 4640 with bias; the depthwise form
  // with 32 channels needs 288, or 320.
  const int64_t matrix =
      depthwise ? taps * l._outChannel : taps * l._inChannel * int64_t{l._outChannel};
  const int64_t needed = matrix + (info->has_bias != 0 ? l._outChannel : 0);
  const float* weights = FloatData(weight, needed);
  l._supported = kx >= 1 && ky >= 1 && info->stride_w >= 1 && info->stride_w == info->stride_h &&
                 info->dilation_w >= 1 && info->dilation_h >= 1 &&
                 (info->groups <= 1 || depthwise) && weights != nullptr && l._inChannel >= 1 &&
                 l._outChannel >= 1 && taps <= 65535 && activeType >= kActiveNone &&
                 activeType <= kActiveTanh;
  // Nothing below may run for refused arguments: the weight pointer may be null and the slice
  // counts may be zero. forwardWithSrc tests the same flag.
  if (!l._supported) return layer;
  l._weights = l.weightsBuffer(weights, l._inChannel, l._outChannel, info);
  // A bias buffer is made even when the convolution has none, filled with zeros, since Encode
  // refuses a null buffer and the parameter record is bound after it. Its length is rounded up to
  // whole slices.
  std::vector<uint16_t> bias(static_cast<size_t>(l._outSlices) * 4, 0);
  if (info->has_bias != 0) {
    aai_float32_to_float16(weights + matrix, bias.data(), l._outChannel);
  }
  l._bias = l._context->newDeviceBuffer(bias.size() * 2, bias.data(), kAccessShared);
  l._stride = info->stride_w;
  l._params = {l._stride,
               l._inSlices,
               l._inH,
               l._inW,
               l._outSlices,
               l._outH,
               l._outW,
               l._inW * l._inH,
               l._outW * l._outH,
               activeType,
               kx,
               ky,
               static_cast<int32_t>(taps),
               info->pad_w,
               info->pad_h,
               info->dilation_w,
               info->dilation_h};
  l._convParams = l.NewRecord(l._params);
  // Set before creatPipelineAndGrid, which reads this flag as well as _op and the output extents
  // to choose the kernel.
  l._localPreferred = l._op == kDepthwise && l._stride == 1 && kx == 3 && ky == 3;
  l.creatPipelineAndGrid();
  return layer;
}

// Reorders planar weights into the layout of the chosen kernel, so _op must be set before the
// call. Lanes beyond the real channels stay zero in both layouts.
Ref<DeviceBuffer> MetalConvLayer::weightsBuffer(const float* weights, int32_t inChannels,
                                                int32_t outChannels, const aai_conv_params* info) {
  const int64_t kx = info->kernel_w;
  const int64_t area = kx * info->kernel_h;
  std::vector<uint16_t> halves;
  if (_op == kDepthwise) {
    // Channel c, tap t at (c / 4) * A * 4 + t * 4 + c % 4.
    halves.assign(static_cast<size_t>(Slices(inChannels) * area * 4), 0);
    for (int64_t c = 0; c < inChannels; ++c) {
      for (int64_t t = 0; t < area; ++t) {
        // With 9 taps, channel 6 and tap 2 go from index 6 * 9 + 2 = 56 to 1 * 36 + 8 + 2 = 46.
        halves[static_cast<size_t>((c / 4) * area * 4 + t * 4 + c % 4)] =
            FloatToHalf(weights[c * area + t]);
      }
    }
  } else {
    // A 4 x 4 block per tap of each (output slice, input slice) pair, output lane major.
    const int64_t in_slices = Slices(inChannels);
    halves.assign(static_cast<size_t>(Slices(outChannels) * in_slices * area * 16), 0);
    for (int64_t o = 0; o < outChannels; ++o) {
      for (int64_t c = 0; c < inChannels; ++c) {
        for (int64_t t = 0; t < area; ++t) {
          // With 8 input channels and 9 taps, output 5, input 2, tap 0 is read from (5 * 8 + 2) *
          // 9 = 378. It is stored at 1 * (2 * 9 * 16) + 0 + 0 + 1 * 4 + 2 = 294.
          const int64_t to = (o / 4) * (in_slices * area * 16) + (c / 4) * (area * 16) + t * 16 +
                             (o % 4) * 4 + c % 4;
          halves[static_cast<size_t>(to)] = FloatToHalf(weights[(o * inChannels + c) * area + t]);
        }
      }
    }
  }
  return _context->newDeviceBuffer(halves.size() * 2, halves.data(), kAccessShared);
}

// Maps the operation and output size to a kernel name and a grid that fits it. The two must change
// together, because kernels of one operation can expect different grid shapes.
void MetalConvLayer::creatPipelineAndGrid() {
  const auto out_w = static_cast<uint64_t>(_outW);
  const auto out_h = static_cast<uint64_t>(_outH);
  const auto slices = static_cast<uint64_t>(_outSlices);
  const uint64_t plane = out_w * out_h;
  switch (_op) {
    case k3x3:
      // The second kernel's grid is a quarter as deep, so it is kept for outputs of at least 128
      // pixels whose slice count is a multiple of four and at least 5. A 16 x 8 output with 32
      // channels has 128 pixels and 8 slices, giving the grid 16 x 8 x 2.
      if (plane < 128 || _outSlices < 5 || _outSlices % 4 != 0) {
        _kernel = "conv3x3";
        _gridSize = {out_w, out_h, slices};
      } else {
        _kernel = "conv3x3_no_if";
        _gridSize = {out_w, out_h, CeilDiv(slices, 4)};
      }
      break;
    case kPointwise:
      // Pointwise work ignores rows and columns and counts pixels in fours. An 8 x 8 output gives
      // 16 threads across and takes conv1x1_z44; a 7 x 7 output has 49 pixels, gives 13 and takes
      // conv1x1. A single pixel has a kernel of its own, with the slices along the second axis.
      if (plane == 1) {
        _kernel = "conv1x1_1x1";
        _gridSize = {1, slices, 1};
      } else {
        _kernel = plane % 4 == 0 ? "conv1x1_z44" : "conv1x1";
        _gridSize = {CeilDiv(plane, 4), slices, 1};
      }
      break;
    case kDepthwise:
      _kernel = _localPreferred ? "conv3x3s1_dw_tiling8x8" : "conv_dw";
      _gridSize = {out_w, out_h, slices};
      break;
    default:
      _kernel = "conv";
      _gridSize = {out_w, out_h, slices};
      break;
  }
  // The tiled kernel gets whole 8 x 8 groups, rounded up at the edges: a 20 x 15 output with 8
  // slices is dispatched as 3 x 2 x 8 groups.
  if (_localPreferred) {
    ChooseFixed(
        _kernel,
        {CeilDiv(out_w, kDepthwiseTile.width), CeilDiv(out_h, kDepthwiseTile.height), slices},
        kDepthwiseTile);
  } else {
    Choose(_kernel, _gridSize);
  }
}

int32_t MetalConvLayer::forwardWithSrc(const aai_tensor* src, const aai_tensor* dst) {
  if (!_supported) return kUnsupported;
  // General and pointwise convolutions commit at once. The 3 x 3 and depthwise ones stay on the
  // encoder unless the context asks for a commit after each shader.
  const bool commit = _context->isCommitEachShader() || _op == kGeneral || _op == kPointwise;
  return Encode({BufferOf(src), BufferOf(dst), _weights.get(), _bias.get(), _convParams.get()},
                commit);
}

// Times power-of-two threadgroup sizes on the real pipeline and returns the fastest. It uses the
// layer's weights, bias and parameters with scratch input and output, so the layer must be fully
// built first.
GridThreads MetalConvLayer::testBestGroup(Size3 grid) {
  // Zero groups mean that nothing was timed: the pipeline or a scratch buffer is missing, or the
  // grid has width 1, as x starts at 2.
  GridThreads best{{0, 0, 0}, {2, 1, 1}};
  if (_pipelineState == nullptr) return best;
  Ref<DeviceBuffer> input = _context->newDeviceBuffer(
      static_cast<uint64_t>(_inSlices) * _inH * _inW * 4 * 2, kAccessPrivate);
  Ref<DeviceBuffer> output = _context->newDeviceBuffer(
      static_cast<uint64_t>(_outSlices) * _outH * _outW * 4 * 2, kAccessPrivate);
  if (!input || !output) return best;
  constexpr int kRepeats = 10;
  uint64_t best_time = 4294967295u;
  // Doubling up to, but not reaching, twice the extent includes the first power of two that covers
  // it: a depth of 5 tries 1, 2, 4 and 8.
  for (uint64_t z = 1; z < 2 * grid.depth; z *= 2) {
    for (uint64_t y = 1; y < 2 * grid.height; y *= 2) {
      for (uint64_t x = 2; x < 2 * grid.width; x *= 2) {
        if (x * y * z > _pipelineState->maxTotalThreadsPerThreadgroup()) continue;
        const Size3 local{x, y, z};
        // Group counts are rounded up so that each candidate covers the whole grid, which keeps
        // the times comparable.
        const Size3 groups{CeilDiv(grid.width, x), CeilDiv(grid.height, y), CeilDiv(grid.depth, z)};
        Ref<CommandBuffer> buffer = _context->newCmdBuffer();
        Ref<ComputeCommandEncoder> encoder = buffer->computeCommandEncoder();
        // The repeats share one command buffer, so the measured time covers ten dispatches. The
        // bindings follow the same order as in forwardWithSrc.
        for (int r = 0; r < kRepeats; ++r) {
          encoder->setComputePipelineState(_pipelineState);
          encoder->setBuffer(input.get(), 0, 0);
          encoder->setBuffer(output.get(), 0, 1);
          encoder->setBuffer(_weights.get(), 0, 2);
          encoder->setBuffer(_bias.get(), 0, 3);
          encoder->setBuffer(_convParams.get(), 0, 4);
          encoder->dispatchThreadgroups(groups, local);
        }
        encoder->endEncoding();
        const uint64_t used = _context->timeUsed(buffer.get());
        // The strict comparison keeps the earlier candidate on a tie.
        if (used < best_time) {
          best_time = used;
          best = {groups, local};
        }
      }
    }
  }
  NEXO_LOGF(LS_DEBUG, "aai", "new: %d %d %d", static_cast<int>(best.localSize.width),
            static_cast<int>(best.localSize.height), static_cast<int>(best.localSize.depth));
  return best;
}

// ---- Converter -------------------------------------------------------------------------------

Ref<MetalConverter> MetalConverter::initWithTensor(const aai_tensor* tensor, Ref<Context> context,
                                                   bool isInput) {
  auto converter = Ref<MetalConverter>::Adopt(new MetalConverter(std::move(context)));
  MetalConverter& c = *converter;
  c._isInput = isInput;
  // Flat tensors have the same order on host and device, so the converter stays without a pipeline
  // and convertWithTensor encodes nothing for them.
  if (!Blocked(tensor)) return converter;
  c._needReSort = true;
  const ConverterParams params{Dim(tensor, 0), Dim(tensor, 1), Dim(tensor, 0) * Dim(tensor, 1),
                               Dim(tensor, 2), Slices(Dim(tensor, 2))};
  c._params = c.NewRecord(params);
  c._dataNum = tensor->count;
  c._pipelineState =
      c._context->pipelineWithName(isInput ? "cvt_f_NCHW_to_NC4HW4" : "cvt_f_NC4HW4_to_NCHW");
  if (c._pipelineState != nullptr) {
    // One group spans one execution width of pixels within a single slice. At a width of 32, a 224
    // x 224 image with 3 channels has 50176 pixels and needs 1568 x 1 groups.
    const uint64_t width = c._pipelineState->threadExecutionWidth();
    c._threads = {{CeilDiv(static_cast<uint64_t>(params.size), width),
                   static_cast<uint64_t>(params.slices), 1},
                  {width, 1, 1}};
    if (!c._pipelineState->Prepare(c._threads.localSize)) c._pipelineState = nullptr;
  }
  return converter;
}

int32_t MetalConverter::convertWithTensor(const aai_tensor* tensor, DeviceBuffer* buffer,
                                          bool needFlush) {
  int32_t status = AAI_RET_OK;
  if (_needReSort) {
    DeviceBuffer* device = BufferOf(tensor);
    // The source is bound first in either direction: the planar buffer for an input, the tensor's
    // device buffer for an output.
    status = _isInput ? Encode({buffer, device, _params.get()}, false)
                      : Encode({device, buffer, _params.get()}, false);
  }
  // The flush runs even when nothing was reordered or Encode failed, because earlier layers may
  // have left work on the encoder. The status returned is still that of Encode.
  if (needFlush) {
    _context->flushEncoder(_context->currentEncoder());
    _context->commit_net();
  }
  return status;
}

int32_t MetalConverter::writeToBuffer(const aai_tensor* tensor, DeviceBuffer* buffer) {
  // Writes halves in planar order. For tensors that need reordering, convertWithTensor has to run
  // afterwards to bring them into device order.
  const int64_t count = _needReSort ? _dataNum : (tensor != nullptr ? tensor->count : 0);
  const float* data = FloatData(tensor, count);
  if (data == nullptr || buffer == nullptr || buffer->length() < static_cast<uint64_t>(count) * 2) {
    return AAI_RET_ERR_PARA;
  }
  return aai_float32_to_float16(data, static_cast<uint16_t*>(buffer->contents()), count);
}

int32_t MetalConverter::readFromBuffer(aai_tensor* tensor, DeviceBuffer* buffer) {
  if (tensor == nullptr || FloatData(tensor, tensor->count) == nullptr) return AAI_RET_ERR_PARA;
  // A tensor of one pixel is laid out alike in both orders.
  const bool reordered = _needReSort && !(Dim(tensor, 0) == 1 && Dim(tensor, 1) == 1);
  // When no reordering is needed the values come straight from the tensor's device buffer, and the
  // buffer argument is ignored and may be null.
  DeviceBuffer* from = reordered ? buffer : BufferOf(tensor);
  const int64_t count = reordered ? _dataNum : tensor->count;
  // _dataNum was fixed when the converter was built, so a tensor passed here with fewer values
  // would otherwise be written past its end.
  if (from == nullptr || count > tensor->count ||
      from->length() < static_cast<uint64_t>(count) * 2) {
    return AAI_RET_ERR_PARA;
  }
  return aai_float16_to_float32(static_cast<const uint16_t*>(from->contents()),
                                static_cast<float*>(tensor->data), count);
}

// ---- Unary, binary, matrix -------------------------------------------------------------------

Ref<MetalUnaryLayer> MetalUnaryLayer::initWithSrc(const aai_tensor* src, const aai_tensor*,
                                                  Ref<Context> context, int32_t op) {
  auto layer = Ref<MetalUnaryLayer>::Adopt(new MetalUnaryLayer(std::move(context)));
  const char* kernel = op == kOpSigmoid     ? "unary_sigmoid_x4"
                       : op == kOpHardSwish ? "unary_hardswish_x4"
                                            : nullptr;
  if (kernel == nullptr) return layer;
  // Every stored value, padding lanes included, so that no channel is left out.
  const UnaryParams params{static_cast<int32_t>(CeilDiv(StoredValues(src), 4)), {0, 0}};
  layer->_unaryParams = layer->NewRecord(params);
  // One thread handles four halves. A 10 x 10 x 6 tensor stores 800 halves, padding included,
  // which makes 200 threads.
  layer->Choose(kernel, {static_cast<uint64_t>(params.quads), 1, 1});
  return layer;
}

int32_t MetalUnaryLayer::forwardWithSrc(const aai_tensor* src, const aai_tensor* dst) {
  return Encode({BufferOf(src), BufferOf(dst), _unaryParams.get()}, false);
}

Ref<MetalBinaryLayer> MetalBinaryLayer::initWithZ(const aai_tensor* z, const aai_tensor* x,
                                                  const aai_tensor* y, Ref<Context> context,
                                                  int32_t op) {
  auto layer = Ref<MetalBinaryLayer>::Adopt(new MetalBinaryLayer(std::move(context)));
  MetalBinaryLayer& l = *layer;
  const char* kernel = op == kOpConstAdd || op == kOpAdd ? "binary_add_x1"
                       : op == kOpMul                    ? "mul_broadcast"
                                                         : nullptr;
  if (kernel == nullptr) return layer;
  // Y either has X's values or one per channel of a three-dimensional X.
  const int32_t channels = Blocked(x) ? Dim(x, 2) : 0;
  // A 1 x 1 x 64 X with 64 values in Y is not treated as per channel, since the counts agree and
  // plain elementwise work gives the same pairing.
  const bool per_channel = Blocked(x) && y->count == channels && x->count != y->count;
  if (!per_channel && y->count != x->count) return layer;
  // A device operand must be stored as X is, and X and Y must hold every value Z stores.
  const bool same_order =
      Blocked(x) == Blocked(y) &&
      (!Blocked(x) || (Dim(x, 0) == Dim(y, 0) && Dim(x, 1) == Dim(y, 1) && Dim(x, 2) == Dim(y, 2)));
  // A constant operand is exempt from the order test because the host lays it out below. The size
  // test keeps the kernel, which runs over the values Z stores, from reading past X.
  if ((op != kOpConstAdd && !per_channel && !same_order) || StoredValues(x) < StoredValues(z)) {
    return layer;
  }
  BinaryParams params{1,
                      1,
                      static_cast<int32_t>(StoredValues(z)),
                      per_channel ? 1 : Dim(y, 0) * Dim(y, 1),
                      Blocked(x) ? Dim(x, 0) * Dim(x, 1) * 4 : 0,
                      Blocked(x) ? Slices(channels) : 0};
  if (op == kOpConstAdd) {
    const float* values = FloatData(y, y->count);
    if (values == nullptr) return layer;
    l._isBias = true;
    std::vector<uint16_t> halves;
    // One value per channel, or a flat operand, is already in the right order and just needs
    // padding to a multiple of four: 6 values become 8 halves.
    if (per_channel || !Blocked(x)) {
      halves.assign(static_cast<size_t>(CeilDiv(y->count, 4) * 4), 0);
      aai_float32_to_float16(values, halves.data(), y->count);
    } else {
      halves = ToStorageOrder(values, x);  // Y has X's shape: store it in X's order
    }
    l._y = l._context->newDeviceBuffer(halves.size() * 2, halves.data(), kAccessWriteCombined);
  }
  l._binaryParams = l.NewRecord(params);
  l.Choose(kernel, {static_cast<uint64_t>(params.count), 1, 1});
  return layer;
}

int32_t MetalBinaryLayer::forwardWithZ(const aai_tensor* z, const aai_tensor* x,
                                       const aai_tensor* y) {
  // A constant Y was uploaded at construction, so the y passed here is not looked at in that case.
  DeviceBuffer* second = _isBias ? _y.get() : BufferOf(y);
  return Encode({BufferOf(x), second, BufferOf(z), _binaryParams.get()}, false);
}

Ref<MetalMatMulLayer> MetalMatMulLayer::initWithZ(const aai_tensor* z, const aai_tensor* x,
                                                  const aai_tensor* y, Ref<Context> context,
                                                  int32_t op) {
  auto layer = Ref<MetalMatMulLayer>::Adopt(new MetalMatMulLayer(std::move(context)));
  MetalMatMulLayer& l = *layer;
  if (op != kOpMatMul && op != kOpLinear) return layer;
  const MatMulParams params{Dim(x, 1), Dim(z, 0), Dim(x, 0)};
  // The matrices must be flat, with rows along the second dimension and the row counts of X and Z
  // equal.
  if (Blocked(x) || Blocked(z) || params.rowCount != Dim(z, 1)) return layer;
  if (op == kOpLinear) {
    l._isLinear = true;
    const int64_t n = int64_t{std::max(Dim(x, 0), 1)} * std::max(Dim(z, 0), 1);
    // Y carries the weight matrix followed by one bias value per output, and here the bias is
    // required. From 128 inputs to 10 outputs that is 1280 + 10 = 1290 values, which are converted
    // in one go and then split into two buffers.
    const float* values = FloatData(y, n + params.outCount);
    if (values == nullptr) return layer;
    std::vector<uint16_t> halves(static_cast<size_t>(n + params.outCount));
    aai_float32_to_float16(values, halves.data(), static_cast<int64_t>(halves.size()));
    l._weights = l._context->newDeviceBuffer(static_cast<uint64_t>(n) * 2, halves.data(),
                                             kAccessWriteCombined);
    l._bias = l._context->newDeviceBuffer(static_cast<uint64_t>(params.outCount) * 2,
                                          halves.data() + n, kAccessWriteCombined);
  } else if (y->count < int64_t{params.inCount} * params.outCount) {
    return layer;
  }
  l._params = l.NewRecord(params);
  l.Choose(op == kOpLinear ? "linear" : "matmul",
           {static_cast<uint64_t>(params.outCount), static_cast<uint64_t>(params.rowCount), 1});
  return layer;
}

int32_t MetalMatMulLayer::forwardWithZ(const aai_tensor* z, const aai_tensor* x,
                                       const aai_tensor* y) {
  if (_isLinear) {
    // The first four bindings line up with those of matmul, the weights taking the place of Y. The
    // bias comes last so that it does not shift them.
    return Encode({BufferOf(x), _weights.get(), BufferOf(z), _params.get(), _bias.get()}, true);
  }
  return Encode({BufferOf(x), BufferOf(y), BufferOf(z), _params.get()}, true);
}

// ---- Pooling, concatenation, affine, batch norm, truncation ----------------------------------

Ref<MetalPoolingLayer> MetalPoolingLayer::initWithSrc(const aai_tensor* src, const aai_tensor* dst,
                                                      Ref<Context> context, int32_t op,
                                                      const aai_pool_params* info) {
  auto layer = Ref<MetalPoolingLayer>::Adopt(new MetalPoolingLayer(std::move(context)));
  // The two strides may differ here, unlike in the convolution. Pooling works within a channel, so
  // the channel counts must agree.
  if ((op != kOpMaxPool && op != kOpAvgPool) || info->kernel_w < 1 || info->kernel_h < 1 ||
      info->stride_w < 1 || info->stride_h < 1 || Dim(src, 2) != Dim(dst, 2)) {
    return layer;
  }
  const PoolingParams params{Dim(src, 0),
                             Dim(src, 1),
                             Dim(src, 0) * Dim(src, 1),
                             Slices(Dim(src, 2)),
                             Dim(dst, 0),
                             Dim(dst, 1),
                             Dim(dst, 0) * Dim(dst, 1),
                             Slices(Dim(dst, 2)),
                             info->kernel_w,
                             info->kernel_h,
                             info->stride_w,
                             info->stride_h,
                             info->pad_w,
                             info->pad_h};
  layer->_poolingParams = layer->NewRecord(params);
  // A kernel exactly as large as the input, with no padding, reduces each slice to one pixel, as
  // with 7 x 7 on a 7 x 7 input. That case runs one group of 32 threads per slice instead of one
  // thread per output pixel.
  const bool global = info->kernel_w == Dim(src, 0) && info->kernel_h == Dim(src, 1) &&
                      info->pad_w == 0 && info->pad_h == 0;
  const auto slices = static_cast<uint64_t>(params.dstSlices);
  if (global) {
    layer->ChooseFixed(op == kOpMaxPool ? "pooling_global_max" : "pooling_global_average",
                       {1, 1, slices}, {kReduceThreads, 1, 1});
  } else {
    layer->Choose(
        op == kOpMaxPool ? "pooling_max" : "pooling_avg",
        {static_cast<uint64_t>(params.dstWidth), static_cast<uint64_t>(params.dstHeight), slices});
  }
  return layer;
}

int32_t MetalPoolingLayer::forwardWithSrc(const aai_tensor* src, const aai_tensor* dst) {
  return Encode({BufferOf(src), BufferOf(dst), _poolingParams.get()}, true);
}

Ref<MetalConcatLayer> MetalConcatLayer::initWithSrc(aai_tensor* const* src, const aai_tensor* dst,
                                                    Ref<Context> context, int32_t op, int32_t num) {
  auto layer = Ref<MetalConcatLayer>::Adopt(new MetalConcatLayer(std::move(context)));
  MetalConcatLayer& l = *layer;
  // The null test on the first source comes before its rank and dimensions are read; the loop
  // below checks the remaining sources.
  if (op != kOpConcat || (num != 3 && num != 4) || src[0] == nullptr || src[0]->ndims != 2 ||
      src[0]->dims[1] != 1) {
    return layer;
  }
  // Running ends in groups of four; a length that is no multiple of four would lose values.
  int32_t ends[4] = {};
  int64_t total = 0;
  for (int32_t i = 0; i < num; ++i) {
    if (src[i] == nullptr || src[i]->count % 4 != 0 || Blocked(src[i])) return layer;
    total += src[i]->count;
    // Lengths 128, 64 and 64 give the ends 32, 48 and 64.
    ends[i] = static_cast<int32_t>(total / 4);
  }
  if (total != dst->count) return layer;
  l._num = num;
  l._dim1_num3 = num == 3;
  l._dim1_num4 = num == 4;
  l._concatParams =
      l._context->newDeviceBuffer(static_cast<uint64_t>(num) * 4, ends, kAccessWriteCombined);
  // The output is covered in blocks of 128 values, rounded up: a length of 256 takes 2 groups, and
  // 300 takes 3.
  l.ChooseFixed(num == 3 ? "concat_dim1_num3" : "concat_dim1_num4",
                {CeilDiv(static_cast<uint64_t>(Dim(dst, 0)), kConcatQuadsPerGroup * 4), 1, 1},
                {kConcatQuadsPerGroup, 1, 1});
  return layer;
}

int32_t MetalConcatLayer::forwardWithSrc(aai_tensor* const* src, const aai_tensor* dst) {
  if (_dim1_num3) {
    return Encode(
        {BufferOf(src[0]), BufferOf(src[1]), BufferOf(src[2]), BufferOf(dst), _concatParams.get()},
        false);
  }
  // The fourth source moves the output and the parameters one index up, so each kernel needs its
  // own binding list.
  if (_dim1_num4) {
    return Encode({BufferOf(src[0]), BufferOf(src[1]), BufferOf(src[2]), BufferOf(src[3]),
                   BufferOf(dst), _concatParams.get()},
                  false);
  }
  // Reached when initWithSrc refused the sources and neither flag was set.
  return kUnsupported;
}

Ref<MetalAffineLayer> MetalAffineLayer::initWithZ(const aai_tensor* z, const aai_tensor* x,
                                                  const aai_tensor* y, Ref<Context> context,
                                                  int32_t) {
  auto layer = Ref<MetalAffineLayer>::Adopt(new MetalAffineLayer(std::move(context)));
  // Only the count of Y is checked here. Its six values are taken from its device buffer at each
  // dispatch, so they can differ between runs.
  if (y->count != 6 || Dim(x, 2) != Dim(z, 2) || !Blocked(x) || !Blocked(z)) return layer;
  const AffineParams params{Dim(x, 0), Dim(x, 1), Dim(z, 0), Dim(z, 1), Slices(Dim(z, 2))};
  layer->_params = layer->NewRecord(params);
  layer->Choose("affine", {static_cast<uint64_t>(Dim(z, 0)), static_cast<uint64_t>(Dim(z, 1)),
                           static_cast<uint64_t>(Dim(z, 2))});
  return layer;
}

int32_t MetalAffineLayer::forwardWithZ(const aai_tensor* z, const aai_tensor* x,
                                       const aai_tensor* y) {
  return Encode({BufferOf(x), BufferOf(y), BufferOf(z), _params.get()}, false);
}

Ref<MetalBatchNorm1DLayer> MetalBatchNorm1DLayer::initWithX(const aai_tensor* x,
                                                            const aai_tensor* w,
                                                            const aai_tensor* y,
                                                            Ref<Context> context, int32_t) {
  auto layer = Ref<MetalBatchNorm1DLayer>::Adopt(new MetalBatchNorm1DLayer(std::move(context)));
  MetalBatchNorm1DLayer& l = *layer;
  const float* values = FloatData(w, w->count);
  const int64_t group = w->count / 4;
  // W is cut into four equal parts, which may be longer than X but not shorter; of a longer part,
  // the values beyond X's count go unused.
  if (values == nullptr || group < x->count || y->count != x->count) return layer;
  // Four blocks (scale, shift, mean, variance), each in X's device order.
  const int64_t stored = StoredValues(x);
  std::vector<uint16_t> halves;
  halves.reserve(static_cast<size_t>(stored * 4));
  for (int g = 0; g < 4; ++g) {
    // The parts are group values apart in W but stored values apart on the device. With 510 values
    // in X and 2040 in W, they start at 0, 510, 1020 and 1530 on the host and at 0, 512, 1024 and
    // 1536 in the buffer.
    const std::vector<uint16_t> block = ToStorageOrder(values + g * group, x);
    halves.insert(halves.end(), block.begin(), block.end());
  }
  l._weights = l._context->newDeviceBuffer(halves.size() * 2, halves.data(), kAccessShared);
  const BatchNorm1DParams params{static_cast<int32_t>(stored)};
  l._params = l.NewRecord(params);
  l.Choose("bn1d", {static_cast<uint64_t>(stored), 1, 1});
  return layer;
}

int32_t MetalBatchNorm1DLayer::forwardWithX(const aai_tensor* x, const aai_tensor* y) {
  return Encode({BufferOf(x), _weights.get(), BufferOf(y), _params.get()}, true);
}

Ref<MetalTruncateLayer> MetalTruncateLayer::initWithContext(Ref<Context> context, int32_t offset,
                                                            int32_t length) {
  auto layer = Ref<MetalTruncateLayer>::Adopt(new MetalTruncateLayer(std::move(context)));
  // Offset and length are bytes, as the comparison with the buffer lengths in forwardWithSrc
  // shows, and the grid has one thread per byte. A refused range leaves _params unset, which
  // Encode later rejects.
  if (offset < 0 || length < 1) return layer;
  const TruncateParams params{offset, length};
  layer->_params = layer->NewRecord(params);
  layer->Choose("copy_byte", {static_cast<uint64_t>(length), 1, 1});
  return layer;
}

int32_t MetalTruncateLayer::forwardWithSrc(const aai_tensor* src, const aai_tensor* dst) {
  if (_params) {
    // The range is read back from the uploaded record and tested at each call, since the buffers
    // are not known at construction. Both terms are widened before the addition, so it cannot
    // overflow 32 bits. Offset 1024 with length 512 needs a source of 1536 bytes and a destination
    // of 512.
    const auto* p = static_cast<const TruncateParams*>(_params->contents());
    DeviceBuffer* in = BufferOf(src);
    DeviceBuffer* out = BufferOf(dst);
    // The copy must stay inside both buffers.
    if (in == nullptr || out == nullptr ||
        static_cast<uint64_t>(p->offset) + static_cast<uint64_t>(p->length) > in->length() ||
        static_cast<uint64_t>(p->length) > out->length()) {
      return kUnsupported;
    }
  }
  return Encode({BufferOf(src), BufferOf(dst), _params.get()}, false);
}

}  // namespace aai_gpu
