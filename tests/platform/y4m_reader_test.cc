#include "platform/y4m_reader.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace platform
