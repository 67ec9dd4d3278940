#include "effects/drover/drover_manager.h"

#include "effects/drover/drover_download_manager.h"
#include "effects/drover/drover_log.h"
#include "effects/drover/drover_unzip.h"
#include "effects/drover/drover_utils.h"

namespace drover {
namespace {

constexpr char kSource[] = "drover_manager";
constexpr char kRecordDir[] = "record";
constexpr char kResourceDir[] = "resource";

using Status = DroverDownloadTaskStatus;

}  // namespace

DroverManager& DroverManager::GetInstance() {
  static auto* const manager = new DroverManager;
  return *manager;
}

DroverManager::DroverManager() : handler_thread_(std::make_shared<HandlerThread>(true)) {
  // The downloader's version, at the level its users have always read it: every program that
  // starts the engine shows it on standard error.
  DROVER_LOGE(kSource, "DroverManager 0.0.4");
}

void DroverManager::Init(const DroverConfig& config) {
  std::string record_dir;
  std::string resource_dir;
  {
    const std::lock_guard lock(mutex_);
    config_ = config;
    record_dir_ = config.rootDir + "/" + kRecordDir;
    resource_dir_ = config.rootDir + "/" + kResourceDir;
    record_dir = record_dir_;
    resource_dir = resource_dir_;
  }
  DroverDownloadManager::Get().Init(record_dir, resource_dir);
}

void DroverManager::SetCallback(DroverCallback* callback) {
  const std::lock_guard lock(mutex_);
  callback_ = callback;
}

DroverCallback* DroverManager::callback() {
  const std::lock_guard lock(mutex_);
  return callback_;
}

std::string DroverManager::recordDir() const {
  const std::lock_guard lock(mutex_);
  return record_dir_;
}

std::string DroverManager::resourceDir() const {
  const std::lock_guard lock(mutex_);
  return resource_dir_;
}

void DroverManager::DownloadUrl(const std::string& url, const std::string& dir,
                                const std::string& name, const DroverStatusCallback& callback,
                                DownloadType type, const std::string& key) {
  DROVER_LOGI(kSource, "DroverManager::DownloadUrl 1 [t@%d]", static_cast<int>(ThreadTag()));
  DroverDownloadManager* manager = &DroverDownloadManager::Get();
  ExecuteAsync(
      [manager, request = DroverDownloadRequest{url, dir, name, type, key}, callback] {
        DROVER_LOGI(kSource, "DroverManager::DownloadUrl 2 [t@%d]", static_cast<int>(ThreadTag()));
        manager->Download(request, callback);
      },
      false);
  DROVER_LOGI(kSource, "DroverManager::DownloadUrl 3 [t@%d]", static_cast<int>(ThreadTag()));
}

void DroverManager::DownloadResourceByUrl(const std::string& url, bool unzip,
                                          const std::string& dir, const std::string& name) {
  const auto on_status = [this, unzip](const std::shared_ptr<DroverDownloadTaskBean>& task,
                                       Status status, uint32_t downloaded, uint32_t total,
                                       const std::string& message) {
    DroverCallback* const receiver = callback();
    if (receiver == nullptr || !task) return;
    switch (status) {
      case Status::Downloading:
        receiver->OnDownloadProgress(0, task->taskUrl, task->taskTargetFileName,
                                     task->taskTargetPath, downloaded, total);
        break;
      case Status::Failed:
        receiver->OnDownloadFail(0, task->taskUrl, task->taskTargetFileName, task->taskTargetPath,
                                 message);
        break;
      case Status::Completed: {
        std::vector<std::string> names;
        if (unzip) {
          std::string folder =
              UnzipDownloadedPackage(task->taskTargetPath, task->taskTargetFileName, {});
          if (!folder.empty()) names.push_back(std::move(folder));
        } else {
          names.push_back(task->taskTargetFileName);
        }
        receiver->OnDownloadFinish(0, task->taskUrl, task->taskTargetFileName, task->taskTargetPath,
                                   names);
        break;
      }
      default:
        break;
    }
  };
  DownloadUrl(url, dir, name, on_status, kDownloadTypeResource, {});
}

void DroverManager::ExecuteAsync(std::function<void()> function, bool wait) {
  std::shared_ptr<ThreadTaskHandler> handler;
  {
    // Held while the looper is awaited, so that concurrent first calls make one handler.
    const std::lock_guard lock(mutex_);
    if (!handler_thread_) handler_thread_ = std::make_shared<HandlerThread>(true);
    if (!handler_) {
      std::shared_ptr<ThreadTaskLooper> looper;
      while (!(looper = handler_thread_->GetLooper())) {
        DROVER_LOGI(kSource, "DroverManager::ExecuteAsync mHandlerThread->GetLooper() is null");
        std::this_thread::yield();
      }
      handler_ = std::make_shared<ThreadTaskHandler>(looper);
    }
    handler = handler_;
  }
  handler->SendTask(std::make_shared<ThreadTask>(std::move(function), wait));
}

}  // namespace drover
