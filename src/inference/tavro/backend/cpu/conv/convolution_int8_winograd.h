#pragma once

// The faster int8 convolution: the kernel is cut into pieces of at most 3 x 3 taps; each piece
// convolves a shifted view of the int8 input into float partial sums, by Winograd minimal
// filtering with alpha 4 on every axis with 2 or 3 taps, or as an int8 tiled convolution for a
// single tap; the partial sums, the bias and the requantisation meet at the end.
//
// Chosen by the int8 creator only when chooseUnits finds a split that costs less than the direct
// convolution and keeps every 8-bit step exact. Made and resized while the session is prepared;
// pieces run one after another, each fanning out over the runtime's threads.

#include <memory>
#include <vector>

#include "inference/tavro/backend/cpu/conv/convolution_int8_resource.h"
#include "inference/tavro/backend/cpu/conv/cpu_convolution.h"
#include "inference/tavro/backend/cpu/conv/int8_winograd_transforms.h"

namespace Tavro {

// Rows yOffset .. yOffset + ySize - 1 and columns xOffset .. xOffset + xSize - 1 of the kernel,
// with the output tile per axis (1 on an axis with one tap).
struct Int8WinogradUnitLayout {
  int32_t yOffset, ySize, xOffset, xSize, unitY, unitX;
  bool operator==(const Int8WinogradUnitLayout&) const = default;
};

// A serialized common table of its own, for a piece's kernel and pads.
struct SubCommon {
  std::vector<uint8_t> bytes;
  const Convolution2DCommon* get() const;
};

// One piece: int8 view in, float partial sums without bias out.
class ConvolutionInt8WinogradUnit final : public CPUConvolution {
 public:
  ConvolutionInt8WinogradUnit(Backend* backend, const Convolution2DCommon* subCommon,
                              const Tensor* slicedWeights, int unitY, int unitX, bool fastKernel);

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;
  bool onClone(Backend* backend, const Op* op, std::unique_ptr<Execution>* dst) override;

  // The transforms of a piece; true when every axis with more than one tap has both. With an
  // execution, they are stored in it.
  static bool chooseTransforms(int kernelY, int kernelX, int unitY, int unitX,
                               ConvolutionInt8WinogradUnit* execution, Backend* backend);

  void setCommon(const Convolution2DCommon* common) { mCommon = common; }
  // The byte outside the input: the owner's input zero point, for which its bias is corrected.
  void setFillValue(int8_t value) { mFillByte = value; }

 private:
  ConvolutionInt8WinogradUnit(const ConvolutionInt8WinogradUnit& other, Backend* backend);

  std::shared_ptr<Tensor> mWeight;
  std::shared_ptr<Tensor> mSourceTiles;
  std::shared_ptr<Tensor> mProducts;
  std::shared_ptr<Tensor> mScratch;
  Int8WinogradSourceTransform mSourceY = nullptr, mSourceX = nullptr;
  Int8WinogradDestTransform mDestY = nullptr, mDestX = nullptr;
  int32_t mUnitY, mUnitX, mKernelY, mKernelX;
  Int8Gemm mGemm = nullptr;
  int8_t mFillByte = 0;
  std::shared_ptr<Tensor> mBias;
  int32_t mThreads = 1;
};

class ConvolutionInt8Winograd final : public CPUConvolution {
 public:
  struct Piece {
    Int8WinogradUnitLayout layout;
    std::shared_ptr<SubCommon> subCommon;    // the piece's kernel and the op's pads
    std::shared_ptr<SubCommon> sizedCommon;  // the pads of the current resize
    std::shared_ptr<Tensor> view;
    std::shared_ptr<Tensor> partial;
    std::shared_ptr<Execution> execution;
    size_t viewOffset = 0;  // bytes into the input
  };

  ConvolutionInt8Winograd(Backend* backend, const Convolution2D* parameters,
                          std::shared_ptr<ConvolutionInt8Resource> resource,
                          const std::vector<Int8WinogradUnitLayout>& units);

  // Whether a split beats the direct cost; the chosen pieces are left in `units`.
  static bool chooseUnits(const Convolution2D* parameters, const Tensor* input,
                          const Tensor* weights, const Tensor* output, Backend* backend,
                          std::vector<Int8WinogradUnitLayout>* units);
  static std::shared_ptr<SubCommon> makeSubCommon(const Convolution2DCommon* common,
                                                  const std::vector<int>& kernel,
                                                  const std::vector<int>& pads);
  // Copies the taps of a unit's layout from int8 weights {oc, ic, ky, kx} into a new {oc, ic,
  // ySize, xSize} tensor of static memory. 0, or 1 when there is no memory.
  static int sliceWeights(const Tensor* weights, std::shared_ptr<Tensor>* out,
                          const Convolution2DCommon* common, Backend* backend,
                          const Int8WinogradUnitLayout& layout);

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;
  bool onClone(Backend* backend, const Op* op, std::unique_ptr<Execution>* dst) override;

  const std::vector<Piece>& pieces() const { return mPieces; }

 private:
  ConvolutionInt8Winograd(Backend* backend, const Convolution2DCommon* common,
                          std::shared_ptr<ConvolutionInt8Resource> resource);

  std::vector<Piece> mPieces;
  std::shared_ptr<ConvolutionInt8Resource> mResource;
};

}  // namespace Tavro
