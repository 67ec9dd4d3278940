#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>

#include "os/thread.h"

namespace platform {
namespace {

constexpr int kIdleWaitMs = 60'000;
constexpr long kMaxRedirects = 5;

void WakeHttpWorker();

HttpResponse Cancelled() { return {.error = HttpError::kCancelled, .error_text = "cancelled"}; }

// One request with the libcurl state that carries it.
class Transfer {
 public:
  Transfer(HttpRequest request, HttpCallback done, std::stop_token stop)
      : request_(std::move(request)),
        done_(std::move(done)),
        stop_(std::move(stop)),
        wake_on_stop_(stop_, [] { WakeHttpWorker(); }) {}
  ~Transfer() {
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
    Set(CURLOPT_FOLLOWLOCATION, long{request_.follow_redirects});
    Set(CURLOPT_MAXREDIRS, kMaxRedirects);
    Set(CURLOPT_TIMEOUT_MS, static_cast<long>(request_.timeout.count()));
    if (request_.stall_timeout.count() > 0) {
      Set(CURLOPT_LOW_SPEED_LIMIT, 1L);
      Set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(request_.stall_timeout.count()));
    }
    Set(CURLOPT_NOSIGNAL, 1L);
    Set(CURLOPT_QUICK_EXIT, 1L);  // Never wait for a name lookup that hangs.
    Set(CURLOPT_WRITEFUNCTION, &Transfer::Receive);
    Set(CURLOPT_WRITEDATA, this);
    Set(CURLOPT_HEADERFUNCTION, &Transfer::ReceiveHeader);
    Set(CURLOPT_HEADERDATA, this);
    if (!ca_file.empty()) {
      Set(CURLOPT_CAINFO, ca_file.c_str());
      Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    if (request_.method == HttpMethod::kPost) {
      Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
      Set(CURLOPT_POSTFIELDS, request_.body.data());
    }
    headers_ = curl_slist_append(headers_, "Expect:");  // An empty value removes the header.
    for (const auto& [name, value] : request_.headers) {
      headers_ = curl_slist_append(headers_, (name + ": " + value).c_str());
    }
    Set(CURLOPT_HTTPHEADER, headers_);
    return handle_;
  }

  bool stop_requested() const { return stop_.stop_requested(); }

  void Finish(CURLcode result) {
    HttpResponse response{.head_status = head_status_,
                          .body = std::move(body_),
                          .headers = std::move(response_headers_)};
    if (result != CURLE_OK) {
      response.error = ErrorOf(result);
      response.error_text = curl_easy_strerror(result);
    } else {
      long status = 0;
      curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
      response.status = static_cast<int>(status);
    }
    done_(std::move(response));
  }

 private:
  template <typename Value>
  void Set(CURLoption option, Value value) {
    curl_easy_setopt(handle_, option, value);
  }

  static size_t Receive(char* data, size_t /*always_one*/, size_t size, void* opaque) {
    auto& self = *static_cast<Transfer*>(opaque);
    if (size > self.request_.max_response_bytes - self.body_.size()) return CURL_WRITEFUNC_ERROR;
    self.body_.append(data, size);
    if (self.request_.progress) {
      curl_off_t expected = -1;
      curl_easy_getinfo(self.handle_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
      self.request_.progress(self.body_.size(), expected);
    }
    return size;
  }

  // One header line at a time; a status line starts the fields of a new answer (after a
  // redirect or an interim answer).
  static size_t ReceiveHeader(char* data, size_t /*always_one*/, size_t size, void* opaque) {
    auto& self = *static_cast<Transfer*>(opaque);
    std::string_view line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      self.response_headers_.clear();
      self.head_status_ = 0;
      const size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        const std::string_view code = line.substr(space + 1, 3);
        std::from_chars(code.data(), code.data() + code.size(), self.head_status_);
      }
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      self.response_headers_.emplace_back(line.substr(0, colon), value);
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
  const std::stop_callback<void (*)()> wake_on_stop_;
  CURL* handle_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string body_;
  int head_status_ = 0;
  std::vector<std::pair<std::string, std::string>> response_headers_;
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
    if (exiting_) return;
    waiting_.push_back(std::move(transfer));
    if (!thread_.joinable()) thread_ = os::Thread("http_client", [this] { Run(); });
    Wake();
  }

  void Wake() { curl_multi_wakeup(multi_); }

  void SetCaFile(std::string path) {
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
    Wake();
    thread_.Join();
  }

  void Run() {
    while (StartWaitingTransfers()) {
      int still_running = 0;
      curl_multi_perform(multi_, &still_running);
      FinishEndedTransfers();
      curl_multi_poll(multi_, nullptr, 0, kIdleWaitMs, nullptr);
    }
    for (const auto& [handle, transfer] : running_) curl_multi_remove_handle(multi_, handle);
    running_.clear();
  }

  // False once the process is exiting.
  bool StartWaitingTransfers() {
    std::unique_lock lock(mutex_);
    auto transfers = std::exchange(waiting_, {});
    if (exiting_) return false;
    const std::string ca_file = ca_file_;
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

  void FinishEndedTransfers() {
    int messages_left = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi_, &messages_left)) {
      if (message->msg == CURLMSG_DONE) Finish(message->easy_handle, message->data.result);
    }
    for (auto next = running_.begin(); next != running_.end();) {
      const auto& [handle, transfer] = *next++;
      if (transfer->stop_requested()) Finish(handle, CURLE_ABORTED_BY_CALLBACK);
    }
  }

  void Finish(CURL* handle, CURLcode result) {
    curl_multi_remove_handle(multi_, handle);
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

void WakeHttpWorker() { HttpWorker::Get().Wake(); }

}  // namespace

void SendHttpAsync(HttpRequest request, HttpCallback done, std::stop_token stop) {
  HttpWorker::Get().Add(
      std::make_unique<Transfer>(std::move(request), std::move(done), std::move(stop)));
}

HttpResponse SendHttp(HttpRequest request, std::stop_token stop) {
  auto promise = std::make_shared<std::promise<HttpResponse>>();
  std::future<HttpResponse> response = promise->get_future();
  HttpCallback done = [promise = std::move(promise)](HttpResponse result) {
    promise->set_value(std::move(result));
  };
  HttpWorker::Get().Add(std::make_unique<Transfer>(std::move(request), std::move(done), stop));
  try {
    return response.get();
  } catch (const std::future_error&) {
    return Cancelled();  // The transfer was abandoned because the process is exiting.
  }
}

void SetHttpCaFile(std::string path) { HttpWorker::Get().SetCaFile(std::move(path)); }

std::string HttpResponse::Header(std::string_view name) const {
  const auto same = [name](const auto& field) {
    return std::ranges::equal(field.first, name, [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) ==
             std::tolower(static_cast<unsigned char>(b));
    });
  };
  const auto found = std::ranges::find_if(headers, same);
  return found == headers.end() ? std::string() : found->second;
}

std::string_view HttpStatusText(int status) {
  static constexpr std::pair<int, std::string_view> kTexts[] = {
      {100, "continue"},
      {101, "switching protocols"},
      {200, "no error"},
      {201, "created"},
      {202, "accepted"},
      {203, "non-authoritative information"},
      {204, "no content"},
      {205, "reset content"},
      {206, "partial content"},
      {300, "multiple choices"},
      {301, "moved permanently"},
      {302, "found"},
      {303, "see other"},
      {304, "not modified"},
      {305, "use proxy"},
      {307, "temporary redirect"},
      {308, "permanent redirect"},
      {400, "bad request"},
      {401, "unauthorized"},
      {402, "payment required"},
      {403, "forbidden"},
      {404, "not found"},
      {405, "method not allowed"},
      {406, "unacceptable"},
      {407, "proxy authentication required"},
      {408, "request timed out"},
      {409, "conflict"},
      {410, "no longer exists"},
      {411, "length required"},
      {412, "precondition failed"},
      {413, "request too large"},
      {414, "requested URL too long"},
      {415, "unsupported media type"},
      {416, "requested range not satisfiable"},
      {417, "expectation failed"},
      {429, "too many requests"},
      {500, "internal server error"},
      {501, "unimplemented"},
      {502, "bad gateway"},
      {503, "service unavailable"},
      {504, "gateway timed out"},
      {505, "unsupported version"},
  };
  const auto found = std::ranges::find(kTexts, status, &std::pair<int, std::string_view>::first);
  return found == std::end(kTexts) ? std::string_view() : found->second;
}

}  // namespace platform
