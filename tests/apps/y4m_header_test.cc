#include "common/y4m_header.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/string_format.h"
#include "platform/y4m_reader.h"
#include "support/files.h"

namespace {

// The programs take a header when the library's file camera does, and read the same picture from
// it; what they refuse, they refuse by the field.
TEST(Y4mHeader, TheProgramsReadAHeaderAsTheLibraryDoes) {
  const struct {
    std::string header;
    std::string why;  // Empty for a header both take.
  } cases[] = {
      {"YUV4MPEG2 W16 H8 F30000:1001 Ip C420jpeg", ""},
      {"YUV4MPEG2 W15 H7 C420mpeg2 XCOLORRANGE=FULL", ""},
      {"YUV4MPEG2 W16 H16 F20:1 C420paldv A1:1", ""},
      {"YUV4MPEG2 W16384 H2 F1:1", ""},
      {"YUV4MPEG2 W16abc H16 F20:1", "its width W16abc is no whole number"},
      {"YUV4MPEG2 W16 H0x10 F20:1", "its height H0x10 is no whole number"},
      {"YUV4MPEG2 W-16 H16 F20:1", "its width W-16 is no whole number"},
      {"YUV4MPEG2 W16 H16 F30:0", "its frame rate F30:0 is none"},
      {"YUV4MPEG2 W16 H16 F30", "its frame rate F30 is none"},
      {"YUV4MPEG2 W16 H16 F3000000000:1", "its frame rate F3000000000:1 is none"},
      {"YUV4MPEG2 W16 H16 F20:1x", "its frame rate F20:1x is none"},
      {"YUV4MPEG2 W16 H16 C422", "its colour format C422 is not 8-bit 4:2:0"},
      {"YUV4MPEG2 W16 H16 C420p10", "its colour format C420p10 is not 8-bit 4:2:0"},
      {"YUV4MPEG2 H16 F20:1", "it gives no picture size"},
      {"YUV4MPEG2 W16385 H2", "the picture is 16385 x 2; pictures may be at most 16384 x 16384"},
      {"YUV4MPEG2 W99999999999 H2", "the picture is 99999999999 x 2"},
      {"YUV4MPEG W16 H16", "it is not a YUV4MPEG2 clip"},
      // A control character of a field is shown, not written out: a NUL would end the line where
      // a terminal shows it, and cut the reason short.
      {std::string("YUV4MPEG2 W16\0 H8 F20:1", 23), "its width W16\\x00 is no whole number"},
      {"YUV4MPEG2 W16 H8 F20:1\x1b[2J", "its frame rate F20:1\\x1b[2J is none"},
      {"YUV4MPEG2 W16 H8 C420\x7f", "its colour format C420\\x7f is not 8-bit 4:2:0"},
      {"YUV4MPEG2 W16\xc2\x9b H8", "its width W16\\xc2\\x9b is no whole number"},
      {"YUV4MPEG2 W16 H8 C420\xff", "its colour format C420\\xff is not 8-bit 4:2:0"},
      {"YUV4MPEG2 W16 H8 C\xc3\xa9", "its colour format C\xc3\xa9 is not 8-bit 4:2:0"},
  };
  const nexo::test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    std::string why;
    const std::optional<y4m::Header> header = y4m::ReadHeader(c.header, y4m::kMaxSide, why);
    const std::string path = dir.File("clip.y4m");
    nexo::test::WriteText(path, c.header + "\n");
    platform::Y4mReader library;
    const bool library_takes = library.Open(path);
    EXPECT_EQ(header.has_value(), library_takes) << library.error();
    if (!c.why.empty()) {
      EXPECT_FALSE(header);
      EXPECT_TRUE(why.starts_with(c.why)) << why;
      continue;
    }
    ASSERT_TRUE(header) << why;
    EXPECT_EQ(header->width, library.width());
    EXPECT_EQ(header->height, library.height());
    EXPECT_EQ(header->fps(25), library.frame_rate());
    EXPECT_EQ(header->full_range, library.full_range());
  }
}

// The programs show outside text by the library's rule: every text of one or two bytes, and
// characters of three and four, whole, cut or broken.
TEST(ShownText, TheProgramsShowATextAsTheLibraryDoes) {
  std::vector<std::string> texts;
  for (int first = 0; first < 256; ++first) {
    for (int second = -1; second < 256; ++second) {
      std::string text(1, static_cast<char>(first));
      if (second >= 0) text += static_cast<char>(second);
      texts.push_back(std::move(text));
    }
  }
  for (const char* text : {"\xe4\xb8\xad", "\xe4\xb8", "\xe0\x9f\x80", "\xed\x9f\xbf",
                           "\xed\xa0\x80", "\xef\xbf\xbf", "\xf0\x9f\x98\x80", "\xf0\x8f\xbf\xbf",
                           "\xf4\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf0\x9f\x98",
                           "a\xf0\x9f\x98\x80\x80"
                           "b"}) {
    texts.emplace_back(text);
  }
  for (const std::string& text : texts) {
    EXPECT_EQ(command_line::ShownText(text), rtc::ShownText(text)) << rtc::ShownText(text);
  }
}

// A header or frame line is read only as far as the library's file camera reads one: a clip of no
// newline, or a device of endless bytes in its place, is not read into memory whole.
TEST(Y4mHeader, ALineIsReadOnlyAsFarAsTheLibraryReadsOne) {
  const struct {
    std::string text;
    bool read;
    std::string line;
    size_t consumed;  // Bytes taken from the stream.
  } cases[] = {
      {"FRAME\nxx", true, "FRAME", 6},
      {"FRAME", true, "FRAME", 5},  // A last line without its newline, as std::getline reads it.
      {"", false, "", 0},
      {"\n", true, "", 1},
      {std::string(y4m::kMaxLineLength - 1, 'a') + "\n", true,
       std::string(y4m::kMaxLineLength - 1, 'a'), y4m::kMaxLineLength},
      {std::string(y4m::kMaxLineLength, 'a') + "\n", false, "", y4m::kMaxLineLength},
      {std::string(1 << 20, 'a'), false, "", y4m::kMaxLineLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 16));
    std::istringstream in(c.text);
    std::string line = "old";
    EXPECT_EQ(static_cast<bool>(y4m::GetLine(in, line)), c.read);
    if (c.read) {
      EXPECT_EQ(line, c.line);
    }
    in.clear();
    EXPECT_EQ(static_cast<size_t>(in.tellg()), c.consumed);
  }
}

}  // namespace
