/*
 * Writes log lines through a LoggerClient that it creates on the first line and replaces when the
 * file fails. Open, Recover and ChangeDirectory all create the writer through CreateClient. The
 * public methods that touch changing state take the mutex, and the private ones rely on their
 * caller holding it, so these must not call a locking method. The outcome of Open and
 * ChangeDirectory is kept in the status until it is taken.
 */
#include "base/log_file/log_adapter_serializer.h"

#include <utility>

#include "os/files.h"

namespace LogAdapter {
namespace {

constexpr int kRetentionDays = 14;
constexpr int kMaxRecoveries = 21;

bool EnsureDirectory(const std::string& path) { return os::MakeDirectories(path, 0755); }

}  // namespace

std::string_view TypeFolder(LogType type) {
  switch (type) {
    case LogType::kRtc:
      return "Zorv_RTC_Log";
    case LogType::kWend:
      return "Zorv_WEND_Log";
    case LogType::kClipreel:
      return "Clipreel";
  }
  return "default";
}

void PurgeTypeFolder(LogType type, const std::string& directory) {
  // Files of kRtc are left alone.
  if (type != LogType::kWend && type != LogType::kClipreel) return;
  Logger::LoggerClient::PurgeOldFiles(directory + std::string(TypeFolder(type)) + "/",
                                      kRetentionDays);
}

LogAdapterSerializer::LogAdapterSerializer(LogType type, std::string directory, std::string name,
                                           int64_t max_part_kb)
    : type_(type),
      max_part_kb_(max_part_kb),
      configured_directory_(std::move(directory)),
      base_name_(std::move(name)) {}

void LogAdapterSerializer::Write(const std::string& line) {
  const std::lock_guard lock(mutex_);
  // Without a directory, `opened_` stays false, so each later line tries to open again.
  if (!opened_) Open();
  if (directory_.empty()) return;
  if (writer_) writer_->Write(line);
  // The count covers all recoveries since construction or the last ChangeDirectory; a success does
  // not reset it.
  if (retry_count_ < kMaxRecoveries && !IsHealthy()) Recover();
}

void LogAdapterSerializer::Open() {
  directory_ = ResolveDirectory();
  if (directory_.empty()) {
    status_ = {FileState::kNoDirectory,
               "Create log dir failed with init path: " +
                   (configured_directory_.empty() ? "default path" : configured_directory_)};
    return;
  }
  opened_ = true;
  if (CreateClient()) {
    status_ = {FileState::kOpen, file_path_};
    return;
  }
  status_ = {FileState::kCreationFailed, "Create log file failed with code:1, path: " + file_path_};
  // Write goes on after this failure, finds no healthy writer and calls Recover, which then tries
  // the default directory set here.
  configured_directory_.clear();
  directory_ = DefaultDirectory();
  EnsureDirectory(directory_);
}

void LogAdapterSerializer::Recover() {
  ++retry_count_;
  if (CreateClient()) {
    writer_->Write("Log message error, retry with path: " + file_path_ +
                   ", retry time: " + std::to_string(retry_count_));
  }
  // The writer is dropped either way, so the next line goes through Open, which resolves the
  // directory afresh and records a new status.
  writer_.reset();
  opened_ = false;
}

FileState LogAdapterSerializer::ChangeDirectory(std::string directory) {
  const std::lock_guard lock(mutex_);
  writer_.reset();
  configured_directory_ = std::move(directory);
  directory_ = ResolveDirectory();
  opened_ = !directory_.empty();
  // The new directory gets the full number of recoveries.
  retry_count_ = 0;
  if (!opened_) {
    status_ = {FileState::kNoDirectory,
               "Create log dir failed with path: " + configured_directory_};
  } else if (CreateClient()) {
    status_ = {FileState::kOpen, file_path_};
  } else {
    status_ = {FileState::kCreationFailed, "Create log file failed with path: " + file_path_};
  }
  return status_.state;
}

// Creates the folder as well as choosing it. A writable "/logs" with kWend gives
// "/logs/Zorv_WEND_Log/"; if that cannot be made, the default directory is tried.
std::string LogAdapterSerializer::ResolveDirectory() const {
  if (os::IsWritable(configured_directory_)) {
    const std::string folder =
        os::WithTrailingSlash(configured_directory_) + std::string(TypeFolder(type_)) + "/";
    if (EnsureDirectory(folder)) return folder;
  }
  return EnsureDirectory(DefaultDirectory()) ? DefaultDirectory() : "";
}

// Reads only the constant type, so it needs no lock.
std::string LogAdapterSerializer::DefaultDirectory() const {
  return os::CachesDirectory() + (type_ == LogType::kRtc ? "" : "nexo_log/") +
         std::string(TypeFolder(type_)) + "/";
}

bool LogAdapterSerializer::CreateClient() {
  // A generated name is kept, so a writer created later in the same directory appends to the same
  // file.
  if (base_name_.empty()) base_name_ = Logger::TimestampFileName();
  file_path_ = directory_ + base_name_ + ".log";
  // Closes the old file first; otherwise both writers would have the same path open while the new
  // one is made.
  writer_.reset();
  writer_ = Logger::LoggerClient::Create(
      {.directory = directory_, .base_name = base_name_, .max_part_kb = max_part_kb_});
  if (writer_) writer_->SetRotationCallback(rotation_callback_);
  return IsHealthy();
}

bool LogAdapterSerializer::IsHealthy() const {
  // A file deleted while open can still accept writes, so the path is checked too. That also
  // catches a client that fell back on another directory.
  return writer_ && writer_->IsOpen() && os::PathExists(file_path_);
}

void LogAdapterSerializer::SetLevel(int level) {
  const std::lock_guard lock(mutex_);
  if (writer_) writer_->SetLevel(level);
}

// The callback is stored so that each new writer gets it. It runs inside Write with the mutex
// held, so it must not call this object's locking methods.
void LogAdapterSerializer::SetRotationCallback(Logger::LoggerClient::RotationCallback callback) {
  const std::lock_guard lock(mutex_);
  rotation_callback_ = std::move(callback);
  if (writer_) writer_->SetRotationCallback(rotation_callback_);
}

bool LogAdapterSerializer::IsFileReady() const {
  const std::lock_guard lock(mutex_);
  return status_.state == FileState::kOpen;
}

FileStatus LogAdapterSerializer::TakeStatus() {
  const std::lock_guard lock(mutex_);
  // Leaves kOpen with an empty message, the same as before the first line.
  return std::exchange(status_, {});
}

std::string LogAdapterSerializer::GetDirectory() const {
  const std::lock_guard lock(mutex_);
  return directory_;
}

std::string LogAdapterSerializer::GetBaseName() const {
  const std::lock_guard lock(mutex_);
  return base_name_;
}

}  // namespace LogAdapter
