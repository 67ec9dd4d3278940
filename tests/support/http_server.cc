/*
 * Runs a real HTTP or HTTPS server on loopback and answers each GET or POST with what the test's
 * handler returns. A request first passes KeepBodyAsSent, then Serve, which records it, calls the
 * handler and turns the reply into a response. The server's threads and the test share the list of
 * requests, under a mutex, and the `stopping` flag, which releases replies held back on purpose.
 */
#include "support/http_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/files.h"
#include "support/subprocess.h"
#include "support/wait.h"

namespace nexo::test {
namespace {

constexpr char kLoopback[] = "127.0.0.1";
constexpr char kContentType[] = "Content-Type";
constexpr char kSentContentType[] = "Sent-Content-Type";

// The certificate is self-signed and names the IP address, so a client that takes it as its CA
// file can verify the server.
void MakeCertificate(const std::string& certificate, const std::string& key) {
  const ProcessResult result =
      RunProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                  "-nodes", "-subj", "/CN=test", "-addext", "subjectAltName=IP:127.0.0.1", "-out",
                  certificate, "-keyout", key});
  if (result.exit_code != 0) throw std::runtime_error("openssl: " + result.err);
}

// Hides the content type from the server, which would otherwise take forms apart, and the
// ranges asked for, which the handler answers itself.
httplib::Server::HandlerResponse KeepBodyAsSent(const httplib::Request& request,
                                                httplib::Response&) {
  // The hook gets a const request, yet must change it before the body is read. The type is kept
  // under another name, from which Serve restores it.
  auto& headers = const_cast<httplib::Headers&>(request.headers);
  if (auto entry = headers.extract(kContentType)) headers.emplace(kSentContentType, entry.mapped());
  const_cast<httplib::Ranges&>(request.ranges).clear();
  return httplib::Server::HandlerResponse::Unhandled;
}

}  // namespace

struct HttpServer::Impl {
  void Serve(const httplib::Request& raw, httplib::Response& response) {
    Request request{raw.method,
                    raw.target,
                    raw.path,
                    {raw.params.begin(), raw.params.end()},
                    {raw.headers.begin(), raw.headers.end()},
                    raw.body};
    if (auto entry = request.headers.extract(kSentContentType)) {
      request.headers[kContentType] = entry.mapped();
    }
    {
      // Held only while recording, so a slow or silent handler does not block Requests().
      const std::lock_guard lock(mutex);
      requests.push_back(request);
    }
    const Reply reply = handler(request);
    // Holds the connection without an answer until the destructor sets the flag.
    if (reply.silent) stopping.wait(false);
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) response.set_header(name, value);
    if (!reply.cut_after) {
      response.body = reply.body;
      return;
    }
    // The full size is announced but only `cut` bytes go out. With a body of 10 and a cut at 4,
    // the first call writes 4 bytes, and the next, at offset 4, returns false, which breaks the
    // transfer off.
    const size_t cut = std::min(*reply.cut_after, reply.body.size());
    response.set_content_provider(
        reply.body.size(), "application/octet-stream",
        [body = reply.body, cut](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset < cut) sink.write(body.data() + offset, cut - offset);
          return offset >= cut ? false : true;
        });
  }

  Handler handler;
  Scheme scheme;
  TempDir dir;
  std::unique_ptr<httplib::Server> server;
  int port = 0;
  std::thread thread;
  std::atomic<bool> stopping = false;
  std::mutex mutex;
  std::vector<Request> requests;
};

HttpServer::HttpServer(Handler handler, Scheme scheme) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->scheme = scheme;
  if (scheme == Scheme::kHttps) {
    const std::string key = impl_->dir.File("key.pem");
    // The files must exist before SSLServer is built, since it loads them in its constructor.
    MakeCertificate(CaFile(), key);
    impl_->server = std::make_unique<httplib::SSLServer>(CaFile().c_str(), key.c_str());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  httplib::Server& server = *impl_->server;
  const httplib::Server::Handler serve = std::bind_front(&Impl::Serve, impl_.get());
  server.set_pre_routing_handler(KeepBodyAsSent).Get(".*", serve).Post(".*", serve);
  // One request per connection, so each further request has to connect anew.
  server.set_keep_alive_max_count(1).set_read_timeout(kPatience);
  server.set_keep_alive_timeout(kPatience.count());
  server.set_socket_options([](int) {});  // Without port reuse, no other test can share the port.
  // Binding comes before the thread starts, so the port is already known and fixed.
  impl_->port = server.bind_to_any_port(kLoopback);
  impl_->thread = std::thread([&server] { server.listen_after_bind(); });
  if (!WaitUntil([&] { return server.is_running(); })) throw std::runtime_error("no web server");
}

HttpServer::~HttpServer() {
  // The flag goes up before the server stops: a silent reply still waiting would keep join from
  // returning.
  impl_->stopping = true;
  impl_->stopping.notify_all();
  impl_->server->stop();
  impl_->thread.join();
}

std::string HttpServer::Host() const {
  return std::string(kLoopback) + ":" + std::to_string(impl_->port);
}

std::string HttpServer::Url(const std::string& path) const {
  return (impl_->scheme == Scheme::kHttps ? "https://" : "http://") + Host() + path;
}

// Under plain HTTP this path names no file.
std::string HttpServer::CaFile() const { return impl_->dir.File("certificate.pem"); }

std::vector<HttpServer::Request> HttpServer::Requests() const {
  // Returns a copy, as requests may still arrive.
  const std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace nexo::test
