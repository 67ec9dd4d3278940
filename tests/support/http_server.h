#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nexo::test {

// A web server on a free loopback port that records every request and answers from a function.
class HttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;  // Path and query, as sent.
    std::string path;
    std::map<std::string, std::string> query;  // Decoded.
    std::map<std::string, std::string> headers;
    std::string body;  // As sent, also for a multipart form.
  };
  struct Reply {
    int status = 200;
    std::string body;
    bool silent = false;  // Holds the connection open and says nothing.
    std::vector<std::pair<std::string, std::string>> headers;
    // Announces the whole body but closes the connection after this many bytes of it.
    std::optional<size_t> cut_after;
  };
  enum class Scheme { kHttp, kHttps };
  // Runs on the server's threads.
  using Handler = std::function<Reply(const Request&)>;

  explicit HttpServer(Handler handler, Scheme scheme = Scheme::kHttp);
  ~HttpServer();

  std::string Host() const;  // "127.0.0.1:PORT"
  std::string Url(const std::string& path = "") const;
  // With kHttps: the self-signed certificate, for platform::SetHttpCaFile.
  std::string CaFile() const;
  std::vector<Request> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nexo::test
