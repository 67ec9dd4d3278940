// The task store: tasks keyed by the MD5 of their URL, each backed by a small JSON record in the
// record directory (".progress_re" while unfinished, ".complete_re" once done). The unfinished
// records of earlier runs are loaded at the first query, which is how an interrupted download
// resumes after a restart. Any thread.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "effects/drover/drover_download_task_bean.h"

namespace drover {

class DroverDownloadTaskManager {
 public:
  explicit DroverDownloadTaskManager(std::string record_dir);

  static std::string TaskKey(const DroverDownloadTaskBean* task);

  // Stores the task under its key and, with `save`, writes its record when it is dirty.
  void UpdateTask(const std::shared_ptr<DroverDownloadTaskBean>& task, bool save);
  void SaveRecord(const std::shared_ptr<DroverDownloadTaskBean>& task);
  // The tasks not completed, in key order, at most `limit` (0: all).
  std::vector<std::shared_ptr<DroverDownloadTaskBean>> GetTasks(uint32_t limit);
  // The first unfinished task whose URL is `url` or `key`, or whose type and non-empty key match.
  std::shared_ptr<DroverDownloadTaskBean> FindTask(const std::string& url, DownloadType type,
                                                   const std::string& key);

  std::string ProgressRecordPath(const DroverDownloadTaskBean& task) const;
  std::string CompleteRecordPath(const DroverDownloadTaskBean& task) const;

 private:
  void EnsureRecordDirs();
  void LoadRecords(bool progress, bool complete);

  const std::string record_dir_;
  std::recursive_mutex mutex_;
  std::map<std::string, std::shared_ptr<DroverDownloadTaskBean>> cache_;
  bool progress_loaded_ = false;
  bool complete_loaded_ = false;
};

std::string SerializeTaskRecord(const DroverDownloadTaskBean& task);
// None when the text is not a JSON object.
std::shared_ptr<DroverDownloadTaskBean> ParseTaskRecord(const std::string& text);

}  // namespace drover
