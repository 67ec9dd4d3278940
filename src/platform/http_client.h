// HTTP and HTTPS for the library's services. Certificates are verified, every request has a size
// cap, and no cookie or cache is kept. All transfers share one thread, which
// abandons them when the process exits. Callable from any thread.

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

enum class HttpMethod { kGet, kPost };

struct HttpRequest {
  HttpMethod method = HttpMethod::kGet;
  std::string url;  // Only http and https are accepted.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout = std::chrono::seconds(60);  // For the whole transfer; 0: none.
  // Ends the transfer when no byte arrives for this long; 0 waits for ever.
  std::chrono::seconds stall_timeout{0};
  size_t max_response_bytes = 1 << 20;
  bool follow_redirects = false;
  // Called on the HTTP thread after each piece of the body, with the body bytes so far and the
  // announced length (-1 when none). Must not block.
  std::function<void(uint64_t received, int64_t expected)> progress;
};

enum class HttpError { kNone, kFailed, kTimedOut, kTooLarge, kCancelled };

struct HttpResponse {
  HttpError error = HttpError::kNone;
  std::string error_text;
  int status = 0;  // 0 unless a whole answer arrived.
  // The status of the last answer whose head arrived, also when its body was cut short.
  int head_status = 0;
  // The whole body, or after a failure the bytes received before it, so that a caller can resume.
  std::string body;
  // The header fields of that answer, as sent.
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first header field of that name, compared without regard to case; empty
  // when there is none.
  std::string Header(std::string_view name) const;
};

// The standard reason phrase of an HTTP status ("not found" for 404), or empty for a code
// without one.
std::string_view HttpStatusText(int status);

// Runs on the HTTP thread, so it must not block.
using HttpCallback = std::function<void(HttpResponse)>;

// Returns at once. `done` is called exactly once, unless the process exits first; a `stop`
// request ends the transfer as kCancelled.
void SendHttpAsync(HttpRequest request, HttpCallback done, std::stop_token stop = {});

// Blocks until the transfer ends or `stop` is requested. Not from an HttpCallback.
HttpResponse SendHttp(HttpRequest request, std::stop_token stop = {});

// Trusts the authorities in this PEM file in place of the system's; empty restores the system's.
void SetHttpCaFile(std::string path);

}  // namespace platform
