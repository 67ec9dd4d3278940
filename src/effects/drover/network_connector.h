// The blocking HTTP exchange a transfer needs: set headers, connect, then read the status, the
// response headers, the body and the last error. One transfer thread uses a connector at a time.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace drover {

// The HTTP statuses that the transfers tell apart.
inline constexpr int kHttpStatusOk = 200;
inline constexpr int kHttpStatusPartial = 206;
inline constexpr int kHttpStatusBadRequest = 400;
inline constexpr int kHttpStatusPreconditionFailed = 412;

class AbstractNetworkConnector {
 public:
  virtual void SetConnectTimeout(unsigned seconds) = 0;
  // Seconds of a body slower than the download's stall floor (a silence, or a trickle) before the
  // transfer is given up.
  virtual void SetReadTimeout(unsigned seconds) = 0;
  virtual void SetHeader(const std::string& name, const std::string& value) = 0;
  // The response header of that name, compared without case; empty when absent.
  virtual std::string GetHeader(const std::string& name) = 0;
  // GET when `get`, else POST; returns once the answer's head is in, or the transfer ended.
  virtual void Connect(bool get) = 0;
  virtual int GetResponseCode() = 0;
  // Bytes copied; 0 at the end of the body, -1 when there is no body.
  virtual int Read(char* buffer, unsigned length) = 0;
  virtual std::string GetLastError() = 0;
  virtual void Release() = 0;

 protected:
  ~AbstractNetworkConnector() = default;
};

// The connector over the platform's HTTP client. `Connect` returns once the answer's head has
// arrived (or the transfer ended without one); the body then streams through a queue of at most
// kMaxQueuedBytes, the transfer held back while the queue is full, so that memory stays bounded
// whatever the body's length. Bodies end after kMaxBodyBytes. When a transfer is cut after the
// answer's head arrived, the bytes received until then are the body, so that the caller finds
// the file short and resumes from there; the read after the last of them gives nothing and sets
// the transfer's error, which also fails a body that announced no length. The two time limits add
// up to one, as with platform clients: the most that reaching the server (its TLS handshake
// included) may take, and the longest the body may then run at under
// `platform::kDownloadStallBytesPerSecond` (a drip that would never end otherwise). With neither
// set, as the downloader leaves them, it is kDefaultStallSeconds, the usual limit of platform
// clients, rather than a slot held for ever by a server that stops answering. Dropping the
// connector, or `Release`, ends a transfer still running.
class NetworkConnectorApple final : public AbstractNetworkConnector {
 public:
  static constexpr size_t kMaxBodyBytes = 0x7FFF'FFFF;
  static constexpr size_t kMaxQueuedBytes = size_t{1} << 20;
  static constexpr unsigned kDefaultStallSeconds = 60;

  explicit NetworkConnectorApple(const std::string& url);
  ~NetworkConnectorApple();
  NetworkConnectorApple(const NetworkConnectorApple&) = delete;
  NetworkConnectorApple& operator=(const NetworkConnectorApple&) = delete;

  void SetConnectTimeout(unsigned seconds) override { connect_timeout_ = seconds; }
  void SetReadTimeout(unsigned seconds) override { read_timeout_ = seconds; }
  void SetHeader(const std::string& name, const std::string& value) override;
  std::string GetHeader(const std::string& name) override;
  void Connect(bool get) override;
  int GetResponseCode() override { return response_code_; }
  // Blocks until `length` bytes (or the queue's worth) are in, or the body has ended.
  int Read(char* buffer, unsigned length) override;
  std::string GetLastError() override { return last_error_; }
  void Release() override;

 private:
  struct Stream;

  std::string url_;
  unsigned connect_timeout_ = 0;
  unsigned read_timeout_ = 0;
  int response_code_ = 0;
  std::map<std::string, std::string> request_headers_;
  std::map<std::string, std::string> response_headers_;  // Names in lower case.
  std::string last_error_;
  bool has_body_ = false;
  std::shared_ptr<Stream> stream_;
};

}  // namespace drover
