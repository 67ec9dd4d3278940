// The bookkeeping of the downloader: finds or creates the task for each request, keeps the
// status callbacks of its requesters, runs at most three transfers at a time and fans their
// reports out. The observer sees every report first: it updates and saves the task and turns a
// failure into up to five delayed retries before the requesters hear of it. Requests arrive on
// the facade's handler thread; reports on transfer threads. One lock serialises all of it.

#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "effects/drover/drover_download_task_bean.h"
#include "effects/drover/drover_download_task_manager.h"
#include "effects/drover/drover_download_task_runnable.h"

namespace drover {

class DroverDownloadManager;

// What a requester asks for: where a URL's file goes and how its task is matched.
struct DroverDownloadRequest {
  std::string url;
  std::string dir;   // Empty: the resource directory.
  std::string name;  // Empty: the name taken from the URL.
  DownloadType type = kDownloadTypeResource;
  std::string key;
};

// Sees each report before the requesters, under the manager's lock: saves the task and arranges
// retries.
class DroverDownloadTaskObserver {
 public:
  static constexpr uint32_t kMaxRetries = 5;
  // Seconds before retry 1..5.
  static constexpr std::array<int64_t, kMaxRetries> kRetryDelaySeconds = {5, 5, 10, 10, 30};

  DroverDownloadTaskObserver(std::shared_ptr<DroverDownloadTaskManager> store,
                             DroverDownloadManager* manager)
      : store_(std::move(store)), manager_(manager) {}

  // True when a retry was arranged, so that the requesters do not hear of this failure.
  bool OnTaskStatus(const std::shared_ptr<DroverDownloadTaskBean>& task,
                    DroverDownloadTaskStatus status, uint32_t downloaded, uint32_t total,
                    const std::string& message);
  bool RetryTask(const std::shared_ptr<DroverDownloadTaskBean>& task);

 private:
  void Save(const std::shared_ptr<DroverDownloadTaskBean>& task);

  const std::shared_ptr<DroverDownloadTaskManager> store_;
  DroverDownloadManager* const manager_;
};

// Tasks, their requesters and the running transfers; see the top of this file.
class DroverDownloadManager {
 public:
  static constexpr size_t kMaxRunning = 3;

  // The process's manager; never destroyed, so that detached transfers may report at exit.
  static DroverDownloadManager& Get();
  // Another manager (tests, or a second store) must outlive its transfers: see Idle.
  DroverDownloadManager() = default;

  // Creates the task store over the record directory; a second call replaces it.
  void Init(const std::string& record_dir, const std::string& resource_dir);
  // Null for an empty URL. A completed task reports at once, on this thread.
  std::shared_ptr<DroverDownloadTaskBean> Download(const DroverDownloadRequest& request,
                                                   DroverStatusCallback callback);
  void Schedule(const std::shared_ptr<DroverDownloadTaskBean>& task);
  void RemoveRunning(const std::shared_ptr<DroverDownloadTaskBean>& task);
  void OnTaskStatus(const std::shared_ptr<DroverDownloadTaskBean>& task,
                    DroverDownloadTaskStatus status, uint32_t downloaded, uint32_t total,
                    const std::string& message);
  void OnRunnableEnd(const std::shared_ptr<DroverDownloadTaskBean>& task, const std::string& id);

  size_t RunningCount();
  // No transfer is running or still ending.
  bool Idle();
  std::shared_ptr<DroverDownloadTaskManager> store();

 private:
  std::recursive_mutex mutex_;
  std::map<std::shared_ptr<DroverDownloadTaskBean>, std::vector<DroverStatusCallback>> callbacks_;
  std::map<std::shared_ptr<DroverDownloadTaskBean>, std::shared_ptr<DroverDownloadTaskRunnable>>
      running_;
  std::map<std::string, std::shared_ptr<DroverDownloadTaskRunnable>> runnables_;
  std::string record_dir_;
  std::string resource_dir_;
  std::shared_ptr<DroverDownloadTaskManager> store_;
  std::shared_ptr<DroverDownloadTaskObserver> observer_;
};

// The text after the URL's last "/" up to a "?" that follows it; the whole URL when that is empty.
std::string FileNameFromUrl(const std::string& url);

}  // namespace drover
