/*
 * Checks the helpers that the H.264 codec rests on: the counting aligned allocator, the trace, the
 * bounded string functions and the decoding of CPU features. The CPU tests replace the processor's
 * identification with a table of registers, so their results don't depend on the machine. Each
 * case changes a few registers or the enabled states and compares the flags that come out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ios>
#include <map>
#include <string>
#include <vector>

#include "h264/common/codec_trace.h"
#include "h264/common/cpu_features.h"
#include "h264/common/memory_align.h"
#include "h264/common/runtime_wrappers.h"

namespace h264 {
namespace {

TEST(H264Memory, AlignsZeroesAndCounts) {
  // Pairs the alignment asked for with the one expected: 0 and 24 are no powers of two and fall
  // back to 16, while 32 and 128 are kept.
  for (const auto& [asked, alignment] :
       {std::pair{0u, 16u}, {24u, 16u}, {32u, 32u}, {128u, 128u}}) {
    CMemoryAlign allocator(asked);
    {
      AlignedArray<int32_t> array;
      ASSERT_TRUE(array.Allocate(allocator, 25));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(array.data()) % alignment, 0u);
      EXPECT_EQ(std::ranges::count(array, 0), 25);
      // Moving must neither free nor count the block again. The 25 integers take 100 bytes and the
      // rest is overhead, 127 in all at an alignment of 16. The scope ends before the last check
      // so that the block is released.
      const AlignedArray<int32_t> moved = std::move(array);
      EXPECT_EQ(allocator.BytesInUse(), 100 + alignment + 11);
    }
    allocator.Free(nullptr);
    EXPECT_EQ(allocator.Malloc(0x7fffffff), nullptr);
    // Adding the overhead to SIZE_MAX would wrap round to a small size, so the request must be
    // refused, and without being counted.
    EXPECT_EQ(allocator.Malloc(SIZE_MAX), nullptr);
    EXPECT_EQ(allocator.BytesInUse(), 0u);
  }
}

TEST(H264Trace, FiltersPrefixesAndCutsLines) {
  std::vector<std::string> lines;
  ZuziTraceContext trace;
  trace.SetWriterContext(&lines);
  // The writer gets its destination through the context pointer, as a lambda used as a plain
  // function can capture nothing.
  trace.SetWriter([](void* context, int, const char* text) {
    static_cast<std::vector<std::string>*>(context)->push_back(text);
    return 0;
  });
  trace.SetCodecInstance(reinterpret_cast<void*>(0xabc0));
  // A level of -1 does not silence the trace: the warning is still written and the information
  // dropped.
  trace.SetLevel(-1);
  ZuziCodecTrace(trace.handle(), kTraceWarning, "qp %d", 30);
  ZuziCodecTrace(trace.handle(), kTraceInfo, "dropped");
  trace.SetLevel(kTraceDetail);
  ZuziCodecTrace(trace.handle(), 3, "%s", std::string(2000, 'x').c_str());
  trace.ClearWriter();
  ZuziCodecTrace(trace.handle(), kTraceError, "silenced");

  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[Larkspur] this = 0xabc0, Warning:qp 30");
  EXPECT_TRUE(lines[1].starts_with("[Larkspur] this = 0xabc0, Detail:xxx"));
  // The limit covers the prefix too, so it is the text that is cut; with its terminator the line
  // fills 1024 bytes.
  EXPECT_EQ(lines[1].size(), 1023u);
}

TEST(H264Strings, StayWithinTheirBuffer) {
  char text[8];
  EXPECT_STREQ(ZuziCopyString(text, sizeof text, "much too long for it"), "much to");
  ZuziCopyString(text, sizeof text, "abc");
  // Comparing all eight bytes shows that the rest is filled with zeros and nothing of the earlier
  // text remains.
  EXPECT_EQ(std::string(text, 8), std::string("abc\0\0\0\0\0", 8));
  ZuziAppendString(text, sizeof text, "defghij");
  EXPECT_STREQ(text, "abcdefg");
  // The size given is smaller than the text already there, which must stay as it is and not be cut
  // to fit.
  ZuziAppendString(text, 4, "x");
  EXPECT_STREQ(text, "abcdefg");
}

// Reports MMX to AVX2, a 64-byte line, 16 logical processors and, in its cache leaf, 8 cores.
struct DescribedCpu : CpuIdentification {
  explicit DescribedCpu(const char* vendor) {
    // The highest leaf is 7, so that the AVX2 bit there may be read. The vendor's name is spread
    // over ebx, edx and ecx in that order: "Genu", "ineI", "ntel".
    leaves[0].eax = 7;
    std::memcpy(&leaves[0].ebx, vendor, 4);
    std::memcpy(&leaves[0].edx, vendor + 4, 4);
    std::memcpy(&leaves[0].ecx, vendor + 8, 4);
    // In ebx, 0x10 is 16 logical processors and 0x08 a cache line of 8 times 8 bytes. The ecx bits
    // include AVX and the operating system's use of XSAVE.
    leaves[1] = {.eax = 0x906ea, .ebx = 0x100800, .ecx = 0x18181201, .edx = 0x16800000};
    // The field holds the number of cores less one, so 7 stands for 8.
    leaves[4].eax = 7u << 26;
    leaves[7].ebx = 1 << 5;
  }
  Registers Query(uint32_t leaf) const override { return leaves[leaf]; }
  uint64_t EnabledStates() const override { return states; }

  // Mutable because the const Query uses operator[], which adds an empty entry for a leaf not set.
  mutable std::map<uint32_t, Registers> leaves;
  uint64_t states = 0x7;
};

TEST(H264CpuFeatures, FollowTheVendorAndTheOperatingSystem) {
  constexpr uint32_t kWide = kCpuAvx | kCpuAvx2 | kCpuFma;
  constexpr uint32_t kCommon = kCpuMmx | kCpuMmxExt | kCpuSse | kCpuSse2 | kCpuSse3 | kCpuSsse3 |
                               kCpuSse41 | kCpuSse42 | kCpuHtt | kWide;
  uint32_t count = 0;
  DescribedCpu intel("GenuineIntel"), amd("AuthenticAMD");
  // Only Intel is expected to report the cache line and to take its count from leaf 4; AMD keeps
  // the 16 of leaf 1.
  EXPECT_EQ(DecodeCpuFeatures(intel, &count), kCommon | kCpuCacheLine64);
  EXPECT_EQ(count, 8u);
  EXPECT_EQ(DecodeCpuFeatures(amd, &count), kCommon);
  EXPECT_EQ(count, 16u);

  // Without bit 2 the upper halves of the AVX registers are not saved, so AVX, AVX2 and FMA must
  // go although the processor reports them.
  amd.states = 0x3;
  EXPECT_EQ(DecodeCpuFeatures(amd, nullptr), kCommon & ~kWide);
  // This is family 6, model 13, for which SSE2 and SSE3 are withheld on Intel even though their
  // bits are still set.
  intel.leaves[1].eax = 0x6d8;
  EXPECT_EQ(DecodeCpuFeatures(intel, nullptr) & kCommon, kCommon & ~(kCpuSse2 | kCpuSse3));
  // Without the MMX bit no feature at all is reported, although ecx and leaf 7 are unchanged.
  intel.leaves[1].edx = 0;
  EXPECT_EQ(DecodeCpuFeatures(intel, &count), 0u);
  EXPECT_EQ(count, 16u);
}

TEST(H264CpuFeatures, Avx512NeedsItsThreeSetsAndTheirSavedState) {
  constexpr uint32_t kF = 1u << 16, kBw = 1u << 30, kVl = 1u << 31;
  // The states: 0x07 saves no AVX-512 register, 0x67 leaves out the upper sixteen, 0xc7 the masks.
  const struct {
    uint32_t sets;
    uint64_t states;
    bool avx512;
  } cases[] = {
      {kF | kBw | kVl, 0xe7, true},  {kF | kBw | kVl, 0x07, false}, {kF | kBw | kVl, 0x67, false},
      {kF | kBw | kVl, 0xc7, false}, {kF | kBw, 0xe7, false},       {kF | kVl, 0xe7, false},
      {kBw | kVl, 0xe7, false},
  };
  for (const auto& c : cases) {
    DescribedCpu amd("AuthenticAMD");
    // The AVX2 bit stays set in each case, so the last check shows that refusing AVX-512 does not
    // take AVX2 with it.
    amd.leaves[7].ebx = 1 << 5 | c.sets;
    amd.states = c.states;
    const uint32_t features = DecodeCpuFeatures(amd, nullptr);
    EXPECT_EQ((features & kCpuAvx512) != 0, c.avx512) << std::hex << c.sets << " " << c.states;
    EXPECT_TRUE(features & kCpuAvx2);
  }
  EXPECT_EQ(*CpuMaskByName("avx512") & kCpuAvx512, kCpuAvx512);
  EXPECT_EQ(*CpuMaskByName("avx2") & (kCpuAvx512 | kCpuAvx2), kCpuAvx2);
}

}  // namespace
}  // namespace h264
