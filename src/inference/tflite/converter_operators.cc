// The readers of the operators that have no window: element-wise, joining, padding, reshaping
// and resizing.

#include "inference/tflite/converter.h"

namespace nexo::tflite::internal {

// Shared by readAdd and readMul, with `kind` going straight into the model's opType. The shapes
// are settled first, then both operands become model tensors, and last the operator and its fused
// activation are emitted.
bool Converter::binary(const Operator& op, int kind) {
  if (!operands(op, 2, 2, 1, "binary operator")) return false;
  const size_t rank = tensor(op.outputs[0]).shape.size();
  if (isConstant(op.inputs[0]) && isConstant(op.inputs[1])) {
    return fail("operator on " + nameOf(op.outputs[0]) + " has only constant operands");
  }
  // A constant is exempt because it may have a lower rank than the output, such as one value per
  // channel.
  for (const int input : op.inputs) {
    if (!isConstant(input) && rank == 4 && !image(input)) return false;
  }
  // The output's extents are the operands' broadcast: each operand's is the output's or 1, and
  // each of the output's is one of the operands'.
  std::vector<int32_t> gives(rank, 1);
  // Shapes are aligned at their last axis, as broadcasting requires. With [1, 8, 8, 16] and [16],
  // rank - shape.size() is 3 for the second, so its 16 meets the channels and `gives` ends as [1,
  // 8, 8, 16].
  for (const int input : op.inputs) {
    const auto& shape = tensor(input).shape;
    if (shape.size() > rank) return fail("operands of different ranks meet at " + nameOf(input));
    for (size_t d = 0; d < shape.size(); ++d) {
      int32_t& extent = gives[rank - shape.size() + d];
      // An extent still at 1 takes whatever the operand brings. Two extents other than 1 must be
      // equal, so 8 against 4 is refused while 8 against 1 gives 8.
      if (shape[d] != 1 && extent != 1 && shape[d] != extent) {
        return fail("the operands of " + nameOf(op.outputs[0]) + " do not broadcast");
      }
      if (shape[d] != 1) extent = shape[d];
    }
  }
  if (!declared(op.outputs[0], gives)) return false;
  const auto a = operand(op.inputs[0], rank);
  if (!a) return false;
  const auto b = operand(op.inputs[1], rank);
  if (!b) return false;
  Tavro::BinaryOpT param;
  param.opType = kind;
  Tavro::OpParameterUnion main;
  main.Set(std::move(param));
  const int sum = emit(Tavro::OpType_BinaryOp, op.outputs[0], {*a, *b}, std::move(main));
  return activation(op.options[0], op.outputs[0], sum);
}

// Joins computed tensors in the file's operand order. Extents are compared on the file's axes,
// while the emitted operator gets the model's axis.
bool Converter::readConcatenation(const Operator& op) {
  if (op.inputs.empty() || op.outputs.size() != 1) {
    return fail("a concatenation has the wrong number of operands");
  }
  const auto& outShape = tensor(op.outputs[0]).shape;
  const int axis = tavroAxis(op.options[0], outShape.size());
  if (axis < 0) return fail("concatenation " + nameOf(op.outputs[0]) + " has a bad axis");
  // Shapes are still in file order here, so the axis is needed in that form too: -1 at rank 4 is
  // file axis 3 but model axis 1. The range check above must come first, since this value indexes
  // the shapes.
  const int fileAxis =
      op.options[0] < 0 ? op.options[0] + static_cast<int>(outShape.size()) : op.options[0];
  int64_t extent = 0;
  std::vector<int> sources;
  for (const int input : op.inputs) {
    // A negative index names no tensor, so the output's shape stands in to keep tensor() from
    // being called with it; the next test then refuses the operand.
    const auto& shape = input < 0 ? outShape : tensor(input).shape;
    if (input < 0 || isConstant(input) || shape.size() != outShape.size()) {
      return fail("concatenation " + nameOf(op.outputs[0]) +
                  " has an operand that is not a computed tensor of its rank");
    }
    for (size_t d = 0; d < shape.size(); ++d) {
      if (static_cast<int>(d) != fileAxis && shape[d] != outShape[d]) {
        return fail("concatenation " + nameOf(op.outputs[0]) + " has operands of other extents");
      }
    }
    // Summed in 64 bits so that many large operands cannot wrap round to the declared extent.
    // Operands of 16 and 8 channels must give an output of 24.
    extent += shape[fileAxis];
    const auto source = value(input);
    if (!source) return false;
    sources.push_back(*source);
  }
  if (extent != outShape[fileAxis]) {
    return fail("concatenation " + nameOf(op.outputs[0]) + " does not give its output's size");
  }
  Tavro::AxisT param;
  param.axis = axis;
  Tavro::OpParameterUnion main;
  main.Set(std::move(param));
  const int joined = emit(Tavro::OpType_Concat, op.outputs[0], std::move(sources), std::move(main));
  return activation(op.options[1], op.outputs[0], joined);
}

bool Converter::readPad(const Operator& op) {
  if (!operands(op, 2, 2, 1, "pad")) return false;
  const auto& inShape = tensor(op.inputs[0]).shape;
  const auto& outShape = tensor(op.outputs[0]).shape;
  const auto pads = ints(op.inputs[1]);
  if (!pads) return false;
  const std::string& name = nameOf(op.outputs[0]);
  if (inShape.empty() || pads->size() != 2 * inShape.size() || outShape.size() != inShape.size()) {
    return fail("pad " + name + " does not give a before and after for every dimension");
  }
  // Pads come as before and after pairs in file axis order. Negative ones, which would crop, are
  // refused, and the sum is taken in 64 bits so that it cannot overflow.
  for (size_t d = 0; d < inShape.size(); ++d) {
    const int32_t before = (*pads)[2 * d], after = (*pads)[2 * d + 1];
    if (before < 0 || after < 0 || before > 4096 || after > 4096 ||
        int64_t{inShape[d]} + before + after != outShape[d]) {
      return fail("pad " + name + " does not give its output's size");
    }
  }
  // Tried only after the checks above, because the fold records the pads without comparing them
  // with the output's size. On success no operator is emitted; false is no error here and leads to
  // a padding operator.
  if (foldPadIntoReaders(op, *pads)) return true;
  std::vector<int> tavroPads(pads->begin(), pads->end());
  if (inShape.size() == 4) {
    // The pairs move from batch, height, width, channel to the model's batch, channel, height,
    // width: [0,0, 1,2, 3,4, 0,0] becomes [0,0, 0,0, 1,2, 3,4].
    tavroPads = {(*pads)[0], (*pads)[1], (*pads)[6], (*pads)[7],
                 (*pads)[2], (*pads)[3], (*pads)[4], (*pads)[5]};
  }
  const auto source = value(op.inputs[0]);
  if (!source) return false;
  // Taken before the call, since the vector is moved from there and the order in which arguments
  // are evaluated is not fixed.
  const int extent = static_cast<int>(tavroPads.size());
  const int padding = emitIntConstant({extent}, std::move(tavroPads));
  emit(Tavro::OpType_Padding, op.outputs[0], {*source, padding}, {});
  return true;
}

// A reshape keeps the elements in the file's order, but the model holds rank 4 channel-first. The
// source is therefore brought to file order, reshaped, and turned channel-first again where the
// output needs it.
bool Converter::readReshape(const Operator& op) {
  if (!operands(op, 1, 2, 1, "reshape")) return false;
  const auto& inShape = tensor(op.inputs[0]).shape;
  const auto& outShape = tensor(op.outputs[0]).shape;
  const int64_t count = elementCount(outShape);
  // Besides a changed count, this refuses scalars and outputs without elements.
  if (inShape.empty() || outShape.empty() || count <= 0 || count != elementCount(inShape)) {
    return fail("reshape " + nameOf(op.outputs[0]) + " changes the number of elements");
  }
  const auto source = value(op.inputs[0]);
  if (!source) return false;
  const int ordered = fileOrder(*source, op.inputs[0]);
  if (outShape.size() == 4 && !sameOrderChannelFirst(outShape)) {
    // Reshaped to the file's extents first, then permuted: [1, 2, 3, 4] becomes [1, 4, 2, 3].
    // Reshaping directly to the channel-first extents would mix up the elements. The intermediate
    // is no tensor of the file, hence the -1.
    const int packed = emitReshape(ordered, {outShape.begin(), outShape.end()}, -1);
    emitPermute(packed, {0, 3, 1, 2}, op.outputs[0]);
  } else {
    emitReshape(ordered, tavroDims(outShape), op.outputs[0]);
  }
  return true;
}

bool Converter::readDepthToSpace(const Operator& op) {
  if (!operands(op, 1, 1, 1, "depth to space")) return false;
  const auto in = image(op.inputs[0]);
  const auto out = image(op.outputs[0]);
  if (!in || !out) return false;
  const int block = op.options[0];
  // The block's range is tested first, which keeps zero out of the remainder. With block 2, an 8x8
  // image of 16 channels must give 16x16 with 4 channels.
  if (block < 2 || block > 16 || in->c % (block * block) != 0 ||
      int64_t{out->c} * block * block != in->c || out->h != int64_t{in->h} * block ||
      out->w != int64_t{in->w} * block) {
    return fail("depth to space " + nameOf(op.outputs[0]) + " has a bad block size");
  }
  const auto source = value(op.inputs[0]);
  if (!source) return false;
  Tavro::DepthSpaceParamT param;
  param.blockSize = block;
  param.mode = 0;  // the format's order: the block's row, its column, then the channel
  Tavro::OpParameterUnion main;
  main.Set(std::move(param));
  emit(Tavro::OpType_DepthToSpace, op.outputs[0], {*source}, std::move(main));
  return true;
}

// Common path of the element-wise operators with one input. The operand check must stay first,
// because the shape check indexes the inputs and outputs.
bool Converter::unary(const Operator& op, Tavro::OpType type, Tavro::OpParameterUnion param) {
  if (!operands(op, 1, 1, 1, "activation") ||
      !declared(op.outputs[0], tensor(op.inputs[0]).shape)) {
    return false;
  }
  const auto source = value(op.inputs[0]);
  if (!source) return false;
  emit(type, op.outputs[0], {*source}, std::move(param));
  return true;
}

// Folding comes first: when it succeeds, the output maps to the convolution's own tensor and
// nothing is emitted. Otherwise unary checks the operands and reports what is wrong with them.
bool Converter::readRelu(const Operator& op) {
  if (foldIntoConvolution(op, false)) return true;
  Tavro::OpParameterUnion param;
  param.Set(Tavro::ReluParamT{});
  return unary(op, Tavro::OpType_ReLU, std::move(param));
}

// A convolution that already has a clamp refuses a second one, so a ReLU6 after a folded ReLU
// becomes an operator of its own.
bool Converter::readRelu6(const Operator& op) {
  if (foldIntoConvolution(op, true)) return true;
  Tavro::OpParameterUnion param;
  param.Set(Tavro::Relu6ParamT{});
  return unary(op, Tavro::OpType_ReLU6, std::move(param));
}

bool Converter::readHardSwish(const Operator& op) {
  Tavro::UnaryOpParamT unaryParam;
  unaryParam.opType = kUnaryHardSwish;
  Tavro::OpParameterUnion param;
  param.Set(std::move(unaryParam));
  return unary(op, Tavro::OpType_UnaryOp, std::move(param));
}

// PRELU with one slope per channel (slopes of shape [C], [1, C], [1, 1, C] or [1, 1, 1, C]).
bool Converter::readPrelu(const Operator& op) {
  if (!operands(op, 2, 2, 1, "prelu")) return false;
  const auto in = image(op.inputs[0]);
  const auto slopes = floats(op.inputs[1]);
  if (!in || !slopes) return false;
  if (!declared(op.outputs[0], tensor(op.inputs[0]).shape)) return false;
  const auto& shape = tensor(op.inputs[1]).shape;
  // Both the last extent and the total must equal the channels. For 16 channels, [1, 1, 16]
  // passes, [8, 8, 16] fails on its total and [16, 1] on its last extent.
  bool perChannel =
      !shape.empty() && shape.back() == in->c && static_cast<int64_t>(slopes->size()) == in->c;
  for (size_t d = 0; d + 1 < shape.size(); ++d) perChannel = perChannel && shape[d] == 1;
  if (!perChannel) {
    return fail("prelu " + nameOf(op.outputs[0]) + " has slopes other than one per channel");
  }
  const auto source = value(op.inputs[0]);
  if (!source) return false;
  Tavro::PReluParamT prelu;
  prelu.slopeCount = in->c;
  prelu.slopes = *slopes;
  Tavro::OpParameterUnion param;
  param.Set(std::move(prelu));
  emit(Tavro::OpType_PReLU, op.outputs[0], {*source}, std::move(param));
  return true;
}

bool Converter::readResizeBilinear(const Operator& op) {
  if (!operands(op, 2, 2, 1, "resize")) return false;
  const auto size = ints(op.inputs[1]);
  const auto out = image(op.outputs[0]);
  if (!size || !image(op.inputs[0]) || !out) return false;
  // The size constant holds height, then width, and must agree with the output the file declares.
  if (size->size() != 2 || (*size)[0] != out->h || (*size)[1] != out->w) {
    return fail("resize " + tensor(op.outputs[0]).name + " has a bad size");
  }
  // Only height and width may change: an input of [1, 16, 16, 8] resized to 32x32 must declare [1,
  // 32, 32, 8].
  if (!declared(op.outputs[0], {1, out->h, out->w, tensor(op.inputs[0]).shape[3]})) return false;
  const auto source = value(op.inputs[0]);
  if (!source) return false;
  Tavro::InterpT param;
  param.outputHeight = (*size)[0];
  param.outputWidth = (*size)[1];
  param.resizeType = 2;  // bilinear
  param.alignCorners = op.options[resize::kAlignCorners] != 0;
  param.halfPixelCenters = op.options[resize::kHalfPixelCenters] != 0;
  Tavro::OpParameterUnion main;
  main.Set(std::move(param));
  emit(Tavro::OpType_Interp, op.outputs[0], {*source}, std::move(main));
  return true;
}

// Custom operators are told apart by their name alone; one with another name ends the conversion
// with a message that quotes it.
bool Converter::readCustom(const Operator& op) {
  if (op.customCode == kTransposedConvolution) return transposedConvolution(op);
  return fail("custom operator " + op.customCode + " is not converted");
}

}  // namespace nexo::tflite::internal
