/*
 * Checks how H.264 byte streams are split into units and escaped, and how an SPS is rewritten so
 * that its VUI rules out frame reordering. Inputs are spelled as bits, grouped by syntax element,
 * and Payload turns them into the escaped bytes that ParseAndRewriteSps takes. Expected outputs go
 * through the same helper, so both sides are compared in escaped form.
 */
#include "media/h264_bitstream.h"

#include <gmock/gmock.h>

#include <string>

#include "support/log_capture.h"

namespace rtqos {
namespace {

using Bytes = std::vector<uint8_t>;
using Outcome = SpsVuiRewriter::RewriteOutcome;
using testing::ElementsAre;

// An escaped payload from its bits; the stop bit is added.
Bytes Payload(const std::string& text) {
  Bytes rbsp;
  int count = 0;
  for (const char bit : text + "1") {
    if (bit == ' ') continue;
    if (count % 8 == 0) rbsp.push_back(0);
    // Bits fill a byte from the top: the shift is 7 for the first and 0 for the eighth, and the
    // ninth begins a new zero byte. What follows the stop bit stays zero, so "1 010" becomes
    // 10101000.
    rbsp.back() |= (bit == '1') << (7 - count++ % 8);
  }
  Bytes escaped;
  h264::EscapeRbsp(rbsp, escaped);
  return escaped;
}

TEST(H264Bitstream, FindsUnitsAndEscapes) {
  using Position = h264::NalUnitPosition;
  EXPECT_THAT(h264::FindNalUnits(Bytes{0, 0, 0, 1, 0x67, 0xaa, 0, 0, 1, 0x68, 0xbb}),
              ElementsAre(Position{0, 4, 2}, Position{6, 9, 2}));
  EXPECT_THAT(h264::FindNalUnits(Bytes{0, 0, 1}), ElementsAre());
  EXPECT_THAT(h264::UnescapeRbsp(Bytes{0, 0, 3, 1, 0, 0, 3}), ElementsAre(0, 0, 1, 0, 0));
  Bytes escaped;
  // Only a byte of 3 or less after two zeros needs escaping, so the 1 gets a 3 before it and the 4
  // does not.
  h264::EscapeRbsp(Bytes{0, 0, 1, 0, 0, 4}, escaped);
  EXPECT_THAT(escaped, ElementsAre(0, 0, 3, 1, 0, 0, 4));
}

// Baseline, one reference frame, 2 x 2 macroblocks less two rows; the VUI flag follows.
const std::string baseline = "01000010 00000000 00011110 1 1 ";
// Each size code 010 means 1, so two macroblocks each way give 32 x 32; a bottom crop of 1 takes
// off two rows in 4:2:0, hence the height of 30 below.
const std::string size = " 010 0 010 010 1 1 1 1 1 1 010 ";
const std::string sps = baseline + "1 1" + size;

TEST(H264Bitstream, SpsIsRewrittenToForbidReordering) {
  // The last two codes carry the point: 1 is zero reordered frames, and 010 is a buffer of one
  // frame, equal to the SPS's reference frames.
  const std::string restriction = " 1 1 011 010 000010001 000010001 1 010";
  const std::string timing_and_hrd = "1 0 0 0 0 1" + std::string(31, '0') + "1" +
                                     std::string(26, '0') + "110010 1 1 1 00000000 1 1 0" +
                                     std::string(20, '1') + "0 0 0";
  const struct {
    std::string in;
    Outcome outcome;
    std::string out = "";
  } cases[] = {
      {sps + "0", Outcome::kVuiRewritten, sps + "1 00000000" + restriction},
      {sps + timing_and_hrd + "0", Outcome::kVuiRewritten, sps + timing_and_hrd + restriction},
      {sps + "1 00000000 1 0 1111 011 00100", Outcome::kVuiRewritten,
       sps + "1 00000000 1 0 1111 1 010"},
      {sps + "1 00000000" + restriction, Outcome::kVuiAlreadyOptimal},
      {baseline + "011" + size + "0", Outcome::kPocTypeOk},
      {sps + "1 1 11111111", Outcome::kParseFailed},
      {"01100100 00000000 00011110 1 010 1 1 0 1 10000000 1111111111", Outcome::kParseFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::optional<SpsParser::SpsState> state;
    Bytes out;
    EXPECT_EQ(SpsVuiRewriter::ParseAndRewriteSps(Payload(c.in), state, out), c.outcome);
    // Even an empty text would give a byte for its stop bit, so a case without a rewrite is
    // compared with an empty vector.
    EXPECT_EQ(out, c.out.empty() ? Bytes() : Payload(c.out));
    if (c.outcome == Outcome::kParseFailed) continue;
    EXPECT_EQ(state.value().width, 32u);
    EXPECT_EQ(state.value().height, 30u);
  }
}

TEST(H264Bitstream, AFailedVuiCopyNamesItsStepAndCall) {
  const struct {
    std::string vui;
    std::string step;
    std::string call;
  } cases[] = {
      {"1 1 11111111", "CopyAndRewriteVui", "(source)->ReadBits(&bits_tmp, 32)"},
      {"1 0 0 0 0 0 1 " + std::string(16, '0'), "CopyHrdParameters",
       "(source)->ReadExponentialGolomb(&cbp_cnt_minus1)"},
      {"1 0 0 0 0 0 0 0 0 1 1 " + std::string(20, '0'), "CopyAndRewriteVui",
       "(source)->ReadExponentialGolomb(&golomb_tmp)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vui);
    nexo::test::LogCapture log(rtc::LS_ERROR);
    std::optional<SpsParser::SpsState> state;
    Bytes out;
    EXPECT_EQ(SpsVuiRewriter::ParseAndRewriteSps(Payload(sps + c.vui), state, out),
              Outcome::kParseFailed);
    EXPECT_THAT(out, ElementsAre());
    // The logged line number stands between these two fragments, so they are counted apart and the
    // number is free to change.
    EXPECT_EQ(log.Count("<RQSE> " + c.step + ":  (line:"), 1);
    EXPECT_EQ(log.Count(") FAILED: " + c.call), 1);
    EXPECT_TRUE(log.Contains("<RQSE> Failed to parse/copy SPS VUI."));
  }
}

}  // namespace
}  // namespace rtqos
