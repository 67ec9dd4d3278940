#include "inference/tavro/compute/core_functions.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/logging.h"
#include "inference/tavro/compute/levels/level_kernels.h"

namespace Tavro {
namespace {

std::atomic<BinaryKernelSelector> providedBinarySelector{nullptr};
std::atomic<UnaryKernelSelector> providedUnarySelector{nullptr};
std::atomic<KernelInstaller> providedInstaller{nullptr};

std::atomic<const CoreFunctions*> publishedCore{nullptr};
std::atomic<const CoreInt8Functions*> publishedInt8{nullptr};

struct LevelMembers {
  CoreFunctions table;
  VectorKernels vectors;
};

LevelMembers membersOf(KernelLevel level) {
  LevelMembers m;
  levels::installPortable(m.table, m.vectors);
#if defined(__x86_64__)
  if (level >= KernelLevel::kSse2) levels::installSse2(m.table, m.vectors);
  if (level >= KernelLevel::kAvx) {
    levels::installAvx(m.table);
    levels::installAvxFewChannels(m.vectors);
    levels::installAvxLanes(m.table, m.vectors);
  }
#else
  (void)level;
#endif
  return m;
}

const LevelMembers& levelMembers(KernelLevel level) {
  static const LevelMembers portable = membersOf(KernelLevel::kPortable);
  static const LevelMembers sse2 = membersOf(KernelLevel::kSse2);
  static const LevelMembers avx = membersOf(KernelLevel::kAvx);
  switch (level) {
    case KernelLevel::kSse2:
      return sse2;
    case KernelLevel::kAvx:
      return avx;
    default:
      return portable;
  }
}

}  // namespace

KernelLevel processorKernelLevel() {
#if defined(__x86_64__)
  static const KernelLevel level = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx")) return KernelLevel::kAvx;
    if (__builtin_cpu_supports("sse2")) return KernelLevel::kSse2;
    return KernelLevel::kPortable;
  }();
  return level;
#else
  return KernelLevel::kPortable;
#endif
}

const VectorKernels& vectorKernels(KernelLevel level) { return levelMembers(level).vectors; }
const VectorKernels& levelVectorKernels() { return vectorKernels(processorKernelLevel()); }
const CoreFunctions& levelCoreFunctions() { return levelMembers(processorKernelLevel()).table; }

void logMissingSourceTransformPack(int ePack, int packCUnit) {
  NEXO_LOGF(LS_ERROR, "Tavro", "Can not find function for ePack:%d, packCUnit:%d", ePack,
            packCUnit);
}

void interleaveBlockPairs(float* W, const float* B, size_t l, size_t hBlocks, size_t bBlockStride) {
  size_t y = 0;
  for (; y + 2 <= hBlocks; y += 2) {
    const float* low = B + y * bBlockStride;
    const float* high = low + bBlockStride;
    for (size_t k = 0; k < l; ++k, W += 8) {
      std::copy_n(low + 4 * k, 4, W);
      std::copy_n(high + 4 * k, 4, W + 4);
    }
  }
  if (y < hBlocks) std::copy_n(B + y * bBlockStride, 4 * l, W);
}

void fillCoreFunctions(CoreFunctions& table, KernelLevel level) {
  table = levelMembers(level).table;
  table.selectBinaryFunction = providedBinarySelector.load();
  table.selectUnaryFunction = providedUnarySelector.load();
  if (KernelInstaller install = providedInstaller.load()) install(table, level);
}

void fillCoreInt8Functions(CoreInt8Functions& table, KernelLevel level) {
  levels::installPortable(table);
#if defined(__x86_64__)
  if (level >= KernelLevel::kSse2) levels::installSse2(table);
#else
  (void)level;
#endif
}

void provideElementwiseSelectors(BinaryKernelSelector binary, UnaryKernelSelector unary) {
  providedBinarySelector.store(binary);
  providedUnarySelector.store(unary);
}

void provideKernelInstaller(KernelInstaller installer) { providedInstaller.store(installer); }

void initCoreFunctions() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto* table = new CoreFunctions;  // lives until the process ends
    fillCoreFunctions(*table, processorKernelLevel());
    publishedCore.store(table, std::memory_order_release);
  });
  initCoreInt8Functions();
}

void initCoreInt8Functions() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto* table = new CoreInt8Functions;  // lives until the process ends
    fillCoreInt8Functions(*table, processorKernelLevel());
    publishedInt8.store(table, std::memory_order_release);
  });
}

const CoreFunctions* getCoreFunctions() { return publishedCore.load(std::memory_order_acquire); }

const CoreInt8Functions* getCoreInt8Functions() {
  return publishedInt8.load(std::memory_order_acquire);
}

}  // namespace Tavro
