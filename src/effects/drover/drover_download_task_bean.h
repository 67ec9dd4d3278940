// One download, identified by its URL, as the task store, the download manager and the transfers
// share it. Its fields are changed on transfer threads under the download manager's lock.

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace drover {

// Negative values are final.
enum class DroverDownloadTaskStatus : int8_t {
  Pending = 0,
  Started = 2,
  Connected = 3,
  Downloading = 4,
  RetryWaited = 5,
  Failed = -1,
  Stopped = -2,
  Completed = -3,
};

// The kind of a request, stored with its task and used to match tasks by key.
enum DownloadType : int32_t { kDownloadTypeResource = 0 };

struct DroverDownloadTaskBean {
  std::string taskUrl;
  std::string taskTargetPath;      // Directory the file is written to.
  std::string taskTargetFileName;  // File name inside taskTargetPath.
  DroverDownloadTaskStatus taskStatus = DroverDownloadTaskStatus::Pending;
  uint32_t downloadSize = 0;  // Bytes in the target file as last reported.
  uint32_t totalSize = 0;     // Expected size of the whole file.
  uint32_t retryTimes = 0;    // Retries arranged since the last request, 0..5.
  std::string ETag;
  std::string crc64;  // Decimal CRC-64 announced by the object store; empty when none.
  std::string errorMsg;
  DownloadType downloadType = kDownloadTypeResource;
  std::string downloadKey;
  int64_t lastRetryTime = 0;  // Wall-clock milliseconds of the last retry decision.
  int64_t retryDelay = 0;     // Milliseconds to wait before the next attempt.
  bool dirty = true;          // The record must be written at the next save.

  std::string TargetFile() const { return taskTargetPath + "/" + taskTargetFileName; }
};

// (task, status, downloaded bytes, total bytes, message).
using DroverStatusCallback =
    std::function<void(const std::shared_ptr<DroverDownloadTaskBean>&, DroverDownloadTaskStatus,
                       uint32_t, uint32_t, const std::string&)>;

}  // namespace drover
