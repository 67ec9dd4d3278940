/*
 * Gives a message queue a system thread, and keeps in a thread-local pointer the Thread that
 * stands for the caller. Start() launches RunBody(), which sets that pointer, registers the
 * thread, dispatches until the queue quits and then releases pending calls. Send() delivers
 * directly when already on the target thread, and otherwise passes the caller's own Thread to
 * Call().
 */
#include "base/thread.h"

#include <optional>

#include "base/checks.h"
#include "base/logging.h"
#include "base/net/physical_socket_server.h"
#include "base/string_format.h"

namespace rtc {
namespace {

thread_local Thread* t_current_thread = nullptr;

}  // namespace

Thread::Thread() : Thread(std::make_unique<PhysicalSocketServer>()) {}

Thread::Thread(std::unique_ptr<SocketServer> server) : MessageQueue(std::move(server)) {
  SetName("Thread", this);
}

Thread::~Thread() {
  // On its own thread Stop() returns without joining, and the body would run on in a destroyed
  // object.
  NEXO_CHECK(!thread_.IsCurrent()) << "thread " << name_ << " destroys itself";
  Stop();
}

bool Thread::SetName(std::string_view name, const void* object) {
  if (running_) return false;
  name_ = name;
  if (object != nullptr) {
    char address[16];
    FormatTo(address, sizeof(address), " 0x%p", object);
    name_ += address;
  }
  return true;
}

bool Thread::Start() {
  if (running_.exchange(true)) return false;
  // Comes before the launch, because Run() returns once Get() yields nothing while the queue is
  // still quitting.
  Restart();
  if (const int error = thread_.Start(name_, [this] { RunBody(); })) {
    NEXO_LOG(LS_ERROR) << "Unable to create pthread, error " << error;
    running_ = false;
    return false;
  }
  return true;
}

void Thread::Stop() {
  Quit();
  Join();
  // An AutoThread never goes through RunBody(), so its pending calls are released here.
  ReleasePendingCalls(nullptr, kAnyMessageId);
}

void Thread::Join() {
  if (thread_.IsCurrent() || !thread_.joinable()) return;
  thread_.Join();
  running_ = false;
}

bool Thread::IsCurrent() const { return t_current_thread == this; }

void Thread::RunBody() {
  t_current_thread = this;
  ThreadRegistry::Instance()->AddRunningThread(os::CurrentThreadId(), name_);
  Run();
  // An overriding Run() may return before the queue has quit. From here on Send() returns at once.
  Quit();
  ReleasePendingCalls(nullptr, kAnyMessageId);
  ThreadRegistry::Instance()->RemoveRunningThread(os::CurrentThreadId());
}

void Thread::Run() {
  for (;;) {
    Message message;
    if (Get(&message)) {
      Dispatch(&message);
    } else if (IsQuitting()) {
      return;
    }
  }
}

void Thread::Send(const Location& posted_from, MessageHandler* handler, uint32_t id,
                  std::shared_ptr<MessageData> data) {
  if (IsQuitting()) return;
  Message message = {posted_from, handler, id, std::move(data)};
  if (IsCurrent()) return Deliver(&message);

  std::optional<AutoThread> stand_in;
  if (t_current_thread == nullptr) stand_in.emplace();
  Call(t_current_thread, std::move(message));
}

AutoThread::AutoThread() {
  if (t_current_thread == nullptr) t_current_thread = this;
}

AutoThread::~AutoThread() {
  // True only for the object that set the pointer; an AutoThread made where a Thread already
  // existed leaves that one in place.
  if (t_current_thread == this) t_current_thread = nullptr;
}

ThreadRegistry* ThreadRegistry::Instance() {
  static auto* const registry = new ThreadRegistry;
  return registry;
}

Thread* ThreadRegistry::CurrentThread() {
  if (t_current_thread == nullptr && os::IsMainThread()) return AdoptCurrentThread();
  return t_current_thread;
}

Thread* ThreadRegistry::AdoptCurrentThread() {
  t_current_thread = new Thread;
  // No body was launched, so the flag is set by hand. It makes Start() and SetName() refuse this
  // thread.
  t_current_thread->running_ = true;
  return t_current_thread;
}

void ThreadRegistry::AddRunningThread(int id, const std::string& name) {
  NEXO_LOG(LS_INFO) << "AddRunningThread:" << id;
  const std::lock_guard lock(mutex_);
  running_threads_.emplace(id, name);
}

void ThreadRegistry::RemoveRunningThread(int id) {
  NEXO_LOG(LS_INFO) << "RemoveRunningThread:" << id;
  const std::lock_guard lock(mutex_);
  running_threads_.erase(id);
}

std::map<int, std::string> ThreadRegistry::RunningThreads() const {
  const std::lock_guard lock(mutex_);
  return running_threads_;
}

}  // namespace rtc
