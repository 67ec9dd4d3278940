/*
 * Turns raw CPUID answers into the feature word. DecodeCpuFeatures reads leaves 0 and 1 once and
 * passes them to small helpers, which return bits to OR in or, for the slow SSE2 models, a reason
 * to clear some. Leaves above 1 are queried only after the processor has reported that it has
 * them. ThisProcessor runs the real instructions on x86-64 and answers with zeros elsewhere, which
 * ends the decoding at its first test. No state is kept between calls.
 */
#include "h264/common/cpu_features.h"

#include <array>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace h264 {
namespace {

using Registers = CpuIdentification::Registers;

enum class Vendor { kIntel, kAmd, kCyrix, kOther };

constexpr uint32_t kLeafCacheTopology = 4;
constexpr uint32_t kLeafStructuredFeatures = 7;
constexpr uint32_t kLeafHighestExtended = 0x80000000;
constexpr uint32_t kLeafExtendedFeatures = 0x80000001;

// `bits` must stay below 32, because the mask is built by a 32-bit shift. Field(0x306A9, 4, 4)
// shifts to 0x306A and keeps 0xA.
constexpr uint32_t Field(uint32_t word, int first_bit, int bits) {
  return (word >> first_bit) & ((1u << bits) - 1);
}

constexpr uint32_t IfBit(uint32_t word, int bit, uint32_t features) {
  return Field(word, bit, 1) ? features : 0;
}

Vendor VendorOf(const Registers& leaf0) {
  // The vendor text is spread over EBX, EDX and ECX in that order, not in register order. Copying
  // the words as bytes works because x86 is little-endian. The text has no terminating zero, so
  // the view needs its length.
  const std::array<uint32_t, 3> words = {leaf0.ebx, leaf0.edx, leaf0.ecx};
  char text[sizeof words];
  std::memcpy(text, words.data(), sizeof text);
  const std::string_view name(text, sizeof text);
  if (name == "GenuineIntel") return Vendor::kIntel;
  if (name == "AuthenticAMD") return Vendor::kAmd;
  return name == "CyrixInstead" ? Vendor::kCyrix : Vendor::kOther;
}

uint32_t BasicFeatures(const Registers& leaf1) {
  // Bit 25 of EDX sets two features, because SSE includes the MMX extensions.
  return IfBit(leaf1.edx, 0, kCpuFpu) | IfBit(leaf1.edx, 15, kCpuCmov) |
         IfBit(leaf1.edx, 23, kCpuMmx) | IfBit(leaf1.edx, 25, kCpuMmxExt | kCpuSse) |
         IfBit(leaf1.edx, 26, kCpuSse2) | IfBit(leaf1.ecx, 0, kCpuSse3) |
         IfBit(leaf1.ecx, 9, kCpuSsse3) | IfBit(leaf1.ecx, 19, kCpuSse41) |
         IfBit(leaf1.ecx, 20, kCpuSse42) | IfBit(leaf1.ecx, 22, kCpuMovbe) |
         IfBit(leaf1.ecx, 25, kCpuAes);
}

// The 256-bit sets count only when the operating system saves their registers.
uint32_t WideFeatures(const CpuIdentification& cpu, const Registers& leaf1, uint32_t highest_leaf) {
  constexpr uint32_t kOsxsaveAndAvx = 1u << 27 | 1u << 28;
  constexpr uint64_t kSseAndAvxState = 0x6;
  // Both bits must be set before EnabledStates is called: XGETBV raises an invalid-opcode fault
  // while OSXSAVE is clear.
  if ((leaf1.ecx & kOsxsaveAndAvx) != kOsxsaveAndAvx) return 0;
  if ((cpu.EnabledStates() & kSseAndAvxState) != kSseAndAvxState) return 0;
  uint32_t features = kCpuAvx | IfBit(leaf1.ecx, 12, kCpuFma);
  // Intel processors answer a leaf above the highest with data from another leaf, which would be
  // misread here as feature bits.
  if (highest_leaf < kLeafStructuredFeatures) return features;
  const uint32_t structured = cpu.Query(kLeafStructuredFeatures).ebx;
  features |= IfBit(structured, 5, kCpuAvx2);
  // F, BW and VL, with the mask registers and both halves of all 32 vector registers saved.
  constexpr uint32_t kAvx512Sets = 1u << 16 | 1u << 30 | 1u << 31;
  // The mask is 0xe6: the SSE and AVX states plus the three AVX-512 ones. A system that saves only
  // 0x6 keeps AVX2 but does not get kCpuAvx512.
  constexpr uint64_t kAvx512State = kSseAndAvxState | 0xe0;
  if ((structured & kAvx512Sets) == kAvx512Sets &&
      (cpu.EnabledStates() & kAvx512State) == kAvx512State) {
    features |= kCpuAvx512;
  }
  return features;
}

uint32_t AmdFeatures(const CpuIdentification& cpu) {
  // The extended leaves have a highest number of their own, unrelated to the one in leaf 0.
  if (cpu.Query(kLeafHighestExtended).eax < kLeafExtendedFeatures) return 0;
  const uint32_t edx = cpu.Query(kLeafExtendedFeatures).edx;
  return IfBit(edx, 22, kCpuMmxExt) | IfBit(edx, 31, kCpu3dNow);
}

// These models run 128-bit instructions as two halves and gain nothing from them.
bool HasSlowSse2(const Registers& leaf1) {
  // The extended model supplies the upper four bits. With EAX = 0x6D8 the family is 6 and the
  // model 13, which matches; model 0x1E is 30 and is not mistaken for 14.
  const uint32_t family = Field(leaf1.eax, 8, 4) + Field(leaf1.eax, 20, 8);
  const uint32_t model = Field(leaf1.eax, 4, 4) | Field(leaf1.eax, 16, 4) << 4;
  return family == 6 && (model == 9 || model == 13 || model == 14);
}

uint32_t CacheLineFeature(const Registers& leaf1) {
  // The field counts units of 8 bytes, so 8 means a 64-byte line. A size without a case sets no
  // bit.
  switch (Field(leaf1.ebx, 8, 8) * 8) {
    case 16:
      return kCpuCacheLine16;
    case 32:
      return kCpuCacheLine32;
    case 64:
      return kCpuCacheLine64;
    case 128:
      return kCpuCacheLine128;
    default:
      return 0;
  }
}

#if defined(__x86_64__)
class ThisProcessor final : public CpuIdentification {
 public:
  Registers Query(uint32_t leaf) const override {
    Registers r;
    // Leaves 4 and 7 also take a sub-leaf from ECX, so it has to be set explicitly for the answer
    // to be defined.
    __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
    return r;
  }

  uint64_t EnabledStates() const override {
    uint32_t low, high;
    asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return uint64_t{high} << 32 | low;
  }
};
#else
class ThisProcessor final : public CpuIdentification {
 public:
  Registers Query(uint32_t) const override { return {}; }
  uint64_t EnabledStates() const override { return 0; }
};
#endif

}  // namespace

std::optional<uint32_t> CpuMaskByName(std::string_view name) {
  constexpr std::pair<std::string_view, uint32_t> kMasks[] = {
      {"portable", kCpuMaskPortable}, {"sse2", kCpuMaskSse2},    {"ssse3", kCpuMaskSsse3},
      {"sse41", kCpuMaskSse41},       {"sse42", kCpuMaskSse42},  {"avx", kCpuMaskAvx},
      {"avx2", kCpuMaskAvx2},         {"avx512", kCpuMaskAvx512}};
  for (const auto& [mask_name, mask] : kMasks) {
    // The match is exact and case-sensitive. "portable" yields a mask of 0, so callers must test
    // whether the optional holds a value, not whether the mask is zero.
    if (mask_name == name) return mask;
  }
  return std::nullopt;
}

uint32_t DecodeCpuFeatures(const CpuIdentification& cpu, uint32_t* logical_processors) {
  const Registers leaf0 = cpu.Query(0);
  const uint32_t highest_leaf = leaf0.eax;
  if (highest_leaf == 0) return 0;
  const Registers leaf1 = cpu.Query(1);
  uint32_t features = BasicFeatures(leaf1);
  // Without MMX the whole word is 0, even if other bits were decoded.
  if (!(features & kCpuMmx)) return 0;

  const Vendor vendor = VendorOf(leaf0);
  const bool intel = vendor == Vendor::kIntel;
  features |= WideFeatures(cpu, leaf1, highest_leaf);
  if (intel || vendor == Vendor::kAmd) features |= IfBit(leaf1.edx, 28, kCpuHtt);
  if (vendor == Vendor::kAmd) features |= AmdFeatures(cpu);
  // This has to follow BasicFeatures, which sets the bits cleared here. SSSE3 and later sets are
  // left as they are.
  if (intel && HasSlowSse2(leaf1)) features &= ~(kCpuSse2 | kCpuSse3);
  if (intel || vendor == Vendor::kCyrix) features |= CacheLineFeature(leaf1);

  // kCpuHtt is set only for Intel and AMD, so other vendors get 0 here.
  if (logical_processors) {
    *logical_processors = features & kCpuHtt ? Field(leaf1.ebx, 16, 8) : 0;
    if (intel && highest_leaf >= kLeafCacheTopology) {
      const uint32_t topology = cpu.Query(kLeafCacheTopology).eax;
      // The field holds the count minus one: 7 gives 8. A zero EAX describes no cache, and the
      // count from leaf 1 then stands.
      if (topology != 0) *logical_processors = Field(topology, 26, 6) + 1;
    }
  }
  return features;
}

uint32_t ZuziDetectCpuFeatures(uint32_t* logical_processors) {
  return DecodeCpuFeatures(ThisProcessor(), logical_processors);
}

}  // namespace h264
