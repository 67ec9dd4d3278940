// One attempt to fetch one task, on a thread of its own: waits out a retry delay, resumes a
// partial file with a range guarded by the entity tag (a server that ignores the range and sends
// the whole file has it taken in place of the partial one), appends the body to the target file,
// checks the whole file against the object store's CRC-64, and reports each step through the
// status sink. Every retry is a new runnable.

#pragma once

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "effects/drover/drover_download_task_bean.h"
#include "effects/drover/network_connector.h"

namespace drover {

// A binary output stream on one file that appends whole chunks.
class DroverFileIoHelper {
 public:
  DroverFileIoHelper(const std::string& path, bool append);
  // False unless the whole chunk went to the end of the file.
  bool AppendData(const char* data, size_t length);
  // False when what was still held back could not be written: a disk that filled under the last
  // pieces leaves a file shorter than the bytes appended.
  bool Close();

 private:
  std::ofstream file_;
};

// One attempt at one task; see the top of this file.
class DroverDownloadTaskRunnable {
 public:
  using StatusSink =
      std::function<void(const std::shared_ptr<DroverDownloadTaskBean>&, DroverDownloadTaskStatus,
                         uint32_t, uint32_t, const std::string&)>;
  using EndSink =
      std::function<void(const std::shared_ptr<DroverDownloadTaskBean>&, const std::string&)>;
  // Makes the connector for a URL; tests give their own.
  using ConnectorFactory =
      std::function<std::shared_ptr<AbstractNetworkConnector>(const std::string& url)>;

  static constexpr size_t kReadBufferBytes = 524'288;

  DroverDownloadTaskRunnable(std::shared_ptr<DroverDownloadTaskBean> task, StatusSink status_sink,
                             EndSink end_sink);
  ~DroverDownloadTaskRunnable();
  DroverDownloadTaskRunnable(const DroverDownloadTaskRunnable&) = delete;
  DroverDownloadTaskRunnable& operator=(const DroverDownloadTaskRunnable&) = delete;

  // Starts the run on a detached thread of its own; the owner keeps the runnable alive until the
  // end sink has been called.
  void Begin();
  // The run stops after the chunk in hand and ends Stopped.
  void Pause();
  void Run();

  const std::string& id() const { return id_; }
  static void SetConnectorFactory(ConnectorFactory factory);

 private:
  void Notify(DroverDownloadTaskStatus status, uint32_t a, uint32_t b, const std::string& message);
  bool WaitForInterval();
  uint32_t PrepareRange();
  bool CheckResponse(uint32_t offset);
  void ReadIntegrityHeaders();
  bool VerifyChecksum();
  // Reads the body into the file; the error text, empty when none.
  std::string Receive(uint32_t& offset, uint32_t total, char* buffer);
  int Identity() const { return static_cast<int>(reinterpret_cast<intptr_t>(this)); }

  const std::shared_ptr<DroverDownloadTaskBean> task_;
  const StatusSink status_sink_;
  const EndSink end_sink_;
  std::shared_ptr<AbstractNetworkConnector> connector_;
  std::unique_ptr<std::thread> thread_;
  const std::string id_;
  std::atomic<bool> mRunning = false;
};

}  // namespace drover
