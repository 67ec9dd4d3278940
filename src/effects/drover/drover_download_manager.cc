#include "effects/drover/drover_download_manager.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "effects/drover/drover_log.h"
#include "effects/drover/drover_utils.h"

namespace drover {
namespace {

constexpr char kManagerSource[] = "drover_download_manager";
constexpr char kObserverSource[] = "drover_download_task_observer";
constexpr char kChecksumError[] = "drover checksum error";

using Status = DroverDownloadTaskStatus;

}  // namespace

std::string FileNameFromUrl(const std::string& url) {
  const size_t slash = url.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const size_t query = url.find('?');
  const size_t end = query != std::string::npos && (slash == std::string::npos || query > slash)
                         ? query
                         : url.size();
  std::string name = url.substr(start, end - start);
  return name.empty() ? url : name;
}

DroverDownloadManager& DroverDownloadManager::Get() {
  static auto* const manager = new DroverDownloadManager;
  return *manager;
}

void DroverDownloadManager::Init(const std::string& record_dir, const std::string& resource_dir) {
  auto store = std::make_shared<DroverDownloadTaskManager>(record_dir);
  const std::lock_guard lock(mutex_);
  record_dir_ = record_dir;
  resource_dir_ = resource_dir;
  store_ = std::move(store);
  observer_ = std::make_shared<DroverDownloadTaskObserver>(store_, this);
}

size_t DroverDownloadManager::RunningCount() {
  const std::lock_guard lock(mutex_);
  return running_.size();
}

bool DroverDownloadManager::Idle() {
  const std::lock_guard lock(mutex_);
  return running_.empty() && runnables_.empty();
}

std::shared_ptr<DroverDownloadTaskManager> DroverDownloadManager::store() {
  const std::lock_guard lock(mutex_);
  return store_;
}

std::shared_ptr<DroverDownloadTaskBean> DroverDownloadManager::Download(
    const DroverDownloadRequest& request, DroverStatusCallback callback) {
  std::unique_lock lock(mutex_);
  if (!store_) return nullptr;  // Init has not run: there is nowhere to keep the task.
  std::shared_ptr<DroverDownloadTaskBean> task;
  if (!request.url.empty()) {
    task = store_->FindTask(request.url, request.type, request.key);
    if (!task) {
      task = std::make_shared<DroverDownloadTaskBean>();
      task->taskUrl = request.url;
      task->taskTargetPath = request.dir.empty() ? resource_dir_ : request.dir;
      task->taskTargetFileName = request.name.empty() ? FileNameFromUrl(request.url) : request.name;
      task->downloadType = request.type;
      task->downloadKey = request.key;
      store_->UpdateTask(task, true);
    }
    task->retryTimes = 0;
    if (task->taskStatus == Status::Completed) {
      const uint32_t downloaded = task->downloadSize;
      const uint32_t total = task->totalSize;
      const std::string message = task->errorMsg;
      Schedule(task);
      lock.unlock();
      if (callback) callback(task, Status::Completed, downloaded, total, message);
      return task;
    }
    task->taskStatus = Status::Pending;
    if (callback) callbacks_[task].push_back(std::move(callback));
  }
  Schedule(task);
  return task;
}

void DroverDownloadManager::Schedule(const std::shared_ptr<DroverDownloadTaskBean>& task) {
  const std::lock_guard lock(mutex_);
  if (running_.size() >= kMaxRunning || !store_) return;
  auto waiting = store_->GetTasks(std::numeric_limits<uint32_t>::max());
  std::ranges::stable_sort(waiting, {}, &DroverDownloadTaskBean::retryTimes);
  if (task) waiting.insert(waiting.begin(), task);
  for (const auto& candidate : waiting) {
    if (running_.size() >= kMaxRunning) break;
    if (running_.contains(candidate) || candidate->taskStatus == Status::Failed) continue;
    auto runnable = std::make_shared<DroverDownloadTaskRunnable>(
        candidate,
        [this](const auto& t, Status s, uint32_t a, uint32_t b, const std::string& m) {
          OnTaskStatus(t, s, a, b, m);
        },
        [this](const auto& t, const std::string& id) { OnRunnableEnd(t, id); });
    running_[candidate] = runnable;
    runnables_[runnable->id()] = runnable;
    runnable->Begin();
  }
}

void DroverDownloadManager::RemoveRunning(const std::shared_ptr<DroverDownloadTaskBean>& task) {
  const std::lock_guard lock(mutex_);
  const auto found = running_.find(task);
  if (found == running_.end()) return;
  found->second->Pause();
  running_.erase(found);
}

void DroverDownloadManager::OnTaskStatus(const std::shared_ptr<DroverDownloadTaskBean>& task,
                                         Status status, uint32_t downloaded, uint32_t total,
                                         const std::string& message) {
  std::vector<DroverStatusCallback> callbacks;
  {
    const std::lock_guard lock(mutex_);
    if (observer_ && observer_->OnTaskStatus(task, status, downloaded, total, message)) return;
    const auto found = callbacks_.find(task);
    if (found != callbacks_.end()) {
      callbacks = found->second;
      if (status == Status::Completed || status == Status::Failed) callbacks_.erase(found);
    }
  }
  // Outside the lock, so that a requester's work (unpacking, say) holds up no other transfer.
  for (const auto& callback : callbacks) callback(task, status, downloaded, total, message);
}

void DroverDownloadManager::OnRunnableEnd(const std::shared_ptr<DroverDownloadTaskBean>& task,
                                          const std::string& id) {
  if (!task) return;
  DROVER_LOGI(kManagerSource, "DroverDownloadManager::OnRunnableEnd [url: %s]",
              task->taskUrl.c_str());
  std::shared_ptr<DroverDownloadTaskRunnable> ended;
  {
    const std::lock_guard lock(mutex_);
    const auto found = runnables_.find(id);
    if (found == runnables_.end()) return;
    ended = std::move(found->second);
    runnables_.erase(found);
  }
  // The runnable may be destroyed here, on its own thread, once the lock is released.
}

void DroverDownloadTaskObserver::Save(const std::shared_ptr<DroverDownloadTaskBean>& task) {
  task->dirty = true;
  store_->UpdateTask(task, true);
}

bool DroverDownloadTaskObserver::OnTaskStatus(const std::shared_ptr<DroverDownloadTaskBean>& task,
                                              Status status, uint32_t downloaded, uint32_t total,
                                              const std::string& message) {
  if (!task) return false;
  switch (status) {
    case Status::Completed:
      task->downloadSize = downloaded;
      task->totalSize = total;
      task->taskStatus = Status::Completed;
      Save(task);
      manager_->RemoveRunning(task);
      manager_->Schedule(nullptr);
      return false;
    case Status::Stopped:
      task->taskStatus = Status::Stopped;
      Save(task);
      return false;
    case Status::Failed: {
      task->downloadSize = downloaded;
      task->totalSize = total;
      task->errorMsg = message;
      const bool retried = RetryTask(task);
      task->taskStatus = Status::Failed;
      Save(task);
      if (retried) return true;
      manager_->RemoveRunning(task);
      manager_->Schedule(nullptr);
      return false;
    }
    case Status::Connected:
      task->totalSize = total;
      task->taskStatus = Status::Connected;
      Save(task);
      return false;
    case Status::Downloading: {
      const bool changed = task->taskStatus != Status::Downloading;
      task->downloadSize = downloaded;
      task->totalSize = total;
      task->taskStatus = Status::Downloading;
      if (changed) Save(task);
      return false;
    }
    default:
      task->taskStatus = status;
      return false;
  }
}

bool DroverDownloadTaskObserver::RetryTask(const std::shared_ptr<DroverDownloadTaskBean>& task) {
  const uint32_t n = task->retryTimes;
  // A whole file that failed its checksum is of no use, whether it is fetched again or not: the
  // last failure leaves no file that looks downloaded either.
  if (task->errorMsg == kChecksumError) {
    DeletePath(task->TargetFile(), true);
    task->downloadSize = 0;
  }
  if (n >= kMaxRetries) return false;
  DROVER_LOGE(kObserverSource,
              "DroverDownloadTaskObserver::RetryTask [%d / %d, name: %s, errorMsg: %s]",
              static_cast<int>(n), static_cast<int>(kMaxRetries), task->taskTargetFileName.c_str(),
              task->errorMsg.c_str());
  task->lastRetryTime = NowMillis();
  task->retryDelay = std::chrono::milliseconds(std::chrono::seconds(kRetryDelaySeconds[n])).count();
  task->retryTimes = n + 1;
  manager_->RemoveRunning(task);
  manager_->Schedule(task);
  return true;
}

}  // namespace drover
