/*
 * Starts POSIX threads through one entry function and offers calls that name, prioritise and place
 * threads. Start() packs the name, the body and a fresh serial number into a heap record, which
 * the new thread takes over and unpacks. The serial, kept both in the Thread object and in a
 * thread_local, is how a thread recognises its own object; the handle only tells whether there is
 * still something to join or detach.
 */
#include "os/thread.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

namespace os {
namespace {

// Linux allows 16 bytes with the closing null and refuses a longer name outright, so names are cut
// to fit.
constexpr size_t kMaxNameLength = 15;

std::atomic<ThreadStartHook> g_start_hook{nullptr};
// Counted up before use, so the first thread gets 1 and 0 stays free to mean a thread not started
// here.
std::atomic<uint64_t> g_last_serial{0};
thread_local uint64_t t_serial = 0;

struct StartRecord {
  std::string name;
  std::function<void()> body;
  uint64_t serial;
};

void* RunThread(void* argument) {
  // The record is freed when this function returns, so whatever the body captured lives until the
  // body is done.
  const std::unique_ptr<StartRecord> record(static_cast<StartRecord*>(argument));
  t_serial = record->serial;
  SetCurrentThreadName(record->name);
  // Loaded once, so that a hook removed meanwhile cannot turn null between the test and the call.
  if (const ThreadStartHook hook = g_start_hook) hook();
  record->body();
  return nullptr;
}

// Keeps every level strictly between the policy's limits. For Linux's range of 1 to 99 the levels
// are 2, 49, 96, 97 and 98. In the narrowest range accepted, such as 1 to 4, they are 2, 2, 2, 2
// and 3: the lower ones fall together but never change order.
std::optional<int> SchedulerPriority(ThreadPriority priority) {
  const int min = sched_get_priority_min(SCHED_FIFO);
  const int max = sched_get_priority_max(SCHED_FIFO);
  if (min == -1 || max == -1 || max - min < 3) return std::nullopt;
  switch (priority) {
    case ThreadPriority::kLow:
      return min + 1;
    case ThreadPriority::kNormal:
      return (min + max - 1) / 2;
    case ThreadPriority::kHigh:
      return max - 3 > min ? max - 3 : min + 1;
    case ThreadPriority::kHighest:
      return max - 2;
    case ThreadPriority::kRealtime:
      return max - 1;
  }
  return std::nullopt;
}

bool ApplyPriority(pthread_t thread, ThreadPriority priority) {
  const std::optional<int> level = SchedulerPriority(priority);
  if (!level) return false;
  const sched_param parameters = {.sched_priority = *level};
  return pthread_setschedparam(thread, SCHED_FIFO, &parameters) == 0;
}

}  // namespace

Thread::Thread(std::string name, std::function<void()> body) {
  if (const int error = Start(std::move(name), std::move(body))) {
    throw std::system_error(error, std::generic_category(), "cannot start a thread");
  }
}

Thread::Thread(Thread&& other) noexcept
    : handle_(std::exchange(other.handle_, std::nullopt)),
      serial_(std::exchange(other.serial_, 0)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // The old thread has to end first: overwriting its handle would leave nobody able to join it.
    Join();
    handle_ = std::exchange(other.handle_, std::nullopt);
    serial_ = std::exchange(other.serial_, 0);
  }
  return *this;
}

Thread::~Thread() { Join(); }

int Thread::Start(std::string name, std::function<void()> body, size_t stack_bytes) {
  if (joinable()) return EBUSY;
  // Set before the thread exists, so that its body can already call IsCurrent(). `handle_` is
  // written only after pthread_create() returns, perhaps while the body is running.
  serial_ = ++g_last_serial;
  auto* const record = new StartRecord{std::move(name), std::move(body), serial_};

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  if (stack_bytes != 0) pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t handle;
  const int error = pthread_create(&handle, &attributes, &RunThread, record);
  pthread_attr_destroy(&attributes);

  if (error != 0) {
    // No thread was created to take over the record, so it is still owned here.
    delete record;
    return error;
  }
  handle_ = handle;
  return 0;
}

// Serials are not reused, whereas the system may give an ended thread's handle to a new one. The
// test for 0 keeps an empty Thread from matching a thread that was not started here, as both would
// hold 0.
bool Thread::IsCurrent() const { return serial_ != 0 && serial_ == t_serial; }

void Thread::Join() {
  if (!joinable()) return;
  // Reached when a body destroys or joins its own Thread object; a thread cannot wait for its own
  // end.
  if (IsCurrent()) return Detach();
  pthread_join(*handle_, nullptr);
  handle_.reset();
}

void Thread::Detach() {
  if (!joinable()) return;
  pthread_detach(*handle_);
  handle_.reset();
}

bool Thread::SetPriority(ThreadPriority priority) {
  return joinable() && ApplyPriority(*handle_, priority);
}

void SetThreadStartHook(ThreadStartHook hook) { g_start_hook = hook; }

void SetCurrentThreadName(std::string_view name) {
  pthread_setname_np(pthread_self(), std::string(name.substr(0, kMaxNameLength)).c_str());
}

std::string CurrentThreadName() {
  char name[kMaxNameLength + 1] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

bool SetCurrentThreadPriority(ThreadPriority priority) {
  return ApplyPriority(pthread_self(), priority);
}

bool SetCurrentThreadNiceness(int niceness) {
  return setpriority(PRIO_PROCESS, gettid(), niceness) == 0;
}

std::optional<int> CurrentThreadNiceness() {
  // -1 is a niceness as well as the failure: errno tells them apart. Process 0 is the calling
  // thread itself, whose niceness Linux keeps apart from its process's other threads; it saves
  // the system call of its id, which the parallel loops would pay at every loop.
  errno = 0;
  const int niceness = getpriority(PRIO_PROCESS, 0);
  if (niceness == -1 && errno != 0) return std::nullopt;
  return niceness;
}

int CurrentThreadId() { return gettid(); }

int CurrentProcessId() { return getpid(); }

// On Linux the first thread's id equals the process id.
bool IsMainThread() { return gettid() == getpid(); }

std::optional<int> AvailableProcessorCount() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return std::nullopt;
  return CPU_COUNT(&allowed);
}

std::vector<int> AvailableProcessors() {
  std::vector<int> processors;
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return processors;
  for (int p = 0; p < CPU_SETSIZE; ++p) {
    if (CPU_ISSET(p, &allowed)) processors.push_back(p);
  }
  return processors;
}

int CurrentProcessor() { return sched_getcpu(); }

bool StartCurrentThreadOn(int processor) {
  // The set has room for CPU_SETSIZE processors only, so a number outside it must not reach the
  // macros below.
  if (processor < 0 || processor >= CPU_SETSIZE) return false;
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0 || !CPU_ISSET(processor, &allowed)) {
    return false;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(processor, &one);
  // Narrowing the set moves the thread at once; widening it again leaves the thread where it is.
  const bool moved = sched_setaffinity(0, sizeof(one), &one) == 0;
  // The restoring call stands first, so that it runs even if the narrowing failed; behind `moved`
  // it would be skipped.
  return sched_setaffinity(0, sizeof(allowed), &allowed) == 0 && moved;
}

}  // namespace os
