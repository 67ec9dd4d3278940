#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "e2e/recording.h"

namespace nexo::test {

// A loopback server of either protocol that records, behind a network that fails on request. For
// the thread that made it.
class FaultyServer {
 public:
  // `scheme` is that of the URL, such as "rtmp".
  static std::unique_ptr<FaultyServer> Create(const std::string& scheme);

  virtual ~FaultyServer() = default;

  virtual std::string Url() const = 0;

  // A server that comes back knows nothing of its earlier clients.
  virtual void SetRunning(bool running) = 0;
  virtual void Stall(bool stalled) = 0;
  // 0 lifts the limit.
  virtual void Throttle(int64_t bits_per_second) = 0;

  // One for each connection, oldest first. Call it after the push has stopped.
  virtual std::vector<Recording> Recordings() = 0;
};

}  // namespace nexo::test
