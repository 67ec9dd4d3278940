/*
 * Appends text to a live file and, before it would pass the size limit, renames that file to a
 * numbered part and starts another. Create settles the directory and name and returns a client
 * only if its file is open. Log adds a prefix and passes the line to Write, which rotates and
 * writes under the mutex. After a write error or failed rotation the file is closed, and further
 * text is dropped.
 */
#include "base/log_file/logger_client.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <ctime>
#include <filesystem>
#include <utility>

#include "base/string_format.h"
#include "base/time_format.h"
#include "os/clock.h"
#include "os/files.h"
#include "os/thread.h"

namespace Logger {
namespace {

constexpr size_t kMaxLineLength = 4095;
constexpr size_t kLogFileNameLength = 26;
constexpr int64_t kSecondsPerDay = 86400;

// The writer's own failures go to standard output: they cannot go to the log.
bool EnsureDirectory(const std::string& directory) {
  if (directory.empty()) {
    std::puts("log_dir was empty!");
    return false;
  }
  if (os::MakeDirectories(directory, 0777)) return true;
  std::puts("mkdirs log failed");
  return false;
}

bool IsExpired(const std::string& name, int days) {
  if (name.size() < kLogFileNameLength) return false;
  // The name holds local time, and -1 lets mktime work out whether summer time applied.
  std::tm time = {.tm_isdst = -1};
  // Nine characters at most for each number keep it within an int.
  if (std::sscanf(name.c_str(), "%9d-%9d-%9d-%9d-%9d-%2d", &time.tm_year, &time.tm_mon,
                  &time.tm_mday, &time.tm_hour, &time.tm_min, &time.tm_sec) != 6) {
    return true;
  }
  // std::tm counts years from 1900 and months from 0, so 2024 and 3 become 124 and 2.
  time.tm_year -= 1900;
  time.tm_mon -= 1;
  // For 14 days the limit is 1,209,600 seconds, and a file of exactly that age has expired.
  return os::WallSeconds() - std::mktime(&time) >= days * kSecondsPerDay;
}

std::string LinePrefix(const char* file, int line, int level, const char* tag) {
  constexpr std::array kLevelNames = {"DUMP",    "VERBOSE", "DEBUG", "INFO",
                                      "WARNING", "ERROR",   "FATAL", "NONE"};
  // Clamping keeps the name lookup inside the array: level 9 prints as NONE.
  std::string prefix = rtc::StringPrintf(
      "[%s] [%d:%d] [%s] (%s:%d)",
      rtc::FormatLocalTime(os::WallMicros(), "%Y-%m-%d %H:%M:%S.").c_str(), os::CurrentThreadId(),
      os::CurrentProcessId(), kLevelNames[std::clamp<int>(level, 0, kLevelNames.size() - 1)],
      std::string(rtc::FileBaseName(file)).c_str(), line);
  if (tag != nullptr && *tag != '\0') prefix += rtc::StringPrintf(" [%s] ", tag);
  return prefix;
}

}  // namespace

std::string TimestampFileName() {
  return rtc::FormatLocalTime(os::WallMicros(), "%Y-%m-%d-%H-%M-%S");
}

std::unique_ptr<LoggerClient> LoggerClient::Create(LoggerConfig config) {
  if (!EnsureDirectory(config.directory)) {
    config.directory = os::CachesDirectory();
    if (!EnsureDirectory(config.directory)) return nullptr;
  }
  if (config.base_name.empty()) config.base_name = TimestampFileName();

  std::unique_ptr<LoggerClient> client(new LoggerClient(std::move(config)));
  if (client->OpenLiveFile()) return client;
  std::printf("fopen %s failed\n", client->PathOf(0).c_str());
  return nullptr;
}

LoggerClient::LoggerClient(LoggerConfig config) : config_(std::move(config)) {}

void LoggerClient::PurgeOldFiles(const std::string& directory, int days) {
  namespace fs = std::filesystem;
  std::error_code error;
  // The error-code forms do not throw. A directory that cannot be opened, or a failed step, gives
  // the end iterator and finishes the loop.
  for (fs::directory_iterator entry(directory, error); entry != fs::directory_iterator();
       entry.increment(error)) {
    // The status is that of the entry itself, so symbolic links are not followed and are left in
    // place.
    if (fs::is_regular_file(entry->symlink_status(error)) &&
        IsExpired(entry->path().filename(), days)) {
      fs::remove(entry->path(), error);
    }
  }
}

bool LoggerClient::IsOpen() const {
  const std::lock_guard lock(mutex_);
  return file_ != nullptr;
}

void LoggerClient::Write(std::string_view text) {
  const std::lock_guard lock(mutex_);
  const uint64_t max_bytes = static_cast<uint64_t>(config_.max_part_kb) * 1024;
  // Text that just fits does not rotate: with a limit of 1 KB and 1000 bytes written, 24 more stay
  // in this file and 25 start a new one.
  if (file_ && bytes_written_ + text.size() > max_bytes) Rotate();
  // Tested after rotating, which may have left no file open.
  if (!file_) return;
  // Stops at the first null character; without one, the whole text is taken.
  const std::string_view printable = text.substr(0, text.find('\0'));
  std::fwrite(printable.data(), 1, printable.size(), file_.get());
  bytes_written_ += text.size();
  // Closing the file makes IsOpen false, which is how the owner learns that writing failed.
  if (std::ferror(file_.get())) file_.reset();
}

void LoggerClient::Log(const char* file, int line, int level, const char* tag, const char* format,
                       ...) {
  // Spares the formatting when the line would be dropped. Both calls release the mutex before
  // returning, so Write can take it, and Write checks the file again.
  if (!IsOpen() || level < GetLevel()) return;
  va_list arguments;
  va_start(arguments, format);
  const std::string message = rtc::StringPrintfV(format, arguments);
  va_end(arguments);
  const std::string text =
      LinePrefix(file, line, level, tag) + message + (message.empty() ? "" : "\n");
  Write(std::string_view(text).substr(0, kMaxLineLength));
}

void LoggerClient::SetLevel(int level) {
  const std::lock_guard lock(mutex_);
  config_.level = level;
}

int LoggerClient::GetLevel() const {
  const std::lock_guard lock(mutex_);
  return config_.level;
}

void LoggerClient::SetRotationCallback(RotationCallback callback) {
  const std::lock_guard lock(mutex_);
  rotation_callback_ = std::move(callback);
}

// Lists the live file and each possible part, whether or not it exists yet.
std::vector<std::string> LoggerClient::GetFileList() const {
  std::vector<std::string> paths;
  for (int part = 0; part <= kPartCount; ++part) paths.push_back(PathOf(part));
  return paths;
}

std::string LoggerClient::PathOf(int part) const {
  const std::string suffix = part == 0 ? "" : "_" + std::to_string(part);
  // Joined without a separator, so the directory must end with a slash: "/logs/" and "app" give
  // "/logs/app_2.log" for part 2.
  return config_.directory + config_.base_name + suffix + ".log";
}

bool LoggerClient::OpenLiveFile() {
  // Appending keeps what a file of the same name already holds; "e" closes the descriptor in
  // programs started by exec.
  file_.reset(std::fopen(PathOf(0).c_str(), "ae"));
  bytes_written_ = 0;
  return file_ != nullptr;
}

void LoggerClient::Rotate() {
  const std::string part_path = PathOf(next_part_);
  // Closing flushes the buffered text into the file before it is renamed.
  file_.reset();
  if (std::rename(PathOf(0).c_str(), part_path.c_str()) == 0 && OpenLiveFile()) {
    // After kPartCount the number returns to 1, where the rename replaces an earlier part.
    next_part_ = next_part_ % kPartCount + 1;
  }
  // Runs even if the rename or reopening failed, and while Write holds the mutex.
  if (rotation_callback_) rotation_callback_(part_path);
}

}  // namespace Logger
