/*
 * Runs all HTTP transfers on one thread around a libcurl multi handle. A request is wrapped in a
 * Transfer, queued under the mutex, and prepared, driven and finished by that thread, where the
 * caller's callbacks run too, so a slow callback holds up the other transfers. A stop, a reopened
 * valve and the exit of the process each change some state and then wake the thread, whose loop
 * looks at that state on its next round. SendHttp takes the same path and waits on a promise.
 * Transfers still unfinished at exit are destroyed without their final callback.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "os/thread.h"

namespace platform {
namespace {

constexpr int kIdleWaitMs = 60'000;
constexpr long kMaxRedirects = 5;

HttpResponse Cancelled() { return {.error = HttpError::kCancelled, .error_text = "cancelled"}; }

// For answers without a reason phrase, as over HTTP/2.
const char* StandardStatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 412:
      return "Precondition Failed";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::string_view Trim(std::string_view text) {
  // The cast matters: std::isspace is undefined for negative values, which bytes above 127 become
  // where char is signed.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Schemes are compared without regard to case, as libcurl does.
bool StartsSecure(std::string_view url) {
  static constexpr std::string_view kSecure = "https://";
  return url.size() >= kSecure.size() && EqualsIgnoringCase(url.substr(0, kSecure.size()), kSecure);
}

// One request with the libcurl state that carries it.
class Transfer {
 public:
  Transfer(HttpRequest request, HttpCallback done, std::stop_token stop)
      : request_(std::move(request)), done_(std::move(done)), stop_(std::move(stop)) {}
  ~Transfer() {
    // The handle refers to the header list, so it goes first. Both calls accept null, as for a
    // transfer dropped before Prepare.
    curl_easy_cleanup(handle_);
    curl_slist_free_all(headers_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Null when libcurl is out of memory.
  CURL* Prepare(const std::string& ca_file) {
    handle_ = curl_easy_init();
    if (handle_ == nullptr) return nullptr;
    Set(CURLOPT_URL, request_.url.c_str());
    Set(CURLOPT_PROTOCOLS_STR, "http,https");
    // A transfer that began encrypted stays so: a redirect to plain http is refused.
    Set(CURLOPT_REDIR_PROTOCOLS_STR, StartsSecure(request_.url) ? "https" : "http,https");
    Set(CURLOPT_FOLLOWLOCATION, long{request_.follow_redirects});
    Set(CURLOPT_MAXREDIRS, kMaxRedirects);
    Set(CURLOPT_TIMEOUT_MS, static_cast<long>(request_.timeout.count()));
    if (request_.connect_timeout.count() > 0) {
      Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request_.connect_timeout.count()));
    }
    // Keeps libcurl from using signals for its timeouts, which does not go well with several
    // threads.
    Set(CURLOPT_NOSIGNAL, 1L);
    Set(CURLOPT_QUICK_EXIT, 1L);  // Never wait for a name lookup that hangs.
    Set(CURLOPT_WRITEFUNCTION, &Transfer::Receive);
    Set(CURLOPT_WRITEDATA, this);
    Set(CURLOPT_HEADERFUNCTION, &Transfer::ReceiveHeader);
    Set(CURLOPT_HEADERDATA, this);
    if (request_.stall_timeout.count() > 0) {
      // libcurl counts whole seconds here, and 0 switches the check off. Rounding up makes 400 ms
      // into 1 s and 1500 ms into 2 s; the byte limit is kept at 1 or more for the same reason.
      const auto seconds = std::chrono::ceil<std::chrono::seconds>(request_.stall_timeout);
      Set(CURLOPT_LOW_SPEED_LIMIT,
          static_cast<long>(std::max<size_t>(request_.stall_bytes_per_second, 1)));
      Set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(seconds.count()));
    }
    if (!ca_file.empty()) {
      Set(CURLOPT_CAINFO, ca_file.c_str());
      // Turns off the default certificate directory, so that only the given file counts.
      Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    if (request_.method == HttpMethod::kPost) {
      // The explicit size lets the body contain zero bytes. libcurl does not copy the data, so it
      // must stay in `request_` until the handle is cleaned up.
      Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
      Set(CURLOPT_POSTFIELDS, request_.body.data());
    }
    // Otherwise libcurl may announce a larger POST with "Expect: 100-continue" and hold the body
    // back for the server's go-ahead.
    headers_ = curl_slist_append(headers_, "Expect:");  // An empty value removes the header.
    for (const auto& [name, value] : request_.headers) {
      headers_ = curl_slist_append(headers_, (name + ": " + value).c_str());
    }
    Set(CURLOPT_HTTPHEADER, headers_);
    return handle_;
  }

  bool stop_requested() const { return stop_.stop_requested(); }

  // Wakes the HTTP thread when a stop is requested of a transfer nobody waits for.
  void WakeOnStop(std::function<void()> wake) { wake_on_stop_.emplace(stop_, std::move(wake)); }

  // True once, when the body was held back and its valve has opened again.
  bool TakeReopened() {
    if (!paused_ || request_.valve == nullptr || request_.valve->shut()) return false;
    // Cleared before the caller unpauses, since unpausing can run Receive at once, which sets it
    // again if the valve has shut in the meantime.
    paused_ = false;
    return true;
  }

  void Finish(CURLcode result) {
    HttpResponse response;
    if (result != CURLE_OK) {
      // A body callback that returns false reaches libcurl as a write error, the same code as a
      // body over the limit. `cancelled_` tells the two apart, so it is asked first.
      response.error = cancelled_ ? HttpError::kCancelled : ErrorOf(result);
      response.error_text = cancelled_ ? "cancelled" : curl_easy_strerror(result);
      // After a refused redirect, the last head received is still the redirect's. That separates
      // this case from a request whose own URL has an unsupported scheme.
      if (result == CURLE_UNSUPPORTED_PROTOCOL && IsRedirect() && StartsSecure(request_.url)) {
        response.error_text = "refused a redirect from https to another scheme";
      }
    } else {
      long status = 0;
      curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
      response.status = static_cast<int>(status);
    }
    // What arrived before a failure is handed over too, with `answered_status` telling what the
    // server said; `status` is set only on success.
    response.body = std::move(body_);
    response.answered_status = answered_status_;
    response.status_text = std::move(status_text_);
    response.headers = std::move(headers_received_);
    done_(std::move(response));
  }

 private:
  template <typename Value>
  void Set(CURLoption option, Value value) {
    curl_easy_setopt(handle_, option, value);
  }

  static size_t Receive(char* data, size_t /*always_one*/, size_t size, void* opaque) {
    auto& self = *static_cast<Transfer*>(opaque);
    if (self.request_.on_body) {
      // The head goes out before the valve is looked at, so the caller learns the status even
      // while the body is held back.
      self.GiveHead();
      if (self.request_.valve != nullptr && self.request_.valve->shut()) {
        // libcurl keeps this chunk and hands it over again once unpaused.
        self.paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      if (self.request_.on_body(std::string_view(data, size))) return size;
      self.cancelled_ = true;
      return CURL_WRITEFUNC_ERROR;
    }
    // Subtracting avoids an overflow in the sum, and `body_` never exceeds the limit. With a limit
    // of 1000 and 900 bytes held, a chunk of 100 fits and one of 101 ends the transfer as
    // kTooLarge.
    if (size > self.request_.max_response_bytes - self.body_.size()) return CURL_WRITEFUNC_ERROR;
    self.body_.append(data, size);
    return size;
  }

  // Once per transfer: at the end of the final answer's head, or with its first chunk.
  void GiveHead() {
    if (head_given_) return;
    head_given_ = true;
    if (request_.on_head) request_.on_head(Head());
  }

  // Whether libcurl goes on to another answer after this head: an interim 1xx, or a redirect it
  // follows.
  bool AnotherAnswerFollows() const {
    // A status line that could not be read leaves 0 and lands here as well; the head is then given
    // with the first chunk.
    if (answered_status_ < 200) return true;
    return request_.follow_redirects && IsRedirect();
  }

  // Whether the last head was a redirect with somewhere to go.
  bool IsRedirect() const {
    const bool redirect = answered_status_ == 301 || answered_status_ == 302 ||
                          answered_status_ == 303 || answered_status_ == 307 ||
                          answered_status_ == 308;
    return redirect && std::ranges::any_of(headers_received_, [](const auto& field) {
             return EqualsIgnoringCase(field.first, "Location");
           });
  }

  HttpResponse Head() const {
    HttpResponse head;
    head.answered_status = answered_status_;
    head.status_text = status_text_;
    head.headers = headers_received_;
    return head;
  }

  // One header line at a time; a status line starts a new answer (after a redirect or a 100).
  static size_t ReceiveHeader(char* data, size_t /*always_one*/, size_t size, void* opaque) {
    auto& self = *static_cast<Transfer*>(opaque);
    const std::string_view line = Trim(std::string_view(data, size));
    if (line.empty()) {
      // The blank line that ends a head.
      if (self.request_.on_body && !self.AnotherAnswerFollows()) self.GiveHead();
      return size;
    }
    if (line.starts_with("HTTP/")) {
      // Drops what an earlier answer left, so the response carries the headers of the last one
      // only.
      self.headers_received_.clear();
      self.answered_status_ = 0;
      self.status_text_.clear();
      const size_t code_at = line.find(' ');
      if (code_at != line.npos) {
        std::string_view rest = line.substr(code_at + 1);
        int status = 0;
        size_t digits = 0;
        // "HTTP/1.1 404 Not Found" gives 404 and "Not Found". "HTTP/2 200" leaves the text empty,
        // and the table below supplies "OK". Fewer than three digits give status 0.
        while (digits < rest.size() && digits < 3 &&
               std::isdigit(static_cast<unsigned char>(rest[digits]))) {
          status = status * 10 + (rest[digits++] - '0');
        }
        self.answered_status_ = digits == 3 ? status : 0;
        self.status_text_ = Trim(rest.substr(digits));
      }
      if (self.status_text_.empty()) self.status_text_ = StandardStatusText(self.answered_status_);
      return size;
    }
    const size_t colon = line.find(':');
    if (colon != line.npos && colon > 0) {
      self.headers_received_.emplace_back(Trim(line.substr(0, colon)),
                                          Trim(line.substr(colon + 1)));
    }
    return size;
  }

  static HttpError ErrorOf(CURLcode result) {
    switch (result) {
      case CURLE_OPERATION_TIMEDOUT:
        return HttpError::kTimedOut;
      case CURLE_WRITE_ERROR:
        return HttpError::kTooLarge;
      case CURLE_ABORTED_BY_CALLBACK:
        return HttpError::kCancelled;
      default:
        return HttpError::kFailed;
    }
  }

  const HttpRequest request_;
  const HttpCallback done_;
  const std::stop_token stop_;
  CURL* handle_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string body_;
  bool cancelled_ = false;
  bool head_given_ = false;
  bool paused_ = false;
  std::optional<std::stop_callback<std::function<void()>>> wake_on_stop_;
  int answered_status_ = 0;
  std::string status_text_;
  std::vector<std::pair<std::string, std::string>> headers_received_;
};

// The thread that drives every transfer. The object is never destroyed, so that a request made
// while the process exits is simply dropped.
class HttpWorker {
 public:
  static HttpWorker& Get() {
    static auto* const worker = new HttpWorker;
    return *worker;
  }

  void Add(std::unique_ptr<Transfer> transfer) {
    const std::lock_guard lock(mutex_);
    // Destroying the transfer destroys its callback uncalled. For SendHttp that breaks the promise
    // and so ends the wait.
    if (exiting_) return;
    waiting_.push_back(std::move(transfer));
    // Started under the mutex, so that two first requests cannot both start a thread.
    if (!thread_.joinable()) thread_ = os::Thread("http_client", [this] { Run(); });
    Wake();
  }

  // May be called from any thread. A wake-up that comes while the loop is busy makes its next poll
  // return at once, so it is not lost.
  void Wake() { curl_multi_wakeup(multi_); }

  void SetCaFile(std::string path) {
    // The path is read when a transfer starts; those already running keep the one they began with.
    const std::lock_guard lock(mutex_);
    ca_file_ = std::move(path);
  }

 private:
  HttpWorker() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    // Registered after the TLS library's own clean-up, and therefore run before it.
    std::atexit([] { Get().Exit(); });
  }

  void Exit() {
    {
      const std::lock_guard lock(mutex_);
      exiting_ = true;
    }
    // The mutex is free again by now, because the HTTP thread needs it to see `exiting_` before it
    // can be joined.
    Wake();
    thread_.Join();
  }

  void Run() {
    while (StartWaitingTransfers()) {
      ResumeReopenedTransfers();
      int still_running = 0;
      curl_multi_perform(multi_, &still_running);
      FinishEndedTransfers();
      // Sleeps until a socket is ready, a libcurl timer is due, Wake is called or 60 seconds have
      // passed.
      curl_multi_poll(multi_, nullptr, 0, kIdleWaitMs, nullptr);
    }
    // Handles have to leave the multi handle before clearing the map cleans them up.
    for (const auto& [handle, transfer] : running_) curl_multi_remove_handle(multi_, handle);
    running_.clear();
  }

  // False once the process is exiting.
  bool StartWaitingTransfers() {
    std::unique_lock lock(mutex_);
    // The queue is emptied even at exit, so that transfers which never started are destroyed too
    // and their waiting callers released.
    auto transfers = std::exchange(waiting_, {});
    if (exiting_) return false;
    const std::string ca_file = ca_file_;
    // Finish below runs a caller's callback, which may send another request. Add takes this same
    // mutex, so holding it would deadlock.
    lock.unlock();

    for (auto& transfer : transfers) {
      CURL* handle = transfer->Prepare(ca_file);
      if (handle != nullptr && curl_multi_add_handle(multi_, handle) == CURLM_OK) {
        running_.emplace(handle, std::move(transfer));
      } else {
        transfer->Finish(CURLE_OUT_OF_MEMORY);
      }
    }
    return true;
  }

  void ResumeReopenedTransfers() {
    for (const auto& [handle, transfer] : running_) {
      if (transfer->TakeReopened()) curl_easy_pause(handle, CURLPAUSE_CONT);
    }
  }

  void FinishEndedTransfers() {
    int messages_left = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi_, &messages_left)) {
      // The message does not survive the removal of its handle in Finish, so the result is passed
      // by value.
      if (message->msg == CURLMSG_DONE) Finish(message->easy_handle, message->data.result);
    }
    // Ended transfers have left the map by now, so a stop that comes after completion does not
    // turn a finished answer into a cancelled one.
    for (auto next = running_.begin(); next != running_.end();) {
      // The iterator moves on before Finish removes the entry; a std::map keeps its other
      // iterators valid.
      const auto& [handle, transfer] = *next++;
      if (transfer->stop_requested()) Finish(handle, CURLE_ABORTED_BY_CALLBACK);
    }
  }

  void Finish(CURL* handle, CURLcode result) {
    curl_multi_remove_handle(multi_, handle);
    // Taken out rather than erased: the entry is gone from the map before the callback runs, while
    // the transfer lives until it returns.
    running_.extract(handle).mapped()->Finish(result);
  }

  CURLM* multi_ = nullptr;
  std::map<CURL*, std::unique_ptr<Transfer>> running_;  // HTTP thread only.

  std::mutex mutex_;
  std::vector<std::unique_ptr<Transfer>> waiting_;
  std::string ca_file_;
  bool exiting_ = false;
  os::Thread thread_;
};

}  // namespace

void HttpBodyValve::Open() {
  // Opened before the wake-up. The other way round, the HTTP thread could find the valve still
  // shut and go back to sleep.
  shut_ = false;
  HttpWorker::Get().Wake();
}

void SendHttpAsync(HttpRequest request, HttpCallback done, std::stop_token stop) {
  auto transfer = std::make_unique<Transfer>(std::move(request), std::move(done), stop);
  // With a stop already requested, the wake runs here, before the transfer is queued. Add wakes
  // the thread again, and the first round ends the transfer as cancelled.
  if (stop.stop_possible()) transfer->WakeOnStop([] { HttpWorker::Get().Wake(); });
  HttpWorker::Get().Add(std::move(transfer));
}

// Must not be called from a callback on the HTTP thread, which would then wait for itself.
HttpResponse SendHttp(HttpRequest request, std::stop_token stop) {
  auto promise = std::make_shared<std::promise<HttpResponse>>();
  std::future<HttpResponse> response = promise->get_future();
  // The callback becomes the promise's only owner. If the transfer is destroyed without finishing,
  // the promise breaks and get() throws std::future_error.
  HttpCallback done = [promise = std::move(promise)](HttpResponse result) {
    promise->set_value(std::move(result));
  };
  HttpWorker::Get().Add(std::make_unique<Transfer>(std::move(request), std::move(done), stop));

  const std::stop_callback wake_on_stop(stop, [] { HttpWorker::Get().Wake(); });
  try {
    return response.get();
  } catch (const std::future_error&) {
    return Cancelled();  // The transfer was abandoned because the process is exiting.
  }
}

const std::string* HttpResponse::Header(std::string_view name) const {
  // Gives the first field of that name, or null. The pointer refers into `headers` and lasts no
  // longer than the response.
  for (const auto& [field, value] : headers) {
    if (EqualsIgnoringCase(field, name)) return &value;
  }
  return nullptr;
}

void SetHttpCaFile(std::string path) { HttpWorker::Get().SetCaFile(std::move(path)); }

}  // namespace platform
