// nexo-aai-weights: packs a model's weights into an aai weight file, or checks one.
//
//   nexo-aai-weights pack RAW OUT    RAW holds the weights as little-endian float32 values, in
//                                    the order the model slices them; OUT gets them and their
//                                    MD5 digest. OUT may not be RAW, by name or
//                                    through a link.
//   nexo-aai-weights check COUNT FILE
//                                    exits 0 when FILE holds COUNT weights and a matching digest.
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/command_line.h"
#include "inference/aai/model/aai_model_file.h"
#include "os/files.h"

namespace {

int Pack(const std::string& raw_path, const std::string& out_path) {
  // A FIFO would wait for a writer for ever and a device may never end: neither is read, nor a
  // file of more weights than a model holds.
  os::FileRefusal refusal = os::FileRefusal::kNone;
  const std::optional<std::string> bytes =
      os::ReadRegularFile(raw_path, uint64_t{INT32_MAX / 4} * sizeof(float), &refusal);
  if (refusal == os::FileRefusal::kNotRegular) {
    std::fprintf(stderr, "%s is not a regular file\n", raw_path.c_str());
    return 1;
  }
  if (refusal == os::FileRefusal::kTooLarge) {
    std::fprintf(stderr, "%s holds more weights than a model can\n", raw_path.c_str());
    return 1;
  }
  if (!bytes) {
    std::fprintf(stderr, "cannot read %s\n", raw_path.c_str());
    return 1;
  }
  if (bytes->empty()) {
    std::fprintf(stderr, "%s holds no weights\n", raw_path.c_str());
    return 1;
  }
  if (bytes->size() % sizeof(float) != 0 || bytes->size() / sizeof(float) > INT32_MAX / 4) {
    std::fprintf(stderr, "%s does not hold whole float32 values of a model\n", raw_path.c_str());
    return 1;
  }
  std::vector<float> weights(bytes->size() / sizeof(float));
  std::copy(bytes->begin(), bytes->end(), reinterpret_cast<char*>(weights.data()));
  const int32_t count = static_cast<int32_t>(weights.size());
  if (aai_write_model_file(weights.data(), count, out_path.c_str()) != 0) {
    std::fprintf(stderr, "cannot write %s\n", out_path.c_str());
    return 1;
  }
  std::printf("%d weights written to %s\n", count, out_path.c_str());
  return 0;
}

int Check(int32_t count, const std::string& path) {
  // Room for the weights is taken only for a file that can hold them and their digest.
  const uint64_t needed =
      uint64_t{static_cast<uint32_t>(count)} * sizeof(float) + AAI_MODEL_DIGEST_BYTES;
  const os::UniqueFile file = os::OpenRegularFile(path, std::numeric_limits<uint64_t>::max());
  struct stat info {};
  if (!file || fstat(fileno(file.get()), &info) != 0 ||
      static_cast<uint64_t>(info.st_size) < needed) {
    std::printf("%s: refused\n", path.c_str());
    return 1;
  }
  std::vector<float> weights(static_cast<size_t>(count));
  const int32_t status = aai_read_model_file(weights.data(), count, path.c_str());
  std::printf("%s: %s\n", path.c_str(), status == 0 ? "valid" : "refused");
  return status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Packs or checks an aai weight file", "nexo-aai-weights"};
  app.require_subcommand(1);
  std::string raw_path;
  std::string out_path;
  CLI::App* pack = app.add_subcommand("pack", "write raw float32 weights with their digest");
  pack->add_option("raw", raw_path, "raw little-endian float32 weights")->required();
  pack->add_option("out", out_path, "the weight file to write")->required();
  int32_t count = 0;
  std::string path;
  CLI::App* check = app.add_subcommand("check", "verify a weight file for a weight count");
  check->add_option("count", count, "the model's weight count")
      ->required()
      ->check(CLI::Range(0, INT32_MAX / 4));
  check->add_option("file", path, "the weight file")->required();
  if (const std::optional<int> exit_code = command_line::ParseCommandLine(app, argc, argv)) {
    return *exit_code;
  }
  // The weight file is written in place: over the raw weights, it would leave them with a digest
  // after them, or none at all if the write failed.
  if (std::error_code ignored; *pack && std::filesystem::equivalent(raw_path, out_path, ignored)) {
    return command_line::ReportUsageError(
        app, out_path + ": is " + raw_path + ", the weights it reads: name another out");
  }
  if (*pack) return Pack(raw_path, out_path);
  return Check(count, path);
}
