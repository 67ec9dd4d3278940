// HTTP and HTTPS for the library's services. Certificates are verified, every request has a time
// limit and a size cap, and no cookie or cache is kept. All transfers share one thread, which
// abandons them when the process exits. Callable from any thread.

#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

enum class HttpMethod { kGet, kPost };

struct HttpResponse;

// Holds back a body that streams to on_body faster than its consumer takes it: while shut, no
// more of the body is read from the server and the stall limit does not run. Any thread.
class HttpBodyValve {
 public:
  // Takes effect before the next chunk.
  void Shut() { shut_ = true; }
  // Lets the body flow again.
  void Open();
  bool shut() const { return shut_; }

 private:
  std::atomic<bool> shut_ = false;
};

struct HttpRequest {
  HttpMethod method = HttpMethod::kGet;
  std::string url;  // Only http and https are accepted.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout = std::chrono::seconds(60);  // For the whole transfer; 0: none.
  // For reaching the server: name lookup, connection and TLS handshake. 0 leaves it to `timeout`
  // (and, without one, to the client's own limit of minutes).
  std::chrono::milliseconds connect_timeout{0};
  size_t max_response_bytes = 1 << 20;
  // A redirect from https to plain http is refused (kFailed), whatever this says.
  bool follow_redirects = false;
  // Gives up when the transfer runs slower than `stall_bytes_per_second` for this long, in whole
  // seconds (libcurl's low-speed check): a silence, or a trickle. 0 waits for ever.
  std::chrono::milliseconds stall_timeout{0};
  // The floor of the stall limit; 0 counts as 1.
  size_t stall_bytes_per_second = 1;
  // When set, the body goes here as it arrives (on the HTTP thread, which it must not block) and
  // not into the response; returning false ends the transfer as cancelled. The size cap applies
  // only to a body kept in the response.
  std::function<bool(std::string_view chunk)> on_body;
  // With on_body: called once on the HTTP thread, as soon as the head of the answer is in (before
  // the first chunk of its body), with its status line and header fields (`answered_status`,
  // `status_text`, `headers`), so that a consumer can judge the answer before its body arrives.
  std::function<void(const HttpResponse& head)> on_head;
  // With on_body: lets the consumer hold the body back.
  std::shared_ptr<HttpBodyValve> valve;
};

// The stall floor of a file's download. A body that arrives slower than this for a whole stall
// limit is a trickle that no package waits for (4 MiB would take a day and a half), and one that
// never ends would hold the download for ever, since nothing else ends it; the slowest mobile
// links bring kilobytes a second. A download that gives up may be asked for again.
inline constexpr size_t kDownloadStallBytesPerSecond = 32;

enum class HttpError { kNone, kFailed, kTimedOut, kTooLarge, kCancelled };

struct HttpResponse {
  HttpError error = HttpError::kNone;
  std::string error_text;
  int status = 0;  // 0 unless a whole answer arrived.
  // The body, or after a failure the bytes that arrived before it; callers that resume a
  // transfer keep those.
  std::string body;
  // The status line and header fields of the last answer that began to arrive (the one after
  // any redirects), also when the transfer then failed. `status_text` is the server's reason
  // phrase, or the standard one when it sent none.
  int answered_status = 0;
  std::string status_text;
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first header field of that name, compared without case; null when absent.
  const std::string* Header(std::string_view name) const;
};

// Runs on the HTTP thread, so it must not block.
using HttpCallback = std::function<void(HttpResponse)>;

// Returns at once. `done` is called exactly once, unless the process exits first; a stop request
// ends the transfer as cancelled.
void SendHttpAsync(HttpRequest request, HttpCallback done, std::stop_token stop = {});

// Blocks until the transfer ends or `stop` is requested. Not from an HttpCallback.
HttpResponse SendHttp(HttpRequest request, std::stop_token stop = {});

// Trusts the authorities in this PEM file in place of the system's; empty restores the system's.
void SetHttpCaFile(std::string path);

}  // namespace platform
