// The two process-wide kernel tables of the CPU backend. Every float and int8 execution reaches
// its inner loops through them: it takes the tables from its backend and calls the entries, so
// that a backend with another storage width could install other kernels.
//
// Both tables are filled once, by initCoreFunctions() inside the engine's one-time registration,
// before any CPU backend exists; after that they are read-only and may be read from any thread.
// Each vector kernel has a portable twin; the fill picks the vector members when the processor
// has them. An entry without a kernel is null and must not be called.
//
// Conventions of the entries: a channel block is `pack` = 4 consecutive channels of one pixel; a
// C4 tensor stores ceil(channels / 4) planes of every pixel's block, spare channels zero.
// Strides count elements unless an entry says bytes. `postParameters` is float[4]: index 2 is the
// lower clamp bound and index 3 the upper one; addBiasClamp also reads index 1 as the bias
// multiplier.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace Tavro {

// Operands of the two vector products (matMulRowVector, matMulColumnVector).
struct MatMulVectorParam {
  int32_t e = 0;
  int32_t l = 0;
  int32_t h = 0;
  int32_t numberThread = 1;
  bool transposeA = false;
  bool transposeB = false;
};

// Filled by the int8 executions, read by the int8 products. A null scale asks for float output.
// The two rounding values are kept for the executions; the kernels round halves away from zero
// themselves and do not read them.
struct QuantizedPostParameters {
  const float* scale = nullptr;
  const int32_t* bias = nullptr;
  int32_t maxValue = 127;
  int32_t minValue = -128;
  float roundPositive = 0.5f;
  float roundNegative = -0.5f;
};

// Geometry of an int8 im2col; steps in bytes.
struct Int8Im2ColParameters {
  int32_t padX = 0;
  int32_t padY = 0;
  int32_t dilateX = 1;
  int32_t dilateY = 1;
  int32_t strideX = 1;
  int32_t strideY = 1;
  int32_t kernelX = 1;
  int32_t kernelY = 1;
  int32_t icDiv4 = 0;           // input channel blocks of 4
  int32_t depthGroupCount = 0;  // 16-value reduction steps of one pixel
  int32_t iw = 0;
  int32_t ih = 0;
  int32_t ow = 0;
  int32_t oh = 0;
  int32_t srcZStep = 0;  // bytes from one input channel block to the next
  int32_t srcYStep = 0;  // bytes from one input row to the next
  int32_t packCUnit = 4;
  int32_t destKernelStride = 0;  // read only by im2colChannelPlanarInt8
};

// Where im2colChannelPlanarInt8 writes.
struct Int8Im2ColTarget {
  size_t pixelCount = 0;
  size_t planeStride = 0;  // bytes
  int32_t reserved = 0;
  int32_t planeCount = 0;  // planes cleared to the zero point first
};

// Kernel shapes of the element-wise operators. broadcastIndex 0 or 1 names the input that holds
// one value for every position; any other value reads both element by element.
using BinaryKernel = void (*)(void* out, const void* in0, const void* in1, int count,
                              int broadcastIndex);
using UnaryKernel = void (*)(void* out, const void* in, int count);
using BinaryKernelSelector = BinaryKernel (*)(int32_t binaryOpType);
using UnaryKernelSelector = UnaryKernel (*)(int32_t unaryOpType, int32_t variant);

// A copy of `count` blocks of one unit size, strides in blocks.
using RegionCopy = void (*)(uint8_t* dst, const uint8_t* src, size_t count, size_t srcStride,
                            size_t dstStride);

// The one-dimensional Winograd transforms: alpha (or unit) vectors of 4 floats.
using WinogradTransform = void (*)(const float* source, float* destination, size_t sourceStride,
                                   size_t destStride);
using WinogradTransformPack = void (*)(const float* source, float* destination, size_t destStride);

// An im2col routine of the int8 tiled convolution.
using Int8Im2Col = void (*)(int8_t* column, const int8_t* src, int32_t zeroPoint,
                            const Int8Im2ColParameters* param, size_t xIndexStart,
                            size_t realDstCount);

template <typename T>
using LayoutConverter = void (*)(T* dst, const T* src, size_t area, size_t depth,
                                 const int32_t areaOffset[2]);

using PackModeQuery = void (*)(int* eP, int* lP, int* hP);
using BlockArithmetic = void (*)(float* c, const float* a, const float* b, size_t widthBlocks,
                                 size_t cStride, size_t aStride, size_t bStride, size_t height);
using StridedC4 = void (*)(const float* source, float* dest, size_t srcStride, size_t dstStride,
                           size_t count);
using SparseMatMul = void (*)(float* C, const float* A, const float* values, size_t eSize,
                              const size_t* parameter, const float* postParameters,
                              const float* bias, const int32_t* blockCounts,
                              const int32_t* offsetSteps);
using SparseInt8MatMul = void (*)(int8_t* C, const int8_t* A, const int8_t* values,
                                  const size_t* parameter, const QuantizedPostParameters* post,
                                  const int32_t* blockCounts, const int32_t* offsetSteps);
using Int8Gemm = void (*)(void* dst, const int8_t* src, const int8_t* weight, size_t srcDepthQuad,
                          size_t dstStep, size_t dstDepthQuad, const QuantizedPostParameters* post,
                          size_t realDstCount);

struct CoreFunctions {
  bool reservedFlag0 = false;
  bool reservedFlag1 = false;

  // Packed float matrix products (eP = 16 pixels per A panel, hP = 4 channels per B block).
  PackModeQuery getMatMulPackMode = nullptr;
  PackModeQuery getSparseMatMulPackMode = nullptr;
  void (*packMatMulA)(float* dest, float* const* sources, const int32_t info[4],
                      const int32_t* segments) = nullptr;
  void (*packMatMulB)(float* dest, const float* source, size_t h, size_t l,
                      bool transpose) = nullptr;
  void (*packedMatMul)(float* C, const float* A, const float* B, const size_t* parameter,
                       const float* postParameters, const float* bias) = nullptr;
  void (*packedMatMulRemain)(float* C, const float* A, const float* B, size_t eSize,
                             const size_t* parameter, const float* postParameters,
                             const float* bias) = nullptr;
  // packedMatMul of two whole panels, A0's pixels then A1's (C's pixels 0 to 15 and 16 to 31),
  // with their bits: each weight taken once for both. Null where the level has none.
  void (*packedMatMulPair)(float* C, const float* A0, const float* A1, const float* B,
                           const size_t* parameter, const float* postParameters,
                           const float* bias) = nullptr;
  void (*matMulColumnVector)(const float* A, const float* B, float* C, const float* bias,
                             const MatMulVectorParam* param, size_t threadIndex) = nullptr;
  void (*matMulRowVector)(const float* A, const float* B, float* C, const float* bias,
                          const MatMulVectorParam* param, size_t threadIndex) = nullptr;

  // Element-wise operators; installed by whoever provides them (provideElementwiseSelectors).
  BinaryKernelSelector selectBinaryFunction = nullptr;
  UnaryKernelSelector selectUnaryFunction = nullptr;

  // Sparse products over the non-zero blocks of the weights.
  void (*packSparseMatMulB)(float* values, int32_t* blockCounts, int32_t* offsetSteps,
                            int32_t blockChannels, const float* weight, size_t h, size_t l,
                            int32_t eP, bool alternativeLayout) = nullptr;
  SparseMatMul packedSparseMatMulBlock1 = nullptr;
  SparseMatMul packedSparseMatMulBlock4 = nullptr;

  // Storage conversion, used only when `bytes` is not 4; null on this backend.
  void (*convertFloatToStorage)(void* dst, const float* src, size_t count) = nullptr;
  void (*convertStorageToFloat)(float* dst, const void* src, size_t count) = nullptr;

  int32_t bytes = 4;  // byte width of one float element as the backend stores it
  int32_t pack = 4;   // channels in one channel block

  // For region blocks of other sizes than 4, 8 and 16 bytes; null on this backend.
  RegionCopy (*chooseRegionCopy)(size_t unitBytes) = nullptr;

  // Layout conversion: planar to C4, C4 to planar, channel-last to C4, C4 to channel-last.
  LayoutConverter<int16_t> packC4Int16 = nullptr;
  LayoutConverter<int16_t> unpackC4Int16 = nullptr;
  LayoutConverter<int16_t> packC4FromChannelLastInt16 = nullptr;
  LayoutConverter<int16_t> unpackC4ToChannelLastInt16 = nullptr;
  LayoutConverter<int8_t> packC4Int8 = nullptr;
  LayoutConverter<int8_t> unpackC4Int8 = nullptr;
  LayoutConverter<int8_t> packC4FromChannelLastInt8 = nullptr;
  LayoutConverter<int8_t> unpackC4ToChannelLastInt8 = nullptr;
  LayoutConverter<float> packC4 = nullptr;
  LayoutConverter<float> unpackC4 = nullptr;
  LayoutConverter<float> packC4FromChannelLast = nullptr;
  LayoutConverter<float> unpackC4ToChannelLast = nullptr;

  // Float depthwise convolution: one pixel over a clipped window, a rectangle with the full one.
  void (*convDepthwiseUnit)(float* dst, const float* src, const float* weight, size_t fw, size_t fh,
                            size_t weightYStep, size_t dilateXStep, size_t dilateYStep) = nullptr;
  void (*convDepthwiseLine)(float* dst, const float* src, const float* weight, size_t width,
                            size_t srcWStep, size_t fw, size_t fh, size_t dilateXStep,
                            size_t dilateYStep, size_t height, size_t srcHStep,
                            size_t dstHStep) = nullptr;
  // Output rows [firstRow, endRow) of `planes` planes of a stride-one depthwise window `kernel`
  // (three or five) square whose border is kernel / 2 pixels of zeros on every side, planes
  // `width` (at most depthwisePlaneWidth) by `height` pixels in and out. Plane p reads its input
  // from srcPlaneStep p floats on, held from input row srcFrom on (every row its output rows'
  // windows meet within the plane), its weights [kernel][kernel][4] from kernel^2 4 p floats on,
  // and writes output row firstRow on at dstPlaneStep p floats. Each sum takes its window's taps in
  // order from zero, those outside the plane as zeros (with finite weights, as its clipped window).
  void (*convDepthwisePlanes)(float* dst, const float* src, const float* weight, size_t planes,
                              size_t width, size_t height, size_t kernel, size_t firstRow,
                              size_t endRow, size_t srcFrom, size_t srcPlaneStep,
                              size_t dstPlaneStep) = nullptr;
  // The widest planes the depthwise steps give convDepthwisePlanes at this level; 0 for none.
  size_t depthwisePlaneWidth = 0;
  // The narrowest line of a 5 x 5 window at stride two that convDepthwiseLine runs two output
  // rows at a time where the rows lie two window rows apart (0 for none): the input rows both
  // windows read are taken once, which gains most where those rows are in cache.
  size_t depthwiseFiveRowPairsWidth = 0;
  // Output rows [firstRow, endRow) of depthwiseBlocks neighbouring planes at once, a depthwise
  // window `kernel` (three or five) square at stride two without dilation, its leading pads padX
  // and padY: plane p reads its input (iw x ih) from srcPlaneStep p floats on and its weights
  // [kernel][kernel][4] from kernel^2 4 p floats on, and writes its output rows (ow pixels each)
  // from dstPlaneStep p floats on, from row firstRow at `dst`. `scratch` holds (kernel^2 +
  // depthwiseBlockRows (2 (ow - 1) + kernel)) x 4 depthwiseBlocks floats, its start on a cache
  // line. Each sum takes its window's taps in order from zero, those outside the
  // input as zeros (with finite weights, as its clipped window).
  void (*convDepthwiseBlocks)(float* dst, size_t dstPlaneStep, const float* src,
                              size_t srcPlaneStep, const float* weight, size_t iw, size_t ih,
                              size_t ow, size_t kernel, ptrdiff_t padX, ptrdiff_t padY,
                              size_t firstRow, size_t endRow, float* scratch) = nullptr;
  // The planes convDepthwiseBlocks takes at once, and the input rows its scratch holds; 0 for
  // none.
  size_t depthwiseBlocks = 0;
  size_t depthwiseBlockRows = 0;
  void (*addBiasClamp)(float* C, const float* A, const float* B, size_t width, size_t cStride,
                       size_t aStride, size_t height, const float postParameters[4]) = nullptr;

  // 3x3 depthwise convolution through F(2,3); installed by the depthwise convolutions.
  void (*depthwise3x3UnitMulTransform)(const float* const* rows, const float* weight, float* dst,
                                       int32_t rowCount, int32_t outputWidth, const float* bias,
                                       const float* postParameters) = nullptr;
  void (*depthwise3x3SourceTransform)(const float* source, float* dest, int32_t unitCount,
                                      int32_t inputWidth, int32_t padX, int32_t leftUnits,
                                      int32_t rightStart) = nullptr;
  void (*depthwise3x3LineMulTransform)(const float* const rows[3], const float* weight, float* dst,
                                       size_t outputWidth, const float* bias,
                                       const float* postParameters) = nullptr;

  // Strassen building blocks over rows of 4-float vectors.
  BlockArithmetic matrixAdd = nullptr;
  BlockArithmetic matrixSub = nullptr;
  void (*strassenMerge)(const float* c11, float* c12, float* c21, float* c22, const float* x,
                        size_t cStride, size_t eSub, size_t hSub) = nullptr;

  void (*scaleAndBiasC4)(float* dst, const float* src, const float* bias, const float* scale,
                         size_t planeSize, size_t blockCount) = nullptr;
  void (*gridSampleComputeCoordinates)(float* dst, const float* grid, size_t inH, size_t inW,
                                       size_t outH, size_t outW, size_t gridRowStride,
                                       bool alignCorners) = nullptr;
  void (*gridSampleInterpolateC4)(float* dst, const float* input, const float* coordinates,
                                  size_t inH, size_t inW, size_t count, bool nearest,
                                  bool zerosPadding) = nullptr;

  // Weight of the extra memory traffic when the Strassen planner weighs one more level.
  float strassenCostPenalty = 1.5f;

  StridedC4 copyC4Strided = nullptr;
  StridedC4 addC4Strided = nullptr;

  WinogradTransform (*chooseWinogradSourceTransform)(int32_t alpha, int32_t alpha2) = nullptr;
  WinogradTransformPack (*chooseWinogradSourceTransformPack)(int32_t alpha, int32_t alpha2,
                                                             int32_t ePack, int32_t lPack,
                                                             int32_t packCUnit) = nullptr;
  WinogradTransform (*chooseWinogradDestTransform)(int32_t alpha, int32_t unit) = nullptr;

  void (*deconvDepthwiseUnit)(const float* src, float* dst, const float* weight, size_t fw,
                              size_t fh, size_t weightYStep, size_t dilateXStep,
                              size_t dilateYStep) = nullptr;
  void (*deconvDepthwiseLine)(const float* src, float* dst, const float* weight, size_t width,
                              size_t dstWStep, size_t fw, size_t fh, size_t dilateXStep,
                              size_t dilateYStep) = nullptr;

  void (*preluC4)(float* dst, const float* src, const float* slope, size_t planeSize,
                  size_t blockCount) = nullptr;

  // One C4 plane of a pooling.
  void (*averagePoolC4)(const float* src, int32_t iw, int32_t ih, float* dst, int32_t ow,
                        int32_t oh, int32_t kw, int32_t kh, int32_t strideW, int32_t strideH,
                        int32_t padW, int32_t padH, int32_t padType, int32_t countType) = nullptr;
  void (*maxPoolC4)(const float* src, int32_t iw, int32_t ih, float* dst, int32_t ow, int32_t oh,
                    int32_t kw, int32_t kh, int32_t strideW, int32_t strideH, int32_t padW,
                    int32_t padH) = nullptr;
};

struct CoreInt8Functions {
  Int8Gemm int8GemmKernel = nullptr;
  Int8Gemm int8GemmKernelFast = nullptr;
  void (*getInt8GemmUnits)(int32_t* ocUnit, int32_t* depthUnit, int32_t* pixelUnit) = nullptr;
  Int8Im2Col (*chooseInt8Im2Col)(const Int8Im2ColParameters* param, size_t inputChannels) = nullptr;
  PackModeQuery getSparseInt8PackMode = nullptr;
  void (*packSparseInt8B)(uint8_t* packed, int* blockCounts, int* skips, int blockRows,
                          const uint8_t* source, size_t rows, size_t cols, size_t depth,
                          int stepUnit) = nullptr;
  SparseInt8MatMul packedSparseInt8MatMulBlock1 = nullptr;
  SparseInt8MatMul packedSparseInt8MatMulBlock4 = nullptr;
  void (*im2colChannelPlanarInt8)(int8_t* dst, const int8_t* src, int32_t zeroPoint,
                                  const Int8Im2ColParameters* param, const Int8Im2ColTarget* target,
                                  size_t xIndexStart) = nullptr;
  void* reserved10 = nullptr;  // no kernel on this backend
  void* reserved11 = nullptr;  // no kernel on this backend
  void (*convDepthwiseLineInt8)(int8_t* dst, const int8_t* src, const int8_t* weight,
                                const QuantizedPostParameters* post, size_t width, size_t srcWStep,
                                size_t fw, size_t fh, size_t dilateXStep,
                                size_t dilateYStep) = nullptr;
  void (*floatToInt8)(const float* src, int8_t* dst, size_t sizeQuad, const float* scale,
                      ssize_t minValue, ssize_t maxValue, ssize_t zeroPoint) = nullptr;
  void (*int8ToFloat)(float* dst, const int8_t* src, const float* scale, size_t sizeQuad,
                      ssize_t zeroPoint) = nullptr;
};

// The processor levels the fill can choose from, each a superset of the one before. kAvx is eight
// lanes without fused multiply-add (AVX suffices; named "avx2" as the level of the processors that
// lack FMA), kAvx2Fma eight lanes with it, kAvx512 sixteen lanes with masked tails (F, BW, DQ and
// VL). The levels from kAvx up need the operating system to save the vector state they use.
enum class KernelLevel { kPortable = 0, kSse2 = 1, kAvx = 2, kAvx2Fma = 3, kAvx512 = 4 };

// The highest level this processor and its operating system run (CPUID and XGETBV).
KernelLevel detectedKernelLevel();

// Whether the processor has the AVX-512 int8 dot products (VNNI) beside kAvx512.
bool processorHasVnni();

// The level the engine runs: the detected one, capped by capKernelLevel() or by the environment
// variable NEXO_TAVRO_CPU (a name of kernelLevelByName), whichever is lower. Fixed at its first
// call, which the first engine's registration makes.
KernelLevel processorKernelLevel();

// Caps the level the engine runs, so that each level can be timed and tested on one processor.
// False when the level is already fixed by an earlier processorKernelLevel() (the cap then has no
// effect). Any thread, before the first engine is made.
bool capKernelLevel(KernelLevel cap);

// "portable", "sse2", "avx2", "avx2-fma" and "avx512", and back; nullopt for another name.
const char* kernelLevelName(KernelLevel level);
std::optional<KernelLevel> kernelLevelByName(std::string_view name);

// Fills `table` with the kernels of `level` (portable members where a level has none). The
// engine's fill uses processorKernelLevel(); tests fill a table per level to compare twins.
void fillCoreFunctions(CoreFunctions& table, KernelLevel level);
void fillCoreInt8Functions(CoreInt8Functions& table, KernelLevel level);

// Hands the element-wise selectors of the CPU operators to the fill. Called by the operator
// registration, which runs before initCoreFunctions(); later calls have no effect on a published
// table.
void provideElementwiseSelectors(BinaryKernelSelector binary, UnaryKernelSelector unary);

// Lets an operator family add the kernels it brings to the float table of every level (the 3x3
// depthwise kernels). Same timing as provideElementwiseSelectors.
using KernelInstaller = void (*)(CoreFunctions& table, KernelLevel level);
void provideKernelInstaller(KernelInstaller installer);

// Fills and publishes both tables. Runs once, under the engine's one-time registration; further
// calls do nothing.
void initCoreFunctions();
void initCoreInt8Functions();

// The published tables, or null before initCoreFunctions() ran.
const CoreFunctions* getCoreFunctions();
const CoreInt8Functions* getCoreInt8Functions();

}  // namespace Tavro
