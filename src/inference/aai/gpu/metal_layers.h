// The GPU layers: each encodes one node of a compute graph onto a Context. A layer is built once,
// when the graph is prepared, from the node's tensors and parameters (weights become halves, a
// parameter record is written for its kernel, the kernel and the dispatch shape are chosen), and
// its forward operation encodes the node once per frame. MetalConverter moves tensors between
// the host's float32 planar order and the GPU's half-precision channel-blocked order.
//
// Device storage of a tensor of three or more dims: channels in slices of four, element
// (w, h, c) of image n at half index (((n * S + c / 4) * H + h) * W + w) * 4 + c % 4 with
// S = ceil(C / 4); lanes of channels C and above are padding. One or two dims: linear halves.
//
// A layer whose kernel is missing from the library, or whose shape it does not support, is still
// made, without a pipeline; its forward encodes nothing and fails with status 4. Graph thread
// only, as its Context.
#pragma once

#include <cstdint>

#include "inference/aai/gpu/context.h"
#include "inference/aai/graph/aai_cg_pool.h"
#include "inference/aai/toolkit/tensor.h"

typedef struct aai_conv_params aai_conv_params;

namespace aai_gpu {

// Parameter records, 32-bit little-endian integers as the kernels read them.
struct ConvParams {
  int32_t stride, inSlices, inH, inW, outSlices, outH, outW, inSize, outSize, activeType, kernelX,
      kernelY, kernelSize, padX, padY, dilationX, dilationY;
};
static_assert(sizeof(ConvParams) == 68);
struct ConverterParams {
  int32_t width, height, size, channel, slices;
};
static_assert(sizeof(ConverterParams) == 20);
struct UnaryParams {
  int32_t quads;
  int32_t reserved[2];
};
static_assert(sizeof(UnaryParams) == 12);
// The first four fields as the kernels of other builds read them; the last two tell the
// broadcast kernels where an element's channel is.
struct BinaryParams {
  int32_t one0, one1, count, planeY;
  int32_t planeX;   // halves per channel slice of X (W * H * 4), 0 for linear storage
  int32_t slicesX;  // channel slices of X, 0 for linear storage
};
struct MatMulParams {
  int32_t rowCount, outCount, inCount;
};
struct PoolingParams {
  int32_t srcWidth, srcHeight, srcSize, srcSlices, dstWidth, dstHeight, dstSize, dstSlices, kernelX,
      kernelY, strideX, strideY, padX, padY;
};
static_assert(sizeof(PoolingParams) == 56);
struct AffineParams {
  int32_t xWidth, xHeight, zWidth, zHeight, zSlices;
};
static_assert(sizeof(AffineParams) == 20);
struct BatchNorm1DParams {
  int32_t count;
};
struct TruncateParams {
  int32_t offset, length;
};

// Activation codes of the convolution kernels.
enum ActiveType {
  kActiveNone = 0,
  kActiveRelu = 1,
  kActiveHardSwish = 2,
  kActiveRelu6 = 3,
  kActiveHardSigmoid = 4,
  kActiveLeakyRelu = 5,
  kActiveTanh = 6,
};

// Graph operator codes the layers take.
enum LayerOp {
  kOpConstAdd = 9,
  kOpBatchNorm1D = 10,
  kOpMatMul = 14,
  kOpSigmoid = 15,
  kOpHardSwish = 21,
  kOpMaxPool = 22,
  kOpAvgPool = 23,
  kOpLinear = 25,
  kOpAdd = 27,
  kOpMul = 28,
  kOpAffine = 31,
  kOpConcat = 33,
};

// Device-buffer bytes of a tensor: W * H * ceil(C / 4) * 8 times the further dims for three or
// more dims, ceil(count / 4) * 8 otherwise, at least 8. 0 when it does not fit 63 bits.
uint64_t TensorBufferBytes(const aai_tensor* tensor);
// The tensor's device buffer, borrowed.
DeviceBuffer* BufferOf(const aai_tensor* tensor);

// Common part of every layer: the context and the dispatch.
class MetalLayer : public RefCounted {
 public:
  ComputePipelineState* pipeline() const { return _pipelineState; }
  const GridThreads& threads() const { return _threads; }

 protected:
  explicit MetalLayer(Ref<Context> context) : _context(std::move(context)) {}
  // Encodes one dispatch of `_pipelineState` with the buffers at indices 0, 1, ...; commits
  // afterwards when asked. 4 without a pipeline or a buffer, else 0.
  int32_t Encode(std::initializer_list<DeviceBuffer*> buffers, bool commit);
  int32_t Encode(std::initializer_list<DeviceBuffer*> buffers, bool commit, Size3 groups,
                 Size3 local);
  // Looks the kernel up and chooses the dispatch for `grid` threads.
  void Choose(const char* kernel, Size3 grid);
  // Chooses a fixed dispatch.
  void ChooseFixed(const char* kernel, Size3 groups, Size3 local);
  template <typename Record>
  Ref<DeviceBuffer> NewRecord(const Record& record) {
    return _context->newDeviceBuffer(sizeof(Record), &record, kAccessWriteCombined);
  }

  ComputePipelineState* _pipelineState = nullptr;  // owned by the context's cache
  Ref<Context> _context;
  GridThreads _threads;
};

class MetalConvLayer final : public MetalLayer {
 public:
  // Kinds of convolution.
  enum Kind { k3x3 = 0, kGeneral = 1, kDepthwise = 2, kPointwise = 3 };
  static Ref<MetalConvLayer> initWithSrc(const aai_tensor* src, const aai_tensor* dst,
                                         const aai_tensor* weight, Ref<Context> context,
                                         const aai_conv_params* info, int32_t activeType);
  int32_t forwardWithSrc(const aai_tensor* src, const aai_tensor* dst);
  // Halves of the weights in the kernels' order (see the .cc).
  Ref<DeviceBuffer> weightsBuffer(const float* weights, int32_t inChannels, int32_t outChannels,
                                  const aai_conv_params* info);
  void creatPipelineAndGrid();
  // Times candidate group shapes on scratch buffers and returns the fastest; a tuning aid.
  GridThreads testBestGroup(Size3 grid);

  int32_t op() const { return _op; }
  const char* kernel_name() const { return _kernel; }
  Size3 gridSize() const { return _gridSize; }
  const ConvParams& params() const { return _params; }

 private:
  explicit MetalConvLayer(Ref<Context> context) : MetalLayer(std::move(context)) {}
  int32_t _inSlices = 0, _inH = 0, _inW = 0, _inChannel = 0;
  int32_t _outSlices = 0, _outH = 0, _outW = 0, _outChannel = 0;
  int32_t _stride = 1;
  Ref<DeviceBuffer> _weights;
  Ref<DeviceBuffer> _bias;
  Ref<DeviceBuffer> _convParams;
  ConvParams _params{};
  bool _localPreferred = false;
  bool _supported = true;
  Size3 _gridSize;
  int32_t _op = 0;
  const char* _kernel = nullptr;
};

class MetalConverter final : public MetalLayer {
 public:
  static Ref<MetalConverter> initWithTensor(const aai_tensor* tensor, Ref<Context> context,
                                            bool isInput);
  // Encodes the reorder between the linear buffer and the tensor's buffer (when the tensor has
  // three or more dims), then flushes and commits when asked. 0, or 4 when a reorder is needed
  // and cannot be encoded.
  int32_t convertWithTensor(const aai_tensor* tensor, DeviceBuffer* buffer, bool needFlush);
  // Host float32 data of the tensor as halves into the linear buffer. 0 or 1.
  int32_t writeToBuffer(const aai_tensor* tensor, DeviceBuffer* buffer);
  // Halves back into the tensor's host data, after the context's wait. 0 or 1.
  int32_t readFromBuffer(aai_tensor* tensor, DeviceBuffer* buffer);
  bool needReSort() const { return _needReSort; }

 private:
  explicit MetalConverter(Ref<Context> context) : MetalLayer(std::move(context)) {}
  Ref<DeviceBuffer> _params;
  bool _isInput = false;
  bool _needReSort = false;
  int64_t _dataNum = 0;
};

class MetalUnaryLayer final : public MetalLayer {
 public:
  static Ref<MetalUnaryLayer> initWithSrc(const aai_tensor* src, const aai_tensor* dst,
                                          Ref<Context> context, int32_t op);
  int32_t forwardWithSrc(const aai_tensor* src, const aai_tensor* dst);

 private:
  using MetalLayer::MetalLayer;
  Ref<DeviceBuffer> _unaryParams;
};

class MetalBinaryLayer final : public MetalLayer {
 public:
  static Ref<MetalBinaryLayer> initWithZ(const aai_tensor* z, const aai_tensor* x,
                                         const aai_tensor* y, Ref<Context> context, int32_t op);
  int32_t forwardWithZ(const aai_tensor* z, const aai_tensor* x, const aai_tensor* y);
  bool isBias() const { return _isBias; }

 private:
  using MetalLayer::MetalLayer;
  Ref<DeviceBuffer> _binaryParams;
  Ref<DeviceBuffer> _y;
  bool _isBias = false;
};

class MetalMatMulLayer final : public MetalLayer {
 public:
  static Ref<MetalMatMulLayer> initWithZ(const aai_tensor* z, const aai_tensor* x,
                                         const aai_tensor* y, Ref<Context> context, int32_t op);
  int32_t forwardWithZ(const aai_tensor* z, const aai_tensor* x, const aai_tensor* y);

 private:
  using MetalLayer::MetalLayer;
  Ref<DeviceBuffer> _params;
  Ref<DeviceBuffer> _weights;
  Ref<DeviceBuffer> _bias;
  bool _isLinear = false;
};

class MetalPoolingLayer final : public MetalLayer {
 public:
  static Ref<MetalPoolingLayer> initWithSrc(const aai_tensor* src, const aai_tensor* dst,
                                            Ref<Context> context, int32_t op,
                                            const aai_pool_params* info);
  int32_t forwardWithSrc(const aai_tensor* src, const aai_tensor* dst);

 private:
  using MetalLayer::MetalLayer;
  Ref<DeviceBuffer> _poolingParams;
};

class MetalConcatLayer final : public MetalLayer {
 public:
  static Ref<MetalConcatLayer> initWithSrc(aai_tensor* const* src, const aai_tensor* dst,
                                           Ref<Context> context, int32_t op, int32_t num);
  int32_t forwardWithSrc(aai_tensor* const* src, const aai_tensor* dst);

 private:
  using MetalLayer::MetalLayer;
  Ref<DeviceBuffer> _concatParams;
  int32_t _num = 0;
  bool _dim1_num3 = false;
  bool _dim1_num4 = false;
};

class MetalAffineLayer final : public MetalLayer {
 public:
  static Ref<MetalAffineLayer> initWithZ(const aai_tensor* z, const aai_tensor* x,
                                         const aai_tensor* y, Ref<Context> context, int32_t op);
  int32_t forwardWithZ(const aai_tensor* z, const aai_tensor* x, const aai_tensor* y);

 private:
  using MetalLayer::MetalLayer;
  Ref<DeviceBuffer> _params;
};

class MetalBatchNorm1DLayer final : public MetalLayer {
 public:
  static Ref<MetalBatchNorm1DLayer> initWithX(const aai_tensor* x, const aai_tensor* w,
                                              const aai_tensor* y, Ref<Context> context,
                                              int32_t op);
  int32_t forwardWithX(const aai_tensor* x, const aai_tensor* y);

 private:
  using MetalLayer::MetalLayer;
  Ref<DeviceBuffer> _weights;
  Ref<DeviceBuffer> _params;
};

class MetalTruncateLayer final : public MetalLayer {
 public:
  static Ref<MetalTruncateLayer> initWithContext(Ref<Context> context, int32_t offset,
                                                 int32_t length);
  int32_t forwardWithSrc(const aai_tensor* src, const aai_tensor* dst);

 private:
  using MetalLayer::MetalLayer;
  Ref<DeviceBuffer> _params;
};

}  // namespace aai_gpu
