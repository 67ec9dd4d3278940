#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "effects/drover/drover_log.h"
#include "effects/drover/network_connector.h"
#include "platform/http_client.h"

namespace drover {
namespace {

constexpr char kSource[] = "network_connector_apple";
constexpr int kStatusBadRequest = 400;
constexpr int kStatusOk = 200;
constexpr int kStatusPartial = 206;

std::string Lower(std::string text) {
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Only http and https URLs with a host and no blanks or control characters are sent.
bool IsValidUrl(const std::string& url) {
  const std::string lower = Lower(url);
  size_t host = 0;
  if (lower.starts_with("http://")) {
    host = 7;
  } else if (lower.starts_with("https://")) {
    host = 8;
  } else {
    return false;
  }
  if (url.size() <= host || url[host] == '/') return false;
  return std::ranges::none_of(url, [](unsigned char c) { return c <= ' ' || c == 0x7F; });
}

}  // namespace

NetworkConnectorApple::NetworkConnectorApple(const std::string& url) : url_(url) {
  DROVER_LOGI(kSource, "NetworkConnectorApple::NetworkConnectorApple");
}

NetworkConnectorApple::~NetworkConnectorApple() = default;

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
    response_code_ = kStatusBadRequest;
    last_error_ = "request url is empty";
    return;
  }
  if (!IsValidUrl(url_)) {
    response_code_ = kStatusBadRequest;
    last_error_ = "request url is invalid: " + url_;
    return;
  }
  response_headers_.clear();
  response_code_ = 0;
  last_error_.clear();
  body_.clear();
  has_body_ = false;
  read_position_ = 0;

  const unsigned stall_seconds = read_timeout_ + connect_timeout_ == 0
                                     ? kDefaultStallSeconds
                                     : read_timeout_ + connect_timeout_;
  platform::HttpRequest request{
      .method = get ? platform::HttpMethod::kGet : platform::HttpMethod::kPost,
      .url = url_,
      .headers = {request_headers_.begin(), request_headers_.end()},
      .timeout = std::chrono::milliseconds(0),
      .max_response_bytes = kMaxBodyBytes,
      .follow_redirects = true,
      .stall_timeout = std::chrono::seconds(stall_seconds)};
  platform::HttpResponse response = platform::SendHttp(std::move(request));

  if (response.answered_status != 0) {
    // An answer arrived; a cut in its body leaves the bytes so far and no error.
    response_code_ = response.answered_status;
    if (response_code_ != kStatusOk && response_code_ != kStatusPartial) {
      last_error_ = response.status_text;
    }
    for (auto& [name, value] : response.headers) {
      response_headers_.try_emplace(Lower(name), std::move(value));
    }
    has_body_ = true;
  } else if (response.error != platform::HttpError::kNone) {
    response_code_ = kStatusBadRequest;
    last_error_ = response.error_text;
  } else {
    response_code_ = kStatusOk;
  }
  body_ = std::move(response.body);
  has_body_ = has_body_ || !body_.empty();
}

int NetworkConnectorApple::Read(char* buffer, unsigned length) {
  if (!has_body_) return -1;
  if (read_position_ >= body_.size()) return 0;
  const size_t count = std::min<size_t>(length, body_.size() - read_position_);
  std::memcpy(buffer, body_.data() + read_position_, count);
  read_position_ += count;
  return static_cast<int>(count);
}

}  // namespace drover
