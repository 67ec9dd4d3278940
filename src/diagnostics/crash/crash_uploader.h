#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/task_queue.h"

namespace avbase::crash {

// Posts report files to the collection service as a multipart form. Any thread may call.
class CrashUploader {
 public:
  static constexpr int kAccepted = 200;

  struct ResponseData {
    int64_t code = 0;  // The HTTP status; 400 for a local failure, and 0 for no answer.
    std::string message;
  };
  using Callback = std::function<void(const ResponseData&)>;

  // `done` runs once, on a thread of the uploader's or of the HTTP client's.
  void UploadFile(std::string url, std::string file_name, std::string path, Callback done);
  // Gives 408 after `limit`, while the upload goes on.
  ResponseData UploadFileSync(std::string url, std::string file_name, std::string path,
                              std::chrono::milliseconds limit);

 private:
  rtc::TaskQueue queue_{"crash_upload"};
};

}  // namespace avbase::crash
