/*
 * Checks whole-file reading and replacing in a temporary directory, including what a failed
 * replacement leaves on disk and which files a bounded read refuses.
 */
#include "os/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iterator>
#include <optional>
#include <string>

#include "support/files.h"

namespace os {
namespace {

namespace fs = std::filesystem;

TEST(Files, ReplacingCreatesAPrivateFileAndItsParents) {
  const nexo::test::TempDir directory;
  const fs::path path = directory.File("a/b/settings");
  EXPECT_EQ(ReadFile(path), std::nullopt);

  ASSERT_TRUE(ReplaceFile(path, std::string(100'000, '\0')));
  // Compared inside EXPECT_TRUE so that a failure does not print 100,000 zero bytes. The shorter
  // text written next shows that no tail of the old contents survives.
  EXPECT_TRUE(ReadFile(path) == std::string(100'000, '\0'));
  ASSERT_TRUE(ReplaceFile(path, "short"));
  EXPECT_EQ(ReadFile(path), "short");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Files, AFailureLeavesNothingBehind) {
  const nexo::test::TempDir directory;
  nexo::test::WriteText(directory.File("taken/file"), "x");
  // The first target is a directory that is not empty, and the second needs a regular file as its
  // parent.
  EXPECT_FALSE(ReplaceFile(directory.File("taken"), "y"));
  EXPECT_FALSE(ReplaceFile(directory.File("taken/file/below"), "y"));
  EXPECT_EQ(ReadFile(directory.File("taken")), std::nullopt);
  // The two entries are "taken" and "taken/file"; a temporary file left by either failure would
  // make it three.
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(directory.path()), {}), 2);
}

TEST(Files, OutsideFilesAreReadOnlyWhenRegularAndWithinTheirLimit) {
  const nexo::test::TempDir directory;
  nexo::test::WriteText(directory.File("ten"), "0123456789");
  // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the test
  // instead of reporting a refusal.
  ASSERT_EQ(mkfifo(directory.File("fifo").c_str(), 0600), 0);
  fs::create_symlink(directory.File("ten"), directory.File("link"));
  const struct {
    // The limit is inclusive: ten bytes pass a limit of 10 and are refused at 9. A link is judged
    // by the file it leads to.
    const char* name;
    uint64_t limit;
    std::optional<std::string> contents;
    FileRefusal refusal;
  } cases[] = {
      {"ten", 10, "0123456789", FileRefusal::kNone},
      {"link", 10, "0123456789", FileRefusal::kNone},
      {"ten", 9, std::nullopt, FileRefusal::kTooLarge},
      {"fifo", 10, std::nullopt, FileRefusal::kNotRegular},
      {"", 10, std::nullopt, FileRefusal::kNotRegular},  // the directory itself
      {"missing", 10, std::nullopt, FileRefusal::kUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileRefusal refusal = FileRefusal::kNone;
    EXPECT_EQ(ReadRegularFile(directory.File(c.name), c.limit, &refusal), c.contents);
    EXPECT_EQ(refusal, c.refusal);
  }
}

}  // namespace
}  // namespace os
