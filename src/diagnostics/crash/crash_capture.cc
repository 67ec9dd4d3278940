#include "diagnostics/crash/crash_capture.h"

#include <cxxabi.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <new>
#include <typeinfo>

#include "base/logging.h"
#include "diagnostics/crash/report_writer.h"
#include "os/thread.h"

namespace avbase::crash {
namespace {

constexpr int kSignals[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGPIPE, SIGSEGV, SIGSYS, SIGTRAP};
constexpr int kCallbackLimitMs = 5000;
constexpr size_t kAlternateStackBytes = 256 * 1024;

// The thread that is writing a report, or one of these.
constexpr int kNobody = 0;
constexpr int kReported = -1;
std::atomic<int> g_crash_owner = kNobody;

std::atomic<bool> g_installed = false;
std::atomic<const ReportTemplate*> g_template = nullptr;
struct sigaction g_previous_actions[NSIG];
std::atomic<std::terminate_handler> g_previous_terminate = nullptr;
std::atomic<std::new_handler> g_previous_new_handler = nullptr;

// The hand-over to the callback's thread.
DescLine g_description;
int g_described = -1;
int g_callback_done = -1;

class AlternateStack {
 public:
  AlternateStack() {
    if (stack_t current; sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) {
      return;
    }
    memory_ = mmap(nullptr, kAlternateStackBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    const stack_t stack = {.ss_sp = memory_, .ss_size = kAlternateStackBytes};
    if (memory_ != MAP_FAILED) sigaltstack(&stack, nullptr);
  }
  ~AlternateStack() {
    const stack_t none = {.ss_flags = SS_DISABLE};
    if (memory_ != MAP_FAILED && sigaltstack(&none, nullptr) == 0) {
      munmap(memory_, kAlternateStackBytes);
    }
  }

 private:
  void* memory_ = MAP_FAILED;
};

bool StartCallbackThread(CrashCallback callback) {
  g_described = eventfd(0, EFD_CLOEXEC);
  g_callback_done = eventfd(0, EFD_CLOEXEC);
  if (g_described < 0 || g_callback_done < 0) return false;
  os::Thread("crash_callback", [callback = std::move(callback)] {
    for (eventfd_t count; TEMP_FAILURE_RETRY(eventfd_read(g_described, &count)) == 0;) {
      if (const auto info = parseCrashDescContent(g_description.view(), /*from_this_run=*/true))
        callback(*info);
      eventfd_write(g_callback_done, 1);
    }
  }).Detach();
  return true;
}

void RunCallback() {
  eventfd_write(g_described, 1);
  pollfd done = {.fd = g_callback_done, .events = POLLIN};
  if (eventfd_t count; poll(&done, 1, kCallbackLimitMs) > 0) eventfd_read(g_callback_done, &count);
}

// Waits while another thread is at work, which will most likely end the process.
bool TryMarkCrashHappened() {
  for (int owner = kNobody; !g_crash_owner.compare_exchange_strong(owner, gettid());
       owner = kNobody) {
    if (owner == kReported || owner == gettid()) return false;
    poll(nullptr, 0, 10);
  }
  return true;
}

// Returns whether the crash was ours.
bool Report(const Crash& crash) {
  if (!TryMarkCrashHappened()) return false;
  const auto result = HandleCrash(crash, *g_template, g_description);
  if (result) RunCallback();
  g_crash_owner = result == CaptureResult::kWritten ? kReported : kNobody;
  return result.has_value();
}

// Returns whether there was one.
bool CallPreviousHandler(int signal, siginfo_t* info, void* context) {
  struct sigaction& saved = g_previous_actions[signal];
  const struct sigaction previous = saved;
  if (previous.sa_handler == SIG_DFL) return false;
  if ((previous.sa_flags & SA_RESETHAND) != 0) saved = {};
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    previous.sa_sigaction(signal, info, context);
  } else {
    previous.sa_handler(signal);
  }
  return true;
}

void OnSignal(int signal, siginfo_t* info, void* context) {
  AbandonUnwindingIfUnderWay();
  const int saved_errno = errno;
  Backtrace stack;
  GetContextBacktrace(*static_cast<ucontext_t*>(context), stack);
  const bool ours = Report({CrashType::kSignal, stack, signal, info->si_code});
  errno = saved_errno;
  // What is not ours, the application's handler may well be able to mend.
  if (CallPreviousHandler(signal, info, context) && !ours) return;

  // A signal that was sent, unlike a fault, would not come again by itself.
  std::signal(signal, SIG_DFL);
  raise(signal);
}

FixedText<1024> DescribeUncaughtException() {
  FixedText<1024> text;
  const std::type_info* const type = abi::__cxa_current_exception_type();
  if (type == nullptr) return text;
  // Demangling needs the heap, which is sound here, but may be exhausted.
  char* const name = abi::__cxa_demangle(type->name(), nullptr, nullptr, nullptr);
  text.Add(
      "Application Specific Information:\n*** Terminating app due to uncaught exception '%s', ",
      name != nullptr ? name : type->name());
  std::free(name);
  try {
    throw;
  } catch (const std::exception& exception) {
    return text.Add("reason: '%.700s'\n", exception.what());
  } catch (...) {
    return text.Add("reason: ''\n");
  }
}

[[noreturn]] void NexoUncaughtExceptionHandler() {
  Backtrace stack;
  GetCurrentBacktrace(__builtin_return_address(0), stack);
  Report({.type = CrashType::kUncaughtException,
          .stack = stack,
          .extra_text = DescribeUncaughtException().c_str()});
  // The abort that follows is the same crash, and has this function's frame in its stack.
  g_crash_owner = kReported;
  if (const std::terminate_handler previous = g_previous_terminate) previous();
  std::abort();
}

// Steps aside afterwards, so that the allocation throws or goes to the application's handler.
void NexoNewErrorHandler() {
  Backtrace stack;
  GetCurrentBacktrace(__builtin_return_address(0), stack);
  Report({CrashType::kAllocation, stack});
  std::set_new_handler(g_previous_new_handler);
}

bool HookSignal(int signal) {
  struct sigaction& previous = g_previous_actions[signal];
  struct sigaction ours = {};
  ours.sa_sigaction = OnSignal;
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;  // Unwinding may fault in the handler.
  if (sigaction(signal, nullptr, &previous) == 0 &&
      (previous.sa_handler == SIG_IGN || sigaction(signal, &ours, nullptr) == 0)) {
    return true;
  }
  NEXO_LOG_ERRNO(LS_ERROR) << "install signal capture error for " << signal;
  return false;
}

}  // namespace

bool InstallCrashCapture(CrashCallback callback) {
  if (g_installed) return true;
  static const bool has_callback_thread = StartCallbackThread(std::move(callback));
  if (!has_callback_thread || g_template == nullptr) return false;
  PrepareBacktraces();
  if (std::ranges::count_if(kSignals, HookSignal) == 0) return false;

  g_previous_terminate = std::set_terminate(NexoUncaughtExceptionHandler);
  g_previous_new_handler = std::set_new_handler(NexoNewErrorHandler);
  g_installed = true;
  os::SetThreadStartHook(GiveThreadAnAlternateStack);
  GiveThreadAnAlternateStack();
  return true;
}

// A hook that the application has replaced since is left as it is.
void UninstallCrashCapture() {
  if (!g_installed.exchange(false)) return;
  os::SetThreadStartHook(nullptr);
  for (const int signal : kSignals) {
    if (struct sigaction now;
        sigaction(signal, nullptr, &now) == 0 && now.sa_sigaction == OnSignal) {
      sigaction(signal, &g_previous_actions[signal], nullptr);
    }
  }
  if (std::get_terminate() == NexoUncaughtExceptionHandler)
    std::set_terminate(g_previous_terminate);
  if (std::get_new_handler() == NexoNewErrorHandler) std::set_new_handler(g_previous_new_handler);
}

void SetReportTemplate(std::unique_ptr<const ReportTemplate> prepared) {
  // A handler claims the crash before it takes the template, so without a claim none has the old.
  const ReportTemplate* const old = g_template.exchange(prepared.release());
  if (g_crash_owner <= kNobody) delete old;
}

void GiveThreadAnAlternateStack() {
  if (g_installed) thread_local const AlternateStack stack;
}

}  // namespace avbase::crash
