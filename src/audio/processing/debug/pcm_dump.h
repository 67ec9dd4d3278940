// Development dumps: headerless 16-bit samples in the machine's byte order.

#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace corvyn_apm {

// "$HOME/Documents/<name>", or empty when HOME is not set.
std::string DumpPath(std::string_view name);

// A dump file with one owner. Writing to one that is not open does nothing.
class DumpFile {
 public:
  DumpFile() = default;
  // Starts the file anew, and makes its folder if that is missing.
  explicit DumpFile(const std::string& path);
  // Opens "$HOME/Documents/<stem>_<number>.<extension>".
  static DumpFile Numbered(std::string_view stem, int number, std::string_view extension = "pcm");

  bool is_open() const { return file_ != nullptr; }

  // Returns the number of samples written.
  size_t Write(std::span<const int16_t> samples);
  void WriteSaturated(std::span<const float> samples);
  void WriteValue(int16_t value) { Write({&value, 1}); }

 private:
  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };

  std::unique_ptr<std::FILE, Closer> file_;
};

enum class DumpMode {
  kTimestampedIfExists = -2,
  kWriteIfExists = -1,
  kOff = 0,
  kWrite = 1,
  kTimestamped = 2,  // The file's name is the path followed by "HH-MM-SS.pcm".
};

// Dump files addressed by path: the first write opens one, later writes append. Any thread.
class PcmDumpWriter {
 public:
  static constexpr size_t kMaxOpenFiles = 50;
  static constexpr int kDumpIsOff = -321;

  // The writer that all processing modules of the process share.
  static PcmDumpWriter& Instance();

  // Returns 0, or kDumpIsOff for DumpMode::kOff.
  int Dump(const std::string& path, std::span<const int16_t> samples,
           DumpMode mode = DumpMode::kWrite);
  // Returns the number of samples written. A path that failed to open stays silent until CloseAll.
  size_t Write(const std::string& path, std::span<const int16_t> samples, bool timestamped = false);
  // Whether the file was readable when this was first asked.
  bool Exists(const std::string& path);
  void CloseAll();

 private:
  std::mutex mutex_;
  std::map<std::string, DumpFile> files_;
  std::map<std::string, bool> exists_;
};

}  // namespace corvyn_apm
