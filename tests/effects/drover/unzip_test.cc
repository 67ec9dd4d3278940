#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "effects/drover/drover_unzip.h"
#include "effects/drover/drover_utils.h"
#include "support/files.h"
#include "zip_writer.h"

namespace drover {
namespace {

namespace fs = std::filesystem;
using nexo::test::ReadText;
using nexo::test::TempDir;
using test::WriteZip;

// Every path below `root`, so that a test sees anything written where it should not be.
std::vector<std::string> Tree(const fs::path& root) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    paths.push_back(fs::relative(entry.path(), root).string());
  }
  std::ranges::sort(paths);
  return paths;
}

TEST(Unzip, UnpacksDirectoriesAndLargeEntries) {
  TempDir dir;
  const std::string big(5 * 1024 * 1024 + 3, 'x');
  WriteZip(dir.File("pack.zip"), {{"a/", ""}, {"a/b.txt", "bee"}, {"x.txt", big}, {"c/d/e", "e"}});
  ASSERT_TRUE(UnzipFile(dir.File("pack.zip"), dir.File("out")));
  EXPECT_EQ(ReadText(dir.File("out/a/b.txt")), "bee");
  EXPECT_EQ(ReadText(dir.File("out/x.txt")), big);
  EXPECT_EQ(ReadText(dir.File("out/c/d/e")), "e");
}

TEST(Unzip, RefusesHostileAndCorruptArchivesWhole) {
  const std::string long_name(300, 'n');
  // An absolute name that points into a folder of this test's own, where nothing else writes.
  const TempDir outside;
  const std::string absolute = outside.File("absolute_entry");
  const struct {
    const char* what;
    std::vector<test::ZipEntry> entries;
  } cases[] = {
      {"parent", {{"good.txt", "g"}, {"../x", "evil"}}},
      {"nested parent", {{"a/../../x", "evil"}}},
      {"absolute", {{absolute, "evil"}}},
      {"over-long", {{long_name, "long"}}},
      {"empty part", {{"a//b", "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::create_directory(dir.File("res"));
    WriteZip(dir.File("res/pack.zip"), c.entries);
    EXPECT_FALSE(UnzipFile(dir.File("res/pack.zip"), dir.File("res/out")));
    EXPECT_EQ(Tree(dir.path()), (std::vector<std::string>{"res", "res/pack.zip"}));
    EXPECT_EQ(UnzipDownloadedPackage(dir.File("res"), "pack.zip", ""), "");
    EXPECT_EQ(Tree(dir.path()), (std::vector<std::string>{"res", "res/pack.zip"}));
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));

  TempDir dir;
  // Damaged data: the entry's CRC-32 no longer matches.
  WriteZip(dir.File("pack.zip"), {{"ok.txt", "fine"}, {"data.txt", std::string(100, 'A')}}, true);
  std::string bytes = ReadText(dir.File("pack.zip"));
  bytes[bytes.find(std::string(100, 'A')) + 50] = 'B';
  nexo::test::WriteText(dir.File("pack.zip"), bytes);
  EXPECT_FALSE(UnzipFile(dir.File("pack.zip"), dir.File("out")));
  EXPECT_FALSE(fs::exists(dir.File("out")));

  // Not an archive at all.
  nexo::test::WriteText(dir.File("junk.zip"), "PK not really");
  EXPECT_FALSE(UnzipFile(dir.File("junk.zip"), dir.File("out")));
  EXPECT_FALSE(fs::exists(dir.File("out")));
}

// Entries that other archivers unpack as links, and names given twice: a link is unpacked as the
// plain file of its target's name, so nothing is ever written through it, and a later entry of a
// name replaces the earlier one, as the archive's order has it.
TEST(Unzip, LinksArePlainFilesAndALaterNameReplacesAnEarlierOne) {
  const TempDir outside;
  constexpr unsigned long kLink = static_cast<unsigned long>(S_IFLNK | 0777) << 16;
  const std::string target = outside.path().string();
  {
    TempDir dir;
    WriteZip(dir.File("pack.zip"),
             {{"link", target, kLink}, {"same.txt", "first"}, {"same.txt", "second"}});
    ASSERT_TRUE(UnzipFile(dir.File("pack.zip"), dir.File("out")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.File("out/link"))));
    EXPECT_EQ(ReadText(dir.File("out/link")), target);
    EXPECT_EQ(ReadText(dir.File("out/same.txt")), "second");
  }
  // Through a link's name to the folder beyond it: the link is a file, so its name is no folder,
  // and the archive is refused whole.
  TempDir dir;
  WriteZip(dir.File("pack.zip"), {{"link", target, kLink}, {"link/through.txt", "evil"}});
  EXPECT_FALSE(UnzipFile(dir.File("pack.zip"), dir.File("out")));
  EXPECT_FALSE(fs::exists(dir.File("out")));
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(Unzip, NamesTheFolderAfterTheArchiveAndTheTime) {
  TempDir dir;
  WriteZip(dir.File("pack.zip"), {{"f", "1"}});
  SetDroverClock({.now_ms = [] { return int64_t{1'796'924'568'000}; }});
  EXPECT_EQ(UnzipDownloadedPackage(dir.path(), "pack.zip", ""), "pack_2026_12_10T17_42_48Z");
  SetDroverClock({});
  EXPECT_EQ(ReadText(dir.File("pack_2026_12_10T17_42_48Z/f")), "1");
  EXPECT_TRUE(fs::exists(dir.File("pack.zip")));
}

}  // namespace
}  // namespace drover
