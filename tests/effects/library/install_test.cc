// The effects library installed into a fresh prefix and used by an outside project, through its
// CMake package and through pkg-config.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/subprocess.h"

namespace nexo::test {
namespace {

testing::AssertionResult Succeeds(const std::vector<std::string>& argv) {
  const ProcessResult result = RunProcess(argv);
  if (result.exit_code == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure() << result.out << result.err;
}

// The outside program: the C callers of the library's entry points and a main that runs them.
constexpr char kMain[] = R"c(
#include <stdio.h>
#include "c_callers.h"
int main(void) {
  char message[128] = "";
  if (nexo_call_c_entry_points(message, sizeof message) != 0) {
    fprintf(stderr, "%s\n", message);
    return 1;
  }
  return 0;
}
)c";

class EffectsInstallTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Succeeds({NEXO_CMAKE, "--install", NEXO_BUILD_DIR, "--prefix", prefix_}));
    WriteText(dir_.File("main.c"), kMain);
    WriteText(dir_.File("c_callers.c"), ReadText(NEXO_CALLERS));
    const std::string callers = NEXO_CALLERS;
    const std::string header = callers.substr(0, callers.size() - 1) + "h";
    WriteText(dir_.File("c_callers.h"), ReadText(header));
  }

  const TempDir dir_;
  const std::string prefix_ = dir_.File("prefix");
};

TEST_F(EffectsInstallTest, AnOutsideProjectLinksTheCMakePackage) {
  WriteText(dir_.File("CMakeLists.txt"), R"(
      cmake_minimum_required(VERSION 3.25)
      project(Outside LANGUAGES C CXX)
      find_package(Nexo REQUIRED)
      add_executable(outside main.c c_callers.c)
      target_link_libraries(outside PRIVATE Nexo::Effects m)
      )");
  ASSERT_TRUE(Succeeds({NEXO_CMAKE, "-G", "Ninja", "-S", dir_.path(), "-B", dir_.File("build"),
                        "-DCMAKE_C_COMPILER=" NEXO_C_COMPILER, "-DCMAKE_PREFIX_PATH=" + prefix_}));
  ASSERT_TRUE(Succeeds({NEXO_CMAKE, "--build", dir_.File("build")}));
  EXPECT_TRUE(Succeeds({dir_.File("build/outside")}));
}

TEST_F(EffectsInstallTest, PkgConfigGivesALineThatBuildsAndRuns) {
  const std::string script = R"sh(
      set -e
      cd "$1"
      export PKG_CONFIG_LIBDIR="$(find "$PWD/prefix" -name pkgconfig)"
      flags=$(pkg-config --libs nexo-effects)
      cflags=$(pkg-config --cflags nexo-effects | sed 's/-std=c++20//')
      "$2" -std=c99 -Wall -Werror $cflags main.c c_callers.c -o outside $flags -lm
      ./outside
      )sh";
  EXPECT_TRUE(Succeeds({"sh", "-c", script, "sh", dir_.path(), NEXO_C_COMPILER}));
}

}  // namespace
}  // namespace nexo::test
