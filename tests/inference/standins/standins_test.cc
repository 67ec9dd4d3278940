/*
 * Checks the model files that the build writes and the command line of the program that makes
 * them. The files are read in this process, while the program runs as a child whose exit code and
 * output streams are examined.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "inference/tavro/schema/model.h"
#include "support/files.h"
#include "support/subprocess.h"
#include "support/tools.h"

namespace {

TEST(StandinModels, AreValidModelsThatSayTheyAreStandIns) {
  const std::string dir = NEXO_STANDIN_MODEL_DIR;
  for (const char* name :
       {"bokeh/bokeh_l.tavro", "bokeh/bokeh_b.tavro", "pose/pose_w192_h320_v_220530.tavro",
        "pose/pose_w320_h192_h_220530.tavro"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes = nexo::test::ReadBytes(dir + "/" + name);
    ASSERT_FALSE(bytes.empty());
    // The bytes are verified before anything is read through them, and a failure ends the test
    // here.
    ASSERT_TRUE(Tavro::verifyModel(bytes.data(), bytes.size()));
    const Tavro::Net* net = Tavro::GetNet(bytes.data());
    ASSERT_NE(net->auxString(), nullptr);
    EXPECT_NE(net->auxString()->str().find("stand-in"), std::string::npos);
    EXPECT_NE(net->auxString()->str().find("recognises nothing"), std::string::npos);
  }
}

// An option is never taken for the folder to write into.
TEST(StandinModels, TheProgramAnswersItsHelpAndRefusesOtherOptions) {
  const nexo::test::TempDir dir;
  // The working directory belongs to the whole process, so it is kept here and put back once the
  // last child has run. The checks in between do not return early, which would skip that step.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());  // Where a folder named after the option would go.
  const std::string program = nexo::test::ProgramPath("nexo-make-standins");
  for (const char* help : {"--help", "-h"}) {
    const nexo::test::ProcessResult result = nexo::test::RunProcess({program, help});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_THAT(result.out, testing::StartsWith("usage: nexo-make-standins MODEL_DIR\n"));
  }
  const nexo::test::ProcessResult wrong = nexo::test::RunProcess({program, "-x"});
  std::filesystem::current_path(previous);
  EXPECT_EQ(wrong.exit_code, 2);
  EXPECT_THAT(wrong.err, testing::HasSubstr("no option -x"));
  // Covers all three runs: neither a help option nor the unknown one left a folder behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
