/*
 * Builds paths to the test tools and media, and runs ffmpeg and ffprobe to completion with their
 * output captured. Both go through RunWith(), which puts fixed options ahead of the caller's and
 * leaves the exit code for the caller to check. SpeechSamples() combines the two, decoding each
 * recording into one run of samples.
 */
#include "support/tools.h"

#include <cstring>
#include <stdexcept>

namespace nexo::test {
namespace {

ProcessResult RunWith(std::vector<std::string> command, const std::vector<std::string>& arguments) {
  command.insert(command.end(), arguments.begin(), arguments.end());
  return RunProcess(command);
}

}  // namespace

std::string ToolsFile(std::string_view relative_path) {
  return std::filesystem::path(NEXO_TOOLS_DIR) / relative_path;
}

std::string ProgramPath(std::string_view name) {
  return std::filesystem::path(NEXO_BIN_DIR) / name;
}

std::string PhotoPath(std::string_view name) {
  return ToolsFile("media/photos/" + std::string(name));
}

std::string RealClipPath() { return ToolsFile("media/cockatoo.y4m"); }

std::string CrowdClipPath() { return ToolsFile("media/crowd.y4m"); }

std::string SpeechPath(int index) {
  // Index 0 names 1.wav, and index 4 names 5.wav.
  return ToolsFile("media/speech/" + std::to_string(index + 1) + ".wav");
}

std::vector<int16_t> SpeechSamples(int sample_rate) {
  std::string bytes;
  for (int index = 0; index < kSpeechRecordingCount; ++index) {
    // Headerless samples on standard output, so the decoded pieces can simply be joined.
    const ProcessResult decoded =
        Ffmpeg({"-i", SpeechPath(index), "-ar", std::to_string(sample_rate), "-f", "s16le", "-"});
    if (decoded.exit_code != 0) throw std::runtime_error("cannot read speech: " + decoded.err);
    bytes += decoded.out;
  }
  // Two bytes make a sample: a mono second at 16,000 Hz is 32,000 bytes and 16,000 samples.
  std::vector<int16_t> samples(bytes.size() / sizeof(int16_t));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(int16_t));
  return samples;
}

ProcessResult Ffmpeg(const std::vector<std::string>& arguments) {
  // With -y an output file that exists is overwritten without a question.
  return RunWith({ToolsFile("bin/ffmpeg"), "-nostdin", "-y", "-v", "warning"}, arguments);
}

ProcessResult Ffprobe(const std::vector<std::string>& arguments) {
  return RunWith({ToolsFile("bin/ffprobe"), "-v", "warning"}, arguments);
}

}  // namespace nexo::test
