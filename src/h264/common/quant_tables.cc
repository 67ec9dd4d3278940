#include "h264/common/quant_tables.h"

namespace h264 {
namespace {

// By QP mod 6 and position class.
constexpr int kMultiplier4x4[6][3] = {{13107, 8066, 5243}, {11916, 7490, 4660}, {10082, 6554, 4194},
                                      {9362, 5825, 3647},  {8192, 5243, 3355},  {7282, 4559, 2893}};
constexpr int kScale4x4[6][3] = {{10, 13, 16}, {11, 14, 18}, {13, 16, 20},
                                 {14, 18, 23}, {16, 20, 25}, {18, 23, 29}};
constexpr int kMultiplier8x8[6][6] = {
    {13107, 11428, 20972, 12222, 16777, 15481}, {11916, 10826, 19174, 11058, 14980, 14290},
    {10082, 8943, 15978, 9675, 12710, 11985},   {9362, 8228, 14913, 8931, 11984, 11259},
    {8192, 7346, 13159, 7740, 10486, 9777},     {7282, 6428, 11570, 6830, 9118, 8640}};

// How many of the position's two coordinates are odd.
constexpr int Class4x4(int position) { return (position & 1) + (position >> 2 & 1); }

// A coordinate of an 8x8 block is a multiple of 4 (0), odd (1), or neither (2).
constexpr int CoordinateClass8x8(int coordinate) { return coordinate & 1 ? 1 : coordinate & 2; }

constexpr int Class8x8(int position) {
  constexpr int kClasses[3][3] = {{0, 3, 4}, {3, 1, 5}, {4, 5, 2}};
  return kClasses[CoordinateClass8x8(position >> 3)][CoordinateClass8x8(position & 7)];
}

constexpr int64_t Base4x4(int qp, int position) {
  return 2 * kMultiplier4x4[qp % 6][Class4x4(position)];
}
constexpr int64_t Base8x8(int qp, int position) {
  return kMultiplier8x8[qp % 6][Class8x8(position)];
}
constexpr int64_t Octave(int qp) { return int64_t{1} << (qp / 6); }
constexpr int64_t DivideRounded(int64_t a, int64_t b) { return (2 * a + b) / (2 * b); }
constexpr int64_t Multiplier4x4(int qp, int i) { return DivideRounded(Base4x4(qp, i), Octave(qp)); }
constexpr int64_t Multiplier8x8(int qp, int i) { return DivideRounded(Base8x8(qp, i), Octave(qp)); }

template <typename T, int kColumns, int kRows = kQpCount, typename Rule>
constexpr auto Tabulate(Rule rule) {
  QpTable<T, kColumns, kRows> table{};
  for (int row = 0; row < kRows; ++row) {
    for (int i = 0; i < kColumns; ++i) table[row][i] = static_cast<T>(rule(row, i));
  }
  return table;
}

}  // namespace

alignas(16) constexpr QpTable<int16_t, 8> kQuantMultiplier4x4 = Tabulate<int16_t, 8>(Multiplier4x4);

alignas(16) constexpr QpTable<int16_t, 8, kQpCount + kIntraRoundingOffset> kQuantRounding4x4 =
    Tabulate<int16_t, 8, kQpCount + kIntraRoundingOffset>([](int qp, int i) {
      return DivideRounded(65536 * Octave(qp), 6 * Base4x4(qp, i));
    });

alignas(16) constexpr QpTable<uint16_t, 8> kDequantScale4x4 = Tabulate<uint16_t, 8>([](int qp,
                                                                                       int i) {
  return kScale4x4[qp % 6][Class4x4(i)] * Octave(qp);
});

alignas(32) constexpr QpTable<int16_t, 64> kQuantMultiplier8x8 =
    Tabulate<int16_t, 64>(Multiplier8x8);

alignas(32) constexpr QpTable<int16_t, 64> kQuantRounding8x8 = Tabulate<int16_t, 64>([](int qp,
                                                                                        int i) {
  return DivideRounded(65536 * 11 / 64, Multiplier8x8(qp, i));
});

alignas(32) constexpr QpTable<int16_t, 64, 6> kDequantScale8x8 =
    Tabulate<int16_t, 64, 6>([](int row, int i) { return 16 * kNormAdjust8x8[row][Class8x8(i)]; });

alignas(16) constexpr QpTable<int16_t, 8> kTrellisRounding4x4 =
    Tabulate<int16_t, 8>([](int qp, int i) { return 32768 / Multiplier4x4(qp, i); });

alignas(32) constexpr QpTable<int16_t, 64> kTrellisRounding8x8 =
    Tabulate<int16_t, 64>([](int qp, int i) { return 32768 / Multiplier8x8(qp, i); });

constexpr QpTable<int32_t, 16> kTrellisScale4x4 =
    Tabulate<int32_t, 16>([](int qp, int i) { return (Octave(qp) << 24) / Base4x4(qp, i); });

constexpr QpTable<int32_t, 64> kTrellisScale8x8 =
    Tabulate<int32_t, 64>([](int qp, int i) { return (Octave(qp) << 24) / Base8x8(qp, i); });

}  // namespace h264
