#include "inference/tavro/compute/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace Tavro {
namespace {

constexpr size_t kMostPoolThreads = 31;
// How long an idle thread watches for work before it sleeps, in pause instructions (some tens of
// microseconds): the loops of one inference follow each other closely, and waking a sleeping
// thread costs more than a loop of small layers.
constexpr int kSpinsBeforeSleep = 4000;

void relax() {
#if defined(__x86_64__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

struct Job {
  size_t n = 0;
  void (*call)(void*, size_t) = nullptr;
  void* body = nullptr;
  std::atomic<size_t> next{0};
  // Pool threads handed the job; each lowers it as its last access to the job.
  std::atomic<size_t> users{0};
};

void claimAndRun(Job& job) {
  for (size_t i = job.next.fetch_add(1); i < job.n; i = job.next.fetch_add(1)) {
    job.call(job.body, i);
  }
}

// Each pool thread has a mailbox of its own: null while it is idle, the job it helps with, or the
// stop mark. A caller hands its job to idle threads only, so a thread busy in an outer loop (or
// in another session's) is never waited for, and a loop always finishes on its caller's thread.
class Pool {
 public:
  Pool() {
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t count = std::clamp<size_t>(cores - 1, 1, kMostPoolThreads);
    workers_ = std::make_unique<Worker[]>(count);
    threads_.reserve(count);
    for (size_t i = 0; i < count; ++i) threads_.emplace_back([this, i] { serve(workers_[i]); });
  }

  ~Pool() {
    for (size_t i = 0; i < threads_.size(); ++i) {
      Job* idle = nullptr;
      while (!workers_[i].mailbox.compare_exchange_weak(idle, stopMark())) {
        idle = nullptr;
        std::this_thread::yield();
      }
      workers_[i].mailbox.notify_one();
    }
    for (auto& t : threads_) t.join();
  }

  size_t size() const { return threads_.size(); }

  void run(Job& job) {
    Worker* offered[kMostPoolThreads];
    size_t helpers = 0;
    for (size_t i = 0; i < threads_.size() && helpers + 1 < job.n; ++i) {
      Worker& w = workers_[i];
      if (w.mailbox.load(std::memory_order_relaxed) != nullptr) continue;
      job.users.fetch_add(1);
      Job* idle = nullptr;
      if (w.mailbox.compare_exchange_strong(idle, &job)) {
        if (w.sleeping.load()) w.mailbox.notify_one();
        offered[helpers++] = &w;
      } else {
        job.users.fetch_sub(1);
      }
    }
    claimAndRun(job);
    // Every index is claimed. Offers not yet taken are withdrawn, so the caller never waits for a
    // thread that the system has not run yet; then it waits for the helpers inside the job.
    for (size_t i = 0; i < helpers; ++i) {
      Job* offer = &job;
      if (offered[i]->mailbox.compare_exchange_strong(offer, nullptr)) job.users.fetch_sub(1);
    }
    for (int spin = 0; spin < kSpinsBeforeSleep && job.users.load() != 0; ++spin) relax();
    if (job.users.load() == 0) return;
    waitingCallers_.fetch_add(1);
    for (;;) {
      const uint32_t seen = completions_.load();
      if (job.users.load() == 0) break;
      completions_.wait(seen);
    }
    waitingCallers_.fetch_sub(1);
  }

 private:
  // Wakes cost a system call each, so they are made only for a sleeping thread or caller.
  struct alignas(64) Worker {
    std::atomic<Job*> mailbox{nullptr};
    std::atomic<bool> sleeping{false};
  };

  static Job* stopMark() {
    static Job mark;
    return &mark;
  }
  // In a mailbox while its thread runs the job it took.
  static Job* busyMark() {
    static Job mark;
    return &mark;
  }

  void serve(Worker& self) {
    for (;;) {
      Job* job = self.mailbox.load();
      for (int spin = 0; job == nullptr && spin < kSpinsBeforeSleep; ++spin) {
        relax();
        job = self.mailbox.load();
      }
      if (job == nullptr) {
        self.sleeping.store(true);
        if (self.mailbox.load() == nullptr) self.mailbox.wait(nullptr);
        self.sleeping.store(false);
        continue;
      }
      if (job == stopMark()) return;
      if (!self.mailbox.compare_exchange_strong(job, busyMark())) continue;  // withdrawn
      claimAndRun(*job);
      self.mailbox.store(nullptr);
      job->users.fetch_sub(1);
      // The job may be gone from here on; only the pool's own counter is touched.
      completions_.fetch_add(1);
      if (waitingCallers_.load() != 0) completions_.notify_all();
    }
  }

  std::unique_ptr<Worker[]> workers_;
  std::atomic<uint32_t> completions_{0};
  std::atomic<uint32_t> waitingCallers_{0};
  std::vector<std::thread> threads_;
};

Pool& pool() {
  static Pool instance;
  return instance;
}

}  // namespace

namespace detail {

void runParallel(size_t n, void (*call)(void*, size_t), void* body) {
  Job job;
  job.n = n;
  job.call = call;
  job.body = body;
  pool().run(job);
}

}  // namespace detail

size_t parallelPoolThreads() { return pool().size(); }

}  // namespace Tavro
