#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace nexo::test
