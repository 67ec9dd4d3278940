/*
 * Collects a network as an object tree in net_, then packs, checks and stores it. Each layer
 * method fills the parameter record of its kind and passes it to op(), which appends one operator
 * and one tensor name and returns the tensor's index. Callers hand that index to later layers, so
 * a layer can only be added after those it reads. writeModelFile() stands apart from the class, so
 * model bytes packed elsewhere take the same path through check, replacement and digest.
 */
#include "inference/standins/standin_builder.h"

#include <cstdio>
#include <fstream>
#include <system_error>
#include <utility>

#include "inference/networks/network_digest.h"

namespace nexo::standins {

StandinBuilder::StandinBuilder(std::string description) { net_.auxString = std::move(description); }

// Each call adds one operator and one tensor name, so tensor i is the output of operator i: the
// input made first gets 0, the layer after it 1. The inputs must be indexes that earlier calls
// returned; they are stored without a check here.
int StandinBuilder::op(Tavro::OpType type, const std::string& name, std::vector<int> inputs,
                       Tavro::OpParameterUnion param) {
  auto record = std::make_unique<Tavro::OpT>();
  record->type = type;
  record->name = name;
  record->inputIndexes = std::move(inputs);
  record->main = std::move(param);
  record->defaultDimensionFormat = Tavro::DataFormat_NCHW;
  net_.tensorNames.push_back(name);
  const int output = static_cast<int>(net_.tensorNames.size()) - 1;
  record->outputIndexes.push_back(output);
  net_.oplist.push_back(std::move(record));
  return output;
}

int StandinBuilder::input(const std::string& name, int channels, int height, int width) {
  Tavro::InputT param;
  param.dims = {1, channels, height, width};
  param.dataFormat = Tavro::DataFormat_NCHW;
  param.dataType = Tavro::DataType_FLOAT;
  Tavro::OpParameterUnion value;
  value.Set(std::move(param));
  return op(Tavro::OpType_Input, name, {}, std::move(value));
}

// The extents and the values are stored as given, so the caller keeps the number of values equal
// to the product of dims.
int StandinBuilder::constant(const std::string& name, std::vector<int> dims,
                             std::vector<float> values) {
  Tavro::BlobT blob;
  blob.dims = std::move(dims);
  blob.dataFormat = Tavro::DataFormat_NCHW;
  blob.dataType = Tavro::DataType_FLOAT;
  blob.float32Data = std::move(values);
  Tavro::OpParameterUnion value;
  value.Set(std::move(blob));
  return op(Tavro::OpType_Const, name, {}, std::move(value));
}

// Common to the three convolution kinds, which differ here in operator type and group. The window
// is square, with one stride and pad for both axes: kernel 3, stride 1, pad 1 keeps an extent of
// 48, since (48 + 2 - 3) / 1 + 1 = 48. Weights are not reordered, so they must already be in the
// order of their kind.
int StandinBuilder::convolutionLike(Tavro::OpType type, const std::string& name, int x,
                                    int inputCount, int outputCount, int group, Window window,
                                    std::vector<float> weights, std::vector<float> bias,
                                    bool relu) {
  auto common = std::make_unique<Tavro::Convolution2DCommonT>();
  common->kernelX = common->kernelY = window.kernel;
  common->strideX = common->strideY = window.stride;
  common->padX = common->padY = window.pad;
  common->inputCount = inputCount;
  common->outputCount = outputCount;
  common->group = group;
  common->relu = relu;
  Tavro::Convolution2DT param;
  param.common = std::move(common);
  param.weight = std::move(weights);
  param.bias = std::move(bias);
  Tavro::OpParameterUnion value;
  value.Set(std::move(param));
  return op(type, name, {x}, std::move(value));
}

int StandinBuilder::convolution(const std::string& name, int x, int inputCount, int outputCount,
                                Window window, std::vector<float> weights, std::vector<float> bias,
                                bool relu) {
  return convolutionLike(Tavro::OpType_Convolution, name, x, inputCount, outputCount, 1, window,
                         std::move(weights), std::move(bias), relu);
}

// The channel count serves as input count, output count and group, so each channel has its own
// kernel: 2 channels with a 3 x 3 window take 18 weights, not 36.
int StandinBuilder::depthwiseConvolution(const std::string& name, int x, int channels,
                                         Window window, std::vector<float> weights,
                                         std::vector<float> bias, bool relu) {
  return convolutionLike(Tavro::OpType_ConvolutionDepthwise, name, x, channels, channels, channels,
                         window, std::move(weights), std::move(bias), relu);
}

// Weights go input channel first, the reverse of convolution(). With kernel 2, stride 2 and no
// padding an extent of 128 becomes (128 - 1) x 2 + 2 = 256.
int StandinBuilder::deconvolution(const std::string& name, int x, int inputCount, int outputCount,
                                  Window window, std::vector<float> weights,
                                  std::vector<float> bias) {
  return convolutionLike(Tavro::OpType_Deconvolution, name, x, inputCount, outputCount, 1, window,
                         std::move(weights), std::move(bias), false);
}

int StandinBuilder::softmax(const std::string& name, int x, int axis) {
  Tavro::AxisT param;
  param.axis = axis;
  Tavro::OpParameterUnion value;
  value.Set(std::move(param));
  return op(Tavro::OpType_Softmax, name, {x}, std::move(value));
}

// Axis 1 is the channel axis in NCHW: 18 and 38 channels join to 56, and the other extents must
// agree.
int StandinBuilder::concat(const std::string& name, std::vector<int> inputs, int axis) {
  Tavro::AxisT param;
  param.axis = axis;
  Tavro::OpParameterUnion value;
  value.Set(std::move(param));
  return op(Tavro::OpType_Concat, name, std::move(inputs), std::move(value));
}

// Outputs are recorded by name, so the index must be one that op() or a layer method returned, and
// the name should be unique in the model.
void StandinBuilder::markOutput(int tensor) {
  net_.outputNames.push_back(net_.tensorNames[tensor]);
}

// Packing leaves net_ as it is. The bytes are copied out because the flatbuffer builder frees its
// buffer on return; 4096 is only its starting size, and it grows as needed.
std::vector<uint8_t> StandinBuilder::finish() const {
  flatbuffers::FlatBufferBuilder builder(4096);
  builder.Finish(Tavro::Net::Pack(builder, &net_));
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

bool StandinBuilder::write(const std::filesystem::path& path) const {
  const std::vector<uint8_t> bytes = finish();
  return writeModelFile(path, bytes);
}

// The check comes before any file is touched, so rejected bytes leave an earlier model and its
// digest as they were.
bool writeModelFile(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  if (!Tavro::verifyModel(bytes.data(), bytes.size())) {
    std::fprintf(stderr, "model %s does not pass the model checks\n", path.c_str());
    return false;
  }
  // The error is not examined here: if the folder could not be made, opening the partial file in
  // it fails and is reported there.
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  // Each written beside its target and renamed, so that a reader never sees half a file; the
  // model goes first, so that a digest never describes a model that is not there yet.
  const auto replace = [](const std::filesystem::path& target, std::span<const uint8_t> content) {
    // Kept in the target's own folder, so that the rename stays within one file system.
    const std::filesystem::path partial = target.string() + ".partial";
    {
      // The inner scope closes the stream before the rename.
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(content.data()),
                static_cast<std::streamsize>(content.size()));
      // A failed open or write leaves the stream in a failed state, so this one test covers
      // opening, writing and flushing.
      if (!out.flush()) {
        std::fprintf(stderr, "cannot write %s\n", partial.c_str());
        return false;
      }
    }
    std::error_code renamed;
    std::filesystem::rename(partial, target, renamed);
    if (renamed) {
      std::fprintf(stderr, "cannot replace %s: %s\n", target.c_str(), renamed.message().c_str());
      return false;
    }
    return true;
  };
  const std::string digest = nexo::networks::DigestFileText(bytes, path.filename().string());
  // The digest is written only after the model has been replaced; if that fails, the existing
  // digest stays untouched.
  return replace(path, bytes) &&
         replace(path.string() + nexo::networks::kDigestSuffix,
                 std::span(reinterpret_cast<const uint8_t*>(digest.data()), digest.size()));
}

}  // namespace nexo::standins
