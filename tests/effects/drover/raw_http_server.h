// A loopback HTTP server that answers each request with the raw bytes a script gives, so that it
// can say what an honest server never would: stall, cut, lie about lengths and checksums, or
// answer a range with the whole object. Optionally over TLS, with a self-signed certificate.

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nexo::test {

// Bytes of a fixed pseudo-random sequence.
std::string Blob(size_t size);

// One request as it arrived.
struct RawRequest {
  std::string head;                  // Request line and header fields.
  std::optional<size_t> range_from;  // The offset of its range, if it had one.
};

// What the server sends for one request, and whether it then holds the connection open.
struct RawAnswer {
  std::string bytes;
  bool hold = false;
  // Sent after `bytes` without being held whole: `repeat` this many times.
  std::shared_ptr<const std::string> repeat;
  size_t repeats = 0;
  // When set: after all that, one more byte each `drip` until the server stops or the client
  // hangs up.
  std::chrono::milliseconds drip{0};
  // Ends the connection with a reset instead of a close.
  bool reset = false;
};

// The head of an answer; every answer closes its connection.
std::string RawHead(int status, const std::vector<std::pair<std::string, std::string>>& headers);

class RawServer {
 public:
  using Script = std::function<RawAnswer(int index, const RawRequest&)>;
  enum class Scheme { kHttp, kHttps };

  explicit RawServer(Script script, Scheme scheme = Scheme::kHttp);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  // "http://127.0.0.1:PORT/path"; the scheme is always http, as callers that rewrite it expect.
  std::string Url(const std::string& path) const;
  // With kHttps: the self-signed certificate, for platform::SetHttpCaFile.
  std::string CaFile() const;
  int Requests() const { return requests_.load(); }

 private:
  struct Tls;
  struct Link;

  void AcceptLoop();
  void Serve(int fd);

  const Script script_;
  std::unique_ptr<Tls> tls_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::atomic<int> requests_ = 0;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<int> open_;
  std::vector<std::thread> handlers_;
};

}  // namespace nexo::test
