#pragma once

// The base of every CPU convolution execution: it keeps the operator's common parameters, finds
// the leading pads once the shapes are known, and gives the clamp that implements a fused ReLU or
// ReLU6. Resource holds weights and bias packed once and shared by an execution and its clones.
//
// Created and resized on the thread that prepares the session; executions only read what the
// resize left.

#include <algorithm>
#include <memory>
#include <vector>

#include "inference/tavro/core/backend.h"
#include "inference/tavro/core/tensor.h"
#include "inference/tavro/schema/model.h"

namespace Tavro {

struct CoreFunctions;

inline int upDiv(int x, int y) { return (x + y - 1) / y; }
inline int roundUp(int x, int y) { return upDiv(x, y) * y; }
// The smallest k >= 0 with start + k * step >= limit.
inline int firstReaching(int start, int step, int limit) {
  return start >= limit ? 0 : (limit - start + step - 1) / step;
}
// The kernel taps [begin, end) of one axis whose positions start + k * step lie in [0, extent):
// the part of a window that a clipped border pixel still reads or writes.
inline void clippedTaps(int start, int step, int kernel, int extent, int* begin, int* end) {
  *begin = std::min(kernel, firstReaching(start, step, 0));
  *end = std::min(kernel, firstReaching(start, step, extent));
}

// The most tasks a convolution splits one run into, whatever the backend's thread count.
constexpr int kMaxConvolutionThreads = 32;
// The CPU backend's thread count, clamped to [1, kMaxConvolutionThreads].
int convolutionThreads(const Backend* backend);

// The core function table of a CPU backend.
const CoreFunctions* coreOf(Backend* backend);
// An operator's name for messages; empty when it has none.
const char* opName(const Op* op);

// Whether a tensor is in the channel-packed layout (NC4HW4) with elements of `type`: what the
// convolution kernels read and write.
bool isPackedImageOf(const Tensor* tensor, ElementType type);

class CPUConvolution : public Execution {
 public:
  // Packed weights and bias in the backend's static memory, given back when the last execution
  // that shares them goes.
  struct Resource {
    std::shared_ptr<Tensor> weight;
    std::shared_ptr<Tensor> bias;
    Backend* backend = nullptr;

    Resource() = default;
    Resource(const Resource&) = delete;
    Resource& operator=(const Resource&) = delete;
    ~Resource();
  };

  CPUConvolution(const Convolution2DCommon* common, Backend* backend);

  // Sets padX and padY for the current input and output; kNotSupported unless both are NC4HW4
  // tensors of elementType(). Derived executions call it first and return what it refuses.
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;

  // The element type of the input and output that the float executions' kernels work on. The
  // int8 executions check their tensors through their quantisation and ignore this verdict.
  virtual ElementType elementType() const { return ElementType::of<float>(); }

  // {1, 1, minimum, maximum}: the full float range, [0, max] for ReLU, [0, 6] for ReLU6.
  std::vector<float> getPostParameters() const;

  // Copies `count` bias values into a new static tensor of the resource, zero-padded to the
  // channel pack. False, after a message, when no memory is left.
  static bool allocBias(Resource* resource, const float* bias, int count);

  const Convolution2DCommon* common() const { return mCommon; }
  int padX() const { return mPadX; }
  int padY() const { return mPadY; }

 protected:
  const Convolution2DCommon* mCommon;  // inside the model buffer; not owned
  int mPadX = 0;
  int mPadY = 0;
};

// The convolution parameter table of an op, or null when it has none.
const Convolution2D* convolutionParameters(const Op* op);

// The clone step of the float convolutions that share their Resource: false for an invalid
// execution or an op without convolution parameters; true without a copy when dst is null (the
// caller only asks whether a clone can be made); else dst holds what `make` builds on the op's
// common parameters.
template <class Make>
bool cloneOnCommon(bool valid, const Op* op, std::unique_ptr<Execution>* dst, Make&& make) {
  if (!valid) return false;
  if (dst == nullptr) return true;
  const Convolution2D* conv = convolutionParameters(op);
  if (conv == nullptr || conv->common() == nullptr) return false;
  *dst = make(conv->common());
  return true;
}

}  // namespace Tavro
