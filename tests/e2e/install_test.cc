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

// The README's own command line, as it stands, and a program that runs without LD_LIBRARY_PATH.
TEST_F(InstallTest, TheExampleBuildsWithTheReadmesPkgConfigLine) {
  const std::string readme = ReadText(NEXO_README);
  const size_t line = readme.find("    c++ example.cc");
  ASSERT_NE(line, std::string::npos);
  const std::string command = readme.substr(line, readme.find('\n', line) - line);
  ASSERT_NE(command.find("pkg-config"), std::string::npos) << command;
  const std::string script = R"sh(
      set -e
      cd "$1"
      export PKG_CONFIG_LIBDIR="$(find "$PWD/prefix" -name pkgconfig)"
      unset LD_LIBRARY_PATH
      )sh" + command;
  ASSERT_TRUE(Succeeds({"sh", "-c", script, "sh", dir_.path()}));
  ExpectToPublish(dir_.File("example"));
}

// A C program, which finds the voice effects by their C names alone.
TEST_F(InstallTest, TheVoiceEffectsHeaderIsPlainC) {
  WriteText(dir_.File("effects.c"), R"c(
      #include <nexo/voice_effects.h>
      #include <stddef.h>
      int main(void) {
        SoundEffectHandle* handle = SoundEffect_Create(48000, 1);
        int16_t samples[480] = {0};
        int length = 0;
        if (!handle || SoundEffect_SetReverbPreMode(handle, 3) != 0) return 1;
        if (SoundEffect_Process(handle, samples, 480, samples, &length) != 0) return 2;
        if (length != 480 || SoundEffect_Destroy(handle) != 0) return 3;
        return SoundEffect_Destroy(NULL) == -1 ? 0 : 4;
      }
      )c");
  const std::string script = R"sh(
      set -e
      cd "$1"
      export PKG_CONFIG_LIBDIR="$(find "$PWD/prefix" -name pkgconfig)"
      cc -std=c11 -Wall -Wextra -Werror -pedantic effects.c -o effects \
         $(pkg-config --cflags-only-I nexo-live-pusher) $(pkg-config --libs nexo-live-pusher)
      ./effects > /dev/null
      )sh";
  EXPECT_TRUE(Succeeds({"sh", "-c", script, "sh", dir_.path()}));
}

}  // namespace
}  // namespace nexo::test
