#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/subprocess.h"
#include "support/tcp_socket.h"

namespace nexo::test {

// A real RTMP server on a free loopback port. Its one application, "live", records every publish
// to an FLV file of its own. Running from construction; throws when it cannot start.
class NginxServer {
 public:
  NginxServer() { Start(); }

  // Drops every client. Connections are refused until Start, which listens on the same port again.
  void Stop();
  void Start();

  int port() const { return port_.port(); }
  std::string Url(const std::string& stream = "test") const { return RtmpUrl(port(), stream); }
  // For reaching the server through a proxy.
  static std::string RtmpUrl(int port, const std::string& stream = "test");

  // Waits until every client has left, which is when its recording is complete.
  [[nodiscard]] bool WaitUntilIdle() const;
  // The paths of all recordings, oldest first, including one still being written. Two publishes of
  // one name within the same second share a file.
  std::vector<std::string> Recordings() const;
  // Of the current or last run.
  std::string Log() const;

 private:
  std::filesystem::path RunDir(int run) const { return dir_.path() / std::to_string(run); }

  const TempDir dir_;
  const TcpSocket port_ = TcpSocket::ReservePort();
  int runs_ = 0;
  std::optional<Subprocess> process_;
};

}  // namespace nexo::test
