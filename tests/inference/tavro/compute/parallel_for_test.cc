#include "inference/tavro/compute/parallel_for.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Tavro {
namespace {

TEST(ParallelFor, RunsEveryIndexOnceAndReturnsAfterAll) {
  for (size_t n : {size_t{0}, size_t{2}, size_t{7}, size_t{5000}}) {
    std::vector<std::atomic<int>> calls(n);
    parallelFor(n, [&](size_t i) { calls[i].fetch_add(1); });
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(calls[i].load(), 1) << "n " << n << " index " << i;
  }
}

TEST(ParallelFor, OneIndexRunsOnTheCallersThread) {
  std::thread::id ran;
  parallelFor(1, [&](size_t) { ran = std::this_thread::get_id(); });
  EXPECT_EQ(ran, std::this_thread::get_id());
}

// A loop with too little work for a helper runs every index in order on the caller's thread; one
// with enough runs every index once, as parallelFor does.
TEST(ParallelFor, SmallWorkStaysOnTheCallersThread) {
  std::vector<size_t> order;
  std::vector<std::thread::id> ran;
  parallelForElements(6, kElementsPerParallelHelper - 1, [&](size_t i) {
    order.push_back(i);
    ran.push_back(std::this_thread::get_id());
  });
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3, 4, 5}));
  for (const auto& id : ran) EXPECT_EQ(id, std::this_thread::get_id());

  for (const size_t elements :
       {size_t{0}, kElementsPerParallelHelper, 64 * kElementsPerParallelHelper}) {
    std::vector<std::atomic<int>> calls(9);
    parallelForElements(calls.size(), elements, [&](size_t i) { calls[i].fetch_add(1); });
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].load(), 1) << elements << " " << i;
  }
}

TEST(ParallelFor, NestedLoopsFromSeveralThreadsFinish) {
  constexpr size_t kCallers = 4, kOuter = 8, kInner = 300;
  std::atomic<size_t> total{0};
  std::vector<std::thread> callers;
  for (size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        parallelFor(kOuter, [&](size_t) {
          parallelFor(kInner, [&](size_t) { total.fetch_add(1, std::memory_order_relaxed); });
        });
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(total.load(), kCallers * 5 * kOuter * kInner);
}

// Every loop in flight holds one of the pool's jobs until it returns; a chain of nested loops
// longer than the pool has jobs still runs every index once.
TEST(ParallelFor, LoopsNestedBeyondThePoolsJobsFinish) {
  constexpr int kDepth = 300;
  std::atomic<int> calls{0};
  std::function<void(int)> nest = [&](int depth) {
    parallelFor(2, [&](size_t i) {
      calls.fetch_add(1);
      if (i == 0 && depth > 1) nest(depth - 1);
    });
  };
  nest(kDepth);
  EXPECT_EQ(calls.load(), 2 * kDepth);
}

TEST(ParallelFor, WritesOfTheBodiesAreSeenByTheCaller) {
  std::vector<int> out(1000, 0);
  for (int round = 1; round <= 20; ++round) {
    parallelFor(out.size(), [&](size_t i) { out[i] = round; });
    for (int v : out) ASSERT_EQ(v, round);
  }
}

// Loops that follow each other at once, each short enough that a pool thread offered one often
// takes it only after the caller ran every index alone: a loop's indices run once each and only
// in that loop, never with the body of the loop before, on whichever thread and seat, and no
// thread still inside a loop is given a seat of the next one that another thread has.
TEST(ParallelFor, BackToBackLoopsRunOnlyTheirOwnIndices) {
  constexpr size_t kLoops = 3000;
  std::atomic<size_t> current{0}, strays{0};
  std::vector<std::atomic<int>> calls(8), seats(8);
  for (size_t loop = 0; loop < kLoops; ++loop) {
    const size_t n = 2 + loop % 7;
    for (size_t i = 0; i < n; ++i) calls[i].store(0);
    current.store(loop);
    parallelForSeats(n, 4, [&, loop](size_t i, size_t seat) {
      if (current.load() != loop) strays.fetch_add(1);
      if (seats[seat].fetch_add(1) != 0) strays.fetch_add(1);
      calls[i].fetch_add(1);
      seats[seat].fetch_sub(1);
    });
    for (size_t i = 0; i < n; ++i)
      ASSERT_EQ(calls[i].load(), 1) << "loop " << loop << " index " << i;
  }
  EXPECT_EQ(strays.load(), 0u);
}

// A caller that finishes its indices long before a pool thread finishes the last one stops
// watching and sleeps; it returns once that index is done, and sees what it wrote. Index 0 (the
// caller's) waits until index 1 has started on another thread, which then outlasts the caller's
// watch many times over.
TEST(ParallelFor, CallerAsleepReturnsWhenAPoolThreadFinishesTheLastIndex) {
  if (parallelPoolThreads() == 0) GTEST_SKIP() << "no pool";
  for (int round = 0; round < 3; ++round) {
    std::atomic<bool> started{false};
    int written = 0;
    std::thread::id ranOn;
    parallelFor(2, [&](size_t i) {
      if (i == 0) {
        while (!started.load()) std::this_thread::yield();
        return;
      }
      ranOn = std::this_thread::get_id();
      started.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      written = round + 1;
    });
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_EQ(written, round + 1);
  }
}

// Held helpers stay awake between loops and take jobs in place of sleeping; holds overlap from
// several threads and are released in any order, and loops still run every index once.
TEST(ParallelFor, LoopsInsideOverlappingHoldsFinish) {
  constexpr size_t kCallers = 3, kRounds = 50, kIndices = 64;
  std::atomic<size_t> total{0};
  std::vector<std::thread> callers;
  for (size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (size_t round = 0; round < kRounds; ++round) {
        const size_t helpers = 1 + (c + round) % 4;
        holdParallelHelpers(helpers);
        parallelFor(kIndices, [&](size_t) { total.fetch_add(1, std::memory_order_relaxed); });
        parallelFor(kIndices, [&](size_t) { total.fetch_add(1, std::memory_order_relaxed); });
        releaseParallelHelpers(helpers);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(total.load(), kCallers * kRounds * 2 * kIndices);
  // Released pools still serve plain loops.
  std::vector<std::atomic<int>> calls(kIndices);
  parallelFor(kIndices, [&](size_t i) { calls[i].fetch_add(1); });
  for (auto& call : calls) EXPECT_EQ(call.load(), 1);
}

// Every index runs once, with a seat below the count asked for, and no two bodies run with one
// seat at the same time, also when the loop has more indices than the pool has threads.
TEST(ParallelFor, SeatsAreTheThreadsOwnWhileTheLoopRuns) {
  for (const size_t seats : {size_t{1}, size_t{2}, size_t{4}}) {
    constexpr size_t kIndices = 2000;
    std::vector<std::atomic<int>> calls(kIndices);
    std::vector<std::atomic<int>> inSeat(seats);
    std::atomic<bool> shared{false}, beyond{false};
    parallelForSeats(kIndices, seats, [&](size_t i, size_t seat) {
      if (seat >= seats) {
        beyond = true;
        return;
      }
      if (inSeat[seat].fetch_add(1) != 0) shared = true;
      calls[i].fetch_add(1);
      std::this_thread::yield();
      inSeat[seat].fetch_sub(1);
    });
    EXPECT_FALSE(beyond) << seats;
    EXPECT_FALSE(shared) << seats;
    for (size_t i = 0; i < kIndices; ++i) ASSERT_EQ(calls[i].load(), 1) << seats << " " << i;
  }
}

// Each thread of a loop starts on its own share of the indices, share p of as many even shares
// as the loop has threads (the caller's the first), and runs it from its start, while threads done
// with theirs take what is left of it from its far end: whatever the timing, the indices of share
// p that ran with seat p are the share's first ones, in order. The caller's first index waits
// until another thread runs one of the caller's share (the others finish theirs and come to it),
// and that index waits until the caller has run another, so that every round has the caller's
// share claimed from both ends, turn by turn. (Each wait gives up after some seconds, so a fault
// fails the test in place of hanging it.)
TEST(ParallelFor, EachThreadRunsItsShareFromItsStartAndHelpersFromItsEnd) {
  if (parallelPoolThreads() == 0) GTEST_SKIP() << "no pool";
  const auto waitFor = [](const std::atomic<bool>& flag) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!flag.load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  };
  for (const size_t seats : {size_t{2}, size_t{4}}) {
    constexpr size_t kIndices = 96;
    const size_t shares = 1 + std::min({seats - 1, kIndices - 1, parallelPoolThreads()});
    std::vector<std::atomic<int>> calls(kIndices);
    std::vector<std::vector<size_t>> bySeat(seats);
    std::atomic<bool> helped{false}, callerWentOn{false};
    parallelForSeats(kIndices, seats, [&](size_t i, size_t seat) {
      calls[i].fetch_add(1);
      if (seat >= seats) return;
      bySeat[seat].push_back(i);
      if (seat == 0) {
        if (i == 0) {
          waitFor(helped);
        } else if (helped.load()) {
          callerWentOn = true;
        }
      } else if (i < kIndices / shares) {
        helped = true;
        waitFor(callerWentOn);
      }
    });
    EXPECT_TRUE(helped.load() && callerWentOn.load()) << seats;
    for (size_t i = 0; i < kIndices; ++i) ASSERT_EQ(calls[i].load(), 1) << seats << " " << i;
    for (size_t p = 0; p < shares; ++p) {
      const size_t first = kIndices * p / shares, end = kIndices * (p + 1) / shares;
      std::vector<size_t> own;
      for (const size_t i : bySeat[p]) {
        if (i >= first && i < end) own.push_back(i);
      }
      for (size_t k = 0; k < own.size(); ++k) {
        EXPECT_EQ(own[k], first + k) << "seats " << seats << ", share " << p;
      }
    }
  }
}

// The processors a thread may run on, as the system lists them for it.
std::string allowedProcessors(const std::filesystem::path& task) {
  std::ifstream status(task / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Cpus_allowed_list:", 0) == 0) return line;
  }
  return "";
}

// The pool's threads start on processors of their own but stay free to move: none is bound to the
// processor it started on. A thread narrows its set and widens it again as it starts, which may
// still be under way when the first loop is done (the caller can run every index itself), so the
// check waits for the threads to settle.
TEST(ParallelFor, PoolThreadsMayRunOnEveryProcessor) {
  parallelFor(2 * parallelPoolThreads() + 2, [](size_t) {});
  const std::string process = allowedProcessors("/proc/self");
  ASSERT_FALSE(process.empty());
  const auto narrowed = [&process](size_t* threads) {
    std::vector<std::string> bound;
    *threads = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      const std::string allowed = allowedProcessors(task.path());
      if (allowed != process) bound.push_back(task.path().string() + ": " + allowed);
      ++*threads;
    }
    return bound;
  };
  size_t threads = 0;
  std::vector<std::string> bound = narrowed(&threads);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!bound.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bound = narrowed(&threads);
  }
  EXPECT_TRUE(bound.empty()) << bound.front() << " (process " << process << ")";
  EXPECT_GT(threads, parallelPoolThreads());
}

// The pool's threads by their system ids, with the state the system gives each ('S' asleep, 'R'
// running or wanting to run).
std::vector<std::pair<std::string, char>> poolThreads() {
  std::vector<std::pair<std::string, char>> threads;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "tavro-pool") continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    const char state =
        close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
    threads.emplace_back(task.path().filename().string(), state);
  }
  return threads;
}

// A pool thread that finds no work sleeps after a bounded watch, held or not: with every thread
// held and no loop to run, each of them comes to sleep (and the held pool still runs loops).
TEST(ParallelFor, IdleThreadsSleepWhileHeld) {
  parallelFor(2 * parallelPoolThreads() + 2, [](size_t) {});
  const size_t all = parallelPoolThreads();
  holdParallelHelpers(all);
  parallelFor(64, [](size_t) {});
  // The pool's threads not yet asleep; those that have not named themselves yet among them.
  const auto awake = [all] {
    std::vector<std::string> ids;
    const auto threads = poolThreads();
    for (const auto& [id, state] : threads) {
      if (state != 'S') ids.push_back(id + " " + state);
    }
    for (size_t i = threads.size(); i < all; ++i) ids.push_back("a thread still unnamed");
    return ids;
  };
  std::vector<std::string> left = awake();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    left = awake();
  }
  EXPECT_TRUE(left.empty()) << left.size() << " awake, such as " << left.front();
  std::vector<std::atomic<int>> calls(256);
  parallelFor(calls.size(), [&](size_t i) { calls[i].fetch_add(1); });
  for (auto& call : calls) EXPECT_EQ(call.load(), 1);
  releaseParallelHelpers(all);
}

// The calling thread's niceness.
int niceness() {
  errno = 0;
  const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  return errno == 0 ? value : -100;
}

// A loop's indices run at its caller's niceness on the pool's threads too, so that work below the
// priority of the threads around it stays below it there. The first index waits for another thread
// to join, so that some index surely runs on the pool. (Last in this file: the pool's threads may
// keep the niceness, which the system does not let a thread take back.)
TEST(ParallelFor, PoolThreadsRunAtTheCallersNiceness) {
  if (parallelPoolThreads() == 0) GTEST_SKIP() << "no pool";
  std::thread caller([] {
    const int lowered = niceness() + 2;
    ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), lowered), 0);
    constexpr size_t kIndices = 64;
    std::vector<int> at(kIndices, -100);
    std::vector<std::thread::id> on(kIndices);
    std::atomic<int> joined{0};
    const std::thread::id self = std::this_thread::get_id();
    parallelFor(kIndices, [&](size_t i) {
      if (std::this_thread::get_id() != self) joined.store(1);
      if (i == 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (joined.load() == 0 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
      }
      at[i] = niceness();
      on[i] = std::this_thread::get_id();
    });
    EXPECT_EQ(joined.load(), 1);
    for (size_t i = 0; i < kIndices; ++i) {
      EXPECT_EQ(at[i], lowered) << "index " << i << (on[i] == self ? " on the caller" : "");
    }
  });
  caller.join();
}

}  // namespace
}  // namespace Tavro
