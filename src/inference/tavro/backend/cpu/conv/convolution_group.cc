/*
 * Runs a grouped convolution by carrying each group through private packed tensors. The
 * constructor points the unit lists at those tensors once; onResize gives them shapes and memory
 * and then resizes the groups against them, so it has to succeed before onExecute. Going through
 * planar data is what lets a group begin inside a channel block: with 6 channels in 2 groups,
 * group 1 starts at channel 3, in the middle of the first block of four.
 */
#include "inference/tavro/backend/cpu/conv/convolution_group.h"

#include "inference/tavro/backend/cpu/conv/cpu_convolution.h"
#include "inference/tavro/backend/cpu/cpu_backend.h"
#include "inference/tavro/core/tensor_utils.h"

namespace Tavro {
namespace {

// Copies extents, type and format, and shrinks the channel count for a group. The linear layout
// comes last because strides follow from the format and lengths set before it. Dividing by groups
// assumes that the channels split evenly, as the factory has checked.
void shapeLike(const Tensor* source, Tensor* destination, DataFormat format, int groups) {
  TensorUtils::copyShape(source, destination);
  destination->buffer.type = source->getType();
  TensorUtils::getDescription(destination)->format = format;
  if (groups > 1) destination->setLength(1, source->length(1) / groups);
  TensorUtils::setLinearLayout(destination);
}

}  // namespace

ConvolutionGroupExecution::ConvolutionGroupExecution(Backend* backend,
                                                     std::vector<std::shared_ptr<Execution>> groups)
    : Execution(backend),
      mInputPlanar(new Tensor(4, Tensor::kChannelFirst)),
      mOutputPlanar(new Tensor(4, Tensor::kChannelFirst)),
      mInputUnit(new Tensor(4, Tensor::kChannelPacked4)),
      mOutputUnit(new Tensor(4, Tensor::kChannelPacked4)),
      mGroups(std::move(groups)) {
  // These raw pointers stay valid for the life of the object, because later resizes change the
  // tensors in place and never replace them.
  mUnitInputs = {mInputUnit.get()};
  mUnitOutputs = {mOutputUnit.get()};
  // A group that could not be built must not be resized: the whole convolution is invalid.
  for (const auto& group : mGroups) {
    if (group == nullptr || !group->valid()) mValid = false;
  }
  if (mGroups.empty()) mValid = false;
}

ConvolutionGroupExecution::~ConvolutionGroupExecution() = default;

ErrorCode ConvolutionGroupExecution::onResize(const std::vector<Tensor*>& inputs,
                                              const std::vector<Tensor*>& outputs) {
  // The C4 pack and unpack calls in onExecute read and write floats in whole blocks, so another
  // type or layout is turned away before any memory is taken.
  if (!isPackedImageOf(inputs[0], ElementType::of<float>()) ||
      !isPackedImageOf(outputs[0], ElementType::of<float>())) {
    return kNotSupported;
  }
  const int groups = static_cast<int>(mGroups.size());
  shapeLike(inputs[0], mInputPlanar.get(), DataFormat_NCHW, 1);
  shapeLike(outputs[0], mOutputPlanar.get(), DataFormat_NCHW, 1);
  shapeLike(inputs[0], mInputUnit.get(), DataFormat_NC4HW4, groups);
  shapeLike(outputs[0], mOutputUnit.get(), DataFormat_NC4HW4, groups);
  Backend* cpu = backend();
  Tensor* order[] = {mOutputUnit.get(), mInputUnit.get(), mInputPlanar.get(), mOutputPlanar.get()};
  // Counts what was really obtained, so that the release loop below returns exactly those buffers
  // after a failure halfway.
  int acquired = 0;
  for (Tensor* t : order) {
    if (!cpu->onAcquireBuffer(t, MemoryKind::Dynamic)) break;
    ++acquired;
  }
  ErrorCode result = kNoError;
  if (acquired < 4) {
    result = kOutOfMemory;
  } else {
    // The groups resize while the four scratch buffers are still held, so memory a group takes for
    // itself cannot be laid over them.
    for (const auto& group : mGroups) {
      const ErrorCode code = group->onResize(mUnitInputs, mUnitOutputs);
      if (code != kNoError) {
        result = code;
        break;
      }
    }
  }
  // Released on success too, although onExecute still uses the buffers: their contents need to
  // last for one execution only.
  for (int i = 0; i < acquired; ++i) cpu->onReleaseBuffer(order[i], MemoryKind::Dynamic);
  return result;
}

ErrorCode ConvolutionGroupExecution::onExecute(const std::vector<Tensor*>& inputs,
                                               const std::vector<Tensor*>& outputs) {
  const CoreFunctions* core = static_cast<CPUBackend*>(backend())->coreFunctions();
  const Tensor* input = inputs[0];
  Tensor* output = outputs[0];
  const int groups = static_cast<int>(mGroups.size());
  // The batch is folded into the plane, so the planar buffers hold channel after channel, each
  // with all batches together.
  const int inPlane = input->batch() * input->height() * input->width();
  const int outPlane = output->batch() * output->height() * output->width();
  const int icTotal = input->channel();
  const int ocTotal = output->channel();
  const int32_t inOffsets[2] = {inPlane, inPlane};
  const int32_t outOffsets[2] = {outPlane, outPlane};
  float* inputPlanar = mInputPlanar->host<float>();
  float* outputPlanar = mOutputPlanar->host<float>();
  core->unpackC4(inputPlanar, input->host<float>(), inPlane, icTotal, inOffsets);
  // For one 4x4 image with 8 channels in 2 groups, the plane is 16 and a slice 64 floats, so group
  // 1 begins at float 64.
  const size_t inSlice = static_cast<size_t>(inPlane) * (icTotal / groups);
  const size_t outSlice = static_cast<size_t>(outPlane) * (ocTotal / groups);
  // The order inside the loop is fixed: the next round overwrites both unit tensors, so a group's
  // result must be unpacked before another group is packed.
  for (int g = 0; g < groups; ++g) {
    core->packC4(mInputUnit->host<float>(), inputPlanar + g * inSlice, inPlane, icTotal / groups,
                 inOffsets);
    mGroups[g]->onExecute(mUnitInputs, mUnitOutputs);
    core->unpackC4(outputPlanar + g * outSlice, mOutputUnit->host<float>(), outPlane,
                   ocTotal / groups, outOffsets);
  }
  core->packC4(output->host<float>(), outputPlanar, outPlane, ocTotal, outOffsets);
  return kNoError;
}

}  // namespace Tavro
