// The face-shape descriptor stand-in, "autofaceshape/faceshape.tavro": a fixed selection, not a
// trained network. Input: 215 floats, the 106 normalised landmarks as (x, y) pairs, then yaw, 0
// and pitch. Output: 64 floats, the (x, y) of the 32 landmarks of kDescriptorLandmarks in that
// order; the pose does not take part. One fully connected layer with 0/1 weights and no bias.
//
// The template store written beside it by the face-shape resources computes its descriptors with
// the same selection, so that the nearest template of a face is the one of the closest shape.

#include <array>
#include <filesystem>
#include <memory>
#include <vector>

#include "inference/standins/standin_builder.h"

namespace nexo::standins {
namespace {

constexpr int kInputs = 215;
constexpr int kOutputs = 64;
// Every second contour point, the eye corners, the brow ends, the nose, the mouth corners and
// the lip middles.
constexpr std::array<int, kOutputs / 2> kDescriptorLandmarks = {
    0,  2,  4,  6,  8,  10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30,
    32, 52, 55, 58, 61, 33, 37, 38, 42, 46, 49, 84, 90, 87, 93, 98};

std::unique_ptr<Tavro::OpT> makeOp(Tavro::OpType type, const char* name, std::vector<int> inputs,
                                   int output, Tavro::OpParameterUnion param) {
  auto op = std::make_unique<Tavro::OpT>();
  op->type = type;
  op->name = name;
  op->inputIndexes = std::move(inputs);
  op->outputIndexes = {output};
  op->main = std::move(param);
  op->defaultDimensionFormat = Tavro::DataFormat_NCHW;
  return op;
}

}  // namespace

bool writeStandins_faceshape(const StandinOutput& output) {
  Tavro::NetT net;
  net.auxString =
      "stand-in face-shape descriptor: the normalised positions of 32 chosen landmarks; it was "
      "not trained and recognises nothing";
  net.tensorNames = {"landmarks", "descriptor"};

  Tavro::InputT input;
  input.dims = {1, kInputs};
  input.dataFormat = Tavro::DataFormat_NCHW;
  input.dataType = Tavro::DataType_FLOAT;
  Tavro::OpParameterUnion inputParam;
  inputParam.Set(std::move(input));
  net.oplist.push_back(makeOp(Tavro::OpType_Input, "landmarks", {}, 0, std::move(inputParam)));

  Tavro::InnerProductParamT product;
  product.outputCount = kOutputs;
  product.weight.assign(static_cast<size_t>(kOutputs) * kInputs, 0.0f);
  product.bias.assign(kOutputs, 0.0f);
  for (int j = 0; j < kOutputs; ++j) {
    const int landmark = kDescriptorLandmarks[j / 2];
    product.weight[static_cast<size_t>(j) * kInputs + 2 * landmark + j % 2] = 1.0f;
  }
  Tavro::OpParameterUnion productParam;
  productParam.Set(std::move(product));
  net.oplist.push_back(
      makeOp(Tavro::OpType_InnerProduct, "descriptor", {0}, 1, std::move(productParam)));
  net.outputNames = {"descriptor"};

  flatbuffers::FlatBufferBuilder builder(4096);
  builder.Finish(Tavro::Net::Pack(builder, &net));
  const std::filesystem::path path = output.modelDir / "autofaceshape" / "faceshape.tavro";
  return writeModelFile(path, {builder.GetBufferPointer(), builder.GetSize()});
}

}  // namespace nexo::standins
