// The time of one call of each hot kernel, and of each pre-processing method on a 1280x720 picture,
// at the portable, SSE2, AVX2 and AVX-512 levels.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "h264/common/cpu_features.h"
#include "h264/common/quant_tables.h"
#include "h264/encoder/kernels/kernels.h"
#include "h264/encoder/kernels/trellis.h"
#include "h264/preprocess/vaa_info.h"
#include "h264/preprocess/vp_interface.h"

namespace h264 {
namespace {

// A macroblock has 16 * 16 = 256 samples, so the picture has 3600.
constexpr int kWidth = 1280, kHeight = 720, kMbCount = kWidth * kHeight / 256;
constexpr int kStride = kWidth + 2 * kLumaBorder;
constexpr int kQp = 26;
constexpr int8_t kTc[4] = {1, 1, 2, 2};

// A bordered plane of mild noise.
struct Plane {
  // The fixed seed gives the same samples, from 120 to 125, in every run and at every level.
  explicit Plane(int seed) : bytes(kStride * (kHeight + 2 * kLumaBorder)) {
    std::minstd_rand random(seed);
    for (uint8_t& sample : bytes) sample = static_cast<uint8_t>(120 + random() % 6);
  }
  // Points at the first sample inside the border, so kernels can read to the left of and above it
  // and still stay in `bytes`.
  operator uint8_t*() { return bytes.data() + kLumaBorder * kStride + kLumaBorder; }
  // Both chroma planes share the luma memory, side by side: each is at most 640 wide, so the
  // second starts 640 samples into the row.
  SVpPicture Picture(int width = kWidth, int height = kHeight) {
    uint8_t* luma = *this;
    return {.planes = {luma, luma, luma + kWidth / 2},
            .strides = {kStride, kStride, kStride},
            .rect = {.width = width, .height = height}};
  }

  std::vector<uint8_t> bytes;
};

// The kernel table with all the buffers its kernels work on. Deriving from the table lets a
// benchmark call kernels directly on `k`.
struct Bench : SZuziFuncPtrList {
  explicit Bench(uint32_t cpu_mask) : vp(CreateVpInterface(cpu_mask)) {
    // The mask only takes features away. On a processor without AVX-512, the avx512 level runs
    // with what the processor does have.
    InitKernelTable(*this, ZuziDetectCpuFeatures() & cpu_mask, true);
    // Every fifth coefficient is large and falls with its place in a block of 64, as 400 at 0 and
    // 355 at 5; the rest stay from 0 to 22.
    for (int i = 0; i < 256; ++i)
      coef[i] = static_cast<int16_t>(i % 5 == 0 ? 400 - 9 * (i % 64) : i % 23);
    if (!info.Allocate(allocator, kMbCount, true)) std::abort();
    const SVpVaaParam statistics = {true, true, true, &info};
    const SVpBgdParam background = {flags.data(), &info};
    const AdaptiveQuantParam quant = {&info, units.data()};
    vp->Set(kVpVaaStatistics, &statistics);
    vp->Set(kVpBackgroundDetection, &background);
    vp->Set(kVpAdaptiveQuant, &quant);
    // Background detection and adaptive quantisation are given the same `info`, so one statistics
    // pass here fills it before either is timed.
    Process(kVpVaaStatistics);
  }

  // The first picture is always full size; the given size applies to the second, which is how the
  // downsampling benchmarks set their target.
  void Process(VpMethod method, int width = kWidth, int height = kHeight) {
    const SVpPicture first = a.Picture(), second = b.Picture(width, height);
    vp->Process(method, &first, &second);
  }

  Plane a{1}, b{2}, c{3}, d{4};
  // Just fits 17 rows at a stride of 32, the most the half-sample kernels are asked for.
  alignas(32) uint8_t block[32 * 17] = {};
  alignas(32) int16_t coef[256];
  alignas(32) int16_t scratch[kStride] = {};
  int32_t costs[4];
  uint8_t contexts[1024] = {};
  // Declared before `info`, which allocates from it, so that it is destroyed after it.
  CMemoryAlign allocator{32};
  SVpVaaInfo info;
  std::vector<int8_t> flags = std::vector<int8_t>(kMbCount);
  std::vector<MotionTextureUnit> units = std::vector<MotionTextureUnit>(kMbCount);
  // Declared last and so destroyed first, while the buffers whose addresses it was given still
  // exist.
  std::unique_ptr<IZuziVP> vp;
};

template <typename Call>
void Register(const std::string& name, Call call) {
  for (const char* level : {"portable", "sse2", "avx2", "avx512"}) {
    benchmark::RegisterBenchmark((name + "/" + level).c_str(), [=](benchmark::State& state) {
      // Built anew for each benchmark run and before the timed loop, so its setup is not counted
      // and no benchmark sees buffers changed by another.
      const auto bench = std::make_unique<Bench>(*CpuMaskByName(level));
      for (auto _ : state) call(*bench);
    })->MinTime(0.03);
  }
}

// Takes variable arguments because the commas in a call would otherwise split it. The lambda
// copies local variables such as `size` and `ff`, as it runs after the registering function has
// returned.
#define KERNEL(name, ...) Register(name, [=](Bench& k) { __VA_ARGS__; })

void RegisterCosts() {
  for (const BlockSize size : {kBlock16x16, kBlock8x8, kBlock4x4}) {
    const std::string shape = std::to_string(kBlockWidth[size]);
    // The second block starts one sample to the right, so its address is not aligned, as is usual
    // in motion search.
    KERNEL("Sad" + shape, k.pfBlockSad[size](k.a, kStride, k.b + 1, kStride));
    KERNEL("SadCross" + shape, k.pfBlockSadCross[size](k.a, kStride, k.b + 1, kStride, k.costs));
    KERNEL("Satd" + shape, k.pfBlockSatd[size](k.a, kStride, k.b + 1, kStride));
  }
  KERNEL("Sa8d16", k.pfBlockSa8d16x16(k.a, kStride, k.b, kStride));
  KERNEL("Ssd8", k.pfSsd8x8By4x4(k.a, kStride, k.b, kStride, k.costs));
}

void RegisterPrediction() {
  KERNEL("Plane16", k.pfPredI16[kI16Plane](k.block, k.a, kStride));
  KERNEL("SadTrio16", k.pfIntraSadTrio16x16(k.a, kStride, k.b, kStride, k.costs, 4, k.block));
  KERNEL("VerticalRight4", k.pfPredI4[kI4VerticalRight](k.block, k.a, kStride));
  KERNEL("HalfPelHorizontal", k.pfHalfPelHorizontal(k.a, kStride, k.block, 32, 17, 16));
  KERNEL("HalfPelVertical", k.pfHalfPelVertical(k.a, kStride, k.block, 32, 16, 17));
  KERNEL("HalfPelCentre", k.pfHalfPelCentre(k.a, kStride, k.block, 32, 17, 17));
  KERNEL("LumaCopy", k.pfLumaCompensate(k.a, kStride, k.block, 16, 0, 0, 16, 16));
  KERNEL("LumaQuarter", k.pfLumaCompensate(k.a, kStride, k.block, 16, 1, 2, 16, 16));
  KERNEL("ChromaEighth", k.pfChromaCompensate(k.a, kStride, k.block, 8, 3, 5, 8, 8));
  KERNEL("Average16", k.pfAverageBlocks(k.block, 16, k.a, kStride, k.b, kStride, 16, 16));
  KERNEL("Copy16", k.pfCopyBlock16x16(k.block, 16, k.a, kStride));
}

void RegisterResidual() {
  const int16_t* ff = kQuantRounding4x4[kQp].data();
  const int16_t* mf = kQuantMultiplier4x4[kQp].data();
  KERNEL("Dct4Quad", k.pfForwardDct4x4Quad(k.coef, k.a, kStride, k.b, kStride));
  KERNEL("Dct8Quad", k.pfForwardDct8x8Quad(k.coef, k.a, k.b));
  KERNEL("Idct4Quad", k.pfIdctFourResAddPred(k.a, kStride, k.b, kStride, k.coef));
  KERNEL("Idct8Quad", k.pfIdct8x8QuadResAddPred(k.block, k.coef));
  KERNEL("QuantQuadMax", k.pfQuant4x4QuadMax(k.coef, ff, mf, k.scratch));
  // Chroma DC takes twice the rounding and half the multiplier of the plain 4x4 coefficients.
  KERNEL("ChromaDcTest", k.pfChromaDcSkipTest(k.scratch, 2 * ff[0], mf[0] >> 1));
  KERNEL("Scan4", k.pfScanZigzag4x4(k.scratch, k.coef));
  KERNEL("Scan8", k.pfScanZigzag8x8(k.scratch, k.coef));
  // The copy gives every call the same input, whatever the last one left in `scratch`; its small
  // cost is part of the figure.
  KERNEL("Trellis4", std::copy_n(k.coef, 16, k.scratch),
         TrellisQuantize(k, k.contexts, kQp, false, k.scratch));
  KERNEL("Trellis8", std::copy_n(k.coef, 64, k.scratch),
         TrellisQuantize(k, k.contexts, kQp, true, k.scratch));
  KERNEL("DeblockLumaHor", k.pfDeblockLumaNormalHorEdge(k.a, kStride, 15, 6, kTc));
  KERNEL("DeblockLumaVer", k.pfDeblockLumaNormalVerEdge(k.a, kStride, 15, 6, kTc));
  KERNEL("DeblockChromaVer", k.pfDeblockChromaNormalVerEdge(k.a, k.b, kStride, 15, 6, kTc));
}

void RegisterPictures() {
  KERNEL("Picture/HalfPelPlanes",
         k.pfBuildHalfPelPlanes(k.b, k.c, k.d, k.a, kStride, kWidth, kHeight, k.scratch));
  KERNEL("Picture/Border", k.pfPadLumaPlane(k.a, kStride, kWidth, kHeight));
  KERNEL("Picture/Statistics", k.Process(kVpVaaStatistics));
  KERNEL("Picture/Background", k.Process(kVpBackgroundDetection));
  KERNEL("Picture/AdaptiveQuant", k.Process(kVpAdaptiveQuant));
  KERNEL("Picture/SceneChange", k.Process(kVpSceneChangeVideo));
  KERNEL("Picture/Denoise", k.Process(kVpDenoise));
  KERNEL("Picture/Halve", k.Process(kVpDownsample, kWidth / 2, kHeight / 2));
  // The same method as above, but 960x540 is three quarters of the source, so plain halving cannot
  // serve.
  KERNEL("Picture/Bilinear", k.Process(kVpDownsample, 960, 540));
}

// Its initialiser runs before main(), so the benchmarks are registered by the time the library
// looks for them. The comma operator keeps the groups in this order, and the final `true` gives
// the variable its value.
[[maybe_unused]] const bool kRegistered =
    (RegisterCosts(), RegisterPrediction(), RegisterResidual(), RegisterPictures(), true);

}  // namespace
}  // namespace h264
