// The outside programs and real media that scripts/setup.sh puts under build/tools.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/subprocess.h"

namespace nexo::test {

// A path below build/tools, such as "bin/nginx".
std::string ToolsFile(std::string_view relative_path);
// One of this build's own programs, such as "nexo-encode".
std::string ProgramPath(std::string_view name);

// A photograph of build/tools/media/photos, such as "astronaut.png" (512 x 512, RGB).
std::string PhotoPath(std::string_view name);

// Real footage as Y4M: 4:2:0, 1280x720, 20 frames a second, 280 frames.
std::string RealClipPath();
// Pedestrians seen from a first floor, as Y4M: 4:2:0, video range, 768x576, 10 frames a
// second, 120 frames; people 40 to 90 pixels tall.
std::string CrowdClipPath();

inline constexpr int kSpeechSampleRate = 16000;
inline constexpr int kSpeechRecordingCount = 5;
// Read speech as a 16-bit mono WAV file of a few seconds; `index` counts from 0.
std::string SpeechPath(int index = 0);
// All the recordings one after another (about 25 s), mono.
std::vector<int16_t> SpeechSamples(int sample_rate = kSpeechSampleRate);

// Both print only warnings and errors, so an empty `err` means that they had no complaint.
ProcessResult Ffmpeg(const std::vector<std::string>& arguments);
ProcessResult Ffprobe(const std::vector<std::string>& arguments);

}  // namespace nexo::test
