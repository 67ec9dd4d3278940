#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "effects/drover/drover_log.h"
#include "effects/drover/network_connector.h"
#include "platform/http_client.h"

namespace drover {
namespace {

constexpr char kSource[] = "network_connector_apple";

std::string Lower(std::string text) {
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Only http and https URLs with a host and no blanks or control characters are sent.
bool IsValidUrl(const std::string& url) {
  static constexpr std::string_view kPlain = "http://";
  static constexpr std::string_view kSecure = "https://";
  const std::string lower = Lower(url);
  size_t host = 0;
  if (lower.starts_with(kPlain)) {
    host = kPlain.size();
  } else if (lower.starts_with(kSecure)) {
    host = kSecure.size();
  } else {
    return false;
  }
  if (url.size() <= host || url[host] == '/') return false;
  return std::ranges::none_of(url, [](unsigned char c) { return c <= ' ' || c == 0x7F; });
}

}  // namespace

// What the HTTP thread hands over to the reading thread.
struct NetworkConnectorApple::Stream {
  std::mutex mutex;
  std::condition_variable changed;
  bool head = false;   // The answer's head arrived, with the first chunk of its body.
  bool ended = false;  // `response` is the whole outcome.
  platform::HttpResponse response;
  std::deque<std::string> chunks;
  size_t front_used = 0;  // Bytes of the first chunk already read.
  size_t queued = 0;
  size_t received = 0;
  const std::shared_ptr<platform::HttpBodyValve> valve =
      std::make_shared<platform::HttpBodyValve>();
  std::stop_source stop;

  void OnHead(const platform::HttpResponse& answer) {
    const std::lock_guard lock(mutex);
    head = true;
    response = answer;
    changed.notify_all();
  }
  bool OnBody(std::string_view chunk) {
    const std::lock_guard lock(mutex);
    if (stop.stop_requested() || chunk.size() > kMaxBodyBytes - received) return false;
    received += chunk.size();
    queued += chunk.size();
    chunks.emplace_back(chunk);
    if (queued >= kMaxQueuedBytes) valve->Shut();
    changed.notify_all();
    return true;
  }
  void OnEnd(platform::HttpResponse outcome) {
    const std::lock_guard lock(mutex);
    ended = true;
    response = std::move(outcome);
    changed.notify_all();
  }
  void Cancel() {
    stop.request_stop();
    valve->Open();
  }
};

NetworkConnectorApple::NetworkConnectorApple(const std::string& url) : url_(url) {
  DROVER_LOGI(kSource, "NetworkConnectorApple::NetworkConnectorApple");
}

NetworkConnectorApple::~NetworkConnectorApple() { Release(); }

void NetworkConnectorApple::Release() {
  if (stream_) stream_->Cancel();
}

void NetworkConnectorApple::SetHeader(const std::string& name, const std::string& value) {
  if (name.empty() || value.empty()) return;
  request_headers_[name] = value;
}

std::string NetworkConnectorApple::GetHeader(const std::string& name) {
  if (name.empty()) return {};
  const auto found = response_headers_.find(Lower(name));
  return found == response_headers_.end() ? std::string() : found->second;
}

void NetworkConnectorApple::Connect(bool get) {
  if (url_.empty()) {
    response_code_ = kHttpStatusBadRequest;
    last_error_ = "request url is empty";
    return;
  }
  if (!IsValidUrl(url_)) {
    response_code_ = kHttpStatusBadRequest;
    last_error_ = "request url is invalid: " + url_;
    return;
  }
  Release();
  response_headers_.clear();
  response_code_ = 0;
  last_error_.clear();
  has_body_ = false;
  stream_ = std::make_shared<Stream>();

  // The request's one time limit, as the platform clients have it: for reaching the server (its
  // TLS handshake included) and for every stretch after at under the download's stall floor.
  const auto limit = std::chrono::seconds(read_timeout_ + connect_timeout_ == 0
                                              ? kDefaultStallSeconds
                                              : read_timeout_ + connect_timeout_);
  const std::shared_ptr<Stream> stream = stream_;
  platform::HttpRequest request{
      .method = get ? platform::HttpMethod::kGet : platform::HttpMethod::kPost,
      .url = url_,
      .headers = {request_headers_.begin(), request_headers_.end()},
      .timeout = std::chrono::milliseconds(0),
      .connect_timeout = limit,
      .follow_redirects = true,
      .stall_timeout = limit,
      .stall_bytes_per_second = platform::kDownloadStallBytesPerSecond,
      .on_body = [stream](std::string_view chunk) { return stream->OnBody(chunk); },
      .on_head = [stream](const platform::HttpResponse& head) { stream->OnHead(head); },
      .valve = stream->valve};
  platform::SendHttpAsync(
      std::move(request),
      [stream](platform::HttpResponse outcome) { stream->OnEnd(std::move(outcome)); },
      stream->stop.get_token());

  std::unique_lock lock(stream->mutex);
  stream->changed.wait(lock, [&] { return stream->head || stream->ended; });
  const platform::HttpResponse& response = stream->response;
  if (!stream->head && response.error != platform::HttpError::kNone) {
    // Ended before a final answer: refused by the client (a redirect from https to plain http,
    // whose own answer came) or never answered.
    response_code_ = kHttpStatusBadRequest;
    last_error_ = response.error_text;
  } else if (response.answered_status != 0) {
    // An answer arrived; a cut in its body leaves the bytes so far and no error.
    response_code_ = response.answered_status;
    if (response_code_ != kHttpStatusOk && response_code_ != kHttpStatusPartial) {
      last_error_ = response.status_text;
    }
    for (const auto& [name, value] : response.headers) {
      response_headers_.try_emplace(Lower(name), value);
    }
    has_body_ = true;
  } else {
    response_code_ = kHttpStatusOk;
  }
  has_body_ = has_body_ || stream->queued > 0;
}

int NetworkConnectorApple::Read(char* buffer, unsigned length) {
  if (!has_body_ || !stream_) return -1;
  Stream& stream = *stream_;
  const size_t wanted = std::min<size_t>(length, kMaxQueuedBytes);
  std::unique_lock lock(stream.mutex);
  stream.changed.wait(lock, [&] { return stream.ended || stream.queued >= wanted; });
  size_t count = 0;
  while (count < length && !stream.chunks.empty()) {
    const std::string& front = stream.chunks.front();
    const size_t n = std::min<size_t>(length - count, front.size() - stream.front_used);
    std::memcpy(buffer + count, front.data() + stream.front_used, n);
    count += n;
    stream.front_used += n;
    stream.queued -= n;
    if (stream.front_used == front.size()) {
      stream.chunks.pop_front();
      stream.front_used = 0;
    }
  }
  if (stream.valve->shut() && stream.queued < kMaxQueuedBytes / 2) stream.valve->Open();
  // Past the body's last byte, a transfer that failed says why: without it, a body that announced
  // no length and was cut would pass for whole.
  const platform::HttpError ending = stream.response.error;
  if (count == 0 && stream.ended && ending != platform::HttpError::kNone &&
      ending != platform::HttpError::kCancelled) {
    last_error_ = stream.response.error_text;
  }
  return static_cast<int>(count);
}

}  // namespace drover
