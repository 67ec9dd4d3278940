// The README's example, built against an installed copy of the library and run.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/nginx_server.h"
#include "support/subprocess.h"

namespace nexo::test {
namespace {

std::string FirstCppBlock(const std::string& markdown) {
  const std::string opening = "```cpp\n";
  const size_t begin = markdown.find(opening) + opening.size();
  return markdown.substr(begin, markdown.find("```", begin) - begin);
}

testing::AssertionResult Succeeds(const std::vector<std::string>& argv) {
  const ProcessResult result = RunProcess(argv);
  if (result.exit_code == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure() << result.out << result.err;
}

class InstallTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Succeeds({NEXO_CMAKE, "--install", NEXO_BUILD_DIR, "--prefix", prefix_}));
    WriteText(dir_.File("example.cc"), FirstCppBlock(ReadText(NEXO_README)));
  }

  // How much it sends in its few seconds depends on the machine, so only the publish is asked for.
  static void ExpectToPublish(const std::string& program) {
    NginxServer server;
    EXPECT_TRUE(Succeeds({program, server.Url("readme")}));
    EXPECT_NE(server.Log().find("publish: name='readme'"), std::string::npos) << server.Log();
  }

  const TempDir dir_;
  const std::string prefix_ = dir_.File("prefix");
};

TEST_F(InstallTest, TheExampleBuildsWithTheCMakePackage) {
  WriteText(dir_.File("CMakeLists.txt"), R"(
      cmake_minimum_required(VERSION 3.25)
      project(Example LANGUAGES CXX)
      find_package(Nexo REQUIRED)
      add_executable(example example.cc)
      target_link_libraries(example PRIVATE Nexo::LivePusher)
      )");
  ASSERT_TRUE(Succeeds({NEXO_CMAKE, "-G", "Ninja", "-S", dir_.path(), "-B", dir_.File("build"),
                        "-DCMAKE_CXX_COMPILER=" NEXO_COMPILER, "-DCMAKE_PREFIX_PATH=" + prefix_}));
  ASSERT_TRUE(Succeeds({NEXO_CMAKE, "--build", dir_.File("build")}));
  ExpectToPublish(dir_.File("build/example"));
}

TEST_F(InstallTest, TheExampleBuildsWithPkgConfig) {
  const std::string script = R"sh(
      set -e
      cd "$1"
      export PKG_CONFIG_LIBDIR="$(find "$PWD/prefix" -name pkgconfig)"
      flags=$(pkg-config --cflags --libs nexo-live-pusher)
      libdir=$(pkg-config --variable=libdir nexo-live-pusher)
      "$2" -std=c++20 -Wall -Wextra -Werror example.cc -o example $flags -Wl,-rpath,"$libdir"
      )sh";
  ASSERT_TRUE(Succeeds({"sh", "-c", script, "sh", dir_.path(), NEXO_COMPILER}));
  ExpectToPublish(dir_.File("example"));
}

}  // namespace
}  // namespace nexo::test
