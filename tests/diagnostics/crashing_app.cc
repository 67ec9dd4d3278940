// An application that dies in the way it is told to: crashing_app HOW [HOST CA_FILE]

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

#include "nexo/nexo.h"

namespace {

using namespace nexo;

void* const kForbidden = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

void WriteToForbidden() { *static_cast<volatile int*>(kForbidden) = 1; }

void PassWildPointer() {
  NexoLiveBase::setServiceHosts(*static_cast<const NexoServiceHosts*>(kForbidden));
}

// In frames so few that a backtrace still reaches the library's, and page by page from the top, so
// as not to step over the stack's guard.
[[gnu::no_sanitize("address", "thread")]] int Recurse(int depth) {
  volatile char frame[512 * 1024];
  for (int at = sizeof(frame) - 1; at >= 0; at -= 1024) frame[at] = 0;
  return depth < 0 ? 0 : Recurse(depth + 1) + frame[1023];
}

// Runs `act` with the library in its stack.
class Delegate : public NexoLivePusherErrorDelegate {
 public:
  void onSDKError(const NexoLivePushError&) override {
    [this]() noexcept { act(); }();  // The library would catch an exception.
  }
  std::function<void()> act;
};

}  // namespace

int main(int argc, char** argv) {
  const rlimit no_core_file = {};
  setrlimit(RLIMIT_CORE, &no_core_file);
  const std::string how = argv[1];
  if (how == "outside") std::signal(SIGSEGV, [](int) { _exit(42); });
  if (argc > 3) {
    NexoLiveBase::setServiceHosts({.events = argv[2], .crashReports = argv[2], .caFile = argv[3]});
  }
  NexoLiveBase::setCrashCaptureEnabled(true);

  NexoLivePushConfig config;
  config.externMainStream = true;
  NexoLivePusher pusher;
  const auto delegate = std::make_shared<Delegate>();
  pusher.setErrorDelegate(delegate);
  if (pusher.initWithConfig(config)) return 1;

  const std::map<std::string, void (*)()> in_a_delegate = {
      {"write", WriteToForbidden},
      {"abort", std::abort},
      {"sent", [] { raise(SIGBUS); }},
      {"overflow", [] { Recurse(0); }},
      {"exception", [] { throw std::runtime_error("nobody catches this"); }},
      {"allocation", [] {  // As `new` does it, except under a sanitizer.
         std::get_new_handler()();
         throw std::bad_alloc();
       }}};
  if (how == "outside") WriteToForbidden();
  if (how == "two_threads") std::thread(PassWildPointer).detach();
  if (how == "two_threads" || how == "wild_pointer") PassWildPointer();
  if (in_a_delegate.contains(how)) {
    delegate->act = in_a_delegate.at(how);
    pusher.startPushAsync("no such address");
  }
  for (;;) pause();
}
