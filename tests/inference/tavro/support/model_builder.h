#pragma once

// Builds small Tavro models for tests and benchmarks: graph inputs, constants and operators in
// execution order, with weights drawn from a seed so that a test can draw the same values again
// for its reference. Every tensor is named after the operator that writes it ("name", or
// "name:k" for output k > 0).
//
// Weights of the layers built here, in the order the model format stores them:
//   convolution   [outputCount][inputCount / group][kernelY][kernelX] = seededValues(n, seed, -r,
//   r) depthwise     [channel][kernelY][kernelX]                          = seededValues(n, seed,
//   -r, r) inner product [outputCount][K]                                     = seededValues(n,
//   seed) bias          [outputCount]                                        = seededValues(n, seed
//   + 1)
// where r is a convolution's valueRange (1 unless set), and the bias of a convolution is drawn
// from the same range.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inference/tavro/schema/model.h"

namespace Tavro::test {

// `count` values in [low, high) from `seed`, the same on every platform and compiler.
std::vector<float> seededValues(size_t count, uint32_t seed, float low = -1.0f, float high = 1.0f);

struct ConvolutionShape {
  int inputCount = 1;
  int outputCount = 1;
  int kernelX = 1;
  int kernelY = 1;
  int strideX = 1;
  int strideY = 1;
  int padX = 0;
  int padY = 0;
  int dilateX = 1;
  int dilateY = 1;
  int group = 1;
  bool depthwise = false;  // one kernel per channel; group and outputCount are inputCount
  bool relu = false;
  bool relu6 = false;
  // Weights and biases are drawn from [-valueRange, valueRange).
  float valueRange = 1.0f;

  // How many weights the layer stores.
  int weightCount() const;
  // A depthwise layer over `channels` with the same window on both axes.
  static ConvolutionShape squareDepthwise(int channels, int kernel, int stride, int pad,
                                          int dilation);
};

class ModelBuilder {
 public:
  // A graph input; a first extent of -1 stands for 1, other negative extents stay open.
  int input(const std::string& name, std::vector<int> dims, DataFormat format = DataFormat_NCHW,
            DataType type = DataType_FLOAT);
  int constant(const std::string& name, std::vector<int> dims, std::vector<float> values,
               DataFormat format = DataFormat_NCHW);
  int constantInt(const std::string& name, std::vector<int> dims, std::vector<int32_t> values,
                  DataFormat format = DataFormat_NCHW);

  // Any operator, with its parameter record; returns the indexes of its new outputs.
  std::vector<int> op(OpType type, const std::string& name, std::vector<int> inputs,
                      OpParameterUnion param = {}, int outputCount = 1,
                      DataFormat defaultFormat = DataFormat_NHWC);
  // The same for an operator of one output.
  int op1(OpType type, const std::string& name, std::vector<int> inputs,
          OpParameterUnion param = {});

  int convolution(const std::string& name, int input, const ConvolutionShape& shape, uint32_t seed);
  int innerProduct(const std::string& name, int input, int outputCount, int featureCount,
                   uint32_t seed);
  int binary(const std::string& name, int operation, int a, int b);
  int unary(const std::string& name, int operation, int x);
  int relu(const std::string& name, int x, float slope = 0.0f);
  int relu6(const std::string& name, int x, float minValue = 0.0f, float maxValue = 6.0f);
  int pool(const std::string& name, int x, int kernel, int stride, int pad, bool average);
  int concat(const std::string& name, std::vector<int> inputs, int axis);
  int reshape(const std::string& name, int x, std::vector<int> dims,
              DataFormat dimFormat = DataFormat_NCHW);
  int permute(const std::string& name, int x, std::vector<int> order);
  int softmax(const std::string& name, int x, int axis);

  // Names the tensor in the model's outputNames.
  void markOutput(int tensor);
  // Gives the tensor a quantisation in the model's tensor descriptions.
  void setQuant(int tensor, float scale, float zeroPoint, float min = -128.0f, float max = 127.0f);
  // 2 marks a static model.
  void setUsage(int8_t usage) { mUsage = usage; }

  int tensorCount() const { return static_cast<int>(mNames.size()); }
  const std::string& tensorName(int index) const { return mNames[index]; }
  int operatorCount() const { return static_cast<int>(mOps.size()); }

  // The finished model buffer.
  std::vector<uint8_t> finish() const;

 private:
  int addTensor(const std::string& name);

  struct Quant {
    int tensor;
    float scale, zeroPoint, min, max;
  };
  std::vector<std::unique_ptr<OpT>> mOps;
  std::vector<std::string> mNames;
  std::vector<std::string> mOutputs;
  std::vector<Quant> mQuant;
  int8_t mUsage = 0;
};

}  // namespace Tavro::test
