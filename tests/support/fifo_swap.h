// Swaps a regular file for a FIFO and back, over and over, at one path, on a thread of its own.
// An opener that judges what the path names before it opens it now and then opens the FIFO, and
// waits there for its other end; one that judges the file it has opened never waits.

#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>

namespace nexo::test {

class FifoSwap {
 public:
  // `path` names a regular file; a FIFO is made beside it.
  explicit FifoSwap(std::string path) : path_(std::move(path)), fifo_(path_ + ".fifo") {
    ok_ = mkfifo(fifo_.c_str(), 0600) == 0;
    if (ok_) thread_ = std::thread([this] { Run(); });
  }
  ~FifoSwap() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    // The path names the regular file again.
    if (swaps_ % 2 != 0) Exchange();
  }
  FifoSwap(const FifoSwap&) = delete;
  FifoSwap& operator=(const FifoSwap&) = delete;

  bool ok() const { return ok_; }
  // Once the path has named the FIFO this many times.
  bool Swapped(long times) const { return swaps_.load() / 2 >= times; }

 private:
  bool Exchange() {
    return renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, fifo_.c_str(), RENAME_EXCHANGE) == 0;
  }
  void Run() {
    while (!stop_) {
      if (Exchange()) ++swaps_;
    }
  }

  const std::string path_;
  const std::string fifo_;
  bool ok_ = false;
  std::atomic<bool> stop_ = false;
  std::atomic<long> swaps_ = 0;
  std::thread thread_;
};

}  // namespace nexo::test
