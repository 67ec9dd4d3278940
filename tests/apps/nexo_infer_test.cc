#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "inference/tavro/support/model_builder.h"
#include "support/files.h"
#include "support/tools.h"

namespace nexo::test {
namespace {

using Tavro::test::ModelBuilder;
using Tavro::test::seededValues;

// A version 1.0 .npy file written by hand: 10 bytes of preamble, then a header padded to 64.
std::vector<uint8_t> npyBytes(const std::string& descr, const std::string& shape, const void* data,
                              size_t bytes) {
  std::string header =
      "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
  while ((10 + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  std::vector<uint8_t> out = {0x93,
                              'N',
                              'U',
                              'M',
                              'P',
                              'Y',
                              1,
                              0,
                              static_cast<uint8_t>(header.size()),
                              static_cast<uint8_t>(header.size() >> 8)};
  out.insert(out.end(), header.begin(), header.end());
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + bytes);
  return out;
}

// The header text and the float data of a .npy file written by the program.
std::pair<std::string, std::vector<float>> readNpy(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadBytes(path);
  EXPECT_GE(bytes.size(), 10u);
  if (bytes.size() < 10) return {};
  const size_t length = bytes[8] | (bytes[9] << 8);
  EXPECT_EQ((10 + length) % 64, 0u);
  const std::string header(bytes.begin() + 10, bytes.begin() + 10 + length);
  std::vector<float> values((bytes.size() - 10 - length) / 4);
  std::memcpy(values.data(), bytes.data() + 10 + length, values.size() * 4);
  return {header, values};
}

class NexoInfer : public testing::Test {
 protected:
  NexoInfer() {
    // in -> ReLU "r"; in -> 3x3 convolution "../c", a name that must not choose a directory.
    ModelBuilder b;
    const int in = b.input("in", {1, 3, 4, 5});
    b.markOutput(b.relu("r", in));
    Tavro::test::ConvolutionShape conv;
    conv.inputCount = 3;
    conv.outputCount = 2;
    conv.kernelX = conv.kernelY = 3;
    conv.padX = conv.padY = 1;
    b.markOutput(b.convolution("../c", in, conv, 4));
    model_ = b.finish();
    WriteBytes(dir_.File("m.tavro"), model_);
    x_ = seededValues(60, 9);
    WriteBytes(dir_.File("x.npy"), npyBytes("<f4", "(1, 3, 4, 5)", x_.data(), x_.size() * 4));
  }

  ProcessResult Run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), ProgramPath("nexo-infer"));
    return RunProcess(arguments);
  }

  static std::string lastLine(const std::string& out) {
    std::string text = out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  }

  TempDir dir_;
  std::vector<uint8_t> model_;
  std::vector<float> x_;
};

TEST_F(NexoInfer, RunsAGivenInputAndWritesTheNamedOutputs) {
  const ProcessResult result = Run({dir_.File("m.tavro"), "--input", "in=" + dir_.File("x.npy"),
                                    "--out", dir_.File("out"), "--runs", "3", "--threads", "2"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::string json = lastLine(result.out);
  EXPECT_TRUE(json.starts_with(R"({"outputs":[{"name":"r","shape":[1,3,4,5]},)"
                               R"({"name":"../c","shape":[1,2,4,5]}],"resize_ms":)"))
      << json;
  EXPECT_NE(json.find(R"("run_ms":)"), std::string::npos);
  EXPECT_NE(json.find(R"("memory_bytes":)"), std::string::npos);
  EXPECT_NE(result.out.find("input in 1x3x4x5 float32 NCHW"), std::string::npos) << result.out;
  const auto [header, relu] = readNpy(dir_.File("out/r.npy"));
  EXPECT_NE(header.find("'descr': '<f4'"), std::string::npos);
  EXPECT_NE(header.find("'shape': (1, 3, 4, 5)"), std::string::npos) << header;
  ASSERT_EQ(relu.size(), x_.size());
  for (size_t i = 0; i < x_.size(); ++i) EXPECT_EQ(relu[i], std::max(0.0f, x_[i]));
  // The model's "../c" stays inside the output directory.
  EXPECT_TRUE(std::filesystem::exists(dir_.File("out/_.._c.npy")));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("c.npy")));
}

// Outputs whose file-safe names come to one file each get a file of their own, by the rule that
// --help gives: the first keeps NAME.npy, a later one takes NAME-2.npy or the next number that is
// no output's own file. Before, "x_y" was written over "x/y" in x_y.npy and the program exited 0.
TEST_F(NexoInfer, OutputsWhoseFileNamesCoincideAreEachWrittenToAFileOfTheirOwn) {
  ModelBuilder b;
  const int in = b.input("in", {1, 3, 4, 5});
  const struct {
    const char* name;
    float slope;
    const char* file;
  } outputs[] = {{"x/y", 0.0f, "x_y.npy"},
                 {"x_y", 0.5f, "x_y-3.npy"},
                 {"x_y-2", 0.25f, "x_y-2.npy"},
                 {"x?y", 0.125f, "x_y-4.npy"}};
  for (const auto& output : outputs) b.markOutput(b.relu(output.name, in, output.slope));
  WriteBytes(dir_.File("same.tavro"), b.finish());
  const ProcessResult result = Run(
      {dir_.File("same.tavro"), "--input", "in=" + dir_.File("x.npy"), "--out", dir_.File("out")});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  for (const auto& output : outputs) {
    SCOPED_TRACE(output.name);
    const std::vector<float> values = readNpy(dir_.File("out/" + std::string(output.file))).second;
    ASSERT_EQ(values.size(), x_.size());
    for (size_t i = 0; i < x_.size(); ++i) {
      EXPECT_EQ(values[i], x_[i] >= 0 ? x_[i] : x_[i] * output.slope) << i;
    }
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.File("out")),
                          std::filesystem::directory_iterator()),
            4);
}

// Every kernel level runs the model to the portable level's outputs within float rounding (the
// levels with fused multiply-add round the convolution's sums of 27 products fewer times), and
// says which level it used: the one asked for, or the processor's highest below it.
TEST_F(NexoInfer, RunsAtTheKernelLevelAskedForAndSaysWhichItUsed) {
  std::vector<float> portable;
  for (const char* level : {"portable", "sse2", "avx2", "avx2-fma", "avx512"}) {
    SCOPED_TRACE(level);
    const std::string out = dir_.File(std::string("at-") + level);
    const ProcessResult result = Run({dir_.File("m.tavro"), "--input", "in=" + dir_.File("x.npy"),
                                      "--cpu", level, "--out", out});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::string json = lastLine(result.out);
    const size_t at = json.find(R"("cpu":")");
    ASSERT_NE(at, std::string::npos) << json;
    const std::string used = json.substr(at + 7, json.find('"', at + 7) - at - 7);
    if (std::string_view(level) == "portable") {
      EXPECT_EQ(used, "portable");
    }
    const auto [header, values] = readNpy(out + "/_.._c.npy");
    if (portable.empty()) portable = values;
    ASSERT_EQ(values.size(), portable.size());
    for (size_t i = 0; i < values.size(); ++i) {
      EXPECT_NEAR(values[i], portable[i], 1e-5f * (1.0f + std::fabs(portable[i]))) << i;
    }
  }
  const ProcessResult refused = Run({dir_.File("m.tavro"), "--cpu", "avx3"});
  EXPECT_NE(refused.exit_code, 0);
}

TEST_F(NexoInfer, GeneratesSeededInputsAtTheGivenShape) {
  std::vector<float> first;
  for (const char* out : {"a", "b"}) {
    const ProcessResult result = Run({dir_.File("m.tavro"), "--random-inputs", "7", "--shape",
                                      "in=2x3x6x2", "--out", dir_.File(out)});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(lastLine(result.out).find(R"({"name":"r","shape":[2,3,6,2]})"), std::string::npos);
    const auto [header, values] = readNpy(dir_.File(std::string(out) + "/r.npy"));
    EXPECT_NE(header.find("'shape': (2, 3, 6, 2)"), std::string::npos) << header;
    ASSERT_EQ(values.size(), 72u);
    if (first.empty()) {
      first = values;
    } else {
      EXPECT_EQ(values, first);
    }
  }
}

// A wrong command line is a usage error, as for the other programs: one line, exit code 2, and a
// flag it does not know is named before the model found missing. So is a value of --shape or
// --input that no model could take, whether or not the model can be read; before, those answered
// 1, as a model or a file that cannot be used does.
TEST_F(NexoInfer, AWrongCommandLineIsAUsageError) {
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{}, "model is required"},
      {{"--bogus"}, "--bogus"},
      {{dir_.File("m.tavro"), "--bogus"}, "--bogus"},
      {{dir_.File("m.tavro"), "--cpu", "avx3"}, "--cpu"},
      {{dir_.File("m.tavro"), "--shape", "in"}, "--shape must be NAME=VALUE"},
      {{dir_.File("m.tavro"), "--shape", "in=1x3x0x5"}, "--shape: a shape is extents"},
      {{dir_.File("m.tavro"), "--shape", "in=1xx4"}, "--shape: a shape is extents"},
      {{dir_.File("m.tavro"), "--shape", "in=1x1x1x1x1x1x1"}, "at most six extents"},
      {{dir_.File("missing.tavro"), "--shape", "in=three"}, "--shape: a shape is extents"},
      {{dir_.File("m.tavro"), "--input", dir_.File("x.npy")}, "--input must be NAME=VALUE"},
      {{dir_.File("m.tavro"), "--input", "in="}, "--input must be NAME=VALUE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const ProcessResult result = Run(c.args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("nexo-infer: ")) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    EXPECT_EQ(std::ranges::count(result.err, '\n'), 1) << result.err;
  }
}

// Before, the output "r" went into r.npy over the input of that name, or over the input a link
// of that name in --out leads to, and the program exited 0.
TEST_F(NexoInfer, AnOutputIsNotWrittenOverAFileItReads) {
  const std::vector<uint8_t> input = ReadBytes(dir_.File("x.npy"));
  WriteBytes(dir_.File("r.npy"), input);
  std::filesystem::create_directory(dir_.File("linked"));
  std::filesystem::create_symlink(dir_.File("x.npy"), dir_.File("linked/r.npy"));
  for (const auto& [in, out] : {std::pair{dir_.File("r.npy"), dir_.path().string()},
                                std::pair{dir_.File("x.npy"), dir_.File("linked")}}) {
    SCOPED_TRACE(in + " into " + out);
    const ProcessResult result = Run({dir_.File("m.tavro"), "--input", "in=" + in, "--out", out});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "nexo-infer: the output r would be written over " + in +
                              ", which it reads: name another --out directory\n");
    EXPECT_EQ(ReadBytes(dir_.File("r.npy")), input);
    EXPECT_EQ(ReadBytes(dir_.File("x.npy")), input);
    EXPECT_FALSE(std::filesystem::exists(dir_.File("_.._c.npy")));
  }
  // Into another folder the same inputs give their outputs.
  const ProcessResult result =
      Run({dir_.File("m.tavro"), "--input", "in=" + dir_.File("r.npy"), "--out", dir_.File("out")});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(std::filesystem::exists(dir_.File("out/r.npy")));
}

TEST_F(NexoInfer, FailsWithOneLineForFilesAndInputsItCannotUse) {
  WriteBytes(dir_.File("short.tavro"),
             std::vector<uint8_t>(model_.begin(), model_.begin() + model_.size() / 2));
  WriteText(dir_.File("text.tavro"), "not a model\n");
  const int32_t ints[60] = {};
  WriteBytes(dir_.File("ints.npy"), npyBytes("<i4", "(1, 3, 4, 5)", ints, sizeof(ints)));
  WriteBytes(dir_.File("big.npy"), npyBytes(">f4", "(1, 3, 4, 5)", x_.data(), 240));
  WriteBytes(dir_.File("cut.npy"), npyBytes("<f4", "(1, 3, 4, 5)", x_.data(), 236));
  WriteBytes(dir_.File("huge.npy"), npyBytes("<f4", "(4096, 4096, 4096)", x_.data(), 240));
  WriteText(dir_.File("junk.npy"), "\x93NUMPY\x01");
  // Opening the FIFO would wait for a writer for ever.
  ASSERT_EQ(mkfifo(dir_.File("fifo.npy").c_str(), 0600), 0);
  std::filesystem::create_directory(dir_.File("folder.npy"));
  const std::string x = "in=" + dir_.File("x.npy");
  const std::vector<std::string> cases[] = {
      {dir_.File("missing.tavro")},
      {dir_.File("short.tavro")},
      {dir_.File("text.tavro")},
      {dir_.File("m.tavro"), "--input", "other=" + dir_.File("x.npy")},
      {dir_.File("m.tavro"), "--shape", "in=1x5x4x5"},
      {dir_.File("m.tavro"), "--shape", "in=1x3x0x5"},
      {dir_.File("m.tavro"), "--shape", "in"},
      {dir_.File("m.tavro"), "--input", x, "--shape", "in=1x3x4x4"},
      {dir_.File("m.tavro"), "--input", "in=" + dir_.File("missing.npy")},
      {dir_.File("m.tavro"), "--input", "in=" + dir_.File("ints.npy")},
      {dir_.File("m.tavro"), "--input", "in=" + dir_.File("big.npy")},
      {dir_.File("m.tavro"), "--input", "in=" + dir_.File("cut.npy")},
      {dir_.File("m.tavro"), "--input", "in=" + dir_.File("huge.npy")},
      {dir_.File("m.tavro"), "--input", "in=" + dir_.File("junk.npy")},
      {dir_.File("m.tavro"), "--input", "in=" + dir_.File("fifo.npy")},
      {dir_.File("m.tavro"), "--input", "in=" + dir_.File("folder.npy")},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    const ProcessResult result = Run(arguments);
    EXPECT_NE(result.exit_code, 0);
    // The program's one line; the runtime says why it refused a model in the library's log.
    std::vector<std::string> own;
    std::istringstream lines(result.err);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("nexo-infer: ")) own.push_back(line);
    }
    EXPECT_EQ(own.size(), 1u) << result.err;
    EXPECT_TRUE(result.err.ends_with("\n") && !own.empty() &&
                result.err.ends_with(own.back() + "\n"))
        << result.err;
  }
}

}  // namespace
}  // namespace nexo::test
