/*
 * Runs a one-thread-per-connection server on a loopback socket and answers each request with
 * whatever bytes a script returns. The constructor starts an acceptor thread, which registers each
 * socket in `open_` and starts a handler that reads one request, plays the answer and closes.
 * `mutex_` guards `stopping_`, `open_` and the growth of `handlers_`, and `stopped_` wakes
 * handlers that hold or drip. Destruction sets the flag, shuts the sockets down and then joins the
 * acceptor before the handlers.
 */
#include "effects/drover/raw_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "support/files.h"
#include "support/subprocess.h"

namespace nexo::test {
namespace {

// Bounds one write, which also keeps the length within the `int` that SSL_write takes.
constexpr size_t kPiece = 64 << 10;

}  // namespace

// The state wraps modulo 2^32 and its top byte is emitted, so the first byte is 5 (state
// 87628868). The seed is fixed, so a shorter blob is a prefix of a longer one.
std::string Blob(size_t size) {
  std::string data(size, '\0');
  uint32_t state = 12345;
  for (auto& byte : data) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return data;
}

// Adds no Content-Length; a script that wants one, true or false, passes it in `headers`.
std::string RawHead(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) +
                     (status == 206 ? " Partial Content" : " OK") + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  return head + "\r\n";
}

struct RawServer::Tls {
  TempDir dir;
  SSL_CTX* context = nullptr;

  Tls() {
    const std::string key = dir.File("key.pem");
    const ProcessResult result =
        RunProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=test", "-addext",
                    "subjectAltName=IP:127.0.0.1", "-out", Certificate(), "-keyout", key});
    if (result.exit_code != 0) throw std::runtime_error("openssl: " + result.err);
    context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr ||
        SSL_CTX_use_certificate_file(context, Certificate().c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("no TLS context");
    }
  }
  ~Tls() { SSL_CTX_free(context); }
  std::string Certificate() const { return dir.File("certificate.pem"); }
};

// One accepted connection, plain or over TLS.
struct RawServer::Link {
  int fd = -1;
  SSL* ssl = nullptr;
  bool ssl_shutdown = true;  // Whether the end is told over TLS first.

  ~Link() {
    if (ssl != nullptr) {
      if (ssl_shutdown) SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }
  // A null context means plain HTTP, which needs no handshake.
  bool Start(SSL_CTX* context) {
    if (context == nullptr) return true;
    ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    return SSL_accept(ssl) == 1;
  }
  // Empty once the peer has closed.
  std::string ReceiveSome() {
    char buffer[4096];
    const long n = ssl != nullptr ? SSL_read(ssl, buffer, sizeof buffer)
                                  : ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  bool Send(const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      // A short write advances `at` by what was taken. 150000 bytes go out as 65536, 65536 and
      // 18928 if each write is taken whole.
      const size_t n = std::min(kPiece, bytes.size() - at);
      const long sent = ssl != nullptr ? SSL_write(ssl, bytes.data() + at, static_cast<int>(n))
                                       : ::send(fd, bytes.data() + at, n, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      at += static_cast<size_t>(sent);
    }
    return true;
  }
};

RawServer::RawServer(Script script, Scheme scheme) : script_(std::move(script)) {
  if (scheme == Scheme::kHttps) tls_ = std::make_unique<Tls>();
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port is still zero here, so the kernel picks a free one and getsockname writes it back
  // into `address`.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener_, SOMAXCONN) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("no listening socket");
  }
  port_ = ntohs(address.sin_port);
  // Started last, since the loop uses the listener and the handlers use `tls_`.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

RawServer::~RawServer() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    // Wakes handlers blocked in a read or write. The lock must be gone before the joins, as each
    // handler takes it to finish.
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  // Once the acceptor has returned, `handlers_` no longer grows and can be walked without the
  // lock.
  acceptor_.join();
  for (std::thread& handler : handlers_) handler.join();
  ::close(listener_);
}

std::string RawServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string RawServer::CaFile() const { return tls_ ? tls_->Certificate() : std::string(); }

void RawServer::AcceptLoop() {
  while (true) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // The destructor relies on this: shutting the listener down makes accept4 fail.
    if (fd < 0) return;
    const std::lock_guard lock(mutex_);
    // Catches a connection accepted after the destructor went through `open_`, which nobody would
    // shut down.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_.push_back(fd);
    handlers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void RawServer::Serve(int fd) {
  // A client that hangs up makes writes fail, not end the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // MSG_NOSIGNAL covers plain sends only; SSL_write has no such flag, so the signal is blocked for
  // this thread.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  {
    Link link{.fd = fd};
    if (link.Start(tls_ ? tls_->context : nullptr)) {
      RawRequest request;
      while (request.head.find("\r\n\r\n") == std::string::npos) {
        const std::string some = link.ReceiveSome();
        if (some.empty()) break;
        request.head += some;
      }
      // The prefix is 13 characters long and stoul stops at the dash, so "Range: bytes=1000-"
      // gives 1000.
      const size_t range = request.head.find("Range: bytes=");
      if (range != std::string::npos)
        request.range_from = std::stoul(request.head.substr(range + 13));
      // Runs without the lock, possibly on several handlers at once, so a script must guard any
      // state it shares. The index counts from 0 in order of arrival here.
      const RawAnswer answer = script_(requests_++, request);
      bool sending = link.Send(answer.bytes);
      for (size_t i = 0; sending && i < answer.repeats; ++i) sending = link.Send(*answer.repeat);
      std::unique_lock lock(mutex_);
      while (sending && answer.drip.count() > 0 &&
             !stopped_.wait_for(lock, answer.drip, [&] { return stopping_; })) {
        // Released while sending, so that a slow client cannot keep the destructor from taking the
        // lock.
        lock.unlock();
        sending = link.Send("x");
        lock.lock();
      }
      if (answer.hold) stopped_.wait(lock, [&] { return stopping_; });
      lock.unlock();
      if (answer.reset) {
        // Lingering for zero seconds makes close() send a reset and discard unsent data.
        const linger abort{.l_onoff = 1, .l_linger = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        link.ssl_shutdown = false;
      }
    }
  }
  // `link` is gone by now, so TLS has ended while the socket was open. Erasing and closing under
  // one lock keeps the destructor from shutting down a reused descriptor.
  const std::lock_guard lock(mutex_);
  std::erase(open_, fd);
  ::close(fd);
}

}  // namespace nexo::test
