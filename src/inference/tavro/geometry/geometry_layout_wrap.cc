// Image operators whose executions work only in NC4HW4 run unchanged on NC4HW4 temporaries,
// converted from and to the op's own layouts by regions; an input that is itself a view of an
// NC4HW4 result is read in place. Interp and Resize become an Interp
// whose sampling steps and starts are already computed.

#include <memory>

#include "base/logging.h"
#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/geometry/geometry_computer.h"
#include "inference/tavro/geometry/geometry_computer_utils.h"
#include "inference/tavro/geometry/geometry_ops.h"
#include "inference/tavro/geometry/region_utils.h"

namespace Tavro {
namespace {

// Dimension type 0 places height on axis 1, the others on axis 2. A tensor too short to have that
// axis counts as height 1, so the divisions by this value still have a size.
int heightOf(const Tensor* t) {
  const int axis = t->getDimensionType() == 0 ? 1 : 2;
  return axis < t->dimensions() ? t->length(axis) : 1;
}

// Same rule as heightOf, one axis further along.
int widthOf(const Tensor* t) {
  const int axis = t->getDimensionType() == 0 ? 2 : 3;
  return axis < t->dimensions() ? t->length(axis) : 1;
}

// Describes a linear map per axis: output index o is sampled at start + o * step, in input pixels.
// The steps are therefore the inverse of the magnification.
struct Sampling {
  float widthStep = 0.0f;
  float heightStep = 0.0f;
  float widthStart = 0.0f;
  float heightStart = 0.0f;
};

// Steps and starts of an Interp from input to output. Scales from a float input 1 of four
// entries replace the steps from sizes; a two-entry input 1 holds output sizes, so the steps
// come from the sizes then.
Sampling interpSampling(const Interp* param, const std::vector<Tensor*>& inputs, Tensor* output) {
  Tensor* input = inputs[0];
  const float ih = static_cast<float>(heightOf(input));
  const float iw = static_cast<float>(widthOf(input));
  const float oh = static_cast<float>(heightOf(output));
  const float ow = static_cast<float>(widthOf(output));
  bool scaledHeight = false;
  bool scaledWidth = false;
  float heightScaleStep = 0.0f;
  float widthScaleStep = 0.0f;
  // The scales are read on the host and count only if they are 32-bit floats; entries 2 and 3 are
  // height and width. A scale of 2 becomes a step of 0.5. The width scale is used only for inputs
  // of more than three dimensions, otherwise the width step still comes from the sizes.
  if (inputs.size() >= 2 && inputs[1]->getType().code == TypeFloat &&
      inputs[1]->getType().bits == 32 && inputs[1]->host<float>() != nullptr &&
      TensorUtils::elementCount(inputs[1]) >= 4) {
    const float* v = inputs[1]->host<float>();
    heightScaleStep = 1.0f / v[2];
    scaledHeight = true;
    if (input->dimensions() > 3) {
      widthScaleStep = 1.0f / v[3];
      scaledWidth = true;
    }
  }
  // Each axis falls back on its own, so a given height scale can go together with a width step
  // from the sizes. Going from 4 to 8 pixels gives a step of 0.5.
  auto fromSizes = [&](Sampling& s) {
    s.heightStep = scaledHeight ? heightScaleStep : ih / oh;
    s.widthStep = scaledWidth ? widthScaleStep : iw / ow;
  };
  int mode = param != nullptr ? param->coordinateTransformationMode() : 0;
  const int resizeType = param != nullptr ? param->resizeType() : 0;
  // Without an explicit mode the older flags decide: half-pixel centers win over aligned corners,
  // except that resize type 1 ignores them, and with neither flag the map starts at zero.
  if (mode == 0) {
    if (param != nullptr && param->halfPixelCenters() && resizeType != 1) {
      mode = 2;
    } else if (param != nullptr && param->alignCorners()) {
      mode = 1;
    } else {
      mode = 4;
    }
  }
  Sampling s;
  switch (mode) {
    case 1:
      // Maps the first and last output pixels onto the first and last input pixels. From 4 to 7
      // the step is 3 / 6 = 0.5, so output 6 reads input 3. One output pixel would divide by zero,
      // hence the step of 0.
      s.heightStep = scaledHeight ? heightScaleStep : (oh == 1 ? 0.0f : (ih - 1) / (oh - 1));
      s.widthStep = scaledWidth ? widthScaleStep : (ow == 1 ? 0.0f : (iw - 1) / (ow - 1));
      break;
    case 2:
      fromSizes(s);
      // Comes from (o + 0.5) * step - 0.5, taken at o = 0. From 4 to 8 pixels the step is 0.5 and
      // the start -0.25, so the first sample lies slightly before the first input pixel.
      s.heightStart = s.heightStep * 0.5f - 0.5f;
      s.widthStart = s.widthStep * 0.5f - 0.5f;
      break;
    case 3:
      fromSizes(s);
      // Like mode 2, but an axis with a single output pixel keeps start 0 and so reads the first
      // input pixel. The test is made per axis.
      if (oh < 2) {
        s.heightStep = scaledHeight ? heightScaleStep : 0.0f;
      } else {
        s.heightStart = s.heightStep * 0.5f - 0.5f;
      }
      if (ow < 2) {
        s.widthStep = scaledWidth ? widthScaleStep : 0.0f;
      } else {
        s.widthStart = s.widthStep * 0.5f - 0.5f;
      }
      break;
    case 4:
      fromSizes(s);
      break;
    case 5:
      fromSizes(s);
      // Half-pixel centers without the final shift of half a pixel: from 4 to 8 pixels the start
      // is 0.25.
      s.heightStart = s.heightStep * 0.5f;
      s.widthStart = s.widthStep * 0.5f;
      break;
    case 6:
      NEXO_LOGF(LS_ERROR, "Tavro",
                "Don't support CoordinateTransformationMode_CropAndResize currently");
      break;
    default:
      break;
  }
  return s;
}

Command interpCommand(const Op* op, int resizeType, const Sampling& s, Tensor* input,
                      const std::vector<Tensor*>& outputs) {
  flatbuffers::FlatBufferBuilder builder(kBuilderInitialSize);
  // FlatBuffers does not allow a string to be created while a table is being built, so the name is
  // written before InterpBuilder starts. For the same reason the parameter table is finished
  // before OpBuilder begins.
  const auto name = op->name() != nullptr ? builder.CreateString(op->name()->str())
                                          : flatbuffers::Offset<flatbuffers::String>();
  InterpBuilder param(builder);
  // The scale fields carry the steps, that is input pixels per output pixel.
  param.add_widthScale(s.widthStep);
  param.add_heightScale(s.heightStep);
  param.add_resizeType(resizeType);
  param.add_widthOffset(s.widthStart);
  param.add_heightOffset(s.heightStart);
  const auto paramOffset = param.Finish();
  OpBuilder interp(builder);
  interp.add_type(OpType_Interp);
  if (!name.IsNull()) interp.add_name(name);
  interp.add_main_type(OpParameter_Interp);
  interp.add_main(paramOffset.Union());
  builder.Finish(interp.Finish());
  // Only the image is passed on. A scale or size input is no longer needed, because its effect is
  // already contained in the steps.
  return GeometryComputerUtils::createCommand(builder, {input}, outputs);
}

}  // namespace

// The format of input 0 decides for the whole op. If it is NC4HW4, the command works directly on
// the op's own tensors; otherwise input 0 and output 0 are swapped for packed ones, while further
// inputs and outputs pass through as they are.
class LayoutWrapGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op, const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs, Context& context,
                 CommandBuffer& buffer) const override {
    (void)context;
    if (inputs.empty() || outputs.empty()) return false;
    std::vector<Tensor*> newInputs = inputs;
    std::vector<Tensor*> newOutputs = outputs;
    std::shared_ptr<Tensor> packedOutput;
    if (TensorUtils::getDescription(inputs[0])->format != DataFormat_NC4HW4) {
      // Reading the packed source directly avoids unpacking a result only to pack it again.
      if (Tensor* packed = RegionUtils::packedSource(inputs[0])) {
        newInputs[0] = packed;
      } else {
        auto packedInput = std::make_shared<Tensor>(inputs[0], Tensor::kChannelPacked4, false);
        RegionUtils::convertFormat(inputs[0], packedInput.get());
        newInputs[0] = packedInput.get();
        buffer.extras.push_back(packedInput);
      }
      // Needed even when the input could be read in place, since the op's own output is not the
      // packed tensor the execution writes to.
      packedOutput = std::make_shared<Tensor>(outputs[0], Tensor::kChannelPacked4, false);
      buffer.extras.push_back(packedOutput);
      newOutputs[0] = packedOutput.get();
    }
    if (op->type() == OpType_Interp) {
      const Interp* param = op->main_as_Interp();
      // Computed from the op's own tensors, not the packed ones, since scales and sizes are found
      // among the original inputs.
      const Sampling s = interpSampling(param, inputs, outputs[0]);
      buffer.command.push_back(interpCommand(op, param != nullptr ? param->resizeType() : 0, s,
                                             newInputs[0], newOutputs));
    } else if (op->type() == OpType_Resize) {
      // Resize ignores further inputs: its steps follow from the sizes alone and both starts stay
      // 0.
      Sampling s;
      s.widthStep =
          static_cast<float>(widthOf(inputs[0])) / static_cast<float>(widthOf(outputs[0]));
      s.heightStep =
          static_cast<float>(heightOf(inputs[0])) / static_cast<float>(heightOf(outputs[0]));
      buffer.command.push_back(interpCommand(op, 2, s, newInputs[0], newOutputs));
    } else {
      Command command;
      // The original op is reused as it stands; the only change is which tensors its command reads
      // and writes.
      command.op = op;
      command.inputs = newInputs;
      command.outputs = newOutputs;
      buffer.command.push_back(std::move(command));
    }
    // Runs in the other direction from the input's conversion, making the op's output a view of
    // the packed result. When no packed output was made, the command has already written to
    // outputs[0].
    if (packedOutput != nullptr) RegionUtils::convertFormat(packedOutput.get(), outputs[0]);
    return true;
  }
};

void registerLayoutWrapGeometry() {
  GeometryComputer::registerGeometryComputer(
      std::make_shared<LayoutWrapGeometryComputer>(),
      {OpType_ConvInt8, OpType_DepthwiseConvInt8, OpType_ConvolutionDepthwise,
       OpType_DeconvolutionDepthwise, OpType_Pooling, OpType_Interp, OpType_Resize,
       OpType_Int8ToFloat, OpType_FloatToInt8, OpType_Scale},
      0);
}

}  // namespace Tavro
