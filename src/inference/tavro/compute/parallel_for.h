// The engine's parallel loop. parallelFor(n, body) calls body(i) for every i below n and returns
// when all calls are done. The calls run on a process-wide pool of persistent threads in which the
// caller works too, so a body may itself call parallelFor (the caller then finishes its own loop
// even when every pool thread is busy), several sessions may loop at once, and n = 1 runs inline
// on the caller's thread. Bodies must not throw. Callable from any thread; the pool threads run
// a loop's indices at the caller's niceness (see parallel_for.cc).
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace Tavro {

namespace detail {
// Runs call(body, index, seat) for every index below n on the caller and at most `helpers` pool
// threads; each of them takes a seat of its own below helpers + 1 for the whole loop.
void runParallel(size_t n, void (*call)(void* body, size_t index, size_t seat), void* body,
                 size_t helpers);
}  // namespace detail

// Elements of work (values read or written) for each pool thread a loop is handed to: a hand-off
// takes some microseconds, about what a thread needs to stream this many values, so handing a
// smaller loop to the pool would make it slower, not faster.
constexpr size_t kElementsPerParallelHelper = 16384;

// parallelFor with at most `helpers` pool threads beside the caller; none runs every index in
// order on the caller's thread.
template <typename Body>
void parallelForWithHelpers(size_t n, size_t helpers, Body&& body) {
  if (n == 0) return;
  if (n == 1 || helpers == 0) {
    for (size_t i = 0; i < n; ++i) body(i);
    return;
  }
  using Plain = std::remove_reference_t<Body>;
  detail::runParallel(
      n, [](void* b, size_t i, size_t) { (*static_cast<Plain*>(b))(i); },
      const_cast<void*>(static_cast<const void*>(&body)), helpers);
}

// A loop of many small indices over scratch of its own for each thread: body(index, seat) for
// every index below n, on at most `seats` threads at once (the caller's among them), each running
// with a seat below `seats` that no other thread of the loop has, so that a body may work in the
// scratch of its seat. Each thread starts on a share of the indices of its own (the caller's the
// first, each pool thread's the same in every loop of the same length, so a layer cut the same way
// as the one before finds its input in the cache of the processor that wrote it) and then claims
// what is left of the others' as it finishes the last, so a thread that a busy processor holds up
// takes fewer of them and the loop does not wait for it to finish a fixed share; an index's result
// must not depend on the seat it ran with.
template <typename Body>
void parallelForSeats(size_t n, size_t seats, Body&& body) {
  if (n == 0) return;
  if (n == 1 || seats <= 1) {
    for (size_t i = 0; i < n; ++i) body(i, size_t{0});
    return;
  }
  using Plain = std::remove_reference_t<Body>;
  detail::runParallel(
      n, [](void* b, size_t i, size_t seat) { (*static_cast<Plain*>(b))(i, seat); },
      const_cast<void*>(static_cast<const void*>(&body)), seats - 1);
}

template <typename Body>
void parallelFor(size_t n, Body&& body) {
  parallelForWithHelpers(n, n, std::forward<Body>(body));
}

// parallelFor for a loop over `elements` elements of work in all: one pool thread joins for every
// kElementsPerParallelHelper elements, the caller doing the other indices itself, so a small layer
// never waits for the pool. Every index runs as under parallelFor, so the results are the same.
template <typename Body>
void parallelForElements(size_t n, size_t elements, Body&& body) {
  parallelForWithHelpers(n, elements / kElementsPerParallelHelper, std::forward<Body>(body));
}

// The fewest positions of a plane that parallelForPlaneRuns gives a thread: fewer, and the call for
// each plane costs more than its positions.
constexpr size_t kPositionsPerPlaneRun = 16;

// A loop over `planes` planes of `positions` positions each for an operation whose every position
// stands alone, in `parts` parts joined by pool threads as parallelForElements joins them (for
// `elements` elements of work): part t calls run(plane, first, count) for its run of the positions
// of every plane, in order, so that a thread meets the positions that it wrote in a layer that
// cut its positions the same way; on planes too small for kPositionsPerPlaneRun positions a part,
// part t takes its run of whole planes.
template <typename Run>
void parallelForPlaneRuns(size_t planes, size_t positions, size_t parts, size_t elements,
                          Run&& run) {
  const bool byPositions = positions >= kPositionsPerPlaneRun * parts;
  parallelForElements(parts, elements, [&](size_t t) {
    if (byPositions) {
      const size_t first = positions * t / parts, end = positions * (t + 1) / parts;
      for (size_t plane = 0; plane < planes; ++plane) run(plane, first, end - first);
      return;
    }
    for (size_t plane = planes * t / parts; plane < planes * (t + 1) / parts; ++plane) {
      run(plane, size_t{0}, positions);
    }
  });
}

// The number of threads the pool runs beside the caller.
size_t parallelPoolThreads();

// A run of loops that follow each other closely (one inference) wakes `helpers` pool threads at
// holdParallelHelpers, so that the first loop does not wait for sleeping threads to be scheduled.
// Held or not, a pool thread that finds no work watches for the next loop for some tens of
// microseconds (giving up the processor to any other thread that wants it while it does) and then
// sleeps until a loop is offered to it. Holds of several threads add up; callable from any
// thread, each hold released once with the same count.
void holdParallelHelpers(size_t helpers);
void releaseParallelHelpers(size_t helpers);

}  // namespace Tavro
