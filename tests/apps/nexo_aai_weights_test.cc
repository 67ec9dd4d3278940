#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/subprocess.h"
#include "support/tools.h"

namespace nexo::test {
namespace {

using testing::HasSubstr;
using testing::Not;

// Wherever the program was built, its usage names it as a user types it.
TEST(NexoAaiWeights, UsageNamesTheProgram) {
  const struct {
    std::vector<std::string> arguments;
    const char* usage;
  } cases[] = {
      {{"--help"}, "Usage: nexo-aai-weights [OPTIONS] SUBCOMMAND"},
      {{"pack", "--help"}, "Usage: nexo-aai-weights pack [OPTIONS] raw out"},
      {{"check", "--help"}, "Usage: nexo-aai-weights check [OPTIONS] count file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back());
    std::vector<std::string> argv = {ProgramPath("nexo-aai-weights")};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const ProcessResult help = RunProcess(argv);
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_THAT(help.out, HasSubstr(c.usage));
    EXPECT_THAT(help.out, Not(HasSubstr("/")));
  }
}

// A wrong command line is a usage error, as for the other programs: exit code 2, one line that
// names the program and, before a subcommand or an argument found missing, a flag it does not know.
TEST(NexoAaiWeights, AWrongCommandLineIsAUsageError) {
  const struct {
    std::vector<std::string> arguments;
    const char* says;
  } cases[] = {
      {{}, "A subcommand is required"},
      {{"--bogus"}, "--bogus"},
      {{"check", "--bogus"}, "--bogus"},
      {{"check", "-1", "file"}, "count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    std::vector<std::string> argv = {ProgramPath("nexo-aai-weights")};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const ProcessResult result = RunProcess(argv);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, testing::StartsWith("nexo-aai-weights: "));
    EXPECT_THAT(result.err, HasSubstr(c.says));
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
}

// What pack makes of its raw input: whole float32 values are written with their digest, which
// check then holds to the count; anything else is refused with what is wrong with it.
TEST(NexoAaiWeights, PacksWholeValuesAndSaysWhyItRefusesOthers) {
  const TempDir dir;
  const struct {
    const char* name;
    std::vector<uint8_t> raw;
    int exit_code;
    const char* said;
  } cases[] = {
      {"two", std::vector<uint8_t>(8, 0x3f), 0, "2 weights written to"},
      {"empty", {}, 1, "holds no weights"},
      {"ragged", {1, 2, 3}, 1, "does not hold whole float32 values of a model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = dir.File(std::string(c.name) + ".f32");
    const std::string out = dir.File(std::string(c.name) + ".aai");
    WriteBytes(raw, c.raw);
    const ProcessResult packed = RunProcess({ProgramPath("nexo-aai-weights"), "pack", raw, out});
    EXPECT_EQ(packed.exit_code, c.exit_code);
    EXPECT_THAT(packed.out + packed.err, HasSubstr(c.said));
  }
  const std::string two = dir.File("two.aai");
  EXPECT_EQ(RunProcess({ProgramPath("nexo-aai-weights"), "check", "2", two}).exit_code, 0);
  EXPECT_EQ(RunProcess({ProgramPath("nexo-aai-weights"), "check", "3", two}).exit_code, 1);
  // Opening a FIFO would wait for a writer for ever; a device may give bytes without end.
  const std::string fifo = dir.File("fifo.f32");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const ProcessResult packed =
      RunProcess({ProgramPath("nexo-aai-weights"), "pack", fifo, dir.File("fifo.aai")});
  EXPECT_EQ(packed.exit_code, 1);
  EXPECT_THAT(packed.err, HasSubstr(fifo + " is not a regular file"));
  EXPECT_EQ(RunProcess({ProgramPath("nexo-aai-weights"), "check", "2", fifo}).exit_code, 1);
}

// The raw weights are never packed over themselves, by their name or through a link: before, the
// raw file was left with a digest after its weights (or emptied, had the write failed) and the
// program exited 0.
TEST(NexoAaiWeights, DoesNotPackOverTheRawWeights) {
  const TempDir dir;
  const std::vector<uint8_t> raw(8, 0x3f);
  WriteBytes(dir.File("w.f32"), raw);
  std::filesystem::create_symlink(dir.File("w.f32"), dir.File("link.f32"));
  for (const char* out : {"w.f32", "link.f32"}) {
    SCOPED_TRACE(out);
    const ProcessResult packed =
        RunProcess({ProgramPath("nexo-aai-weights"), "pack", dir.File("w.f32"), dir.File(out)});
    EXPECT_EQ(packed.exit_code, 2);
    EXPECT_EQ(packed.out, "");
    EXPECT_EQ(packed.err, "nexo-aai-weights: " + dir.File(out) + ": is " + dir.File("w.f32") +
                              ", the weights it reads: name another out (nexo-aai-weights --help "
                              "lists the options)\n");
    EXPECT_EQ(ReadBytes(dir.File("w.f32")), raw);
  }
}

// A count of weights that the file cannot hold is refused before room for them is taken: the
// largest count against a file of three bytes leaves the program as small as a count of two.
TEST(NexoAaiWeights, RefusesAFileTooShortForTheCountWithoutTakingRoomForIt) {
  const TempDir dir;
  const std::string tiny = dir.File("tiny.aai");
  WriteBytes(tiny, std::vector<uint8_t>{1, 2, 3});
  const ProcessResult checked =
      RunProcess({ProgramPath("nexo-aai-weights"), "check", "536870911", tiny});
  EXPECT_EQ(checked.exit_code, 1);
  EXPECT_EQ(checked.out, tiny + ": refused\n");
  // The largest resident size of any child this test waited for, in KiB.
  struct rusage usage {};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 256 * 1024);
}

}  // namespace
}  // namespace nexo::test
