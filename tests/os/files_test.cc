#include "os/files.h"

#include <gtest/gtest.h>

#include <iterator>

#include "support/files.h"

namespace os {
namespace {

namespace fs = std::filesystem;

TEST(Files, ReplacingCreatesAPrivateFileAndItsParents) {
  const nexo::test::TempDir directory;
  const fs::path path = directory.File("a/b/settings");
  EXPECT_EQ(ReadFile(path), std::nullopt);

  ASSERT_TRUE(ReplaceFile(path, std::string(100'000, '\0')));
  EXPECT_TRUE(ReadFile(path) == std::string(100'000, '\0'));
  ASSERT_TRUE(ReplaceFile(path, "short"));
  EXPECT_EQ(ReadFile(path), "short");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Files, AFailureLeavesNothingBehind) {
  const nexo::test::TempDir directory;
  nexo::test::WriteText(directory.File("taken/file"), "x");
  EXPECT_FALSE(ReplaceFile(directory.File("taken"), "y"));
  EXPECT_FALSE(ReplaceFile(directory.File("taken/file/below"), "y"));
  EXPECT_EQ(ReadFile(directory.File("taken")), std::nullopt);
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(directory.path()), {}), 2);
}

}  // namespace
}  // namespace os
