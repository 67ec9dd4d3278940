// The one entry point of the resumable downloader. Configured once with a root directory, it
// keeps task records in root/record and puts downloads in root/resource unless told otherwise.
// Every request runs on the manager's one handler thread and is handed to the download manager
// there; reports arrive on transfer threads. Requests may come from any thread; Init and
// SetCallback belong before the first download.

#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "effects/drover/drover_download_task_bean.h"
#include "effects/drover/thread_task.h"

namespace drover {

// What Init is given.
struct DroverConfig {
  // Kept for callers; the downloader reads only rootDir.
  std::string appId;
  std::string appVersion;
  std::string deviceId;
  std::string userId;
  std::string channel;
  std::string rootDir;
};

// Receives the outcome of resource downloads, on transfer threads. The leading integer is
// always 0.
class DroverCallback {
 public:
  // The download completed; `names` holds what it produced (the unpacked folder, or the file).
  virtual void OnDownloadFinish(int /*code*/, const std::string& /*url*/,
                                const std::string& /*file_name*/,
                                const std::string& /*target_path*/,
                                const std::vector<std::string>& /*names*/) {}
  virtual void OnDownloadProgress(int /*code*/, const std::string& /*url*/,
                                  const std::string& /*file_name*/,
                                  const std::string& /*target_path*/, uint32_t /*downloaded*/,
                                  uint32_t /*total*/) {}
  // The download failed for good.
  virtual void OnDownloadFail(int /*code*/, const std::string& /*url*/,
                              const std::string& /*file_name*/, const std::string& /*target_path*/,
                              const std::string& /*message*/) {}

  virtual ~DroverCallback() = default;
};

// The process's downloader facade; see the top of this file.
class DroverManager {
 public:
  // Never destroyed: detached transfers may still report while the process exits.
  static DroverManager& GetInstance();

  void Init(const DroverConfig& config);
  // Not owned; the caller keeps it alive while downloads may report.
  void SetCallback(DroverCallback* callback);
  DroverCallback* callback();

  // Every outcome arrives through `callback`, from another thread.
  void DownloadUrl(const std::string& url, const std::string& dir, const std::string& name,
                   const DroverStatusCallback& callback, DownloadType type, const std::string& key);
  // Reports through the DroverCallback and, with `unzip`, unpacks a finished archive into a new
  // folder beside it.
  void DownloadResourceByUrl(const std::string& url, bool unzip, const std::string& dir,
                             const std::string& name);
  // Runs `function` on the handler thread; with `wait`, blocks until it has run. Not from the
  // handler thread with `wait`.
  void ExecuteAsync(std::function<void()> function, bool wait);

  std::string recordDir() const;
  std::string resourceDir() const;

 private:
  DroverManager();

  mutable std::mutex mutex_;
  DroverConfig config_;
  std::string record_dir_;
  std::string resource_dir_;
  DroverCallback* callback_ = nullptr;
  std::shared_ptr<HandlerThread> handler_thread_;
  std::shared_ptr<ThreadTaskHandler> handler_;
};

}  // namespace drover
