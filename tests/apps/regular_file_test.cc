#include "common/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iterator>
#include <string>

#include "support/fifo_swap.h"
#include "support/files.h"

namespace {

using nexo::test::FifoSwap;
using nexo::test::TempDir;

std::string ReadAll(std::istream& in) {
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the programs open by name is judged as opened: a FIFO, a folder or a missing file is
// refused at once with its reason, and a regular file is read whole, with its size.
TEST(RegularFile, OpensRegularFilesAloneAndSaysWhy) {
  const TempDir dir;
  const std::string file = dir.File("clip.y4m");
  const std::string fifo = dir.File("fifo.y4m");
  nexo::test::WriteText(file, "YUV4MPEG2 W2 H2\n");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  command_line::Opening opening;
  EXPECT_NE(command_line::OpenRegular(file, opening), nullptr);
  EXPECT_TRUE(opening.ok());
  EXPECT_EQ(opening.size, 16);
  command_line::RegularStream stream(file);
  EXPECT_EQ(ReadAll(stream), "YUV4MPEG2 W2 H2\n");

  EXPECT_EQ(command_line::OpenRegular(fifo, opening), nullptr);
  EXPECT_TRUE(opening.not_regular);
  EXPECT_FALSE(command_line::RegularStream(fifo));
  EXPECT_EQ(command_line::OpenRegular(dir.path().string(), opening), nullptr);
  EXPECT_TRUE(opening.folder);
  EXPECT_EQ(command_line::OpenRegular(dir.File("missing"), opening), nullptr);
  EXPECT_EQ(opening.error, ENOENT);
  const command_line::RegularStream missing(dir.File("missing"));
  EXPECT_FALSE(missing);
  EXPECT_EQ(missing.opening().error, ENOENT);
}

// With the path swapped between the file and a FIFO as fast as the machine can, no opening waits
// on the FIFO for its other end, and each stream that opens reads the file whole.
TEST(RegularFile, APathSwappedForAFifoIsNeverWaitedOn) {
  constexpr int kTries = 2000;
  const TempDir dir;
  const std::string file = dir.File("sound.wav");
  const std::string contents(10000, 'x');
  nexo::test::WriteText(file, contents);
  FifoSwap swap(file);
  ASSERT_TRUE(swap.ok());
  // However the two threads are scheduled, the openings go on until both the file and the FIFO
  // have been met, so the verdict is on what each did, not on how often each came up.
  int read = 0;
  int refused = 0;
  for (int i = 0; i < kTries || !swap.Swapped(kTries) || read == 0 || refused == 0; ++i) {
    command_line::RegularStream stream(file);
    if (!stream) {
      EXPECT_TRUE(stream.opening().not_regular);
      ++refused;
      continue;
    }
    EXPECT_EQ(stream.opening().size, static_cast<off_t>(contents.size()));
    EXPECT_EQ(ReadAll(stream), contents);
    ++read;
  }
}

}  // namespace
