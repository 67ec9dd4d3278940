#include "inference/tavro/compute/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "os/thread.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace Tavro {
namespace {

constexpr size_t kMostPoolThreads = 31;
// A loop of many indices is claimed in runs of indices, about this many runs for each thread that
// may join it: each claim and each count of indices done is a write to a line that every thread
// of the loop reads, which passes between their caches, and loops of hundreds of small indices
// (the tiles of a convolution with few channels) would spend a good part of their time on them.
constexpr size_t kClaimsPerThread = 8;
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

// The processors this process may run on (as an affinity mask or a CPU set limits them), else all
// of them.
size_t processorCount() {
  const int count = os::AvailableProcessorCount().value_or(0);
  if (count > 0) return static_cast<size_t>(count);
  return std::max(1u, std::thread::hardware_concurrency());
}

// One loop in flight. Jobs live in the pool, not on the caller's stack: the caller waits for its
// indices to be done, not for the helpers it offered the job to, so a helper that the system has
// not run yet (or that took the job after the last index was claimed) never holds the caller up.
// Such a helper may still touch the job after its caller has gone; a job is reused only once no
// helper holds it.
struct alignas(64) Job {
  size_t n = 0;
  // The indices claimed at a time (see kClaimsPerThread).
  size_t grain = 1;
  void (*call)(void*, size_t, size_t) = nullptr;
  void* body = nullptr;
  std::atomic<size_t> next{0};
  // The seats taken: the caller's and those of the helpers that joined.
  std::atomic<size_t> seats{0};
  // The caller while it runs the loop, and each pool thread handed the job until it lets go.
  std::atomic<size_t> users{0};
  alignas(64) std::atomic<size_t> done{0};
  std::atomic<bool> callerSleeping{false};
};

// Claims and runs indices until none is left; the caller of the loop returns once `done` is n.
void claimAndRun(Job& job) {
  const size_t grain = job.grain;
  size_t i = job.next.fetch_add(grain);
  if (i >= job.n) return;
  const size_t seat = job.seats.fetch_add(1);
  for (; i < job.n; i = job.next.fetch_add(grain)) {
    const size_t end = std::min(job.n, i + grain);
    for (size_t k = i; k < end; ++k) job.call(job.body, k, seat);
    const size_t count = end - i;
    if (job.done.fetch_add(count) + count == job.n && job.callerSleeping.load()) {
      job.done.notify_all();
    }
  }
}

// Each pool thread has a mailbox of its own: null while it is idle, the job it helps with, or the
// stop mark. A caller hands its job to idle threads only, so a thread busy in an outer loop (or
// in another session's) is never waited for, and a loop always finishes on its caller's thread.
// Threads that are awake are offered a job before sleeping ones, which take a wake-up and a turn
// of the scheduler to start. The first `held_` threads stay awake between jobs (see
// holdParallelHelpers); the others sleep after a short watch.
class Pool {
 public:
  // One thread for each processor the process may run on beside the caller's: more would only take
  // turns with the caller and with each other. Each starts on a processor of its own, other than
  // the one the creating thread runs on, and may move from there: threads that start on one
  // processor and watch for work stay there together, each at half speed, until the system spreads
  // them, which can take it tens of milliseconds, a whole inference or more.
  Pool() {
    const size_t count = std::clamp<size_t>(processorCount() - 1, 1, kMostPoolThreads);
    std::vector<int> starts = os::AvailableProcessors();
    std::erase(starts, os::CurrentProcessor());
    workers_ = std::make_unique<Worker[]>(count);
    threads_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const int start = i < starts.size() ? starts[i] : -1;
      threads_.emplace_back([this, i, start] {
        if (start >= 0) os::StartCurrentThreadOn(start);
        serve(i);
      });
    }
  }

  ~Pool() {
    for (size_t i = 0; i < threads_.size(); ++i) {
      Job* idle = nullptr;
      while (!workers_[i].mailbox.compare_exchange_weak(idle, stopMark())) {
        idle = nullptr;
        std::this_thread::yield();
      }
      ring(workers_[i]);
    }
    for (auto& t : threads_) t.join();
  }

  size_t size() const { return threads_.size(); }

  // Offers the job to at most `most` pool threads.
  void run(size_t n, void (*call)(void*, size_t, size_t), void* body, size_t most) {
    Job* job = acquireJob();
    if (job == nullptr) {
      // Every job is still held by helpers of earlier loops: the caller runs this one alone.
      for (size_t i = 0; i < n; ++i) call(body, i, 0);
      return;
    }
    job->n = n;
    const size_t threads = 1 + std::min({most, n - 1, threads_.size()});
    job->grain = std::max<size_t>(1, n / (kClaimsPerThread * threads));
    job->call = call;
    job->body = body;
    job->next.store(0, std::memory_order_relaxed);
    job->seats.store(0, std::memory_order_relaxed);
    job->done.store(0, std::memory_order_relaxed);
    job->callerSleeping.store(false, std::memory_order_relaxed);
    Worker* offered[kMostPoolThreads];
    size_t helpers = 0;
    for (const bool wantSleeping : {false, true}) {
      for (size_t i = 0; i < threads_.size() && helpers + 1 < n && helpers < most; ++i) {
        Worker& w = workers_[i];
        if (w.sleeping.load(std::memory_order_relaxed) != wantSleeping) continue;
        if (offer(w, *job)) offered[helpers++] = &w;
      }
    }
    claimAndRun(*job);
    // Every index is claimed. Offers not yet taken are withdrawn; then the caller waits for the
    // indices still running on helpers.
    for (size_t i = 0; i < helpers; ++i) {
      Job* offer = job;
      if (offered[i]->mailbox.compare_exchange_strong(offer, nullptr)) job->users.fetch_sub(1);
    }
    awaitDone(*job);
    job->users.fetch_sub(1);
  }

  void hold(size_t helpers) {
    const size_t held = held_.fetch_add(helpers) + helpers;
    for (size_t i = 0; i < std::min(held, threads_.size()); ++i) {
      if (workers_[i].sleeping.load()) ring(workers_[i]);
    }
  }

  void release(size_t helpers) { held_.fetch_sub(helpers); }

 private:
  // Enough for every thread of the pool to loop at once, nested, with helpers of earlier loops
  // still letting go.
  static constexpr size_t kJobs = 4 * (kMostPoolThreads + 1);

  // Wakes cost a system call each, so they are made only for a sleeping thread or caller. A
  // sleeping thread waits on its bell, rung after whatever it must see (a job in its mailbox, a
  // hold) is in place.
  struct alignas(64) Worker {
    std::atomic<Job*> mailbox{nullptr};
    std::atomic<bool> sleeping{false};
    std::atomic<uint32_t> bell{0};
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

  static void ring(Worker& w) {
    w.bell.fetch_add(1);
    w.bell.notify_one();
  }

  // A job no helper holds, now held by the caller; null when there is none.
  Job* acquireJob() {
    for (size_t i = 0; i < kJobs; ++i) {
      Job& job = jobs_[(i + nextJob_.fetch_add(1, std::memory_order_relaxed)) % kJobs];
      size_t free = 0;
      if (job.users.load(std::memory_order_relaxed) == 0 &&
          job.users.compare_exchange_strong(free, 1)) {
        return &job;
      }
    }
    return nullptr;
  }

  static void awaitDone(Job& job) {
    for (int spin = 0; spin < kSpinsBeforeSleep; ++spin) {
      if (job.done.load() == job.n) return;
      relax();
    }
    job.callerSleeping.store(true);
    for (size_t seen = job.done.load(); seen != job.n; seen = job.done.load()) job.done.wait(seen);
  }

  static bool offer(Worker& w, Job& job) {
    if (w.mailbox.load(std::memory_order_relaxed) != nullptr) return false;
    job.users.fetch_add(1);
    Job* idle = nullptr;
    if (!w.mailbox.compare_exchange_strong(idle, &job)) {
      job.users.fetch_sub(1);
      return false;
    }
    if (w.sleeping.load()) ring(w);
    return true;
  }

  bool held(size_t index) const { return index < held_.load(); }

  // Returns the next job or the stop mark found in the thread's mailbox.
  Job* await(size_t index) {
    Worker& self = workers_[index];
    for (;;) {
      for (int spin = 0; spin < kSpinsBeforeSleep; ++spin) {
        if (Job* job = self.mailbox.load()) return job;
        relax();
      }
      if (held(index)) {
        std::this_thread::yield();
        continue;
      }
      self.sleeping.store(true);
      const uint32_t rung = self.bell.load();
      if (self.mailbox.load() == nullptr && !held(index)) self.bell.wait(rung);
      self.sleeping.store(false);
    }
  }

  void serve(size_t index) {
    Worker& self = workers_[index];
    for (;;) {
      Job* job = await(index);
      if (job == stopMark()) return;
      if (!self.mailbox.compare_exchange_strong(job, busyMark())) continue;  // withdrawn
      claimAndRun(*job);
      self.mailbox.store(nullptr);
      job->users.fetch_sub(1);
    }
  }

  std::unique_ptr<Worker[]> workers_;
  std::unique_ptr<Job[]> jobs_ = std::make_unique<Job[]>(kJobs);
  std::atomic<size_t> nextJob_{0};
  std::atomic<size_t> held_{0};
  std::vector<std::thread> threads_;
};

Pool& pool() {
  static Pool instance;
  return instance;
}

}  // namespace

namespace detail {

void runParallel(size_t n, void (*call)(void*, size_t, size_t), void* body, size_t helpers) {
  pool().run(n, call, body, helpers);
}

}  // namespace detail

size_t parallelPoolThreads() { return pool().size(); }

void holdParallelHelpers(size_t helpers) {
  if (helpers != 0) pool().hold(helpers);
}

void releaseParallelHelpers(size_t helpers) {
  if (helpers != 0) pool().release(helpers);
}

}  // namespace Tavro
