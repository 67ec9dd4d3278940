// Shape rules of the sliding-window and matrix operators: convolutions, deconvolutions, 3-D
// pooling, inner products and matrix products.

#include <cmath>
#include <cstdint>
#include <vector>

#include "base/logging.h"
#include "inference/tavro/shape/shape_registration.h"
#include "inference/tavro/shape/shape_utils.h"

namespace Tavro::shape {
namespace {

using Tensors = std::vector<Tensor*>;

// Works out output extents and rough costs for operators that slide a window over an image or
// multiply matrices. A size rule reads the operator's parameters and the input extents, writes the
// output's, and returns false to refuse the model; a refusal can come after the output was partly
// written. A cost rule reads extents from the outputs, so it needs the size rule to have succeeded
// first, and answers in millions of operations. The image rules reach N, C, H and W through
// imageOf and writeImage, so one formula serves different axis orders. The computers hold no
// state, and registerConvolutionShapes ties them to operator types.
constexpr float kMillion = 1000000.0f;
// Values of padMode() that the rules tell apart; other values mean paddings listed in the model.
// The deconvolution rule tests only for kPadSame, so kPadValid takes its general formula there.
constexpr int kPadValid = 1;
constexpr int kPadSame = 2;

// Rounds the quotient up: 7 over 2 is 3.5 and gives 4. The divisor must not be 0, which the caller
// ensures by refusing strides below 1 beforehand.
int64_t ceilDivide(int64_t a, int64_t b) {
  return static_cast<int64_t>(std::ceil(static_cast<float>(a) / static_cast<float>(b)));
}

// The result is null both for an operator with another parameter table and for a table without its
// common part, so callers test it once. Only the convolution and dilation rules let the quantized
// table through.
const Convolution2DCommon* convolutionCommon(const Op* op, bool allowQuantized) {
  if (op->main_as_Convolution2D() != nullptr) return op->main_as_Convolution2D()->common();
  if (allowQuantized && op->main_as_TfQuantizedConv2D() != nullptr) {
    return op->main_as_TfQuantizedConv2D()->common();
  }
  return nullptr;
}

// N, C, H, W of a tensor by its format; extents past its rank read as 1.
struct Image {
  int n, c, h, w;
};
// The bounds test lets low ranks be read as images: with the channel at axis 1, a tensor [8, 16]
// reads as n 8, c 16, h 1, w 1.
Image imageOf(const Tensor* t) {
  const ImageAxes axes = imageAxesOf(t);
  const auto at = [t](int i) { return i < t->dimensions() ? t->length(i) : 1; };
  return {at(0), at(axes.channel), at(axes.height), at(axes.width)};
}

// Writes [N, C, H, W] into output 0 at the positions of input 0's format.
bool writeImage(const Tensor* input, Tensor* output, int n, int c, int h, int w) {
  // imageOf can read a lower rank, but here height and width need real axes to be stored in, so
  // such an input is refused before the output is touched.
  if (input->dimensions() < 4) return false;
  copyAll(input, output);
  const ImageAxes axes = imageAxesOf(input);
  output->setLength(0, n);
  output->setLength(axes.channel, c);
  output->setLength(axes.height, h);
  output->setLength(axes.width, w);
  return true;
}

// The size rule is also inherited by DilationComputer, so a change to it reaches Dilation2D as
// well as the convolution types.
class ConvolutionComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const Convolution2DCommon* common = convolutionCommon(op, true);
    if (common == nullptr || inputs.empty() || outputs.empty()) return false;
    const Tensor* input = inputs[0];
    int kernelX = common->kernelX(), kernelY = common->kernelY();
    int outputCount = common->outputCount();
    // An output count of 0 with a second input means the weights arrive as a tensor, whose extents
    // replace the parameters: [32, 16, 3, 5] gives 32 outputs, kernelY 3 and kernelX 5.
    if (outputCount == 0 && inputs.size() >= 2) {
      if (inputs[1]->dimensions() < 4) return false;
      outputCount = inputs[1]->length(0);
      kernelY = inputs[1]->length(2);
      kernelX = inputs[1]->length(3);
    }
    const int strideX = common->strideX(), strideY = common->strideY();
    // Tested after the weight tensor had its say, so that kernel sizes from either source are
    // covered. The strides are divisors below, and kernels and dilations of at least 1 keep the
    // window extents at 1 or more.
    if (strideX <= 0 || strideY <= 0 || kernelX <= 0 || kernelY <= 0 || common->dilateX() <= 0 ||
        common->dilateY() <= 0 || outputCount < 0) {
      return false;
    }
    // Window, padding and output sizes come from the model file: work them out wide, so that no
    // value of it can overflow, and refuse what does not fit a dimension.
    const int64_t kw = int64_t{common->dilateX()} * (kernelX - 1) + 1;
    // Extent the dilated window covers: kernel 3 with dilation 2 touches 3 cells with gaps between
    // them and spans 2 * 2 + 1 = 5.
    const int64_t kh = int64_t{common->dilateY()} * (kernelY - 1) + 1;
    if (input->dimensions() < 2) return false;
    const Image in = imageOf(input);
    const int inputCount = common->inputCount();
    // The channel count may match the filter's directly or through the group: with inputCount 16
    // and group 2, inputs of 16 or 32 channels pass and 24 is refused. Weights given as a second
    // input, an inputCount of 0 and the other operator types skip this test.
    if (inputCount != 0 && in.c != inputCount && in.c != int64_t{inputCount} * common->group() &&
        inputs.size() == 1 && op->type() == OpType_Convolution) {
      NEXO_LOGF(
          LS_ERROR, "Tavro",
          "Error for compute convolution shape, inputCount:%d, group:%d, inputChannel: %d, "
          "batch:%d, width:%d, height:%d. Input data channel may be mismatch with filter channel "
          "count",
          inputCount, common->group(), in.c, in.n, in.w, in.h);
      return false;
    }
    // A window wider or taller than the padded input has no place in it: that model is refused,
    // where dividing the shortfall by the stride would round it to one output or none.
    int64_t outW, outH;
    // Here the output depends on the stride alone: width 7 with stride 2 gives 4, whatever the
    // kernel or the listed paddings.
    if (common->padMode() == kPadSame) {
      outW = ceilDivide(int64_t{in.w}, int64_t{strideX});
      outH = ceilDivide(int64_t{in.h}, int64_t{strideY});
    } else {
      int64_t w = in.w, h = in.h;
      const auto* pads = common->pads();
      if (common->padMode() == kPadValid) {
        // No padding.
      } else if (pads != nullptr && pads->size() >= 4) {
        // The four entries run top, left, bottom, right, so 1 and 3 widen the image and 0 and 2
        // heighten it. A shorter list is ignored in favour of the symmetric padX and padY.
        w += int64_t{pads->Get(1)} + pads->Get(3);
        h += int64_t{pads->Get(0)} + pads->Get(2);
      } else {
        w += 2 * int64_t{common->padX()};
        h += 2 * int64_t{common->padY()};
      }
      if (w < kw || h < kh) return false;
      // Counts the window positions that fit: width 224 padded to 230, window 7 and stride 2 give
      // 223 / 2 + 1 = 112. The division rounds down, so leftover cells at the end yield no output.
      outW = (w - kw) / strideX + 1;
      outH = (h - kh) / strideY + 1;
    }
    // Has to stand before the casts to int below, which would otherwise change a larger value.
    if (outW < 0 || outH < 0 || outW > INT32_MAX || outH > INT32_MAX) return false;
    return writeImage(input, outputs[0], in.n, outputCount, static_cast<int>(outH),
                      static_cast<int>(outW));
  }

  // Multiplies the channel pairs that are connected by the kernel's area and by the number of
  // output positions.
  float onComputeFlops(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const Convolution2DCommon* common = convolutionCommon(op, true);
    if (common == nullptr || inputs.empty() || outputs.empty()) return 0.0f;
    const Image in = imageOf(inputs[0]);
    const Image out = imageOf(outputs[0]);
    int group = common->group();
    if (op->type() == OpType_QuantizedDepthwiseConv2D) group = in.c;
    // A filter narrower than the input implies the group count, which then replaces the stored
    // one: 32 input channels over an inputCount of 16 make 2 groups. An inputCount above the
    // input's channels divides to 0, which the next test turns into 1.
    if (common->inputCount() > 0 && common->inputCount() != in.c) {
      group = in.c / common->inputCount();
    }
    if (group == 0) group = 1;
    // The channel product is formed in 64 bits and divided before it becomes a float: 32 * 64 / 2
    // = 1024.
    const float channels = static_cast<float>(int64_t{in.c} * out.c / group);
    return channels * common->kernelY() * common->kernelX() *
           (static_cast<float>(out.w) * out.h * out.n) / kMillion;
  }
};

// Sizes follow the convolution rule. The cost has no input channel factor, because each output
// channel is counted with one window per position.
class DilationComputer : public ConvolutionComputer {
 public:
  float onComputeFlops(const Op* op, const Tensors&, const Tensors& outputs) const override {
    const Convolution2DCommon* common = convolutionCommon(op, true);
    if (common == nullptr || outputs.empty()) return 0.0f;
    const Image out = imageOf(outputs[0]);
    return static_cast<float>(out.n) * out.h * out.w * out.c * common->kernelY() *
           common->kernelX() / kMillion;
  }
};

// Sizes the gradient like the weights it belongs to: outputs, inputs per group, kernelY, kernelX.
// With 32 channels in input 0, 64 in input 1, group 2 and a 3 by 3 kernel, it is [64, 16, 3, 3].
// The format is set to NCHW whatever the inputs use, since the extents are written in that order.
class FilterGradientComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const Convolution2DCommon* common = convolutionCommon(op, false);
    if (common == nullptr || inputs.size() < 2 || outputs.empty() || common->group() <= 0) {
      return false;
    }
    Tensor* output = outputs[0];
    if (!setExtents(output, {imageOf(inputs[1]).c, imageOf(inputs[0]).c / common->group(),
                             common->kernelY(), common->kernelX()})) {
      return false;
    }
    output->buffer.type = ElementType::of<float>();
    setFormat(output, DataFormat_NCHW);
    return true;
  }
};

// The output size comes from the first source that applies: an explicit shape input, then the
// same-padding rule, then the general formula, which reverses that of a convolution.
class DeconvolutionComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const Convolution2DCommon* common = convolutionCommon(op, false);
    if (common == nullptr || inputs.empty() || outputs.empty()) return false;
    // No execution takes a window, stride or dilation below 1.
    if (common->kernelX() < 1 || common->kernelY() < 1 || common->strideX() < 1 ||
        common->strideY() < 1 || common->dilateX() < 1 || common->dilateY() < 1) {
      return false;
    }
    const Tensor* input = inputs[0];
    const Image in = imageOf(input);
    // As for a convolution, the window and the paddings come from the model file: the output's
    // size is worked out wide and refused when it does not fit a dimension.
    int64_t outW = 0, outH = 0;
    bool given = false;
    // Entries 1 and 2 of the last input are height and width: {1, 64, 48, 3} asks for 64 high and
    // 48 wide. A list that is too short or has a non-positive size there falls through to the
    // computed size, while values that cannot be read refuse the operator.
    if (common->hasOutputShape()) {
      const auto shape = intValues(inputs.back());
      if (!shape) return false;
      if (shape->size() >= 3 && (*shape)[2] > 0 && (*shape)[1] > 0) {
        outW = (*shape)[2];
        outH = (*shape)[1];
        given = true;
      }
    }
    // Mirrors same padding of a convolution: width 7 with stride 2 becomes 14, and kernel and
    // paddings play no part.
    if (!given && common->padMode() == kPadSame) {
      outW = int64_t{in.w} * common->strideX();
      outH = int64_t{in.h} * common->strideY();
    } else if (!given) {
      int64_t padsW = 2 * int64_t{common->padX()}, padsH = 2 * int64_t{common->padY()};
      if (common->pads() != nullptr && common->pads()->size() >= 4) {
        padsW = int64_t{common->pads()->Get(1)} + common->pads()->Get(3);
        padsH = int64_t{common->pads()->Get(0)} + common->pads()->Get(2);
      }
      // Width 112, stride 2, kernel 7, dilation 1 and paddings of 6 in total give 2 * 111 + 6 + 1
      // - 6 = 223. A convolution of 223 or 224 cells with those values gives 112 both times, so
      // outputPads settles which one is meant.
      outW = int64_t{common->strideX()} * (int64_t{in.w} - 1) +
             int64_t{common->dilateX()} * (int64_t{common->kernelX()} - 1) + 1 - padsW;
      outH = int64_t{common->strideY()} * (int64_t{in.h} - 1) +
             int64_t{common->dilateY()} * (int64_t{common->kernelY()} - 1) + 1 - padsH;
      // The order is height, then width, as in pads.
      if (common->outputPads() != nullptr && common->outputPads()->size() >= 2) {
        outW += common->outputPads()->Get(1);
        outH += common->outputPads()->Get(0);
      }
    }
    // Paddings larger than the spread window make the result negative: width 1, kernel 1, stride 1
    // and paddings of 2 give -1, which is refused.
    if (outW < 0 || outH < 0 || outW > INT32_MAX || outH > INT32_MAX) return false;
    return writeImage(input, outputs[0], in.n, common->outputCount(), static_cast<int>(outH),
                      static_cast<int>(outW));
  }

  // Counts input positions where the convolution counts output positions, since here each input
  // cell is spread over a whole window.
  float onComputeFlops(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const Convolution2DCommon* common = convolutionCommon(op, false);
    if (common == nullptr || inputs.empty() || outputs.empty()) return 0.0f;
    const Image in = imageOf(inputs[0]);
    const Image out = imageOf(outputs[0]);
    const int group = common->group() != 0 ? common->group() : 1;
    return static_cast<float>(int64_t{in.c} * out.c / group) * common->kernelY() *
           common->kernelX() * (static_cast<float>(in.w) * in.h * in.n) / kMillion;
  }
};

// Handles however many spatial axes the rank leaves after batch and channel, not just three. Those
// two extents stay as copied from the input and the others are rewritten.
class Pool3DComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const Pool3D* param = op->main_as_Pool3D();
    if (param == nullptr || inputs.empty() || outputs.empty()) return false;
    const Tensor* input = inputs[0];
    const int n = input->dimensions();
    // Starts at axis 1, so an empty batch is accepted while an empty channel or spatial axis is
    // not.
    for (int i = 1; i < n; ++i) {
      if (input->length(i) < 1) return false;
    }
    Tensor* output = outputs[0];
    TensorUtils::copyShape(input, output, false);
    // Kernel, stride and pad entry i belong to axis first + i, so the lists need no reordering
    // between formats.
    const int first = isNHWC(input) ? 1 : 2;
    if (param->global()) {
      for (int i = 0; i < n - 2; ++i) output->setLength(first + i, 1);
    } else if (n != 2) {
      const auto* kernels = param->kernels();
      const auto* strides = param->strides();
      const auto* pads = param->pads();
      // A rank below 2 wraps round to a huge unsigned count here, and the list length tests below
      // then refuse it. A rank of 2 never gets here and keeps the input's shape.
      const size_t axes = n - 2;
      if (kernels == nullptr || strides == nullptr || kernels->size() < axes ||
          strides->size() < axes) {
        return false;
      }
      // Worked out wide: the window, strides and paddings come from the model file.
      for (size_t i = 0; i < axes; ++i) {
        const int64_t m = input->length(first + i);
        const int64_t k = kernels->Get(i), s = strides->Get(i);
        if (s <= 0) return false;
        int64_t out;
        // For 7 cells, kernel 3 and stride 2, rule 2 rounds up to 4, rule 1 without padding gives
        // 4 / 2 + 1 = 3, and rule 0 with a pad of 1 on both sides gives 6 / 2 + 1 = 4.
        if (param->padRule() == 2) {
          out = (m + s - 1) / s;
        } else if (param->padRule() == 1) {
          out = (m - k) / s + 1;
        } else if (param->padRule() == 0) {
          if (pads == nullptr || pads->size() < axes) return false;
          out = (m - k + 2 * int64_t{pads->Get(i)}) / s + 1;
        } else {
          NEXO_LOGF(LS_ERROR, "Tavro", "PoolPadType %d not support", param->padRule());
          return false;
        }
        if (out < 1 || out > INT32_MAX) return false;
        output->setLength(first + i, static_cast<int>(out));
      }
    }
    setFormat(output, formatOf(input));
    output->buffer.type = input->buffer.type;
    return true;
  }

  float onComputeFlops(const Op* op, const Tensors&, const Tensors& outputs) const override {
    const Pool3D* param = op->main_as_Pool3D();
    if (param == nullptr || outputs.empty()) return 0.0f;
    float kernel = 1.0f;
    if (param->kernels() != nullptr) {
      for (int k : *param->kernels()) kernel *= static_cast<float>(k);
    }
    return static_cast<float>(elementCountOf(outputs[0])) * kernel * SizeComputer::kMillionth;
  }
};

// Keeps the input's rank and sets the axes after the second to 1: [8, 512, 7, 7] with 1000 outputs
// becomes [8, 1000, 1, 1]. The cost is left to the base class.
class InnerProductComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    const InnerProductParam* param = op->main_as_InnerProductParam();
    if (param == nullptr || inputs.empty() || outputs.empty()) return false;
    const Tensor* input = inputs[0];
    if (input->dimensions() < 2) return false;
    Tensor* output = outputs[0];
    std::vector<int> extents(input->dimensions(), 1);
    extents[0] = input->length(0);
    extents[1] = param->outputCount();
    setExtents(output, extents);
    output->buffer.type = ElementType::of<float>();
    setFormat(output, formatOf(input));
    return true;
  }
};

struct Transposes {
  bool a = false, b = false;
};
// The two operator types keep their flags in different tables. A missing table means no
// transposes, and every path returns a value, which is why callers dereference the result
// untested.
std::optional<Transposes> transposesOf(const Op* op) {
  if (op->type() == OpType_BatchMatMul) {
    const BatchMatMulParam* param = op->main_as_BatchMatMulParam();
    if (param == nullptr) return Transposes{};
    return Transposes{param->transposeA(), param->transposeB()};
  }
  const MatMulParam* param = op->main_as_MatMulParam();
  if (param == nullptr) return Transposes{};
  return Transposes{param->transposeA(), param->transposeB()};
}

// Takes the last two axes as matrices and broadcasts those before them. For a [2, 3, 4] and b [4,
// 5] without transposes the inner extents are both 4 and the output is [2, 3, 5].
class MatMulComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    const Tensor* a = inputs[0];
    const Tensor* b = inputs[1];
    const int ra = a->dimensions(), rb = b->dimensions();
    if (ra < 2 || rb < 2) return false;
    const Transposes t = *transposesOf(op);
    const int innerA = t.a ? a->length(ra - 2) : a->length(ra - 1);
    const int innerB = t.b ? b->length(rb - 1) : b->length(rb - 2);
    if (innerA != innerB) return false;
    const int rank = std::max(ra, rb);
    const Tensor* larger = ra >= rb ? a : b;
    const Tensor* smaller = ra >= rb ? b : a;
    std::vector<int> extents(rank);
    for (int i = 0; i < rank - 2; ++i) extents[i] = larger->length(i);
    // Lines the shapes up at their last axes: for ranks 4 and 3 the shift is 1, so output axis 1
    // meets axis 0 of the smaller tensor. Axes before the shift come from the larger one alone.
    const int shift = rank - smaller->dimensions();
    for (int i = shift; i < rank - 2; ++i) {
      const int big = extents[i], small = smaller->length(i - shift);
      if (big == small) continue;
      if (big != 1 && small != 1) {
        NEXO_LOGF(LS_ERROR, "Tavro", "Don't support broadcast for MatMulOp, i0=%d, i1=%d", big,
                  small);
        return false;
      }
      // One of the two is 1 here, so the product is the other one: 1 and 7 give 7, and 1 and 0
      // give 0.
      extents[i] = big * small;
    }
    // The row count is the axis of a that was not matched, and the column count likewise that of
    // b, so each flag picks the opposite axis from the one used above.
    extents[rank - 2] = t.a ? a->length(ra - 1) : a->length(ra - 2);
    extents[rank - 1] = t.b ? b->length(rb - 2) : b->length(rb - 1);
    Tensor* output = outputs[0];
    setExtents(output, extents);
    output->buffer.type = a->buffer.type;
    setFormat(output, formatOf(a));
    return true;
  }

  // The inner extent counts from the end, so that batched products are costed too.
  float onComputeFlops(const Op* op, const Tensors& inputs, const Tensors& outputs) const override {
    if (inputs.empty() || outputs.empty()) return 0.0f;
    const Tensor* a = inputs[0];
    const Tensor* c = outputs[0];
    const int ra = a->dimensions(), rc = c->dimensions();
    if (ra < 2 || rc < 2) return 0.0f;
    const Transposes t = *transposesOf(op);
    const float k = static_cast<float>(t.a ? a->length(ra - 2) : a->length(ra - 1));
    // For the [2, 3, 5] output with inner extent 4, this is 3 * 4 * 5 = 60 per matrix, and the
    // loop multiplies in the batch of 2 to make 120, in millions.
    float cost = static_cast<float>(c->length(rc - 2)) * k * c->length(rc - 1) / kMillion;
    for (int i = 0; i < rc - 2; ++i) cost *= static_cast<float>(c->length(i));
    return cost;
  }
};

}  // namespace

// The computers are local to this file, so an operator type reaches one only through its line
// here. Types sharing a computer must also share the parameter table it reads, or have it told
// apart inside, as transposesOf does.
void registerConvolutionShapes() {
  for (int type : {OpType_Convolution, OpType_ConvolutionDepthwise, OpType_TfQuantizedConv2D,
                   OpType_QuantizedDepthwiseConv2D, OpType_DepthwiseConvInt8, OpType_ConvInt8}) {
    registerRule<ConvolutionComputer>(type);
  }
  registerRule<DilationComputer>(OpType_Dilation2D);
  registerRule<FilterGradientComputer>(OpType_Conv2DBackPropFilter);
  registerRule<DeconvolutionComputer>(OpType_Deconvolution);
  registerRule<DeconvolutionComputer>(OpType_DeconvolutionDepthwise);
  registerRule<Pool3DComputer>(OpType_Pooling3D);
  registerRule<InnerProductComputer>(OpType_InnerProduct);
  registerRule<MatMulComputer>(OpType_MatMul);
  registerRule<MatMulComputer>(OpType_BatchMatMul);
}

}  // namespace Tavro::shape
