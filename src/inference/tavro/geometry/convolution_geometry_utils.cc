/*
 * Expresses convolution steps as regions and commands instead of computing values. The im2col
 * builders turn an image into a virtual matrix with one row per channel and kernel position and
 * one column per batch and output position; validRange clips each kernel position to the image,
 * and the surviving box becomes a strided region. Those regions point at the image, so no element
 * moves until they are carried out. The remaining helpers serialise a clamp operator and wrap an
 * operator in conversions so that it runs on NC4HW4 tensors.
 */
#include "inference/tavro/geometry/convolution_geometry_utils.h"

#include <memory>

#include "inference/tavro/core/tensor_utils.h"
#include "inference/tavro/geometry/region_utils.h"

namespace Tavro {
namespace {

// The output positions along one axis whose input position (stride·o + dilation·k − pad) lies
// inside [0, in), and the input position of the first of them.
struct AxisRange {
  int first = 0;
  // Below first, so a default range is empty.
  int last = -1;
  int input = 0;
  bool valid = false;
};

// Needs a stride of at least 1, which both callers check first. With dilation 1, pad 1, stride 2,
// out 3 and in 5, k = 0 starts at -1, so first is 1 and outputs 1 to 2 read inputs 1 and 3. For k
// = 2 the last output would read 5, so last drops to 1 and outputs 0 to 1 read inputs 1 and 3.
AxisRange validRange(int k, int dilation, int pad, int stride, int out, int in) {
  AxisRange range;
  const int64_t start = int64_t{dilation} * k - pad;
  // Rounds -start / stride up, giving the first output whose input is not negative.
  const int64_t first = start >= 0 ? 0 : (stride - 1 - start) / stride;
  const int64_t input = start + int64_t{stride} * first;
  int64_t last = out - 1;
  const int64_t end = int64_t{stride} * (out - 1) + start;
  // Removes the outputs at or past the end, again rounding up.
  if (end >= in) last -= (end + stride - in) / stride;
  range.first = static_cast<int>(first);
  range.last = static_cast<int>(last);
  range.input = static_cast<int>(input);
  // A stride can step right over a narrow input: start -1, stride 3 and in 1 go from -1 to 2, so
  // no output is inside.
  range.valid = input < in && last >= 0 && last >= first;
  return range;
}

void prepareColumn(Tensor* column, int rows, int columns) {
  column->buffer.dimensionCount = 2;
  column->setLength(0, rows);
  column->setLength(1, columns);
  column->buffer.type = ElementType::of<float>();
  TensorDescription* describe = TensorUtils::getDescription(column);
  // Set before the strides are computed: under NC4HW4 the column count is dimension 1 and would be
  // rounded up to 4, while the regions assume rows packed without gaps.
  describe->format = DataFormat_NCHW;
  TensorUtils::setLinearLayout(column);
  describe->memoryType = MemoryVirtual;
  // Regions are appended later, so those of an earlier computation must go first.
  describe->regions.clear();
}

// A region of the pad value over `size` destination elements.
Region padRegion(Tensor* padValue, int channelStride, int channels, int rows, int rowStride,
                 int columns, int offset) {
  Region region;
  region.origin = padValue;
  // Zero strides read the same single element for every destination position.
  region.src = {0, {0, 0, 0}};
  region.size[0] = channels;
  region.size[1] = rows;
  region.size[2] = columns;
  region.dst = {offset, {channelStride, rowStride, 1}};
  return region;
}

}  // namespace

bool ConvolutionGeometryUtils::makeIm2Col(Tensor* column, Tensor* image, int channels, int kernelY,
                                          int kernelX, int batch, int outY, int outX, int inY,
                                          int inX, int strideY, int strideX, int dilationY,
                                          int dilationX, std::pair<int, int> pads, int kernelStep,
                                          Tensor* padValue) {
  if (strideY < 1 || strideX < 1 || dilationY < 1 || dilationX < 1) return false;
  const int64_t rows = int64_t{channels} * kernelY * kernelX;
  const int64_t columns = int64_t{batch} * outY * outX;
  // Destination offsets and strides are 32-bit, so the whole matrix has to fit that range.
  if (rows > INT32_MAX || columns > INT32_MAX || rows * columns > INT32_MAX) return false;
  prepareColumn(column, static_cast<int>(rows), static_cast<int>(columns));
  auto& regions = TensorUtils::getDescription(column)->regions;
  // Without a pad value each kernel position adds at most one region per batch; with one it can
  // add up to five.
  if (padValue == nullptr) regions.reserve(static_cast<size_t>(batch) * kernelY * kernelX);
  const int plane = outY * outX;
  const int positions = kernelY * kernelX;
  // Rows are ordered by channel, then kernel position. With a 3x3 kernel, one batch and a plane of
  // 4, this is 36; position 4 has base 16, so channel 1 begins at 52, the start of row 13.
  const int channelStride = positions * batch * plane;
  // The pair holds the horizontal pad first, whereas the other arguments put Y before X.
  const auto [padX, padY] = pads;
  for (int n = 0; n < batch; ++n) {
    for (int ky = 0; ky < kernelY; ++ky) {
      for (int kx = 0; kx < kernelX; ++kx) {
        const int position = ky * kernelX + kx;
        const int base = position * batch * plane + n * plane;
        const AxisRange y = validRange(ky, dilationY, padY, strideY, outY, inY);
        const AxisRange x = validRange(kx, dilationX, padX, strideX, outX, inX);
        if (!y.valid || !x.valid) {
          // Wholly outside the image: every output position reads the pad value.
          if (padValue != nullptr) {
            regions.push_back(padRegion(padValue, channelStride, channels, 1, 0, plane, base));
          }
          // Without a pad value these elements have no region, which makes regionIsFull false and
          // has the raster clear the destination first.
          continue;
        }
        const int height = y.last - y.first + 1;
        const int width = x.last - x.first + 1;
        // The top and bottom bands take full rows and the side bands only the rows between, so
        // nothing is written twice. In a 3x4 plane with valid rows 1 to 2 and columns 1 to 3, the
        // top takes 4, the left 2 and the image 6, which makes 12.
        if (padValue != nullptr) {
          if (y.first > 0) {
            regions.push_back(
                padRegion(padValue, channelStride, channels, 1, 0, y.first * outX, base));
          }
          if (y.last < outY - 1) {
            regions.push_back(padRegion(padValue, channelStride, channels, 1, 0,
                                        (outY - 1 - y.last) * outX, base + (y.last + 1) * outX));
          }
          if (x.first > 0) {
            regions.push_back(padRegion(padValue, channelStride, channels, height, outX, x.first,
                                        base + y.first * outX));
          }
          if (x.last < outX - 1) {
            regions.push_back(padRegion(padValue, channelStride, channels, height, outX,
                                        outX - 1 - x.last, base + y.first * outX + x.last + 1));
          }
        }
        Region region;
        region.origin = image;
        region.size[0] = channels;
        region.size[1] = height;
        region.size[2] = width;
        // One output step moves the source by a whole stride, so the strides scale the row and
        // column steps. kernelStep shifts the start further for each kernel position; the clipping
        // above does not take it into account.
        region.src = {(n * channels * inY + y.input) * inX + x.input + kernelStep * position,
                      {inY * inX, inX * strideY, strideX}};
        region.dst = {base + y.first * outX + x.first, {channelStride, outX, 1}};
        regions.push_back(region);
      }
    }
  }
  return true;
}

bool ConvolutionGeometryUtils::makeIm2Col3D(Tensor* column, Tensor* image, int channels,
                                            int kernelD, int kernelY, int kernelX, int batch,
                                            int outD, int outY, int outX, int inD, int inY, int inX,
                                            int strideD, int strideY, int strideX, int dilationD,
                                            int dilationY, int dilationX, int padD, int padY,
                                            int padX, int kernelStep) {
  if (strideD < 1 || strideY < 1 || strideX < 1 || dilationD < 1 || dilationY < 1 ||
      dilationX < 1) {
    return false;
  }
  const int64_t rows = int64_t{channels} * kernelD * kernelY * kernelX;
  const int64_t columns = int64_t{batch} * outD * outY * outX;
  if (rows > INT32_MAX || columns > INT32_MAX || rows * columns > INT32_MAX) return false;
  prepareColumn(column, static_cast<int>(rows), static_cast<int>(columns));
  auto& regions = TensorUtils::getDescription(column)->regions;
  // Depth, height and width use up the three axes of a region, so channels need regions of their
  // own, unlike in makeIm2Col.
  regions.reserve(static_cast<size_t>(rows) * batch);
  const int volume = outD * outY * outX;
  for (int c = 0; c < channels; ++c) {
    for (int n = 0; n < batch; ++n) {
      for (int kd = 0; kd < kernelD; ++kd) {
        const AxisRange d = validRange(kd, dilationD, padD, strideD, outD, inD);
        if (!d.valid) continue;
        for (int ky = 0; ky < kernelY; ++ky) {
          const AxisRange y = validRange(ky, dilationY, padY, strideY, outY, inY);
          if (!y.valid) continue;
          for (int kx = 0; kx < kernelX; ++kx) {
            const AxisRange x = validRange(kx, dilationX, padX, strideX, outX, inX);
            if (!x.valid) continue;
            // Channel, depth, height, width, outermost first: with a 2x3x3 kernel, c = 1, kd = 1,
            // ky = 0 and kx = 2 give row 29.
            const int row = ((c * kernelD + kd) * kernelY + ky) * kernelX + kx;
            Region region;
            region.origin = image;
            region.size[0] = d.last - d.first + 1;
            region.size[1] = y.last - y.first + 1;
            region.size[2] = x.last - x.first + 1;
            region.src = {((n * channels + c) * inD + d.input) * inY * inX + y.input * inX +
                              x.input + kernelStep * (ky * kernelX + kx),
                          {inY * inX * strideD, inX * strideY, strideX}};
            // The box stays inside one matrix row, at the part belonging to batch n. Positions
            // clipped away get no region, as there is no pad value here.
            region.dst = {
                row * batch * volume + ((n * outD + d.first) * outY + y.first) * outX + x.first,
                {outY * outX, outX, 1}};
            regions.push_back(region);
          }
        }
      }
    }
  }
  return true;
}

flatbuffers::Offset<Op> ConvolutionGeometryUtils::buildClampOp(
    flatbuffers::FlatBufferBuilder& builder, float minimum, float maximum) {
  // The parameter table is finished before the operator's is started, because a FlatBufferBuilder
  // cannot nest tables. The returned offset is only meaningful within this builder.
  Relu6ParamBuilder param(builder);
  param.add_minValue(minimum);
  param.add_maxValue(maximum);
  const auto paramOffset = param.Finish();
  OpBuilder op(builder);
  op.add_type(OpType_ReLU6);
  op.add_main_type(OpParameter_Relu6Param);
  op.add_main(paramOffset.Union());
  return op.Finish();
}

bool ConvolutionGeometryUtils::computeWithPackedLayout(const Op* op,
                                                       const std::vector<Tensor*>& inputs,
                                                       const std::vector<Tensor*>& outputs,
                                                       GeometryComputer::Context& context,
                                                       CommandBuffer& buffer) {
  (void)context;
  if (inputs.empty() || outputs.empty()) return false;
  std::vector<Tensor*> commandInputs = inputs;
  std::vector<Tensor*> commandOutputs = outputs;
  std::shared_ptr<Tensor> packedOutput;
  // Only the first input decides. When it is already packed the command is emitted on the given
  // tensors; otherwise the first input and first output are replaced and the rest pass through
  // unchanged.
  if (TensorUtils::getDescription(inputs[0])->format != DataFormat_NC4HW4) {
    if (Tensor* packed = RegionUtils::packedSource(inputs[0])) {
      commandInputs[0] = packed;
    } else {
      auto packedInput = std::make_shared<Tensor>(inputs[0], Tensor::kChannelPacked4, false);
      RegionUtils::convertFormat(inputs[0], packedInput.get());
      // Commands hold raw pointers, so extras must share ownership of the temporaries to keep them
      // alive with the buffer.
      buffer.extras.push_back(packedInput);
      commandInputs[0] = packedInput.get();
    }
    packedOutput = std::make_shared<Tensor>(outputs[0], Tensor::kChannelPacked4, false);
    buffer.extras.push_back(packedOutput);
    commandOutputs[0] = packedOutput.get();
  }
  Command command;
  command.op = op;
  command.inputs = std::move(commandInputs);
  command.outputs = std::move(commandOutputs);
  buffer.command.push_back(std::move(command));
  // The operator writes the packed temporary, so the caller's output still has to be defined from
  // it in its own format.
  if (packedOutput != nullptr) RegionUtils::convertFormat(packedOutput.get(), outputs[0]);
  return true;
}

}  // namespace Tavro
