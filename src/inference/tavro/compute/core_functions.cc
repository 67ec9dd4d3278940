/*
 * Determines the kernel level of the process and builds the kernel tables for it. The processor is
 * queried once, the environment and capKernelLevel() can only lower the result, and the first
 * processorKernelLevel() fixes it. Tables per level are made by layering installers;
 * fillCoreFunctions() copies one and adds what the operator families provided, and the init
 * functions publish the filled tables through atomic pointers. Caps and providers therefore have
 * to come before initCoreFunctions().
 */
#include "inference/tavro/compute/core_functions.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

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

// Each higher level installs over the lower ones, so the order matters: kAvx2Fma runs the
// portable, SSE2, both AVX and then the FMA installers. An entry that a level does not set keeps
// the kernel from below.
LevelMembers membersOf(KernelLevel level) {
  LevelMembers m;
  levels::installPortable(m.table, m.vectors);
#if defined(__x86_64__)
  if (level >= KernelLevel::kSse2) levels::installSse2(m.table, m.vectors);
  if (level >= KernelLevel::kAvx) {
    levels::installAvx(m.table, m.vectors);
    levels::installAvxLanes(m.table, m.vectors);
  }
  if (level >= KernelLevel::kAvx2Fma) levels::installAvx2Fma(m.table, m.vectors);
  if (level >= KernelLevel::kAvx512) {
    levels::installAvx512(m.table, m.vectors);
    levels::installAvx512Lanes(m.table, m.vectors);
  }
#else
  (void)level;
#endif
  return m;
}

// The first call builds all five tables, whichever level it asks for, and concurrent first calls
// wait for it. The processor is not checked here, so kernels may be run only from levels up to
// detectedKernelLevel().
const LevelMembers& levelMembers(KernelLevel level) {
  static const LevelMembers portable = membersOf(KernelLevel::kPortable);
  static const LevelMembers sse2 = membersOf(KernelLevel::kSse2);
  static const LevelMembers avx = membersOf(KernelLevel::kAvx);
  static const LevelMembers avx2Fma = membersOf(KernelLevel::kAvx2Fma);
  static const LevelMembers avx512 = membersOf(KernelLevel::kAvx512);
  switch (level) {
    case KernelLevel::kSse2:
      return sse2;
    case KernelLevel::kAvx:
      return avx;
    case KernelLevel::kAvx2Fma:
      return avx2Fma;
    case KernelLevel::kAvx512:
      return avx512;
    default:
      return portable;
  }
}

}  // namespace

namespace {

#if defined(__x86_64__)
// What CPUID says of the processor and XGETBV of the state the operating system saves.
struct ProcessorFeatures {
  bool avx = false, fma = false, avx2 = false, avx512 = false, vnni = false;
};

ProcessorFeatures readProcessorFeatures() {
  // CPUID leaf 1, ECX; leaf 7 subleaf 0, EBX and ECX.
  constexpr uint32_t kFma = 1u << 12, kOsXsave = 1u << 27, kAvxBit = 1u << 28;
  constexpr uint32_t kAvx2 = 1u << 5, kAvx512F = 1u << 16, kAvx512Dq = 1u << 17;
  constexpr uint32_t kAvx512Bw = 1u << 30, kAvx512Vl = 1u << 31, kAvx512Vnni = 1u << 11;
  // XCR0: the SSE and AVX halves of the registers; the mask registers and both halves of the
  // 512-bit state.
  constexpr uint64_t kAvxState = 0x6, kAvx512State = 0xE6;
  ProcessorFeatures f;
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
  // XGETBV is an invalid instruction unless the operating system has enabled XSAVE, so this test
  // has to precede it.
  if ((ecx & kOsXsave) == 0 || (ecx & kAvxBit) == 0) return f;
  uint32_t low = 0, high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  const uint64_t xcr0 = (static_cast<uint64_t>(high) << 32) | low;
  if ((xcr0 & kAvxState) != kAvxState) return f;
  f.avx = true;
  // Taken now because the leaf 7 query overwrites ecx.
  f.fma = (ecx & kFma) != 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return f;
  f.avx2 = (ebx & kAvx2) != 0;
  const uint32_t avx512 = kAvx512F | kAvx512Dq | kAvx512Bw | kAvx512Vl;
  // Requires avx2 and fma as well, which keeps kAvx512 a superset of kAvx2Fma. If XCR0 is 0x7, the
  // AVX test passes, but 0x7 & 0xE6 is 0x6, so avx512 stays false even on a processor that has it.
  f.avx512 = f.avx2 && f.fma && (ebx & avx512) == avx512 && (xcr0 & kAvx512State) == kAvx512State;
  f.vnni = f.avx512 && (ecx & kAvx512Vnni) != 0;
  return f;
}

const ProcessorFeatures& processorFeatures() {
  static const ProcessorFeatures features = readProcessorFeatures();
  return features;
}
#endif

// Indexed by the numeric value of KernelLevel, in both directions, so the order must follow the
// enum.
constexpr const char* kLevelNames[] = {"portable", "sse2", "avx2", "avx2-fma", "avx512"};

// The cap of capKernelLevel(), until processorKernelLevel() fixes the level.
std::mutex levelMutex;
std::optional<KernelLevel> levelCap;
bool levelFixed = false;

// Takes the minimum of up to three levels: kAvx512 detected, "avx2-fma" in the environment and a
// cap of kSse2 give kSse2. A name above the detected level changes nothing.
KernelLevel fixKernelLevel() {
  KernelLevel level = detectedKernelLevel();
  std::lock_guard lock(levelMutex);
  if (const char* name = std::getenv("NEXO_TAVRO_CPU"); name != nullptr && *name != '\0') {
    if (const auto cap = kernelLevelByName(name)) {
      level = std::min(level, *cap);
    } else {
      NEXO_LOGF(LS_WARNING, "Tavro", "NEXO_TAVRO_CPU=%s names no kernel level; ignored", name);
    }
  }
  if (levelCap) level = std::min(level, *levelCap);
  // Set under the lock that capKernelLevel() takes, so a concurrent cap either counts here or is
  // refused.
  levelFixed = true;
  return level;
}

}  // namespace

KernelLevel detectedKernelLevel() {
#if defined(__x86_64__)
  const ProcessorFeatures& f = processorFeatures();
  if (f.avx512) return KernelLevel::kAvx512;
  if (f.avx2 && f.fma) return KernelLevel::kAvx2Fma;
  if (f.avx) return KernelLevel::kAvx;
  return KernelLevel::kSse2;  // every x86-64 processor has it
#else
  return KernelLevel::kPortable;
#endif
}

bool processorHasVnni() {
#if defined(__x86_64__)
  return processorFeatures().vnni;
#else
  return false;
#endif
}

KernelLevel processorKernelLevel() {
  static const KernelLevel level = fixKernelLevel();
  return level;
}

bool capKernelLevel(KernelLevel cap) {
  std::lock_guard lock(levelMutex);
  if (levelFixed) return false;
  // Repeated caps keep the lowest: kAvx followed by kAvx2Fma stays kAvx.
  levelCap = levelCap ? std::min(*levelCap, cap) : cap;
  return true;
}

const char* kernelLevelName(KernelLevel level) { return kLevelNames[static_cast<int>(level)]; }

std::optional<KernelLevel> kernelLevelByName(std::string_view name) {
  for (size_t i = 0; i < std::size(kLevelNames); ++i) {
    if (name == kLevelNames[i]) return static_cast<KernelLevel>(i);
  }
  return std::nullopt;
}

const VectorKernels& vectorKernels(KernelLevel level) { return levelMembers(level).vectors; }
const VectorKernels& levelVectorKernels() { return vectorKernels(processorKernelLevel()); }
// This table lacks the selectors and the installer's additions, which fillCoreFunctions() makes
// only in the caller's copy.
const CoreFunctions& levelCoreFunctions() { return levelMembers(processorKernelLevel()).table; }

void logMissingSourceTransformPack(int ePack, int packCUnit) {
  NEXO_LOGF(LS_ERROR, "Tavro", "Can not find function for ePack:%d, packCUnit:%d", ePack,
            packCUnit);
}

// Regroups rows of l four-float blocks into pairs, alternating one block of each row. With hBlocks
// 3 and l 2, floats 0 to 15 hold low 0, high 0, low 1, high 1, and the unpaired third row follows
// unchanged as floats 16 to 23. W receives 4 * l * hBlocks floats.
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
  // Overwrites the whole table, so it has to come first; the installer runs last and can build on
  // or replace the entries set before it.
  table = levelMembers(level).table;
  table.selectBinaryFunction = providedBinarySelector.load();
  table.selectUnaryFunction = providedUnarySelector.load();
  if (KernelInstaller install = providedInstaller.load()) install(table, level);
}

void fillCoreInt8Functions(CoreInt8Functions& table, KernelLevel level) {
  levels::installPortable(table);
#if defined(__x86_64__)
  if (level >= KernelLevel::kSse2) levels::installSse2(table);
  // The level alone does not promise VNNI, hence the second test. Without it kAvx512 keeps the
  // SSE2 step's kernels, as kAvx and kAvx2Fma do.
  if (level >= KernelLevel::kAvx512 && processorHasVnni()) levels::installAvx512Vnni(table);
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
    // Released after the fill, so a thread that acquires a non-null pointer also sees the finished
    // entries.
    publishedCore.store(table, std::memory_order_release);
  });
  // Has its own once flag, so it may also be called alone. The float table is published first, and
  // a reader in between can still get null for the int8 one.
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
