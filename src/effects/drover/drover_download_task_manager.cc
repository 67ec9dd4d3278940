#include "effects/drover/drover_download_task_manager.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <limits>

#include "effects/drover/drover_utils.h"

namespace drover {
namespace {

constexpr char kProgressDir[] = ".progress_re";
constexpr char kCompleteDir[] = ".complete_re";

std::string StringMember(const rapidjson::Value& object, const char* name) {
  const auto found = object.FindMember(name);
  if (found == object.MemberEnd() || !found->value.IsString()) return {};
  return {found->value.GetString(), found->value.GetStringLength()};
}

uint32_t UnsignedMember(const rapidjson::Value& object, const char* name) {
  const auto found = object.FindMember(name);
  if (found == object.MemberEnd() || !found->value.IsUint()) return 0;
  return found->value.GetUint();
}

DroverDownloadTaskStatus StatusMember(const rapidjson::Value& object, const char* name) {
  const auto found = object.FindMember(name);
  if (found == object.MemberEnd() || !found->value.IsInt()) return DroverDownloadTaskStatus{0};
  return static_cast<DroverDownloadTaskStatus>(static_cast<int8_t>(found->value.GetInt() & 0xFF));
}

}  // namespace

DroverDownloadTaskManager::DroverDownloadTaskManager(std::string record_dir)
    : record_dir_(std::move(record_dir)) {
  EnsureRecordDirs();
}

std::string DroverDownloadTaskManager::TaskKey(const DroverDownloadTaskBean* task) {
  return task == nullptr ? std::string() : Md5Hex(task->taskUrl);
}

std::string DroverDownloadTaskManager::ProgressRecordPath(
    const DroverDownloadTaskBean& task) const {
  return record_dir_ + "/" + kProgressDir + "/" + TaskKey(&task);
}

std::string DroverDownloadTaskManager::CompleteRecordPath(
    const DroverDownloadTaskBean& task) const {
  return record_dir_ + "/" + kCompleteDir + "/" + TaskKey(&task);
}

void DroverDownloadTaskManager::EnsureRecordDirs() {
  for (const char* name : {kProgressDir, kCompleteDir}) {
    const std::string path = record_dir_ + "/" + name + "/";
    if (IsDirectory(path)) continue;
    DeletePath(path, true);
    MakeDirs(path, kDroverDirMode);
  }
}

void DroverDownloadTaskManager::UpdateTask(const std::shared_ptr<DroverDownloadTaskBean>& task,
                                           bool save) {
  if (!task) return;
  const std::lock_guard lock(mutex_);
  cache_[TaskKey(task.get())] = task;
  if (save) SaveRecord(task);
}

void DroverDownloadTaskManager::SaveRecord(const std::shared_ptr<DroverDownloadTaskBean>& task) {
  const std::lock_guard lock(mutex_);
  if (!task || !task->dirty) return;
  const bool completed = task->taskStatus == DroverDownloadTaskStatus::Completed;
  WriteWholeFile(completed ? CompleteRecordPath(*task) : ProgressRecordPath(*task),
                 SerializeTaskRecord(*task));
  task->dirty = false;
  if (completed) DeletePath(ProgressRecordPath(*task), true);
}

std::vector<std::shared_ptr<DroverDownloadTaskBean>> DroverDownloadTaskManager::GetTasks(
    uint32_t limit) {
  const std::lock_guard lock(mutex_);
  LoadRecords(true, false);
  std::vector<std::shared_ptr<DroverDownloadTaskBean>> tasks;
  for (const auto& [key, task] : cache_) {
    if (limit != 0 && tasks.size() >= limit) break;
    if (task->taskStatus != DroverDownloadTaskStatus::Completed) tasks.push_back(task);
  }
  return tasks;
}

void DroverDownloadTaskManager::LoadRecords(bool progress, bool complete) {
  const bool load_progress = progress && !progress_loaded_;
  const bool load_complete = complete && !complete_loaded_;
  if (!load_progress && !load_complete) return;
  std::vector<std::string> paths;
  for (const auto& [wanted, name] :
       {std::pair{load_progress, kProgressDir}, std::pair{load_complete, kCompleteDir}}) {
    if (!wanted) continue;
    const std::string dir = record_dir_ + "/" + name;
    for (const auto& file : ListFiles(dir)) paths.push_back(dir + "/" + file);
  }
  for (const auto& path : paths) {
    if (auto task = ParseTaskRecord(ReadWholeFile(path))) cache_[TaskKey(task.get())] = task;
  }
  progress_loaded_ = progress_loaded_ || progress;
  complete_loaded_ = complete_loaded_ || complete;
}

std::shared_ptr<DroverDownloadTaskBean> DroverDownloadTaskManager::FindTask(
    const std::string& url, DownloadType type, const std::string& key) {
  const std::lock_guard lock(mutex_);
  for (const auto& task : GetTasks(std::numeric_limits<uint32_t>::max())) {
    if (task->taskUrl == url || task->taskUrl == key ||
        (!key.empty() && task->downloadType == type && task->downloadKey == key)) {
      return task;
    }
  }
  return nullptr;
}

std::string SerializeTaskRecord(const DroverDownloadTaskBean& task) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer writer(buffer);
  const auto text = [&](const char* name, const std::string& value) {
    writer.Key(name);
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
  };
  writer.StartObject();
  text("taskUrl", task.taskUrl);
  text("taskTargetPath", task.taskTargetPath);
  text("taskTargetFileName", task.taskTargetFileName);
  writer.Key("taskStatus");
  writer.Int(static_cast<int>(task.taskStatus));
  writer.Key("downloadSize");
  writer.Uint(task.downloadSize);
  writer.Key("totalSize");
  writer.Uint(task.totalSize);
  text("ETag", task.ETag);
  text("x-cbs-hash-crc64ecma", task.crc64);
  text("errorMsg", task.errorMsg);
  writer.Key("retryTimes");
  writer.Uint(task.retryTimes);
  writer.Key("downloadType");
  writer.Int(task.downloadType);
  text("downloadKey", task.downloadKey);
  writer.EndObject();
  return {buffer.GetString(), buffer.GetSize()};
}

std::shared_ptr<DroverDownloadTaskBean> ParseTaskRecord(const std::string& text) {
  // Iterative parsing: a deeply nested damaged record cannot exhaust the stack.
  rapidjson::Document document;
  document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  if (document.HasParseError() || !document.IsObject()) return nullptr;
  auto task = std::make_shared<DroverDownloadTaskBean>();
  task->taskUrl = StringMember(document, "taskUrl");
  task->taskTargetPath = StringMember(document, "taskTargetPath");
  task->taskTargetFileName = StringMember(document, "taskTargetFileName");
  task->taskStatus = StatusMember(document, "taskStatus");
  task->downloadSize = UnsignedMember(document, "downloadSize");
  task->totalSize = UnsignedMember(document, "totalSize");
  task->ETag = StringMember(document, "ETag");
  task->crc64 = StringMember(document, "x-cbs-hash-crc64ecma");
  task->errorMsg = StringMember(document, "errorMsg");
  task->retryTimes = UnsignedMember(document, "retryTimes");
  task->downloadType = static_cast<DownloadType>(UnsignedMember(document, "downloadType"));
  task->downloadKey = StringMember(document, "downloadKey");
  task->dirty = false;
  return task;
}

}  // namespace drover
