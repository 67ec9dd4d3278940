/*
 * Compares each kernel table the machine offers with the portable one, bit for bit. Each probe
 * builds its inputs from fixed seeds, runs one kernel of the table it is given and returns the
 * output as bytes; the test calls it once per table and size and compares the two vectors.
 */
#include "inference/aai/toolkit/kernels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace {

// Runs one member of a table on seeded inputs and returns its output bytes.
using Probe = std::function<std::vector<uint8_t>(const aai::ToolkitKernels&, int size)>;

// The same seed gives the same bytes on each call, which is what makes the outputs of two tables
// comparable.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

template <typename T>
std::vector<uint8_t> Bytes(const std::vector<T>& v) {
  // Comparing bytes is stricter than comparing numbers: 0.0 and -0.0 differ, and NaNs with the
  // same bits are equal.
  std::vector<uint8_t> out(v.size() * sizeof(T));
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

const struct {
  const char* name;
  Probe probe;
} kProbes[] = {
    {"i420_to_bgr_row",
     [](const aai::ToolkitKernels& k, int n) {
       // n counts chroma samples; each serves two pixels, so there are 2n luma bytes and 6n output
       // bytes.
       const auto y = RandomBytes(2 * n, 1), u = RandomBytes(n, 2), v = RandomBytes(n, 3);
       std::vector<uint8_t> out(6 * n);
       k.i420_to_bgr_row(y.data(), u.data(), v.data(), out.data(), n);
       return out;
     }},
    {"bgr_to_i420_rows",
     [](const aai::ToolkitKernels& k, int n) {
       const auto a = RandomBytes(6 * n, 4), b = RandomBytes(6 * n, 5);
       std::vector<uint8_t> out(6 * n);
       // One buffer takes all outputs in sequence: two luma rows of 2n bytes, then n bytes for
       // each chroma row.
       k.bgr_to_i420_rows(a.data(), b.data(), out.data(), out.data() + 2 * n, out.data() + 4 * n,
                          out.data() + 5 * n, n);
       return out;
     }},
    {"mean2_row",
     [](const aai::ToolkitKernels& k, int n) {
       const auto a = RandomBytes(6 * n, 6), b = RandomBytes(6 * n, 7);
       std::vector<uint8_t> out(4 * n);
       // Both channel counts share the buffer: n single-channel results first, then 3n for three
       // channels, which read all 6n input bytes.
       k.mean2_row(a.data(), b.data(), out.data(), n, 1);
       k.mean2_row(a.data(), b.data(), out.data() + n, 3 * n, 3);
       return out;
     }},
    {"bilinear11_row",
     [](const aai::ToolkitKernels& k, int n) {
       // One extra byte, because o1 is o0 + 1 and can reach n.
       const auto top = RandomBytes(n + 1, 8), bottom = RandomBytes(n + 1, 9);
       std::mt19937 rng(10);
       std::vector<int32_t> o0(n), o1(n), wx(n);
       for (int i = 0; i < n; ++i) {
         o0[i] = static_cast<int32_t>(rng() % n);
         o1[i] = o0[i] + 1;
         wx[i] = static_cast<int32_t>(rng() % 2048);
       }
       std::vector<uint8_t> out(n);
       k.bilinear11_row(top.data(), bottom.data(), o0.data(), o1.data(), wx.data(), 777, out.data(),
                        n);
       return out;
     }},
    {"bilinear22_vertical",
     [](const aai::ToolkitKernels& k, int n) {
       std::mt19937 rng(11);
       std::vector<int32_t> r0(n), r1(n);
       for (int i = 0; i < n; ++i) r0[i] = rng() % (255 * 2048), r1[i] = rng() % (255 * 2048);
       std::vector<uint8_t> out(n);
       // The two weights add up to 2048, the same scale that bounds the random row values.
       k.bilinear22_vertical(r0.data(), r1.data(), 1500, 548, out.data(), n);
       return out;
     }},
    {"gemm_tile_f64",
     [](const aai::ToolkitKernels& k, int n) {
       std::mt19937 rng(12);
       std::uniform_real_distribution<double> d(-1, 1);
       std::vector<double> a(4 * n), b(aai::kTileColsF64 * n), sums(4 * aai::kTileColsF64);
       for (auto& v : a) v = d(rng);
       for (auto& v : b) v = d(rng);
       k.gemm_tile_f64(a.data(), b.data(), n, sums.data());
       return Bytes(sums);
     }},
    {"gemm_tile_f32",
     [](const aai::ToolkitKernels& k, int n) {
       std::mt19937 rng(13);
       std::uniform_real_distribution<float> d(-1, 1);
       std::vector<float> a(4 * n), b(aai::kTileColsF32 * n), sums(4 * aai::kTileColsF32);
       for (auto& v : a) v = d(rng);
       for (auto& v : b) v = d(rng);
       k.gemm_tile_f32(a.data(), b.data(), n, sums.data());
       return Bytes(sums);
     }},
    {"exp_f64",
     [](const aai::ToolkitKernels& k, int n) {
       std::mt19937 rng(14);
       // Wide enough to pass both ends of the double range: exp overflows above about 709 and
       // reaches zero below about -745.
       std::uniform_real_distribution<double> d(-750, 750);
       std::vector<double> v(n);
       for (auto& x : v) x = d(rng);
       k.exp_f64(v.data(), n);
       return Bytes(v);
     }},
};

TEST(AaiKernels, EveryLevelMatchesThePortableTableBitForBit) {
  const auto tables = aai::AvailableKernels();
  // Must stop the test on failure, since the lines below index the first table.
  ASSERT_GE(tables.size(), 1u);
  EXPECT_STREQ(tables[0]->level, "portable");
  EXPECT_EQ(&aai::Kernels(), tables[tables.size() - 1]);
  // With only the portable table this loop is empty and the test passes.
  for (const aai::ToolkitKernels* table : tables.subspan(1)) {
    for (const auto& p : kProbes) {
      // Sizes on and off multiples of 8, so that leftover elements after whole vectors are covered
      // as well.
      for (int size : {1, 3, 8, 17, 64, 131}) {
        SCOPED_TRACE(testing::Message() << table->level << " " << p.name << " size " << size);
        EXPECT_EQ(p.probe(*table, size), p.probe(*tables[0], size));
      }
    }
  }
}

}  // namespace
