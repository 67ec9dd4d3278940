// The engine's parallel loop. parallelFor(n, body) calls body(i) for every i below n and returns
// when all calls are done. The calls run on a process-wide pool of persistent threads in which the
// caller works too, so a body may itself call parallelFor (the caller then finishes its own loop
// even when every pool thread is busy), several sessions may loop at once, and n = 1 runs inline
// on the caller's thread. Bodies must not throw. Callable from any thread; the pool threads run
// a loop's indices at the caller's niceness (see parallel_for.cc).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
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
// what is left of the others' from their far ends as it finishes the last (their owners keep the
// indices next to those they ran before), so a thread that a busy processor holds up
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

// The pool threads that a session of `threads` threads may take beside its caller: none for one,
// so that a session of one thread runs every loop on its caller's thread.
constexpr size_t helpersOfThreads(int threads) {
  return threads > 1 ? static_cast<size_t>(threads) - 1 : 0;
}

// parallelFor held to the `threads` threads of a session (at most threads - 1 pool threads).
template <typename Body>
void parallelForThreads(size_t n, int threads, Body&& body) {
  parallelForWithHelpers(n, helpersOfThreads(threads), std::forward<Body>(body));
}

// Pieces a thread that a split of work over several threads makes: the threads claim them as they
// finish the last, so a thread slowed by a busy processor holds the others up by one piece at most
// (about a quarter of its share) in place of its whole share.
constexpr size_t kPiecesPerThread = 4;

// The pieces to cut `items` items into for `threads` threads: kPiecesPerThread a thread, one for
// one thread, no more than the items and at least one.
constexpr size_t piecesOf(size_t items, int threads) {
  const size_t pieces = threads > 1 ? kPiecesPerThread * static_cast<size_t>(threads) : 1;
  return items < pieces ? (items > 0 ? items : 1) : pieces;
}

// A loop over `items` items on the `threads` threads of a session, in piecesOf(items, threads)
// runs of consecutive items: run(first, end) for each, on the caller alone below
// kElementsPerParallelHelper of `elements` elements of work in all, else on all the session's
// threads. Piece p covers [items * p / pieces, items * (p + 1) / pieces), so the same thread takes
// the same items of every loop of the same length; each item's result must not depend on the piece
// it falls in. A loop held to some of the threads would cut its items into fewer shares than the
// steps around it, each thread then reading items that other processors wrote.
template <typename Run>
void parallelForPieces(size_t items, int threads, size_t elements, Run&& run) {
  if (items == 0) return;
  const size_t pieces = piecesOf(items, threads);
  const size_t helpers = elements >= kElementsPerParallelHelper ? helpersOfThreads(threads) : 0;
  parallelForWithHelpers(pieces, helpers,
                         [&](size_t p) { run(items * p / pieces, items * (p + 1) / pieces); });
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
// stands alone, on the `threads` threads of a session, pool threads joining as parallelForPieces
// joins them (for `elements` elements of work): the positions are cut into runs of at least
// kPositionsPerPlaneRun, or the planes into runs of whole planes where that makes more pieces, up
// to piecesOf(..., threads) of them. A piece calls run(plane, first, count) for its run of the
// positions of every plane, in order, so that a thread meets the positions that it wrote in a
// layer that cut its positions the same way; a piece of planes calls run(plane, 0, positions) for
// each of its planes.
template <typename Run>
void parallelForPlaneRuns(size_t planes, size_t positions, size_t threads, size_t elements,
                          Run&& run) {
  const int count = static_cast<int>(std::min<size_t>(threads, INT32_MAX));
  const size_t most = piecesOf(SIZE_MAX, count);
  const size_t byPositions = std::min(most, positions / kPositionsPerPlaneRun);
  const size_t byPlanes = std::min(most, planes);
  if (byPositions >= byPlanes && byPositions > 0) {
    const size_t runs = byPositions;
    parallelForPieces(runs, count, elements, [&](size_t firstRun, size_t endRun) {
      const size_t first = positions * firstRun / runs, end = positions * endRun / runs;
      for (size_t plane = 0; plane < planes; ++plane) run(plane, first, end - first);
    });
    return;
  }
  parallelForPieces(planes, count, elements, [&](size_t first, size_t end) {
    for (size_t plane = first; plane < end; ++plane) run(plane, size_t{0}, positions);
  });
}

// The number of threads the pool runs beside the caller.
size_t parallelPoolThreads();

// Loops offered to the pool's threads in this process (each loop once, however many threads took
// it), so that a check can tell whether a stretch of work (one run of a session) handed any work
// to the pool; loops run wholly on their caller's thread are not counted.
uint64_t parallelLoopsOffered();

// A run of loops that follow each other closely (one inference) wakes `helpers` pool threads at
// holdParallelHelpers, so that the first loop does not wait for sleeping threads to be scheduled.
// Held or not, a pool thread that finds no work watches for the next loop for some tens of
// microseconds (giving up the processor to any other thread that wants it while it does) and then
// sleeps until a loop is offered to it. Holds of several threads add up; callable from any
// thread, each hold released once with the same count.
void holdParallelHelpers(size_t helpers);
void releaseParallelHelpers(size_t helpers);

}  // namespace Tavro
