/*
 * Runs the nexo-encode program on a small generated clip and checks its exit code, its two output
 * streams and the files it leaves. The fixture builds the clip in memory as Y4M, and Run stores
 * the chosen input in the temporary directory, then puts the program, input and output paths ahead
 * of a case's flags. The usage test starts the program directly instead, because its cases vary
 * those paths too.
 */
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "h264/encoder/stream_harness.h"
#include "support/files.h"
#include "support/tools.h"

namespace nexo::test {
namespace {

class NexoEncode : public testing::Test {
 protected:
  NexoEncode() {
    // The size must match the MakeClip call below and the DecodesTo call. Neither 180 nor 150 is a
    // multiple of 16, so the H.264 macroblock grid extends past the picture edges.
    y4m_ = "YUV4MPEG2 W180 H150 F20:1 Ip C420jpeg\n";
    for (const Bytes& frame : MakeClip(Scene::kPan, 180, 150, 6).frames) {
      // The iterator pair keeps zero bytes in the samples, which a C-string conversion would stop
      // at.
      y4m_ += "FRAME\n" + std::string(frame.begin(), frame.end());
    }
  }

  ProcessResult Run(const std::string& input, std::vector<std::string> arguments) {
    WriteText(dir_.File("in.y4m"), input);
    arguments.insert(arguments.begin(),
                     {ProgramPath("nexo-encode"), dir_.File("in.y4m"), dir_.File("out.h264")});
    return RunProcess(arguments);
  }

  TempDir dir_;
  std::string y4m_;
};

TEST_F(NexoEncode, WritesAStreamThatDecodesToItsReconstruction) {
  const std::vector<std::string> cases[] = {
      {},
      {"--qp", "20", "--entropy", "cavlc", "--gop", "2"},
      {"--bitrate", "300", "--threads", "2", "--preset", "2", "--cpu", "portable"},
      {"--screen"},
  };
  // Copied by value, since the table is const and --recon is appended to each case.
  for (std::vector<std::string> arguments : cases) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    arguments.insert(arguments.end(), {"--recon", dir_.File("recon.yuv")});
    const ProcessResult result = Run(y4m_, arguments);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.starts_with(R"({"frames": 6, "skipped": )")) << result.out;
    // Coding is lossy, so the decoded stream is compared with the encoder's own reconstruction,
    // not with the source clip.
    EXPECT_TRUE(
        DecodesTo(ReadBytes(dir_.File("out.h264")), ReadBytes(dir_.File("recon.yuv")), 180, 150));
  }
}

TEST_F(NexoEncode, FailsWithOneLine) {
  // The first input lacks the last byte of its sixth frame; the two odd-sized ones are a header
  // alone.
  const struct {
    std::string input;
    std::vector<std::string> arguments;
  } cases[] = {
      {y4m_.substr(0, y4m_.size() - 1), {}},
      {"not a clip\n", {}},
      {"YUV4MPEG2 W8 H8 F20:1\n", {}},
      {"YUV4MPEG2 W8192 H8192 F20:1\n", {}},
      {y4m_, {"--qp", "52"}},
      {y4m_, {"--qp", "20", "--bitrate", "100"}},
      {y4m_, {"--recon", dir_.File("missing/recon.yuv")}},
      // The stream and the reconstruction would be written into one file.
      {y4m_, {"--recon", dir_.File("out.h264")}},
      {y4m_, {"--recon", dir_.File("link.yuv")}},
  };
  // A symlink may be made before its target exists. It gives out.h264 a second name that comparing
  // path strings would not catch.
  std::filesystem::create_symlink(dir_.File("out.h264"), dir_.File("link.yuv"));
  for (const auto& c : cases) {
    // The trace is the case's index, as printing the input would dump the whole clip.
    SCOPED_TRACE(&c - cases);
    const ProcessResult result = Run(c.input, c.arguments);
    EXPECT_GT(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(std::ranges::count(result.err, '\n'), 1) << result.err;
  }
}

// A wrong command line is a usage error, as for the other programs: one line, exit code 2, and a
// flag it does not know is named before the files found missing.
TEST_F(NexoEncode, AWrongCommandLineIsAUsageError) {
  const std::string in = dir_.File("in.y4m");
  const std::string out = dir_.File("out.h264");
  WriteText(in, y4m_);
  const struct {
    std::vector<std::string> arguments;
    const char* says;
  } cases[] = {
      {{}, "input is required"},
      {{"--bogus"}, "--bogus"},
      {{in, "--bogus"}, "--bogus"},
      {{in, out, "--bogus", "--qp", "20"}, "--bogus"},
      {{in, out, "stray"}, "stray"},
      {{in, out, "--qp", "52"}, "--qp"},
      {{in, out, "--entropy", "huffman"}, "--entropy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    std::vector<std::string> command = {ProgramPath("nexo-encode")};
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    const ProcessResult result = RunProcess(command);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("nexo-encode: ")) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    EXPECT_EQ(std::ranges::count(result.err, '\n'), 1) << result.err;
    // The test never deletes this file, so a stream left by one case fails the later ones too.
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

}  // namespace
}  // namespace nexo::test
