// The processor feature word, from which every kernel table is filled once. Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace h264 {

enum CpuFeature : uint32_t {
  kCpuMmx = 0x1,
  kCpuMmxExt = 0x2,
  kCpuSse = 0x4,
  kCpuSse2 = 0x8,
  kCpuSse3 = 0x10,
  kCpuSse41 = 0x20,
  kCpu3dNow = 0x40,
  kCpu3dNowExt = 0x80,
  kCpuAltivec = 0x100,
  kCpuSsse3 = 0x200,
  kCpuSse42 = 0x400,
  kCpuAvx = 0x800,
  kCpuFpu = 0x1000,
  kCpuHtt = 0x2000,
  kCpuCmov = 0x4000,
  kCpuMovbe = 0x8000,
  kCpuAes = 0x10000,
  kCpuFma = 0x20000,
  kCpuAvx2 = 0x40000,
  kCpuAvx512 = 0x80000,  // The foundation with the byte, word and 128- and 256-bit forms.
  kCpuCacheLine16 = 0x10000000,
  kCpuCacheLine32 = 0x20000000,
  kCpuCacheLine64 = 0x40000000,
  kCpuCacheLine128 = 0x80000000,
};

// Feature masks. An encoder ANDs its mask into the detected word and hands the same mask to its
// pre-processing, so that tests and benchmarks can compare instruction sets on one machine.
inline constexpr uint32_t kCpuMaskAll = 0xffffffff;
inline constexpr uint32_t kCpuMaskAvx512 = kCpuMaskAll;
inline constexpr uint32_t kCpuMaskAvx2 = kCpuMaskAvx512 & ~kCpuAvx512;
inline constexpr uint32_t kCpuMaskAvx = kCpuMaskAvx2 & ~(kCpuAvx2 | kCpuFma);
inline constexpr uint32_t kCpuMaskSse42 = kCpuMaskAvx & ~kCpuAvx;
inline constexpr uint32_t kCpuMaskSse41 = kCpuMaskSse42 & ~kCpuSse42;
inline constexpr uint32_t kCpuMaskSsse3 = kCpuMaskSse41 & ~kCpuSse41;
inline constexpr uint32_t kCpuMaskSse2 = kCpuMaskSsse3 & ~(kCpuSsse3 | kCpuSse3);
inline constexpr uint32_t kCpuMaskPortable = 0;

// The mask named "portable", "sse2", "ssse3", "sse41", "sse42", "avx", "avx2" or "avx512".
std::optional<uint32_t> CpuMaskByName(std::string_view name);

// Returns the feature word: 0 on a processor that is not x86. `logical_processors` may be null; it
// receives the count that the processor reports for its package, 0 when it reports none.
uint32_t ZuziDetectCpuFeatures(uint32_t* logical_processors = nullptr);

// The two processor queries behind the detection, so that it can be run on a described processor.
class CpuIdentification {
 public:
  struct Registers {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
  };

  virtual ~CpuIdentification() = default;
  // CPUID with sub-leaf 0.
  virtual Registers Query(uint32_t leaf) const = 0;
  // XCR0; asked only when the processor says that the operating system has enabled it.
  virtual uint64_t EnabledStates() const = 0;
};

uint32_t DecodeCpuFeatures(const CpuIdentification& cpu, uint32_t* logical_processors);

// Asks for the cache line at `address` without keeping it in the outer caches.
inline void ZuziPrefetchHint(const void* address) { __builtin_prefetch(address, 0, 0); }

}  // namespace h264
