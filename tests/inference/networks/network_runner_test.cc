#include "inference/networks/network_runner.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/files.h"

namespace nexo::networks {
namespace {

TEST(NetworkRunner, RefusesWhatIsNotANetworkWithAMessage) {
  const nexo::test::TempDir dir;
  const std::string junk = dir.File("junk.tavro");
  std::ofstream(junk) << "not a network";
  for (const std::string& path : {junk, dir.File("absent.tavro")}) {
    NetworkRunner runner;
    std::string error;
    EXPECT_FALSE(runner.load(path, 1, &error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_FALSE(runner.loaded());
    EXPECT_TRUE(runner.input().empty());
    EXPECT_FALSE(runner.run());
    EXPECT_EQ(runner.outputCount(), 0u);
    EXPECT_TRUE(runner.output(0).empty());
  }
}

}  // namespace
}  // namespace nexo::networks
