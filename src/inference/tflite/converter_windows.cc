// The readers of the windowed operators: convolutions (plain, depthwise and transposed), fully
// connected rows, average and max pools and means.

#include <algorithm>
#include <span>

#include "inference/tflite/converter.h"

namespace nexo::tflite::internal {
namespace {

// Converts windowed operators by one common course: check the operands, read shapes and constants,
// settle the padding, compare the resulting size with the declared output, then look up the source
// and emit. The engine gets explicit pad amounts, so SAME and VALID are resolved to counts before
// and after each axis first. Weights are rearranged into the engine's order, and the tensor named
// by twin_ gets twice the channels. The emit helpers register the result in values_, where the
// next operator's reader finds it.
std::unique_ptr<Tavro::Convolution2DCommonT> windowOf(int kw, int kh, int strideW, int strideH,
                                                      AxisPad padH, AxisPad padW) {
  auto common = std::make_unique<Tavro::Convolution2DCommonT>();
  common->kernelX = kw;
  common->kernelY = kh;
  common->strideX = strideW;
  common->strideY = strideH;
  // Both leading pads come first, then both trailing ones, height before width: 0 and 1 down with
  // 2 and 3 across give {0, 2, 1, 3}.
  common->pads = {padH.before, padW.before, padH.after, padW.after};
  return common;
}

// The window options of a convolution, from the option slots of its kind.
Window WindowOf(const Operator& op, bool depthwise) {
  const auto& o = op.options;
  Window w;
  // The two kinds keep the same settings in different slots. `depthwise` alone is the parameter,
  // while before :: it names the scope of the slot constants, since lookup there skips variables.
  w.padding = o[depthwise ? depthwise::kPadding : conv::kPadding];
  w.strideW = o[depthwise ? depthwise::kStrideW : conv::kStrideW];
  w.strideH = o[depthwise ? depthwise::kStrideH : conv::kStrideH];
  w.dilationW = o[depthwise ? depthwise::kDilationW : conv::kDilationW];
  w.dilationH = o[depthwise ? depthwise::kDilationH : conv::kDilationH];
  w.activation = o[depthwise ? depthwise::kActivation : conv::kActivation];
  return w;
}

// A transposed convolution's three int32 options: padding, stride across, stride down.
void TransposedOptions(std::span<const uint8_t> bytes, int32_t* options) {
  // Joining single bytes makes the result independent of the host's byte order and of alignment:
  // 02 00 00 00 gives 2. The top byte is made unsigned before its shift, because 128 or more
  // shifted by 24 does not fit an int. The caller has to make sure that 12 bytes are there.
  for (int i = 0; i < 3; ++i) {
    const uint8_t* b = bytes.data() + 4 * i;
    options[i] =
        static_cast<int32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
  }
}

// TFLite [out][kh][kw][in] to the engine's [in][out][kh][kw], with a negated copy first for the
// output's twin.
Weights TransposedWeights(bool twin, const Kernel& kernel, const std::vector<float>& weights,
                          const std::vector<float>& bias) {
  const int outputs = kernel.outputs, kh = kernel.kh, kw = kernel.kw, inputs = kernel.inputs;
  const int count = twin ? 2 : 1;
  const int total = count * outputs;
  Weights w;
  // Widening the first factor makes the whole product run in size_t instead of int.
  w.weights.resize(static_cast<size_t>(inputs) * total * kh * kw);
  w.bias.resize(static_cast<size_t>(total));
  for (int copy = 0; copy < count; ++copy) {
    // Copy 0 is the negated one, so one output channel x becomes the pair -x, x. The bias takes
    // the same sign as the weights; otherwise the twin would not be the exact negative.
    const float sign = twin && copy == 0 ? -1.0f : 1.0f;
    for (int oc = 0; oc < outputs; ++oc) {
      const int dst = copy * outputs + oc;
      w.bias[dst] = sign * bias[oc];
      for (int ic = 0; ic < inputs; ++ic) {
        for (int ky = 0; ky < kh; ++ky) {
          for (int kx = 0; kx < kw; ++kx) {
            // With 2 inputs, 3 outputs, a 2 x 2 kernel and no twin, the weight for ic = 1, oc = 2,
            // ky = 0, kx = 1 is read at ((2 * 2 + 0) * 2 + 1) * 2 + 1 = 19 and written at ((1 * 3
            // + 2) * 2 + 0) * 2 + 1 = 21.
            w.weights[((static_cast<size_t>(ic) * total + dst) * kh + ky) * kw + kx] =
                sign * weights[((static_cast<size_t>(oc) * kh + ky) * kw + kx) * inputs + ic];
          }
        }
      }
    }
  }
  return w;
}

}  // namespace

std::optional<Kernel> Converter::convolutionKernel(const Operator& op, bool depthwise,
                                                   const Window& window, const Image& in,
                                                   const Image& out, size_t weights, size_t bias) {
  const auto& wshape = tensor(op.inputs[1]).shape;
  const Window& w = window;
  // The rank is tested first because the code below indexes wshape up to 3.
  if (wshape.size() != 4 || w.strideW <= 0 || w.strideH <= 0 || w.dilationW <= 0 ||
      w.dilationH <= 0 || w.strideW > 64 || w.strideH > 64 || w.dilationW > 64 ||
      w.dilationH > 64) {
    fail("convolution " + tensor(op.outputs[0]).name + " has a bad window");
    return std::nullopt;
  }
  // Plain weights are [out][kh][kw][in], depthwise ones [1][kh][kw][channels], so the output count
  // sits at opposite ends: {32, 3, 3, 16} gives 32 outputs of 16 inputs, {1, 3, 3, 32} gives 32
  // outputs of one input each.
  const Kernel k{wshape[1], wshape[2], depthwise ? wshape[3] : wshape[0],
                 depthwise ? 1 : wshape[3]};
  // With the limits above, a dilated kernel spans at most (64 - 1) * 64 + 1 = 4033 pixels. The
  // value counts have to match the shape because the weights are later indexed by these extents. A
  // bias count of 0 stands for an absent bias and passes.
  if (k.kh <= 0 || k.kw <= 0 || k.kh > 64 || k.kw > 64 || k.outputs != out.c ||
      weights != static_cast<size_t>(elementCount(wshape)) ||
      (depthwise ? wshape[0] != 1 || k.outputs != in.c : k.inputs != in.c) ||
      (bias != 0 && static_cast<int>(bias) != k.outputs)) {
    fail("convolution " + tensor(op.outputs[0]).name +
         " has weights that do not fit its input and output" +
         (depthwise && k.outputs != in.c ? " (depth multipliers are not converted)" : ""));
    return std::nullopt;
  }
  return k;
}

bool Converter::windowPadding(const Operator& op, const Window& window, const Kernel& kernel,
                              const Image& in, const Image& out, AxisPad* padH, AxisPad* padW) {
  const Window& w = window;
  // The map is keyed by the padded tensor, which is the operator's own input, while `in` measures
  // the tensor before the pad. Taking one without the other would count the padding twice or not
  // at all.
  if (const auto folded = foldedPads_.find(op.inputs[0]); folded != foldedPads_.end()) {
    // Only VALID convolutions read a folded pad.
    *padH = folded->second.h;
    *padW = folded->second.w;
  } else if (w.padding == static_cast<int>(Padding::kSame)) {
    *padH = samePadding(in.h, kernel.kh, w.strideH, w.dilationH);
    *padW = samePadding(in.w, kernel.kw, w.strideW, w.dilationW);
  } else if (w.padding != static_cast<int>(Padding::kValid)) {
    return fail("padding " + std::to_string(w.padding) + " is not converted");
  }
  // For VALID the pads are still what the caller passed in. For example, 224 pixels under a kernel
  // of 3 and stride 2 have SAME pads of 0 and 1, and (224 + 1 - 3) / 2 + 1 = 112 has to be the
  // declared size.
  if (windowOutput(in.h, *padH, kernel.kh, w.strideH, w.dilationH) != out.h ||
      windowOutput(in.w, *padW, kernel.kw, w.strideW, w.dilationW) != out.w) {
    return fail("convolution " + tensor(op.outputs[0]).name + " does not give its output's size");
  }
  return true;
}

std::unique_ptr<Tavro::Convolution2DCommonT> Converter::convolutionCommon(
    const Window& window, const Kernel& kernel, bool depthwise, int copies, AxisPad padH,
    AxisPad padW, const Image& in) {
  const Window& w = window;
  auto common = windowOf(kernel.kw, kernel.kh, w.strideW, w.strideH, padH, padW);
  common->dilateX = w.dilationW;
  common->dilateY = w.dilationH;
  // A depthwise Kernel has inputs = 1, but the engine's field takes the channel count of the whole
  // picture. The group count below is the same number, so each group has one input and, as
  // convolutionKernel() has checked, one output.
  common->inputCount = depthwise ? in.c : kernel.inputs;
  common->outputCount = copies * kernel.outputs;
  common->group = depthwise ? in.c : 1;
  const int act = w.activation;
  if (act == static_cast<int>(Activation::kRelu)) common->relu = true;
  if (act == static_cast<int>(Activation::kRelu6)) common->relu6 = true;
  if (act != static_cast<int>(Activation::kNone) && !common->relu && !common->relu6) {
    fail("fused activation " + std::to_string(act) + " is not converted");
    return nullptr;
  }
  // An activation would break the mirror between the two copies: for x = 2 the twin is -2, which
  // ReLU turns into 0.
  if (copies == 2 && act != static_cast<int>(Activation::kNone)) {
    fail("the output's logits pass an activation; no background channel can be added");
    return nullptr;
  }
  return common;
}

bool Converter::convolution(const Operator& op, bool depthwise) {
  if (!operands(op, 2, 3, 1, "convolution")) return false;
  // A folded pad is stepped over: the picture size and the source tensor are both taken from the
  // pad's input, and the pad amounts reach the operator through windowPadding().
  const auto folded = foldedPads_.find(op.inputs[0]);
  const int x = folded != foldedPads_.end() ? folded->second.input : op.inputs[0];
  const auto in = image(x);
  const auto out = image(op.outputs[0]);
  auto weights = floats(op.inputs[1]);
  auto bias = floats(op.inputs.size() > 2 ? op.inputs[2] : -1);
  if (!in || !out || !weights || !bias) return false;
  const Window window = WindowOf(op, depthwise);
  const auto kernel =
      convolutionKernel(op, depthwise, window, *in, *out, weights->size(), bias->size());
  if (!kernel) return false;
  AxisPad padH, padW;
  if (!windowPadding(op, window, *kernel, *in, *out, &padH, &padW)) return false;
  const bool twin = op.outputs[0] == twin_;
  // The input's folding goes only into a convolution that reads the network's input. Comparing x
  // instead of op.inputs[0] recognises that convolution behind a folded pad too.
  Weights tavro =
      convolutionWeights(depthwise, x == input_ && foldInput_, twin, *kernel, *weights, *bias);
  auto common = convolutionCommon(window, *kernel, depthwise, twin ? 2 : 1, padH, padW, *in);
  if (!common) return false;
  const auto source = value(x);
  if (!source) return false;
  // The fused activation already travels inside `common`, so no activation() call follows as it
  // does after the pools.
  emitConvolution(depthwise ? Tavro::OpType_ConvolutionDepthwise : Tavro::OpType_Convolution,
                  *source, op.outputs[0], std::move(common), std::move(tavro.weights),
                  std::move(tavro.bias));
  return true;
}

// FULLY_CONNECTED of one row: a 1 x 1 convolution over a one-pixel picture of the row.
bool Converter::readFullyConnected(const Operator& op) {
  if (!operands(op, 2, 3, 1, "fully connected operator")) return false;
  const int x = op.inputs[0];
  const auto& inShape = tensor(x).shape;
  const auto& outShape = tensor(op.outputs[0]).shape;
  const auto weights = floats(op.inputs[1]);
  const auto bias = floats(op.inputs.size() > 2 ? op.inputs[2] : -1);
  if (!weights || !bias) return false;
  const auto& wshape = tensor(op.inputs[1]).shape;
  const int64_t inCount = elementCount(inShape);
  const std::string& name = nameOf(op.outputs[0]);
  // Only the element count of the input has to match, not its shape: {1, 7, 7, 64} suits weights
  // of {10, 3136}. Two rows of 64 hold 128 elements and are refused against 64 columns. A shape
  // too large to count gives a negative number, which equals no positive extent.
  if (wshape.size() != 2 || wshape[0] <= 0 || wshape[1] <= 0 || inShape.empty() ||
      inCount != wshape[1] || elementCount(outShape) != wshape[0] ||
      weights->size() != static_cast<size_t>(wshape[0]) * wshape[1] ||
      (!bias->empty() && bias->size() != static_cast<size_t>(wshape[0]))) {
    return fail("fully connected " + name +
                " has weights that do not fit one row of its input and its output");
  }
  if (op.options[1] != 0) return fail("fully connected " + name + " has shuffled weights");
  const int act = op.options[0];
  if (act != static_cast<int>(Activation::kNone) && act != static_cast<int>(Activation::kRelu) &&
      act != static_cast<int>(Activation::kRelu6)) {
    return fail("fused activation " + std::to_string(act) + " is not converted");
  }
  const auto source = value(x);
  if (!source) return false;
  // The weights expect the row flattened in the file's order, so a picture is permuted back before
  // the reshape. For {1, 2, 2, 3} the second weight belongs to channel 1 of the first pixel;
  // flattened channel-first, it would meet channel 0 of the second pixel, and no size check would
  // notice.
  const int row = emitReshape(fileOrder(*source, x), {1, wshape[1], 1, 1}, -1);
  auto common = windowOf(1, 1, 1, 1, {}, {});
  common->inputCount = wshape[1];
  common->outputCount = wshape[0];
  common->relu = act == static_cast<int>(Activation::kRelu);
  common->relu6 = act == static_cast<int>(Activation::kRelu6);
  std::vector<float> b = bias->empty() ? std::vector<float>(wshape[0], 0.0f) : *bias;
  // The weights need no reordering: [out][in] lies in memory exactly as [out][in][1][1]. The
  // absent bias was replaced by one zero per output above.
  const int product = emitConvolution(Tavro::OpType_Convolution, row, -1, std::move(common),
                                      *weights, std::move(b));
  // The product is an intermediate step under -1; this reshape is what registers the operator's
  // output, in its declared shape.
  emitReshape(product, tavroDims(outShape), op.outputs[0]);
  return true;
}

bool Converter::transposedPadding(const Operator& op, int padding, const Kernel& kernel,
                                  int strideW, int strideH, const Image& in, const Image& out,
                                  AxisPad* padH, AxisPad* padW) {
  if (padding == static_cast<int>(Padding::kSame)) {
    // The output is in x stride, so the total is (in - 1) stride + k - in stride.
    const auto same = [](int k, int s) {
      // For 5 pixels, kernel 3 and stride 2 the total is 1, split into 0 before and 1 after, and
      // (5 - 1) * 2 + 3 - 1 = 10 = 5 * 2. A kernel shorter than its stride gets no padding: kernel
      // 2 with stride 3 gives 14, not 15, and a declared 15 fails the check below.
      const int total = std::max(k - s, 0);
      return AxisPad{total / 2, total - total / 2};
    };
    *padH = same(kernel.kh, strideH);
    *padW = same(kernel.kw, strideW);
  } else if (padding != static_cast<int>(Padding::kValid)) {
    return fail("padding " + std::to_string(padding) + " is not converted");
  }
  // The 64-bit product matters: a large extent times a stride of up to 64 can pass the range of
  // int.
  if ((int64_t{in.h} - 1) * strideH + kernel.kh - padH->before - padH->after != out.h ||
      (int64_t{in.w} - 1) * strideW + kernel.kw - padW->before - padW->after != out.w) {
    return fail("transposed convolution " + tensor(op.outputs[0]).name +
                " does not give its output's size");
  }
  return true;
}

bool Converter::transposedConvolution(const Operator& op) {
  if (!operands(op, 3, 3, 1, "transposed convolution")) return false;
  const auto in = image(op.inputs[0]);
  const auto out = image(op.outputs[0]);
  auto weights = floats(op.inputs[1]);
  auto bias = floats(op.inputs[2]);
  if (!in || !out || !weights || !bias) return false;
  // TransposedOptions() reads 12 bytes without a check of its own, so the size is settled here.
  if (op.customOptions.size() != 12) {
    return fail("the transposed convolution's options are not three int32");
  }
  int32_t options[3];
  TransposedOptions(op.customOptions, options);
  const int padding = options[0], strideW = options[1], strideH = options[2];
  const auto& wshape = tensor(op.inputs[1]).shape;
  if (wshape.size() != 4 || strideW <= 0 || strideH <= 0 || strideW > 64 || strideH > 64) {
    return fail("transposed convolution " + tensor(op.outputs[0]).name + " has a bad window");
  }
  const Kernel kernel{wshape[1], wshape[2], wshape[0], wshape[3]};
  // Unlike in convolution(), the bias is required and has to hold one value per output, because
  // TransposedWeights() reads bias[oc] for each of them.
  if (kernel.kh <= 0 || kernel.kw <= 0 || kernel.kh > 64 || kernel.kw > 64 ||
      kernel.inputs != in->c || kernel.outputs != out->c ||
      weights->size() != static_cast<size_t>(elementCount(wshape)) ||
      static_cast<int>(bias->size()) != kernel.outputs) {
    return fail("transposed convolution " + tensor(op.outputs[0]).name +
                " has weights that do not fit its input and output");
  }
  AxisPad padH, padW;
  if (!transposedPadding(op, padding, kernel, strideW, strideH, *in, *out, &padH, &padW)) {
    return false;
  }
  const bool twin = op.outputs[0] == twin_;
  Weights tavro = TransposedWeights(twin, kernel, *weights, *bias);
  // The three options hold no fused activation, so the twin needs no check like the one in
  // convolutionCommon().
  auto common = windowOf(kernel.kw, kernel.kh, strideW, strideH, padH, padW);
  common->inputCount = kernel.inputs;
  common->outputCount = (twin ? 2 : 1) * kernel.outputs;
  const auto source = value(op.inputs[0]);
  if (!source) return false;
  emitConvolution(Tavro::OpType_Deconvolution, *source, op.outputs[0], std::move(common),
                  std::move(tavro.weights), std::move(tavro.bias));
  return true;
}

// An average over the whole height and width: AVERAGE_POOL_2D of a window as large as its input,
// or MEAN over axes 1 and 2 (its output of rank 2 when the mean keeps no dimensions).
bool Converter::globalAverage(const Operator& op, int act) {
  const auto in = image(op.inputs[0]);
  if (!in) return false;
  const auto& outShape = tensor(op.outputs[0]).shape;
  // A flat output {1, C} takes a pool and a reshape, a {1, 1, 1, C} output the pool alone.
  const bool flat = outShape.size() == 2 && outShape[0] == 1 && outShape[1] == in->c;
  if (!flat && (outShape.size() != 4 || outShape[0] != 1 || outShape[1] != 1 || outShape[2] != 1 ||
                outShape[3] != in->c)) {
    return fail("average " + tensor(op.outputs[0]).name +
                " is not over the whole picture; only global averages are converted");
  }
  const auto source = value(op.inputs[0]);
  if (!source) return false;
  Tavro::PoolT param;
  param.global = true;
  param.poolType = kPoolAverage;
  Tavro::OpParameterUnion main;
  main.Set(std::move(param));
  // When flat, the pool stays intermediate and the reshape is registered for the output, so a
  // following activation reads the rank 2 tensor.
  int pooled = emit(Tavro::OpType_Pooling, flat ? -1 : op.outputs[0], {*source}, std::move(main));
  if (flat) pooled = emitReshape(pooled, {1, in->c}, op.outputs[0]);
  return activation(act, op.outputs[0], pooled);
}

bool Converter::readAveragePool2d(const Operator& op) {
  if (!operands(op, 1, 1, 1, "average pool")) return false;
  const auto in = image(op.inputs[0]);
  if (!in) return false;
  // The strides need only be positive, as a window of the picture's size has one position inside
  // it. The padding slot is not read: a padded pool with more positions declares an output larger
  // than 1 x 1, which globalAverage() refuses.
  if (op.options[pool::kFilterW] != in->w || op.options[pool::kFilterH] != in->h ||
      op.options[pool::kStrideW] <= 0 || op.options[pool::kStrideH] <= 0) {
    return fail("only average pools over the whole picture are converted");
  }
  return globalAverage(op, op.options[pool::kActivation]);
}

bool Converter::readMean(const Operator& op) {
  if (!operands(op, 2, 2, 1, "mean")) return false;
  auto axes = ints(op.inputs[1]);
  if (!axes) return false;
  // Sorting lets {2, 1} pass as {1, 2}. Axes counted from the end, such as {-3, -2}, are refused.
  std::sort(axes->begin(), axes->end());
  if (*axes != std::vector<int32_t>{1, 2}) {
    return fail("only means over height and width are converted");
  }
  return globalAverage(op, 0);
}

bool Converter::readMaxPool2d(const Operator& op) {
  if (!operands(op, 1, 1, 1, "max pool")) return false;
  const auto in = image(op.inputs[0]);
  const auto out = image(op.outputs[0]);
  if (!in || !out) return false;
  const auto& o = op.options;
  const int strideW = o[pool::kStrideW], strideH = o[pool::kStrideH];
  const int kw = o[pool::kFilterW], kh = o[pool::kFilterH];
  const std::string& name = nameOf(op.outputs[0]);
  if (strideW <= 0 || strideH <= 0 || kw <= 0 || kh <= 0 || strideW > 64 || strideH > 64 ||
      kw > 64 || kh > 64 || out->c != in->c) {
    return fail("max pool " + name + " has a bad window");
  }
  AxisPad padH, padW;
  if (o[0] == static_cast<int>(Padding::kSame)) {
    padH = samePadding(in->h, kh, strideH, 1);
    padW = samePadding(in->w, kw, strideW, 1);
  } else if (o[0] != static_cast<int>(Padding::kValid)) {
    return fail("padding " + std::to_string(o[0]) + " is not converted");
  }
  if (windowOutput(in->h, padH, kh, strideH, 1) != out->h ||
      windowOutput(in->w, padW, kw, strideW, 1) != out->w) {
    return fail("max pool " + name + " does not give its output's size");
  }
  const auto source = value(op.inputs[0]);
  if (!source) return false;
  Tavro::PoolT param;
  param.kernelX = kw;
  param.kernelY = kh;
  param.strideX = strideW;
  param.strideY = strideH;
  param.poolType = 0;  // maximum; padding never wins
  param.padRule = 0;
  // The size check and the engine have to round alike: 112 pixels under kernel 3 and stride 2 give
  // 109 / 2 + 1 = 55 rounded down, but 56 rounded up.
  param.ceilMode = false;
  param.pads = {padH.before, padW.before, padH.after, padW.after};
  Tavro::OpParameterUnion main;
  main.Set(std::move(param));
  const int pooled = emit(Tavro::OpType_Pooling, op.outputs[0], {*source}, std::move(main));
  // The activation is a separate operator that reads the pool's tensor; an unknown kind fails only
  // here, after the pool is written.
  return activation(o[pool::kActivation], op.outputs[0], pooled);
}

}  // namespace nexo::tflite::internal
