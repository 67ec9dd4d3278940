#include "audio/processing/debug/pcm_dump.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "media/audio_kernels.h"
#include "os/clock.h"

namespace corvyn_apm {
namespace {

std::string TimestampSuffix() {
  const std::time_t now = os::WallSeconds();
  std::tm local{};
  localtime_r(&now, &local);
  char text[16] = "";
  std::strftime(text, sizeof(text), "%H-%M-%S.pcm", &local);
  return text;
}

}  // namespace

std::string DumpPath(std::string_view name) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  return std::filesystem::path(home) / "Documents" / name;
}

DumpFile::DumpFile(const std::string& path) {
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::create_directory(std::filesystem::path(path).parent_path(), ignored);
  file_.reset(std::fopen(path.c_str(), "wb"));
}

DumpFile DumpFile::Numbered(std::string_view stem, int number, std::string_view extension) {
  std::string name(stem);
  name.append("_").append(std::to_string(number)).append(".").append(extension);
  return DumpFile(DumpPath(name));
}

size_t DumpFile::Write(std::span<const int16_t> samples) {
  if (!file_ || samples.empty()) return 0;
  return std::fwrite(samples.data(), sizeof(int16_t), samples.size(), file_.get());
}

void DumpFile::WriteSaturated(std::span<const float> samples) {
  if (!file_) return;
  for (const float sample : samples) {
    WriteValue(rtmedia::SaturateToInt16(sample));
  }
}

PcmDumpWriter& PcmDumpWriter::Instance() {
  // Never destroyed: a module may outlive the static objects. The C library flushes at exit.
  static auto* const writer = new PcmDumpWriter;
  return *writer;
}

int PcmDumpWriter::Dump(const std::string& path, std::span<const int16_t> samples, DumpMode mode) {
  switch (mode) {
    case DumpMode::kOff:
      return kDumpIsOff;
    case DumpMode::kWrite:
    case DumpMode::kTimestamped:
      Write(path, samples, mode == DumpMode::kTimestamped);
      break;
    case DumpMode::kWriteIfExists:
    case DumpMode::kTimestampedIfExists:
      if (Exists(path)) Write(path, samples, mode == DumpMode::kTimestampedIfExists);
      break;
  }
  return 0;
}

size_t PcmDumpWriter::Write(const std::string& path, std::span<const int16_t> samples,
                            bool timestamped) {
  const std::lock_guard lock(mutex_);
  auto file = files_.find(path);
  if (file == files_.end()) {
    if (path.empty() || files_.size() == kMaxOpenFiles) return 0;
    file = files_.emplace(path, DumpFile(timestamped ? path + TimestampSuffix() : path)).first;
  }
  return file->second.Write(samples);
}

bool PcmDumpWriter::Exists(const std::string& path) {
  const std::lock_guard lock(mutex_);
  const auto [entry, is_new] = exists_.try_emplace(path, false);
  if (is_new) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    entry->second = file != nullptr;
    if (file != nullptr) std::fclose(file);
  }
  return entry->second;
}

void PcmDumpWriter::CloseAll() {
  const std::lock_guard lock(mutex_);
  files_.clear();
}

}  // namespace corvyn_apm
