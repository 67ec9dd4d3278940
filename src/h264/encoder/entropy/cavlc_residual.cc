/*
 * Turns one block of quantized levels into CAVLC bits. CavlcPutResidualBlock has a kernel collect
 * the nonzero levels and the zero runs between them, last coefficient first, then writes the token
 * with the trailing-one signs, the remaining levels, the zero total and the runs, in the order a
 * decoder needs them. The bits go through a copy of the writer, which replaces the caller's only
 * on success.
 */
#include "h264/encoder/entropy/cavlc_residual.h"

#include <algorithm>
#include <cstdlib>

#include "h264/common/standard_tables.h"

namespace h264 {
namespace {

constexpr int kMaxEscapeValue = 2047;
constexpr int kMaxSuffixLength = 6;

// The index is shifted by one so that -1, chroma DC, lands on entry 0. Counts 0-1, 2-3, 4-7 and
// 8-16 share a table each.
int CoeffTokenTable(int predicted_count) {
  static constexpr uint8_t kTableOfCount[18] = {
      kCoeffTokenChromaDcTable, 0, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3};
  return kTableOfCount[predicted_count + 1];
}

void AppendCode(SBitWriter& writer, VlcCode code) { AppendBits(writer, code.length, code.value); }

// level_prefix is that many zeros and a one, so prefix and suffix make a single code word.
bool AppendLevelCode(SBitWriter& writer, int level_code, int suffix_length) {
  int prefix = level_code >> suffix_length;
  int suffix = level_code - (prefix << suffix_length);
  int suffix_bits = suffix_length;
  // Without a suffix, codes 14 to 29 take prefix 14 and four explicit bits: 20 becomes 14 zeros, a
  // one and 0110.
  if (suffix_length == 0 && level_code >= 14 && level_code < 30) {
    prefix = 14;
    suffix = level_code - 14;
    suffix_bits = 4;
  } else if (prefix >= 15) {
    prefix = 15;
    suffix = level_code - (15 << suffix_length);
    if (suffix > kMaxEscapeValue) return false;
    // Prefix 14 has covered the codes up to 29, so the escape starts at 30, where 30 - 15 - 15
    // gives suffix 0.
    if (suffix_length == 0) suffix -= 15;
    suffix_bits = 12;
  }
  AppendBits(writer, prefix + 1 + suffix_bits, (1u << suffix_bits) | suffix);
  return true;
}

bool AppendLevels(SBitWriter& writer, const int16_t* levels, int count, int trailing_ones) {
  int suffix_length = count > 10 && trailing_ones < 3 ? 1 : 0;
  // After fewer than three trailing ones the next magnitude is known to exceed 1.
  int bias = trailing_ones < 3 ? 2 : 0;
  for (int i = trailing_ones; i < count; ++i) {
    const int magnitude = std::abs(levels[i]);
    const int level_code = 2 * magnitude - 2 + (levels[i] < 0) - bias;
    if (!AppendLevelCode(writer, level_code, suffix_length)) return false;
    bias = 0;
    suffix_length = std::max(suffix_length, 1);
    // A first magnitude of 4 exceeds 3 and takes the suffix from 0 straight to 2 bits.
    suffix_length += magnitude > (3 << (suffix_length - 1)) && suffix_length < kMaxSuffixLength;
  }
  return true;
}

void AppendRuns(SBitWriter& writer, const uint8_t* runs, int count, int zeros_left) {
  for (int i = 0; i < count - 1 && zeros_left > 0; ++i) {
    AppendCode(writer, kRunBefore[std::min(zeros_left, 7) - 1][runs[i]]);
    zeros_left -= runs[i];
  }
}

}  // namespace

bool CavlcPutResidualBlock(const SZuziFuncPtrList& kernels, const int16_t* levels, int last_index,
                           bool coded, int predicted_count, SBitWriter& writer) {
  const auto& tokens = kCoeffToken[CoeffTokenTable(predicted_count)];
  alignas(16) int16_t reversed[16];
  alignas(16) uint8_t runs[16];
  int32_t count = 0;
  const int zeros = coded ? kernels.pfCavlcParamCal(levels, runs, reversed, &count, last_index) : 0;
  if (count == 0) {
    AppendCode(writer, tokens[0][0]);
    return true;
  }

  int trailing_ones = 0;
  uint32_t signs = 0;
  while (trailing_ones < std::min(count, 3) && std::abs(reversed[trailing_ones]) == 1) {
    signs = signs * 2 + (reversed[trailing_ones++] < 0);
  }

  SBitWriter out = writer;
  const VlcCode token = tokens[count][trailing_ones];
  AppendBits(out, token.length + trailing_ones, (token.value << trailing_ones) | signs);
  if (!AppendLevels(out, reversed, count, trailing_ones)) return false;
  // A full block has no zeros to report: with last_index 14, fifteen levels leave out both the
  // total and the runs.
  if (count <= last_index) {
    AppendCode(out, predicted_count == kChromaDcPrediction ? kTotalZerosChromaDc[count - 1][zeros]
                                                           : kTotalZeros[count - 1][zeros]);
    AppendRuns(out, runs, count, zeros);
  }
  writer = out;
  return true;
}

}  // namespace h264
