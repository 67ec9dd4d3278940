// HTTP and HTTPS for the library's services. Certificates are verified, every request has a time
// limit and a size cap, and no cookie or cache is kept. All transfers share one thread, which
// abandons them when the process exits. Callable from any thread.

#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace platform {

enum class HttpMethod { kGet, kPost };

struct HttpRequest {
  HttpMethod method = HttpMethod::kGet;
  std::string url;  // Only http and https are accepted.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout = std::chrono::seconds(60);  // For the whole transfer.
  size_t max_response_bytes = 1 << 20;
  bool follow_redirects = false;
};

enum class HttpError { kNone, kFailed, kTimedOut, kTooLarge, kCancelled };

struct HttpResponse {
  HttpError error = HttpError::kNone;
  std::string error_text;
  int status = 0;  // 0 unless a whole answer arrived.
  std::string body;
};

// Runs on the HTTP thread, so it must not block.
using HttpCallback = std::function<void(HttpResponse)>;

// Returns at once. `done` is called exactly once, unless the process exits first.
void SendHttpAsync(HttpRequest request, HttpCallback done);

// Blocks until the transfer ends or `stop` is requested. Not from an HttpCallback.
HttpResponse SendHttp(HttpRequest request, std::stop_token stop = {});

// Trusts the authorities in this PEM file in place of the system's; empty restores the system's.
void SetHttpCaFile(std::string path);

}  // namespace platform
