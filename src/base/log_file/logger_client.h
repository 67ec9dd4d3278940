#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Logger {

struct LoggerConfig {
  std::string directory;  // Ends with a slash.
  std::string base_name;  // Without extension; empty takes the present time.
  int level = 3;          // The lowest that Log() writes.
  int64_t max_part_kb = 10240;
};

// The local time as a file name: "2023-11-14-22-13-20007".
std::string TimestampFileName();

// Writes one live log file, NAME.log, and bounds its size by rotating it through a ring of four
// part files, NAME_1.log to NAME_4.log. Text is buffered, not flushed line by line. A writer that
// has failed stays closed. Any thread.
class LoggerClient {
 public:
  static constexpr int kPartCount = 4;

  // Receives the path of the part just filled. Must not call the writer.
  using RotationCallback = std::function<void(const std::string& part_path)>;

  // Appends to the live file. Null if neither the directory nor the caches folder in its place can
  // be made, or if the file cannot be opened.
  static std::unique_ptr<LoggerClient> Create(LoggerConfig config);

  // Removes the files whose name is a time at least `days` ago, and those whose name is as long as
  // a log file's but is no time.
  static void PurgeOldFiles(const std::string& directory, int days);

  bool IsOpen() const;
  // The text is never split between two files.
  void Write(std::string_view text);
  // Formats a line of its own, with a level from 0 (dump) to 7 (none). `tag` may be null.
  [[gnu::format(printf, 6, 7)]] void Log(const char* file, int line, int level, const char* tag,
                                         const char* format, ...);

  void SetLevel(int level);
  int GetLevel() const;
  void SetRotationCallback(RotationCallback callback);

  // The paths of the live file and of the parts, whether they exist or not.
  std::vector<std::string> GetFileList() const;
  static constexpr int GetFileCount() { return 1 + kPartCount; }

 private:
  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };

  explicit LoggerClient(LoggerConfig config);

  // 0 stands for the live file.
  std::string PathOf(int part) const;
  bool OpenLiveFile();
  void Rotate();

  mutable std::mutex mutex_;
  LoggerConfig config_;
  std::unique_ptr<std::FILE, FileCloser> file_;  // Null once the writer has failed.
  uint64_t bytes_written_ = 0;
  int next_part_ = 1;
  RotationCallback rotation_callback_;
};

}  // namespace Logger
