// The effects library installed into a fresh prefix and used by an outside project, through its
// CMake package and through pkg-config; and the README's effects example and command line, as
// they stand.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "effects/base/image.h"
#include "support/files.h"
#include "support/negative_lookup.h"
#include "support/subprocess.h"

namespace nexo::test {
namespace {

testing::AssertionResult Succeeds(const std::vector<std::string>& argv) {
  const ProcessResult result = RunProcess(argv);
  if (result.exit_code == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure() << result.out << result.err;
}

// The README's C++ block that uses the effects engine.
std::string EffectsCppBlock(const std::string& markdown) {
  const std::string opening = "```cpp\n";
  for (size_t begin = markdown.find(opening); begin != std::string::npos;
       begin = markdown.find(opening, begin)) {
    begin += opening.size();
    const std::string block = markdown.substr(begin, markdown.find("```", begin) - begin);
    if (block.find("nexo/effects/bellis_engine.h") != std::string::npos) return block;
  }
  return "";
}

// The README's indented command line that begins so.
std::string ReadmeLine(const std::string& readme, const std::string& start) {
  const size_t line = readme.find("\n    " + start);
  if (line == std::string::npos) return "";
  return readme.substr(line + 5, readme.find('\n', line + 1) - line - 5);
}

// A lookup that turns every colour into its negative.
void WriteNegativeLookup(const std::string& path) {
  const std::vector<uint8_t> lut = nexo::test::NegativeLookupRgba();
  ASSERT_TRUE(bellis::WritePng(path, lut.data(), nexo::test::kLookupSide, nexo::test::kLookupSide));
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

// An outside program that whitens a grey picture with the installed engine. Its one argument, when
// given, is the resource setting. It fails unless the frame is rendered and the picture changed:
// a frame is rendered only when the engine found its shaders, and whitening changes the picture
// only when it found its lookup.
constexpr char kWhiten[] = R"cc(
#include <cstdio>
#include <cstring>
#include <memory>
#include <nexo/effects/bellis_engine.h>
  int main(int argc, char** argv) {
    auto config = std::make_shared<bellis::BellisEngineConfigInfo>();
    if (argc > 1) config->resRootPath = argv[1];
    config->enableStats = false;
    auto engine = bellis::BellisEngine::initWithConfigInfo(config);
    engine->setBellisBeautyType(bellis::BellisBeautyTypeWhitening, true);
    engine->setBellisBeautyParams(bellis::BellisBeautyParamWhitening, 1.0f);
    auto in = bellis::BXPixelBuffer::create(bellis::BXPixelFormatBGRA, 64, 48);
    auto out = bellis::BXPixelBuffer::create(bellis::BXPixelFormatBGRA, 64, 48);
    for (int row = 0; row < 48; ++row) {
      std::memset(in->data() + row * in->stride(), 96, 64 * 4);
      std::memset(out->data() + row * out->stride(), 96, 64 * 4);
    }
    bellis::BXPixelBufferData frame;
    frame.bufferIn = in;
    frame.bufferOut = out;
    const long long result = engine->processPixelBuffer(&frame);
    const int changed = std::memcmp(in->data(), out->data(), 64 * 4) != 0;
    engine->destroyEngine();
    std::printf("result %lld changed %d\n", result, changed);
    return result == bellis::BellisProcessRendered && changed ? 0 : 1;
  }
)cc";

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

TEST_F(EffectsInstallTest, TheInstalledEngineFindsItsResourcesOrTheSettingsOnes) {
  WriteText(dir_.File("whiten.cc"), kWhiten);
  WriteText(dir_.File("CMakeLists.txt"), R"(
      cmake_minimum_required(VERSION 3.25)
      project(Outside LANGUAGES CXX)
      find_package(Nexo REQUIRED)
      add_executable(whiten whiten.cc)
      target_link_libraries(whiten PRIVATE Nexo::Effects)
      )");
  ASSERT_TRUE(Succeeds({NEXO_CMAKE, "-G", "Ninja", "-S", dir_.path(), "-B", dir_.File("build"),
                        "-DCMAKE_PREFIX_PATH=" + prefix_}));
  ASSERT_TRUE(Succeeds({NEXO_CMAKE, "--build", dir_.File("build")}));
  // Nothing of the machine's own data folders may stand in for the installed resources.
  const std::vector<std::string> whiten = {"env", "XDG_DATA_HOME=" + dir_.File("data"),
                                           "XDG_DATA_DIRS=" + dir_.File("data"),
                                           dir_.File("build/whiten")};
  EXPECT_TRUE(Succeeds(whiten));

  const std::string installed = prefix_ + "/share/nexo-effects/bellis_res";
  ASSERT_TRUE(std::filesystem::is_directory(installed));
  std::filesystem::create_directories(dir_.File("elsewhere"));
  std::filesystem::rename(installed, dir_.File("elsewhere/bellis_res"));
  EXPECT_FALSE(Succeeds(whiten)) << "the resources were found without being installed";
  std::vector<std::string> with_setting = whiten;
  with_setting.push_back(dir_.File("elsewhere"));
  EXPECT_TRUE(Succeeds(with_setting));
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

// The example is built with the README's own pkg-config line and run as the README runs it, in a
// folder that looks like the source tree; a negative lookup shows that the picture went through.
TEST_F(EffectsInstallTest, TheReadmesExampleSmoothsAndLooksUp) {
  const std::string readme = ReadText(NEXO_README);
  const std::string example = EffectsCppBlock(readme);
  ASSERT_NE(example, "");
  WriteText(dir_.File("effects.cc"), example);
  const std::string build = ReadmeLine(readme, "c++ effects.cc");
  ASSERT_NE(build.find("pkg-config --cflags --libs nexo-effects"), std::string::npos) << build;
  std::string run = ReadmeLine(readme, "./effects ");
  ASSERT_NE(run, "");
  // The README's lookup changes nothing; this one shows that the lookup was applied.
  const std::string identity = "build/release/bellis_res/lookups/identity.png";
  ASSERT_NE(run.find(identity), std::string::npos) << run;
  WriteNegativeLookup(dir_.File("negative.png"));
  run.replace(run.find(identity), identity.size(), "negative.png");

  std::filesystem::create_directories(dir_.path() / "build");
  std::filesystem::create_directory_symlink(NEXO_BUILD_DIR, dir_.path() / "build/release");
  const std::string script = R"sh(
      set -e
      cd "$1"
      export PKG_CONFIG_LIBDIR="$(find "$PWD/prefix" -name pkgconfig)"
      unset LD_LIBRARY_PATH
      )sh" + build + "\n" + run;
  const ProcessResult result = RunProcess({"sh", "-c", script, "sh", dir_.path()});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  int blue = -1, green = -1, red = -1;
  ASSERT_EQ(std::sscanf(result.out.c_str(), "B G R 120 160 220 -> %d %d %d", &blue, &green, &red),
            3)
      << result.out;
  // A flat picture stays flat through smoothing; the lookup then inverts it.
  EXPECT_NEAR(blue, 255 - 120, 2);
  EXPECT_NEAR(green, 255 - 160, 2);
  EXPECT_NEAR(red, 255 - 220, 2);
}

// The README's nexo-effects line as it stands, from a folder that looks like the source tree.
TEST_F(EffectsInstallTest, TheReadmesCommandLineBeautifiesAPicture) {
  const std::string command = ReadmeLine(ReadText(NEXO_README), "build/release/bin/nexo-effects ");
  ASSERT_NE(command, "");
  std::filesystem::create_directories(dir_.path() / "build");
  std::filesystem::create_directory_symlink(NEXO_BUILD_DIR, dir_.path() / "build/release");
  std::filesystem::create_directory_symlink(NEXO_DOCS_DIR, dir_.path() / "docs");
  const ProcessResult result =
      RunProcess({"sh", "-c", "cd \"$1\" && " + command, "sh", dir_.path()});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("\"effects\": [\"smooth\", \"white\"]"), std::string::npos)
      << result.out;
  bellis::Image written(dir_.File("build/smoothed.png"));
  ASSERT_TRUE(written.Load());
  bellis::Image original(std::string(NEXO_DOCS_DIR) + "/pushed_frame.png");
  ASSERT_TRUE(original.Load());
  EXPECT_EQ(written.GetWidth(), original.GetWidth());
  EXPECT_EQ(written.GetHeight(), original.GetHeight());
}

}  // namespace
}  // namespace nexo::test
