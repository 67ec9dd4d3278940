#include "diagnostics/crash/crash_uploader.h"

#include <algorithm>
#include <future>
#include <memory>
#include <random>

#include "base/logging.h"
#include "base/string_format.h"
#include "os/files.h"
#include "platform/http_client.h"

namespace avbase::crash {
namespace {

constexpr char kTag[] = "CrashUploader";
constexpr int kLocalFailure = 400;
constexpr int kTimedOut = 408;
// Well above the largest report that the writer makes (512 threads of 128 frames and 512 images).
constexpr uint64_t kMaxReportBytes = 16 << 20;

constexpr int kBadUrl = 404;

// A scheme that the HTTP client takes, then a host, and nothing that a URL cannot hold.
bool IsUrl(std::string_view url) {
  for (const std::string_view scheme : {"https://", "http://"}) {
    if (!url.starts_with(scheme)) continue;
    url.remove_prefix(scheme.size());
    const bool has_host = !url.empty() && url.front() != '/' && url.front() != ':';
    return has_host &&
           std::ranges::none_of(url, [](unsigned char c) { return c <= ' ' || c >= 0x7F; });
  }
  return false;
}

platform::HttpRequest MakeForm(const std::string& url, std::string file_name,
                               const std::string& content) {
  // Anybody's file may lie in the crash directory.
  std::ranges::replace_if(
      file_name, [](unsigned char c) { return c < ' ' || c == '"' || c == '\\' || c == '/'; }, '-');
  std::random_device random;
  const std::string boundary = rtc::StringPrintf("NexoBoundary+%08X%08X", random(), random());
  return {.method = platform::HttpMethod::kPost,
          .url = url,
          .headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
          .body = "--" + boundary +
                  "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
                  "\"\r\nContent-Type: text/plain\r\n\r\n" + content + "\r\n--" + boundary +
                  "--\r\n"};
}

void DoUploadFile(const std::string& url, const std::string& file_name, const std::string& path,
                  const CrashUploader::Callback& done) {
  // Whatever lies in the crash directory is read, and it may be a pipe or a huge file.
  const std::string content = os::ReadRegularFile(path, kMaxReportBytes).value_or("");
  if (content.empty()) return done({kLocalFailure, "inner error! read file failed!!"});
  if (url.empty() || file_name.empty()) return done({kLocalFailure, "Param error"});
  if (!IsUrl(url)) return done({kBadUrl, "Url error"});

  NEXO_LOGF(LS_DEBUG, kTag, "start upload for file: %s", file_name.c_str());
  platform::SendHttpAsync(
      MakeForm(url, file_name, content), [done, file_name](const auto& response) {
        if (response.error == platform::HttpError::kNone) {
          NEXO_LOGF(LS_DEBUG, kTag, "upload success with result: %s", response.body.c_str());
        } else {
          NEXO_LOGF(LS_WARNING, kTag, "upload error: %s", response.error_text.c_str());
        }
        // The line above speaks of the transfer alone; a refusal would otherwise pass unseen.
        if (response.error == platform::HttpError::kNone &&
            response.status != CrashUploader::kAccepted) {
          NEXO_LOGF(LS_WARNING, kTag, "the crash report %s was not taken: the service answered %d",
                    file_name.c_str(), response.status);
        }
        done({response.status, response.error_text});
      });
}

}  // namespace

void CrashUploader::UploadFile(std::string url, std::string file_name, std::string path,
                               Callback done) {
  queue_.PostTask([=] { DoUploadFile(url, file_name, path, done); });
}

CrashUploader::ResponseData CrashUploader::UploadFileSync(std::string url, std::string file_name,
                                                          std::string path,
                                                          std::chrono::milliseconds limit) {
  const auto promise = std::make_shared<std::promise<ResponseData>>();
  std::future<ResponseData> response = promise->get_future();
  UploadFile(std::move(url), std::move(file_name), std::move(path),
             [promise](const ResponseData& data) { promise->set_value(data); });
  if (response.wait_for(limit) == std::future_status::ready) return response.get();
  return {kTimedOut, "Request Timeout"};
}

}  // namespace avbase::crash
