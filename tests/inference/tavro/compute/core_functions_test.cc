/*
 * Checks the table of kernel pointers through which the engine reaches its compute code: its
 * constants, its selectors and its entries at each level this processor can run. Some tests read
 * the shared table after initialising it, others fill a table of their own for a given level. The
 * last test also pins down when the level can still be lowered.
 */
#include "inference/tavro/compute/core_functions.h"

#include <gtest/gtest.h>

#include <array>

#include "inference/tavro/compute/kernel_test_support.h"

namespace Tavro {
namespace {

// Only the addresses of these two functions matter: the test compares pointers and does not call
// them.
UnaryKernel fakeUnarySelector(int32_t, int32_t) { return nullptr; }
BinaryKernel fakeBinarySelector(int32_t) { return nullptr; }

TEST(CoreFunctions, PublishesOneTableWithTheConstantsOfThisBackend) {
  initCoreFunctions();
  const CoreFunctions* core = getCoreFunctions();
  ASSERT_NE(core, nullptr);
  // A second initialisation must leave the pointer that callers may already hold unchanged.
  initCoreFunctions();
  EXPECT_EQ(getCoreFunctions(), core);

  EXPECT_FALSE(core->reservedFlag0);
  EXPECT_FALSE(core->reservedFlag1);
  // Four bytes an element and four lanes a block: plain floats in the C4 layout.
  EXPECT_EQ(core->bytes, 4);
  EXPECT_EQ(core->pack, 4);
  EXPECT_EQ(core->strassenCostPenalty, 1.5f);
  // Storage is already float, and the table carries no conversions, so a caller has to test these
  // entries before a call.
  EXPECT_EQ(core->convertFloatToStorage, nullptr);
  EXPECT_EQ(core->convertStorageToFloat, nullptr);
  EXPECT_EQ(core->chooseRegionCopy, nullptr);

  int e = 0, l = 0, h = 0;
  core->getMatMulPackMode(&e, &l, &h);
  EXPECT_EQ((std::array{e, l, h}), (std::array{16, 1, 4}));
  core->getSparseMatMulPackMode(&e, &l, &h);
  EXPECT_EQ((std::array{e, l, h}), (std::array{16, 1, 4}));

  const CoreInt8Functions* int8 = getCoreInt8Functions();
  ASSERT_NE(int8, nullptr);
  EXPECT_EQ(int8->reserved10, nullptr);
  EXPECT_EQ(int8->reserved11, nullptr);
  // The fast entry is not left null; it is the ordinary kernel, so callers can use either without
  // a test.
  EXPECT_EQ(int8->int8GemmKernelFast, int8->int8GemmKernel);
  int32_t oc = 0, depth = 0, pixels = 0;
  int8->getInt8GemmUnits(&oc, &depth, &pixels);
  // The order here is output channels, depth and pixels, unlike the e, l, h of the float modes.
  EXPECT_EQ((std::array{oc, depth, pixels}), (std::array{4, 16, 2}));
  int8->getSparseInt8PackMode(&e, &l, &h);
  EXPECT_EQ((std::array{e, l, h}), (std::array{16, 1, 4}));
}

TEST(CoreFunctions, CarriesTheElementwiseSelectorsItWasGiven) {
  // The selectors have to be provided before the table is filled, since filling is what copies
  // them into it.
  provideElementwiseSelectors(&fakeBinarySelector, &fakeUnarySelector);
  CoreFunctions table;
  fillCoreFunctions(table, processorKernelLevel());
  // Clearing them before the checks proves that the table holds its own copies and does not look
  // them up later.
  provideElementwiseSelectors(nullptr, nullptr);
  EXPECT_EQ(table.selectBinaryFunction, &fakeBinarySelector);
  EXPECT_EQ(table.selectUnaryFunction, &fakeUnarySelector);
}

TEST(CoreFunctions, EveryLevelInstallsEveryKernelEntry) {
  // Each level is filled into a separate table, so levels below the one in use are covered as
  // well.
  for (KernelLevel level : kernel_testing::runnableLevels()) {
    SCOPED_TRACE(static_cast<int>(level));
    const CoreFunctions t = kernel_testing::tableOf(level);
    // The entries have different function types; the casts let one loop test them all.
    const void* entries[] = {
        reinterpret_cast<const void*>(t.packMatMulA),
        reinterpret_cast<const void*>(t.packMatMulB),
        reinterpret_cast<const void*>(t.packedMatMul),
        reinterpret_cast<const void*>(t.packedMatMulRemain),
        reinterpret_cast<const void*>(t.matMulColumnVector),
        reinterpret_cast<const void*>(t.matMulRowVector),
        reinterpret_cast<const void*>(t.packSparseMatMulB),
        reinterpret_cast<const void*>(t.packedSparseMatMulBlock1),
        reinterpret_cast<const void*>(t.packedSparseMatMulBlock4),
        reinterpret_cast<const void*>(t.packC4Int16),
        reinterpret_cast<const void*>(t.unpackC4ToChannelLastInt8),
        reinterpret_cast<const void*>(t.packC4),
        reinterpret_cast<const void*>(t.unpackC4ToChannelLast),
        reinterpret_cast<const void*>(t.convDepthwiseUnit),
        reinterpret_cast<const void*>(t.convDepthwiseLine),
        reinterpret_cast<const void*>(t.convDepthwisePlanes),
        reinterpret_cast<const void*>(t.addBiasClamp),
        reinterpret_cast<const void*>(t.matrixAdd),
        reinterpret_cast<const void*>(t.matrixSub),
        reinterpret_cast<const void*>(t.strassenMerge),
        reinterpret_cast<const void*>(t.scaleAndBiasC4),
        reinterpret_cast<const void*>(t.gridSampleComputeCoordinates),
        reinterpret_cast<const void*>(t.gridSampleInterpolateC4),
        reinterpret_cast<const void*>(t.copyC4Strided),
        reinterpret_cast<const void*>(t.addC4Strided),
        reinterpret_cast<const void*>(t.chooseWinogradSourceTransform),
        reinterpret_cast<const void*>(t.chooseWinogradSourceTransformPack),
        reinterpret_cast<const void*>(t.chooseWinogradDestTransform),
        reinterpret_cast<const void*>(t.deconvDepthwiseUnit),
        reinterpret_cast<const void*>(t.deconvDepthwiseLine),
        reinterpret_cast<const void*>(t.preluC4),
        reinterpret_cast<const void*>(t.averagePoolC4),
        reinterpret_cast<const void*>(t.maxPoolC4),
    };
    // The index is printed on failure and counts from 0 in the order of the list above, so 2 means
    // packedMatMul.
    for (size_t i = 0; i < std::size(entries); ++i) EXPECT_NE(entries[i], nullptr) << i;
  }
}

TEST(CoreFunctions, LevelsGoByTheirNamesAndTheCapHoldsOnlyBeforeTheLevelIsFixed) {
  // The loop relies on the levels being numbered from 0 without gaps up to kAvx512. A level added
  // after that one would not be visited.
  for (int i = 0; i <= static_cast<int>(KernelLevel::kAvx512); ++i) {
    const auto level = static_cast<KernelLevel>(i);
    EXPECT_EQ(kernelLevelByName(kernelLevelName(level)), level);
  }
  // An unknown or empty name gives no level at all instead of falling back to some default.
  EXPECT_EQ(kernelLevelByName("avx3"), std::nullopt);
  EXPECT_EQ(kernelLevelByName(""), std::nullopt);
#if defined(__x86_64__)
  // SSE2 belongs to the base instruction set of x86-64, so detection can't end below it there.
  EXPECT_GE(detectedKernelLevel(), KernelLevel::kSse2);
#endif
  if (processorHasVnni()) {
    // VNNI is reported only together with the AVX-512 level, so code that finds it may count on
    // that level too.
    EXPECT_EQ(detectedKernelLevel(), KernelLevel::kAvx512);
  }
  // The engine's level never exceeds what the processor runs, and once fixed it stays.
  const KernelLevel level = processorKernelLevel();
  EXPECT_LE(level, detectedKernelLevel());
  // Asking for the level just above has fixed it, so this cap comes too late: it is refused and
  // changes nothing.
  EXPECT_FALSE(capKernelLevel(KernelLevel::kPortable));
  EXPECT_EQ(processorKernelLevel(), level);
}

}  // namespace
}  // namespace Tavro
