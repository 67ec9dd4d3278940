// The entropy coders' lowest layer, against the standard's own procedures.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "h264/common/standard_tables.h"
#include "h264/encoder/entropy/cabac_contexts.h"
#include "h264/encoder/entropy/cavlc_residual.h"
#include "h264/encoder/entropy/writer_state.h"
#include "h264/encoder/kernels/kernels.h"
#include "h264/encoder/slice/slice_record.h"

namespace h264 {
namespace {

// The flow charts of clause 9.3.4, one bit at a time.
class BitwiseCabac {
 public:
  // Takes its own copy of the contexts, so adaptation here cannot touch the tables or the engine
  // under test.
  explicit BitwiseCabac(const CabacContextRow& contexts) : contexts_(contexts) {}

  void Decision(int context, bool bin) {
    int index = contexts_[context] >> 1;
    bool mps = contexts_[context] & 1;
    // Between bins the range lies from 256 to 510, so these two bits tell which quarter it is in:
    // 256 gives 0 and 510 gives 3.
    const int lps_range = kCabacRangeLps[index][(range_ >> 6) & 3];
    range_ -= lps_range;
    if (bin != mps) {
      // The less probable symbol owns the upper part of the interval, so low moves past the part
      // of the other symbol.
      low_ += range_;
      range_ = lps_range;
      // The symbols swap roles only at index 0, where both are about equally likely.
      if (index == 0) mps = !mps;
      index = kCabacTransIdxLps[index];
    } else if (index < 62) {
      ++index;
    }
    contexts_[context] = index * 2 + mps;
    Renormalise();
  }

  void Bypass(bool bin) {
    // Doubling low stands in for halving the range, which stays as it is. The limits in Resolve
    // double with it, hence 512 rather than 256.
    low_ = 2 * low_ + (bin ? range_ : 0);
    Resolve(512);
  }

  void NotTerminated() {
    range_ -= 2;
    Renormalise();
  }

  std::vector<uint8_t> Finish() {
    // A terminating bin of one takes the last two units of the range. Growing from 2 back to 256
    // then pushes out seven bits.
    low_ += range_ - 2;
    range_ = 2;
    Renormalise();
    PutBit(low_ >> 9 & 1);
    // The closing one doubles as the stop bit of the slice data.
    bits_.insert(bits_.end(), {(low_ >> 8 & 1) != 0, true});
    // The first bit is not written.
    std::vector<uint8_t> bytes((bits_.size() + 6) / 8);
    // Bits fill each byte from the top and the rest of the last byte stays zero. With the first
    // bit dropped, 9 bits give one byte and 10 give two.
    for (size_t i = 0; i + 1 < bits_.size(); ++i) bytes[i / 8] |= bits_[i + 1] << (7 - i % 8);
    return bytes;
  }

 private:
  void Renormalise() {
    for (; range_ < 256; range_ *= 2, low_ *= 2) Resolve(256);
  }

  // Settles the next bit if low lies in the lower or upper half of the interval. In between, a
  // later carry can still change it, so it is only counted as outstanding.
  void Resolve(int quarter) {
    if (low_ < quarter) {
      PutBit(false);
    } else if (low_ >= 2 * quarter) {
      low_ -= 2 * quarter;
      PutBit(true);
    } else {
      low_ -= quarter;
      ++outstanding_;
    }
  }

  void PutBit(bool bit) {
    bits_.push_back(bit);
    // Outstanding bits are the opposite of the bit that settles them: with three waiting, a one
    // becomes 1000 and a zero 0111.
    bits_.insert(bits_.end(), std::exchange(outstanding_, 0), !bit);
  }

  CabacContextRow contexts_;
  int low_ = 0;
  int range_ = 510;
  int outstanding_ = 0;
  std::vector<bool> bits_;
};

// Bins that are written and taken back, as for a macroblock that moves to the next slice.
void WriteAndStepBack(SSliceRecord& slice, std::mt19937& random) {
  SMbSnapshot snapshot;
  CabacStashMbState(snapshot, slice);
  // Each bypass bin yields one bit, so this runs well past whole output bytes. Mostly ones make
  // carries likely, and the restored state must undo them all.
  for (int i = 0; i < 150; ++i) CabacPutBypass(slice.sCabac, random() % 8 != 0);
  CabacPutDecision(slice.sCabac, 0, true);
  CabacPopMbState(snapshot, slice);
}

TEST(CabacEngine, MatchesTheBitwiseCoderWhateverIsTakenBack) {
  std::mt19937 random(1);
  std::vector<uint8_t> buffer(8192);
  SSliceRecord slice;
  SCabacEngine& engine = slice.sCabac;
  for (int round = 0; round < 1500; ++round) {
    const int qp = round % kQpCount;
    CabacLoadContexts(engine, false, round % 3, qp);
    CabacResetEngine(engine, buffer.data(), buffer.data() + buffer.size());
    ASSERT_EQ(CabacBitPosition(engine), 0);
    // With its second argument false, the loader counts from the second row of the table, hence
    // the added one.
    BitwiseCabac expected(CabacInitialStates(round % 3 + 1, qp));

    // Lopsided rounds give long runs without output, and long carries.
    const unsigned rarity = 2u << round % 11;
    const bool usual = round & 1;
    // A share of 0 gives no bypass bins at all and a share of 4 gives nothing else.
    const unsigned bypass_share = round % 5;
    // The first round codes no bins, which checks an empty slice.
    for (int bins = round == 0 ? 0 : random() % 3000; bins > 0; --bins) {
      const bool bin = random() % rarity == 0 ? !usual : usual;
      if (random() % 4 < bypass_share) {
        CabacPutBypass(engine, bin);
        expected.Bypass(bin);
      } else if (random() % 50 == 0) {
        CabacPutTerminate(engine, false);
        expected.NotTerminated();
      } else {
        const int context = 11 + random() % 13;
        CabacPutDecision(engine, context, bin);
        expected.Decision(context, bin);
      }
      // The bitwise coder is not told about these bins, so anything left of them shows as a
      // difference.
      if (random() % 200 == 0) WriteAndStepBack(slice, random);
    }
    CabacCloseSlice(engine);
    ASSERT_EQ(std::vector(buffer.data(), CabacOutputPosition(engine)), expected.Finish()) << round;
  }
}

// A usable code has no word that begins another. Those of the standard also waste next to nothing,
// so a wrong length shows too.
void ExpectTightPrefixCode(std::span<const VlcCode> table, size_t words, double min_fill = 0.98) {
  std::vector<VlcCode> codes;
  // A length of zero marks a combination that has no word.
  std::ranges::copy_if(table, std::back_inserter(codes), [](VlcCode c) { return c.length != 0; });
  EXPECT_EQ(codes.size(), words);
  double fill = 0;
  for (const VlcCode& a : codes) {
    // A word of n bits uses up 2^-n of the code space. The words 1, 01 and 00 add up to exactly 1,
    // so nothing is wasted.
    fill += std::ldexp(1, -a.length);
    for (const VlcCode& b : codes) {
      // Words of equal length are compared too, which finds duplicates.
      if (&a == &b || a.length > b.length) continue;
      EXPECT_NE(b.value >> (b.length - a.length), a.value) << &a - codes.data();
    }
  }
  EXPECT_GE(fill, min_fill);
}

TEST(CavlcTables, AreCompletePrefixCodes) {
  for (int table = 0; table < 5; ++table) {
    SCOPED_TRACE(table);
    std::vector<VlcCode> tokens;
    for (const auto& row : kCoeffToken[table]) tokens.insert(tokens.end(), row, row + 4);
    // No coefficients give one word, one gives two, two give three, and each higher count four: 1
    // + 2 + 3 + 14 * 4 = 62, or 14 for up to four coefficients. Table 3 has fixed words of six
    // bits and uses 62 of the 64.
    ExpectTightPrefixCode(tokens, table == kCoeffTokenChromaDcTable ? 14 : 62,
                          table == 3 ? 62.0 / 64 : 0.999);
  }
  // With count coefficients out of 16, from 0 to 16 - count zeros can precede the last one.
  for (int count = 1; count < 16; ++count)
    ExpectTightPrefixCode(kTotalZeros[count - 1], 17 - count);
  for (int count = 1; count < 4; ++count) {
    ExpectTightPrefixCode(kTotalZerosChromaDc[count - 1], 5 - count);
  }
  for (int left = 1; left <= 7; ++left) {
    // A run can be from 0 to the zeros left. The last table serves every count above six, so it
    // goes up to 14.
    ExpectTightPrefixCode(kRunBefore[left - 1], left < 7 ? left + 1 : 15);
  }
}

TEST(CavlcResidual, WritesKnownBlocks) {
  // For 9, the code is 2 * 9 - 2, less 2 as there are no trailing ones: 14, written as 14 zeros, a
  // one and the suffix 0. For 17 it is 30, where the escape begins with a suffix of 0, and 1033
  // gives 2062 - 30 = 2032.
  const struct {
    std::array<int16_t, 16> levels;
    const char* bits;  // null for a block that cannot be coded
  } cases[] = {
      {{}, "1"},
      {{0, 3, 0, 1, -1, -1, 0, 1}, "0000100 011 1 0010 111 10 1 1 01"},
      {{9}, "000101 000000000000001 0000 1"},            // the first with a 4-bit suffix
      {{17}, "000101 0000000000000001 000000000000 1"},  // the first escape
      {{1033}, "000101 0000000000000001 011111110000 1"},
      {{-1033}, nullptr},
  };
  SZuziFuncPtrList kernels;
  InitKernelTable(kernels, 0, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.levels[0]);
    uint8_t buffer[64] = {};
    SBitWriter writer(buffer);
    EXPECT_EQ(CavlcPutResidualBlock(kernels, c.levels.data(), 15, true, 0, writer),
              c.bits != nullptr);
    // The length is taken before the flush, so padding bits do not count as written.
    std::string written(BitPosition(writer), '0');
    FlushToByte(writer);
    for (size_t i = 0; i < written.size(); ++i) written[i] += buffer[i / 8] >> (7 - i % 8) & 1;
    // A refused block expects an empty string: it must leave no bits behind.
    std::string expected = c.bits != nullptr ? c.bits : "";
    std::erase(expected, ' ');
    EXPECT_EQ(written, expected);
  }
}

}  // namespace
}  // namespace h264
