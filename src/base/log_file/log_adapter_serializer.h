#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log_file/logger_client.h"
#include "base/log_file/logger_source.h"

namespace LogAdapter {

// Chooses the folder within the log directory. The pusher writes kWend.
enum class LogType { kRtc = 1, kWend = 2, kClipreel = 3 };

std::string_view TypeFolder(LogType type);
// Removes the type's files that are two weeks old. `directory` ends with a slash.
void PurgeTypeFolder(LogType type, const std::string& directory);

enum class FileState { kOpen = 0, kNoDirectory = -1, kCreationFailed = -2 };

struct FileStatus {
  FileState state = FileState::kOpen;
  std::string message;  // The file's path, or what went wrong.
};

// Puts log lines into a file, which the first line creates. It falls back on the default directory
// when the configured one is of no use, and opens the file again, up to 21 times, when it vanishes
// or a write fails. A line that cannot be written is dropped. Any thread.
class LogAdapterSerializer final : public kestrel::LoggerSinkInterface {
 public:
  // An empty `name` takes the time of the first line.
  LogAdapterSerializer(LogType type, std::string directory, std::string name, int64_t max_part_kb);

  void Write(const std::string& line) override;

  // Goes on under the same name in another directory.
  FileState ChangeDirectory(std::string directory);
  void SetLevel(int level);
  void SetRotationCallback(Logger::LoggerClient::RotationCallback callback);

  bool IsFileReady() const;
  // Returns the status and resets it.
  FileStatus TakeStatus();
  std::string GetDirectory() const;
  std::string GetBaseName() const;
  std::string GetFileName() const { return GetBaseName() + ".log"; }
  std::string DefaultDirectory() const;

 private:
  void Open();
  void Recover();
  // Empty if no directory can be made.
  std::string ResolveDirectory() const;
  bool CreateClient();
  bool IsHealthy() const;

  const LogType type_;
  const int64_t max_part_kb_;

  mutable std::mutex mutex_;
  std::string configured_directory_;
  std::string directory_;  // The one in use; ends with a slash.
  std::string base_name_;
  std::string file_path_;
  std::unique_ptr<Logger::LoggerClient> writer_;
  Logger::LoggerClient::RotationCallback rotation_callback_;
  FileStatus status_;
  int retry_count_ = 0;
  bool opened_ = false;
};

}  // namespace LogAdapter
