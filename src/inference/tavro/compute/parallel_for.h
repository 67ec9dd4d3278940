// The engine's parallel loop. parallelFor(n, body) calls body(i) for every i below n and returns
// when all calls are done. The calls run on a process-wide pool of persistent threads in which the
// caller works too, so a body may itself call parallelFor (the caller then finishes its own loop
// even when every pool thread is busy), several sessions may loop at once, and n = 1 runs inline
// on the caller's thread. Bodies must not throw. Callable from any thread.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace Tavro {

namespace detail {
void runParallel(size_t n, void (*call)(void* body, size_t index), void* body);
}

template <typename Body>
void parallelFor(size_t n, Body&& body) {
  if (n == 0) return;
  if (n == 1) {
    body(size_t{0});
    return;
  }
  using Plain = std::remove_reference_t<Body>;
  detail::runParallel(
      n, [](void* b, size_t i) { (*static_cast<Plain*>(b))(i); },
      const_cast<void*>(static_cast<const void*>(&body)));
}

// The number of threads the pool runs beside the caller.
size_t parallelPoolThreads();

// A run of loops that follow each other closely (one inference) keeps `helpers` pool threads awake
// from holdParallelHelpers to the matching releaseParallelHelpers: they are woken at once, so the
// first loop does not wait for sleeping threads to be scheduled, and between loops they watch for
// work (giving up the processor to other threads while they do) in place of going back to sleep.
// Outside every hold the pool's threads sleep. Holds of several threads add up; callable from any
// thread, each hold released once with the same count.
void holdParallelHelpers(size_t helpers);
void releaseParallelHelpers(size_t helpers);

}  // namespace Tavro
