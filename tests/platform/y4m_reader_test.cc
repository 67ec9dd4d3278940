#include "platform/y4m_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/fifo_swap.h"
#include "support/files.h"

namespace platform {
namespace {

using Result = Y4mReader::ReadResult;

TEST(Y4mReader, ReadsRewindsAndTellsTruncationFromTheEnd) {
  const nexo::test::TempDir dir;
  const std::string whole = "YUV4MPEG2 W2 H2 F30000:1001 C420jpeg\nFRAME\nabcdef";
  for (const bool truncated : {false, true}) {
    nexo::test::WriteText(dir.File("clip"), truncated ? whole + "FRAME\nab" : whole);
    Y4mReader reader;
    ASSERT_TRUE(reader.Open(dir.File("clip")));
    EXPECT_NEAR(reader.frame_rate(), 29.97, 0.001);
    std::vector<uint8_t> frame(reader.frame_bytes());
    for (int pass = 0; pass < 2; ++pass, reader.Rewind()) {
      ASSERT_EQ(reader.ReadFrame(frame), Result::kFrame);
      EXPECT_EQ(std::string(frame.begin(), frame.end()), "abcdef");
      EXPECT_EQ(reader.ReadFrame(frame), truncated ? Result::kError : Result::kEnd);
    }
  }
}

TEST(Y4mReader, RefusesUnusableHeaders) {
  const nexo::test::TempDir dir;
  for (const char* header : {"", "RIFF\n", "YUV4MPEG2 W2\n", "YUV4MPEG2 W-2 H2\n",
                             "YUV4MPEG2 W99999999999 H2\n", "YUV4MPEG2 W2 H2 C420p10\n"}) {
    nexo::test::WriteText(dir.File("clip"), header);
    Y4mReader reader;
    EXPECT_FALSE(reader.Open(dir.File("clip"))) << header;
    EXPECT_FALSE(reader.error().empty());
  }
}

// A FIFO is refused without waiting for a writer: the camera loops over its file by seeking.
TEST(Y4mReader, RefusesAFifoAtOnce) {
  const nexo::test::TempDir dir;
  ASSERT_EQ(mkfifo(dir.File("clip.y4m").c_str(), 0600), 0);
  Y4mReader reader;
  EXPECT_FALSE(reader.Open(dir.File("clip.y4m")));
  EXPECT_EQ(reader.error(), "it is not a regular file");
}

// The file is judged once it is open, so a path swapped for a FIFO between the judging and the
// opening cannot hold the opener: with the swaps as fast as the machine can make them, each open
// either reads the clip or refuses the FIFO (before, one now and then waited for ever).
TEST(Y4mReader, APathSwappedForAFifoIsNeverWaitedOn) {
  constexpr int kTries = 2000;
  const nexo::test::TempDir dir;
  const std::string clip = dir.File("clip.y4m");
  nexo::test::WriteText(clip, "YUV4MPEG2 W2 H2 F30:1 C420jpeg\nFRAME\nabcdef");
  nexo::test::FifoSwap swap(clip);
  ASSERT_TRUE(swap.ok());
  // However the two threads are scheduled, the opens go on until both the clip and the FIFO have
  // been met, so the verdict is on what each open did, not on how often each came up.
  int opened = 0;
  int refused = 0;
  for (int i = 0; i < kTries || !swap.Swapped(kTries) || opened == 0 || refused == 0; ++i) {
    Y4mReader reader;
    if (reader.Open(clip)) {
      ++opened;
      std::vector<uint8_t> frame(reader.frame_bytes());
      ASSERT_EQ(reader.ReadFrame(frame), Result::kFrame);
      EXPECT_EQ(std::string(frame.begin(), frame.end()), "abcdef");
    } else {
      ++refused;
      ASSERT_EQ(reader.error(), "it is not a regular file");
    }
  }
}

// A frame rate is frames, a colon and seconds, both above 0: any other is refused by name, not
// played at the rate of a header that gives none (which stays 25).
TEST(Y4mReader, RefusesAFrameRateThatIsNoRate) {
  const nexo::test::TempDir dir;
  for (const char* rate : {"F30:0", "F0:1", "F0:0", "F30", "F30:x", "F-30:-1"}) {
    SCOPED_TRACE(rate);
    nexo::test::WriteText(dir.File("clip"),
                          std::string("YUV4MPEG2 W2 H2 ") + rate + " C420\nFRAME\nabcdef");
    Y4mReader reader;
    EXPECT_FALSE(reader.Open(dir.File("clip")));
    EXPECT_NE(reader.error().find(std::string("frame rate ") + rate + " is no rate"),
              std::string::npos)
        << reader.error();
  }
  // A control character is shown, not written out: a NUL would cut the reason short.
  nexo::test::WriteText(dir.File("clip"),
                        std::string("YUV4MPEG2 W2 H2 F30:\0\x1b C420\nFRAME\nabcdef", 40));
  Y4mReader shown;
  EXPECT_FALSE(shown.Open(dir.File("clip")));
  EXPECT_NE(shown.error().find("frame rate F30:\\x00\\x1b is no rate"), std::string::npos)
      << shown.error();
  nexo::test::WriteText(dir.File("clip"), "YUV4MPEG2 W2 H2 C420\nFRAME\nabcdef");
  Y4mReader reader;
  ASSERT_TRUE(reader.Open(dir.File("clip")));
  EXPECT_EQ(reader.frame_rate(), 25);
}

}  // namespace
}  // namespace platform
