#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/files.h"

namespace nexo::test {

struct ProcessResult {
  int exit_code = -1;  // -1 when a signal ended the process.
  int signal = 0;
  std::string out;
  std::string err;
};

// A child process with its output captured. It never outlives the object or the thread that
// started it.
class Subprocess {
 public:
  // `argv[0]` is a path, or a name on PATH. A program that cannot be started exits with 127.
  explicit Subprocess(const std::vector<std::string>& argv);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  bool IsRunning();
  void Signal(int signal);
  ProcessResult Wait();

  // What the process has written so far.
  std::string Out() const;
  std::string Err() const;

 private:
  void Reap(int wait_options);

  TempDir output_dir_;
  pid_t pid_ = -1;
  std::optional<int> wait_status_;
};

inline ProcessResult RunProcess(const std::vector<std::string>& argv) {
  return Subprocess(argv).Wait();
}

}  // namespace nexo::test
