/*
 * Runs a program as a child whose output goes to files in a temporary directory, which Out() and
 * Err() read back. The constructor forks and execs; later calls learn the child's fate through
 * Reap(), which keeps the wait status once it has one. The destructor kills a child still running,
 * then reaps it.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

namespace nexo::test {
namespace {

constexpr int kExitCannotStart = 127;

void Redirect(int descriptor, const char* path, int flags) {
  dup2(open(path, flags | O_CLOEXEC, 0600), descriptor);
}

}  // namespace

Subprocess::Subprocess(const std::vector<std::string>& argv) {
  // The child of a threaded process must not allocate, so everything is prepared here.
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  const std::string out = output_dir_.File("out");
  const std::string err = output_dir_.File("err");

  pid_ = fork();
  if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid_ > 0) return;

  prctl(PR_SET_PDEATHSIG, SIGKILL);
  Redirect(STDIN_FILENO, "/dev/null", O_RDONLY);
  Redirect(STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT);
  Redirect(STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT);
  close_range(STDERR_FILENO + 1, ~0U, 0);
  execvp(arguments[0], arguments.data());
  // Unlike exit(), this runs no exit handlers and flushes no stdio buffers copied from the parent.
  _exit(kExitCannotStart);
}

Subprocess::~Subprocess() {
  Signal(SIGKILL);
  Reap(0);
}

bool Subprocess::IsRunning() {
  Reap(WNOHANG);
  return !wait_status_;
}

void Subprocess::Signal(int signal) {
  // IsRunning() reaps a child that has ended, and the pid of a reaped child may pass to another
  // process, so it is signalled no more.
  if (IsRunning()) kill(pid_, signal);
}

ProcessResult Subprocess::Wait() {
  Reap(0);
  const int status = wait_status_.value();
  // An exit with 3 gives exit_code 3 and signal 0; death by SIGKILL gives -1 and 9.
  return {.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1,
          .signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0,
          .out = Out(),
          .err = Err()};
}

std::string Subprocess::Out() const { return ReadText(output_dir_.File("out")); }

std::string Subprocess::Err() const { return ReadText(output_dir_.File("err")); }

void Subprocess::Reap(int wait_options) {
  int status = 0;
  // With WNOHANG a running child gives 0, not its pid, and the status stays unset.
  if (!wait_status_ && TEMP_FAILURE_RETRY(waitpid(pid_, &status, wait_options)) == pid_) {
    wait_status_ = status;
  }
}

}  // namespace nexo::test
