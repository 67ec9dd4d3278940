/*
 * Checks the helpers that the downloader stands on: the running CRC-64 and its decimal form for
 * files, MD5 names, random ids, UTC stamps, file routines and the name taken from a URL. The
 * checksum is held against published constants and a slow bitwise calculation. File tests work in
 * a temporary directory; the clock is process-wide, so the test that replaces it puts the default
 * back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "effects/drover/drover_download_manager.h"
#include "effects/drover/drover_utils.h"
#include "support/files.h"

namespace drover {
namespace {

using nexo::test::TempDir;
using nexo::test::WriteText;

TEST(DroverCrc64, GivesTheStandardCheckValueAndContinues) {
  const std::string digits = "123456789";
  EXPECT_EQ(DroverCrc64(0, digits.data(), digits.size()), 0x995DC9BBDF1939FAULL);
  // A finished value goes back in as the first argument to continue, so "1234" followed by "56789"
  // must equal all nine digits at once.
  const uint64_t head = DroverCrc64(0, digits.data(), 4);
  EXPECT_EQ(DroverCrc64(head, digits.data() + 4, 5), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(DroverCrc64(0, nullptr, 0), 0u);

  // Every alignment and length against the bitwise definition, so the eight-byte steps agree.
  std::string data(300, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  for (size_t start = 0; start < 9; ++start) {
    for (size_t length : {0, 1, 7, 8, 9, 63, 200}) {
      // The register starts as all ones and is inverted at the end, which is why no bytes at all
      // give 0.
      uint64_t crc = ~0ULL;
      for (size_t i = start; i < start + length; ++i) {
        crc ^= static_cast<uint8_t>(data[i]);
        for (int bit = 0; bit < 8; ++bit)
          crc = (crc & 1) ? (crc >> 1) ^ 0xC96C5795D7870F42ULL : crc >> 1;
      }
      EXPECT_EQ(DroverCrc64(0, data.data() + start, length), ~crc) << start << " " << length;
    }
  }
}

TEST(DroverCrc64, OfFileIsDecimal) {
  TempDir dir;
  WriteText(dir.File("digits"), "123456789");
  WriteText(dir.File("empty"), "");
  EXPECT_EQ(Crc64OfFile(dir.File("digits")), "11051210869376104954");
  // An empty file and a missing one both read as "0"; the value alone cannot tell them apart.
  EXPECT_EQ(Crc64OfFile(dir.File("empty")), "0");
  EXPECT_EQ(Crc64OfFile(dir.File("missing")), "0");
}

TEST(DroverSupport, DigestsIdsAndTimeStamps) {
  EXPECT_EQ(Md5Hex("abc"), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(Md5Hex(""), "D41D8CD98F00B204E9800998ECF8427E");
  const std::string id = RandomId();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_NE(id, RandomId());

  SetDroverClock({.now_ms = [] { return int64_t{1'796'924'568'123}; }});  // 2026-12-10 17:42:48
  EXPECT_EQ(UtcTimestamp(), "2026_12_10T17_42_48Z");
  SetDroverClock({});
}

TEST(DroverSupport, FileRoutines) {
  TempDir dir;
  const std::string root = dir.path();
  MakeDirs(root + "/a/b/c/", 0774);
  EXPECT_TRUE(IsDirectory(root + "/a/b/c"));

  WriteText(root + "/a/b/file", "12345");
  EXPECT_EQ(FileSize(root + "/a/b/file"), 5u);
  EXPECT_EQ(FileSize(root + "/none"), 0u);
  // The directory c lies in a/b too, but only regular files are listed.
  EXPECT_EQ(ListFiles(root + "/a/b"), std::vector<std::string>{"file"});
  // With false the file stays, yet the call still returns true.
  EXPECT_TRUE(DeletePath(root + "/a/b/file", false));
  EXPECT_TRUE(FileExists(root + "/a/b/file"));

  EXPECT_TRUE(DeletePath(root + "/a", true));
  EXPECT_FALSE(FileExists(root + "/a"));
  EXPECT_TRUE(ListFiles(root + "/a").empty());
}

TEST(DroverSupport, FileNameFromUrl) {
  const struct {
    const char* url;
    const char* name;
  } cases[] = {
      {"https://host/p/pack.zip?sig=1", "pack.zip"},
      {"https://host/dir/", "https://host/dir/"},
      {"https://host/a?x=1/2", "2"},
      {"plain", "plain"},
  };
  // The last slash is sought in the whole URL before the query is cut, so "a?x=1/2" gives "2" and
  // not "a". With nothing after that slash the URL itself comes back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(FileNameFromUrl(c.url), c.name);
  }
}

}  // namespace
}  // namespace drover
