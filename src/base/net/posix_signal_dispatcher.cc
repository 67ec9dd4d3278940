#include "base/net/posix_signal_dispatcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <tuple>

#include "base/logging.h"

namespace rtc {
namespace {

constexpr int kSignalCount = 128;

// Never closed: a signal may arrive at any time.
class PosixSignalPipe {
 public:
  // First called outside signal context, before any receiver is installed.
  static PosixSignalPipe& Instance() {
    static PosixSignalPipe pipe;
    return pipe;
  }

  static void Receive(int signal_number) {
    if (signal_number >= kSignalCount) return;
    const int saved_errno = errno;
    Instance().received_[signal_number] = true;
    const char byte = 0;
    std::ignore = write(Instance().ends_[1], &byte, 1);  // A full pipe is readable already.
    errno = saved_errno;
  }

  int read_end() const { return ends_[0]; }
  bool TakeSignal(int signal_number) { return received_[signal_number].exchange(false); }

 private:
  PosixSignalPipe() {
    if (pipe2(ends_, O_NONBLOCK | O_CLOEXEC) != 0) NEXO_LOG_ERRNO(LS_ERROR) << "pipe failed";
  }

  int ends_[2] = {-1, -1};
  std::array<std::atomic<bool>, kSignalCount> received_ = {};
};

}  // namespace

PosixSignalDispatcher::PosixSignalDispatcher(PhysicalSocketServer* server) : server_(server) {
  server_->Add(this);
}

PosixSignalDispatcher::~PosixSignalDispatcher() { server_->Remove(this); }

bool PosixSignalDispatcher::SetHandler(int signal_number,
                                       PhysicalSocketServer::SignalHandler handler) {
  const bool is_disposition = handler == SIG_DFL || handler == SIG_IGN;
  struct sigaction action = {};
  action.sa_handler = is_disposition ? handler : &PosixSignalPipe::Receive;
  action.sa_flags = SA_RESTART;
  if (sigaction(signal_number, &action, nullptr) != 0) {
    NEXO_LOG_ERRNO(LS_ERROR) << "Couldn't set sigaction";
    return false;
  }
  if (is_disposition) {
    handlers_.erase(signal_number);
  } else {
    handlers_[signal_number] = handler;
  }
  return true;
}

int PosixSignalDispatcher::GetDescriptor() const { return PosixSignalPipe::Instance().read_end(); }

void PosixSignalDispatcher::OnPreEvent(uint32_t) {
  char bytes[16];
  const ssize_t count = read(GetDescriptor(), bytes, sizeof(bytes));
  if (count < 0) NEXO_LOG_ERRNO(LS_WARNING) << "Error in read()";
  if (count == 0) NEXO_LOG(LS_WARNING) << "Should have read at least one byte";
}

void PosixSignalDispatcher::OnEvent(uint32_t, int) {
  // A copy, because a handler that removes the last handler destroys this object.
  const auto handlers = handlers_;
  for (int signal_number = 0; signal_number < kSignalCount; ++signal_number) {
    if (!PosixSignalPipe::Instance().TakeSignal(signal_number)) continue;
    if (const auto handler = handlers.find(signal_number); handler != handlers.end()) {
      handler->second(signal_number);
    } else {
      NEXO_LOG(LS_INFO) << "Received signal with no handler: " << signal_number;
    }
  }
}

}  // namespace rtc
