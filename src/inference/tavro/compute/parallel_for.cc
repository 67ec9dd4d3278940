#include "inference/tavro/compute/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

constexpr size_t kMostPoolThreads = 31;

struct Job {
  size_t n;
  void (*call)(void*, size_t);
  void* body;
  std::atomic<size_t> next{0};
  size_t users = 0;  // pool threads inside the job; guarded by the pool's mutex
};

void claimAndRun(Job& job) {
  for (size_t i = job.next.fetch_add(1); i < job.n; i = job.next.fetch_add(1)) {
    job.call(job.body, i);
  }
}

class Pool {
 public:
  Pool() {
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t count = std::clamp<size_t>(cores - 1, 1, kMostPoolThreads);
    threads_.reserve(count);
    for (size_t i = 0; i < count; ++i) threads_.emplace_back([this] { serve(); });
  }

  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
  }

  size_t size() const { return threads_.size(); }

  void run(Job& job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(&job);
    }
    work_.notify_all();
    claimAndRun(job);
    std::unique_lock lock(mutex_);
    const auto queued = std::find(jobs_.begin(), jobs_.end(), &job);
    if (queued != jobs_.end()) jobs_.erase(queued);
    // Every index is claimed; a pool thread leaves the job only after its last call returned.
    finished_.wait(lock, [&] { return job.users == 0; });
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      Job* job = jobs_.front();
      if (job->next.load() >= job->n) {
        jobs_.pop_front();
        continue;
      }
      ++job->users;
      lock.unlock();
      claimAndRun(*job);
      lock.lock();
      if (--job->users == 0) finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable finished_;
  std::deque<Job*> jobs_;
  bool stopping_ = false;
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
