#include "inference/tavro/compute/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "os/thread.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace Tavro {
namespace {

constexpr size_t kMostPoolThreads = 31;
// The name of the pool's threads, as profilers and the system's task lists show them.
constexpr const char* kThreadName = "tavro-pool";
// A loop of many indices is claimed in runs of indices, about this many runs for each thread that
// may join it: each claim and each count of indices done is a write to a line that every thread
// of the loop reads, which passes between their caches, and loops of hundreds of small indices
// (the tiles of a convolution with few channels) would spend a good part of their time on them.
constexpr size_t kClaimsPerThread = 8;
// How an idle thread watches for work before it sleeps. The loops of one inference follow each
// other closely, most gaps shorter than a wake-up (a system call, then a turn of the scheduler),
// so a thread first watches with pause instructions (some microseconds) and then, giving the
// processor to any other thread that wants it at each look, up to kWatchMicros in all; then it
// sleeps until work is offered to it. It never watches for longer, so a pool beside busy threads
// (a renderer's, another process's) takes from them no more than that after each loop.
constexpr int kPausesBeforeYielding = 256;
constexpr int64_t kWatchMicros = 50;

void relax() {
#if defined(__x86_64__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// Watches for `ready` as above; whether it came true before the watch ended.
template <typename Ready>
bool watch(const Ready& ready) {
  for (int spin = 0; spin < kPausesBeforeYielding; ++spin) {
    if (ready()) return true;
    relax();
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(kWatchMicros);
  do {
    if (ready()) return true;
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < end);
  return ready();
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
//
// The indices are cut into one part for each thread the loop may run on, in order: the caller's
// part 0, then part p for pool thread p - 1, so that the same thread takes the same share of every
// loop of the same length (the same rows of one layer and of the next, which it wrote and still
// holds in its cache, in place of rows another processor wrote). A thread runs its own part from
// its start, then helps with the others' from their far ends, so a part whose thread is late or
// never joins is still done at once, while its thread, once there, still finds the run of indices
// next to those it ran (and wrote in the layer before) before it meets the helpers' claims.
// A part holds the indices [front, back) left in it in one word, front in the low half, so that a
// claim from either end is one exchange that sees the other's.
struct alignas(64) Part {
  std::atomic<uint64_t> range{0};
};

constexpr uint64_t packRange(uint64_t front, uint64_t back) { return back << 32 | front; }
constexpr size_t frontOf(uint64_t range) { return static_cast<size_t>(range & 0xffffffffu); }
constexpr size_t backOf(uint64_t range) { return static_cast<size_t>(range >> 32); }
// The most indices a job holds; a longer loop runs as several jobs, one after another.
constexpr size_t kMostJobIndices = 0xffffffffu;

struct alignas(64) Job {
  size_t n = 0;
  // The loop's index of the job's index 0.
  size_t first = 0;
  std::atomic<size_t> parts{0};
  // The indices claimed at a time (see kClaimsPerThread).
  size_t grain = 1;
  // The caller's niceness, at which the pool threads run the loop's indices.
  int niceness = 0;
  void (*call)(void*, size_t, size_t) = nullptr;
  void* body = nullptr;
  // The caller while it runs the loop, and each pool thread handed the job until it lets go.
  std::atomic<size_t> users{0};
  alignas(64) std::atomic<size_t> done{0};
  std::atomic<bool> callerSleeping{false};
  Part part[kMostPoolThreads + 1];
};
static_assert(alignof(Job) > kMostPoolThreads, "a mailbox keeps the part in a job's low bits");

// Claims up to `grain` indices of `part`, from its front or from its back: the first index and
// the count, none once the part is used up. A part is looked at before it is claimed from, so that
// a thread finding it used up only reads the line its owner writes.
std::pair<size_t, size_t> claim(Part& part, size_t grain, bool fromFront) {
  uint64_t range = part.range.load(std::memory_order_relaxed);
  for (;;) {
    const size_t front = frontOf(range), back = backOf(range);
    if (front >= back) return {0, 0};
    const size_t count = std::min(grain, back - front);
    const uint64_t rest =
        fromFront ? packRange(front + count, back) : packRange(front, back - count);
    if (part.range.compare_exchange_weak(range, rest)) {
      return {fromFront ? front : back - count, count};
    }
  }
}

// Runs the indices of part `home` from its front, then those left in the other parts from their
// backs, with `home` as the seat (no two threads of a loop have the same home); the caller of the
// loop returns once `done` is n. A thread counts the indices it ran into `done` once, as it
// leaves: every thread of the loop writes that line, and a count at each claim would pass it
// between their caches as often as there are claims.
void claimAndRun(Job& job, size_t home) {
  const size_t grain = job.grain, parts = job.parts.load(std::memory_order_relaxed);
  const size_t first = job.first;
  size_t ran = 0;
  for (size_t k = 0; k < parts; ++k) {
    Part& part = job.part[(home + k) % parts];
    for (;;) {
      const auto [i, count] = claim(part, grain, k == 0);
      if (count == 0) break;
      for (size_t index = i; index < i + count; ++index) job.call(job.body, first + index, home);
      ran += count;
    }
  }
  if (ran > 0 && job.done.fetch_add(ran) + ran == job.n && job.callerSleeping.load()) {
    job.done.notify_all();
  }
}

// Whether every index of the job is claimed.
bool allClaimed(const Job& job) {
  const size_t parts = job.parts.load(std::memory_order_relaxed);
  for (size_t p = 0; p < parts; ++p) {
    const uint64_t range = job.part[p].range.load(std::memory_order_relaxed);
    if (frontOf(range) < backOf(range)) return false;
  }
  return true;
}

// Each pool thread has a mailbox of its own: empty while no job waits for it, a job offered to it
// with the part it is to start on, or the stop mark. A thread empties its mailbox as it takes the
// job, so the next loop can be offered to it while it finishes the last. A caller withdraws the
// offers not yet taken once every index is claimed, so a thread busy elsewhere is never waited
// for, and a loop always finishes on its caller's thread. Part p goes to pool thread p - 1 unless
// that thread runs another loop with indices left (an outer loop, another session's); such a part
// goes to the first idle thread past the loop's own, awake ones before sleeping ones, which take a
// wake-up and a turn of the scheduler to start. Every idle thread sleeps after a short watch; a
// hold wakes the first `held_` threads at its start (see holdParallelHelpers).
//
// A pool thread runs a loop's indices at the caller's niceness: the loops of work that runs below
// the priority of the threads around it (networks beside a renderer and an encoder) take no more
// of the processor on the pool than on the caller. The system lets a thread lower its own priority
// and, without the right to, refuses to raise it again, so a pool thread that served a caller of
// lower priority may stay at it for the callers after.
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
      uintptr_t empty = 0;
      while (!workers_[i].mailbox.compare_exchange_weak(empty, kStop)) {
        empty = 0;
        std::this_thread::yield();
      }
      ring(workers_[i]);
    }
    for (auto& t : threads_) t.join();
  }

  size_t size() const { return threads_.size(); }
  uint64_t offered() const { return offered_.load(std::memory_order_relaxed); }

  // Offers the loop to at most `most` pool threads, as jobs of at most kMostJobIndices indices.
  void run(size_t n, void (*call)(void*, size_t, size_t), void* body, size_t most) {
    for (size_t first = 0; first < n; first += kMostJobIndices) {
      runJob(first, std::min(kMostJobIndices, n - first), call, body, most);
    }
  }

  // Offers the job of the loop's indices [first, first + n) to at most `most` pool threads.
  void runJob(size_t first, size_t n, void (*call)(void*, size_t, size_t), void* body,
              size_t most) {
    offered_.fetch_add(1, std::memory_order_relaxed);
    Job* job = acquireJob();
    if (job == nullptr) {
      // Every job is still held by helpers of earlier loops: the caller runs this one alone.
      for (size_t i = 0; i < n; ++i) call(body, first + i, 0);
      return;
    }
    const size_t parts = 1 + std::min({most, n - 1, threads_.size()});
    job->n = n;
    job->first = first;
    job->parts.store(parts, std::memory_order_relaxed);
    job->grain = std::max<size_t>(1, n / (kClaimsPerThread * parts));
    job->niceness = os::CurrentThreadNiceness().value_or(0);
    job->call = call;
    job->body = body;
    for (size_t p = 0; p < parts; ++p) {
      job->part[p].range.store(packRange(n * p / parts, n * (p + 1) / parts),
                               std::memory_order_relaxed);
    }
    job->done.store(0, std::memory_order_relaxed);
    job->callerSleeping.store(false, std::memory_order_relaxed);
    // The threads offered a part, and what each found in its mailbox, for withdrawing it.
    Worker* offered[kMostPoolThreads];
    uintptr_t mails[kMostPoolThreads];
    size_t helpers = 0;
    // Where the search for idle threads past the loop's own goes on, awake and sleeping ones.
    size_t spare[2] = {parts - 1, parts - 1};
    for (size_t p = 1; p < parts; ++p) {
      Worker* w = &workers_[p - 1];
      const bool free = w != self_ && (!w->working.load() || allClaimed(*w->current.load()));
      uintptr_t mail = reinterpret_cast<uintptr_t>(job) | p;
      if (!free || !offer(*w, mail)) {
        w = nullptr;
        for (const bool sleeping : {false, true}) {
          for (size_t& i = spare[sleeping]; w == nullptr && i < threads_.size(); ++i) {
            Worker& other = workers_[i];
            if (&other == self_ || other.sleeping.load(std::memory_order_relaxed) != sleeping ||
                other.working.load(std::memory_order_relaxed)) {
              continue;
            }
            if (offer(other, mail)) w = &other;
          }
          if (w != nullptr) break;
        }
      }
      if (w != nullptr) {
        offered[helpers] = w;
        mails[helpers++] = mail;
      }
    }
    claimAndRun(*job, 0);
    // Every index is claimed. Offers not yet taken are withdrawn; then the caller waits for the
    // indices still running on helpers.
    for (size_t i = 0; i < helpers; ++i) {
      if (offered[i]->mailbox.compare_exchange_strong(mails[i], 0)) job->users.fetch_sub(1);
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
  // A mailbox holds a job's address with the part to start on in its low bits, 0 when empty, or
  // this stop mark, which no job's address is.
  static constexpr uintptr_t kStop = 1;

  // Wakes cost a system call each, so they are made only for a sleeping thread or caller. A
  // sleeping thread waits on its bell, rung after whatever it must see (a job in its mailbox, a
  // hold) is in place.
  struct alignas(64) Worker {
    std::atomic<uintptr_t> mailbox{0};
    // The job the thread runs, while `working`; never null then.
    std::atomic<Job*> current{nullptr};
    std::atomic<bool> working{false};
    std::atomic<bool> sleeping{false};
    std::atomic<uint32_t> bell{0};
  };

  static Job* jobOf(uintptr_t mail) {
    return reinterpret_cast<Job*>(mail & ~uintptr_t{kMostPoolThreads});
  }

  static void ring(Worker& w) {
    w.bell.fetch_add(1);
    w.bell.notify_one();
  }

  // A job no helper holds, now held by the caller; null when there is none.
  Job* acquireJob() {
    // The job this thread ran its last loop in first: its lines are still in the caches of this
    // processor and of the loop's other threads, where another job's may be in none.
    if (Job* last = lastJob_; last != nullptr) {
      size_t free = 0;
      if (last->users.load(std::memory_order_relaxed) == 0 &&
          last->users.compare_exchange_strong(free, 1)) {
        return last;
      }
    }
    for (size_t i = 0; i < kJobs; ++i) {
      Job& job = jobs_[(i + nextJob_.fetch_add(1, std::memory_order_relaxed)) % kJobs];
      size_t free = 0;
      if (job.users.load(std::memory_order_relaxed) == 0 &&
          job.users.compare_exchange_strong(free, 1)) {
        lastJob_ = &job;
        return &job;
      }
    }
    return nullptr;
  }

  static void awaitDone(Job& job) {
    if (watch([&job] { return job.done.load() == job.n; })) return;
    job.callerSleeping.store(true);
    for (size_t seen = job.done.load(); seen != job.n; seen = job.done.load()) job.done.wait(seen);
  }

  // Puts `mail` (a job and the part to start on) in an empty mailbox.
  static bool offer(Worker& w, uintptr_t mail) {
    if (w.mailbox.load(std::memory_order_relaxed) != 0) return false;
    Job& job = *jobOf(mail);
    job.users.fetch_add(1);
    uintptr_t empty = 0;
    if (!w.mailbox.compare_exchange_strong(empty, mail)) {
      job.users.fetch_sub(1);
      return false;
    }
    if (w.sleeping.load()) ring(w);
    return true;
  }

  // Returns what the thread finds in its mailbox: a job or the stop mark. A held thread too sleeps
  // once its watch ends: a hold wakes it at its start, and each offer wakes it after.
  uintptr_t await(size_t index) {
    Worker& self = workers_[index];
    for (;;) {
      uintptr_t mail = 0;
      if (watch([&] { return (mail = self.mailbox.load()) != 0; })) return mail;
      self.sleeping.store(true);
      const uint32_t rung = self.bell.load();
      if (self.mailbox.load() == 0) self.bell.wait(rung);
      self.sleeping.store(false);
    }
  }

  void serve(size_t index) {
    Worker& self = workers_[index];
    self_ = &self;
    os::SetCurrentThreadName(kThreadName);
    // The niceness last asked for, once for each change: a refused one is not asked for again.
    int niceness = os::CurrentThreadNiceness().value_or(0);
    for (;;) {
      uintptr_t mail = await(index);
      if (mail == kStop) return;
      Job* job = jobOf(mail);
      self.current.store(job);
      self.working.store(true);
      if (!self.mailbox.compare_exchange_strong(mail, 0)) {  // withdrawn
        self.working.store(false);
        continue;
      }
      if (job->niceness != niceness) {
        niceness = job->niceness;
        os::SetCurrentThreadNiceness(niceness);
      }
      claimAndRun(*job, mail & kMostPoolThreads);
      self.working.store(false);
      job->users.fetch_sub(1);
    }
  }

  // The pool thread running this code, null on other threads.
  static thread_local Worker* self_;
  // The job of the last loop this thread offered, which its next loop tries first.
  static thread_local Job* lastJob_;

  std::unique_ptr<Worker[]> workers_;
  std::unique_ptr<Job[]> jobs_ = std::make_unique<Job[]>(kJobs);
  std::atomic<size_t> nextJob_{0};
  std::atomic<size_t> held_{0};
  std::atomic<uint64_t> offered_{0};
  std::vector<std::thread> threads_;
};

thread_local Pool::Worker* Pool::self_ = nullptr;
thread_local Job* Pool::lastJob_ = nullptr;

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

uint64_t parallelLoopsOffered() { return pool().offered(); }

void holdParallelHelpers(size_t helpers) {
  if (helpers != 0) pool().hold(helpers);
}

void releaseParallelHelpers(size_t helpers) {
  if (helpers != 0) pool().release(helpers);
}

}  // namespace Tavro
