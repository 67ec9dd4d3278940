// The rectangular linear assignment by shortest augmenting paths: rows of the smaller side are
// assigned one at a time along a path of least reduced cost, keeping dual potentials u (rows) and
// v (columns) so that every reduced cost stays non-negative.
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "base/logging.h"
#include "inference/aai/toolkit/blas.h"
#include "inference/aai/toolkit/kalman.h"
#include "inference/aai/toolkit/scoped.h"
#include "inference/aai/toolkit/status.h"

namespace {

constexpr const char* kTrackingPath = "src/tracking/aai_tracking.c";
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// W as r x c with r <= c, normalised so that every entry is >= 0.
bool PrepareWork(const aai_matrix* cost, int maximize, aai_matrix* w) {
  const bool transposed = cost->cols < cost->rows;
  if (transposed) {
    if (aai_matrix_transpose(w, cost) != AAI_RET_OK) return false;
  } else {
    for (int32_t r = 0; r < cost->rows; ++r) {
      std::memcpy(w->data + r * w->stride, cost->data + r * cost->stride,
                  static_cast<size_t>(cost->cols) * sizeof(float));
    }
  }
  const int64_t values = int64_t{w->rows} * w->cols;
  auto* entries = reinterpret_cast<float*>(w->data);
  if (maximize) {
    for (int64_t i = 0; i < values; ++i) entries[i] = -entries[i];
  }
  float smallest = std::numeric_limits<float>::max();
  for (int64_t i = 0; i < values; ++i) smallest = entries[i] < smallest ? entries[i] : smallest;
  for (int64_t i = 0; i < values; ++i) entries[i] -= smallest;
  return true;
}

// The dual potentials, the matching so far and the scratch of one path search, for a work
// matrix of r rows and c columns (r <= c).
struct Solver {
  Solver(const float* work, int32_t rows, int32_t cols)
      : w(work),
        r(rows),
        c(cols),
        col_of_row(rows),
        u(rows),
        v(cols),
        path_cost(cols),
        path(cols),
        row_of_col(cols),
        remaining(cols),
        row_seen(rows),
        col_seen(cols) {}

  bool Allocated() const {
    return u && v && path_cost && path && row_of_col && remaining && row_seen && col_seen;
  }

  void Reset() {
    for (int32_t i = 0; i < r; ++i) u[i] = 0, col_of_row[i] = -1;
    for (int32_t j = 0; j < c; ++j) v[j] = 0, path[j] = -1, row_of_col[j] = -1;
  }

  // Grows a tree of least reduced cost from row `cur` until it reaches a free column, which it
  // returns, leaving the path's length in min_value; -1 when no finite path exists.
  int32_t ShortestPath(int32_t cur) {
    int32_t left = c;
    for (int32_t k = 0; k < c; ++k) remaining[k] = c - 1 - k;
    std::memset(row_seen.get(), 0, static_cast<size_t>(r));
    std::memset(col_seen.get(), 0, static_cast<size_t>(c));
    for (int32_t j = 0; j < c; ++j) path_cost[j] = kInfinity;
    min_value = 0;
    int32_t i = cur;
    for (;;) {
      row_seen[i] = 1;
      double lowest = kInfinity;
      int32_t best = -1;
      for (int32_t k = 0; k < left; ++k) {
        const int32_t j = remaining[k];
        const double reduced = min_value + w[int64_t{i} * c + j] - u[i] - v[j];
        if (reduced < path_cost[j]) {
          path[j] = i;
          path_cost[j] = reduced;
        }
        if (path_cost[j] < lowest || (path_cost[j] == lowest && row_of_col[j] < 0)) {
          lowest = path_cost[j];
          best = k;
        }
      }
      min_value = lowest;
      if (!(lowest < kInfinity) || best < 0) return -1;
      const int32_t j = remaining[best];
      col_seen[j] = 1;
      remaining[best] = remaining[--left];
      if (row_of_col[j] < 0) return j;
      i = row_of_col[j];
    }
  }

  // Moves the potentials of the rows and columns the search reached so that the reduced costs
  // stay non-negative once the path is taken.
  void UpdatePotentials(int32_t cur) {
    u[cur] += min_value;
    for (int32_t row = 0; row < r; ++row) {
      if (row_seen[row] && row != cur) u[row] += min_value - path_cost[col_of_row[row]];
    }
    for (int32_t col = 0; col < c; ++col) {
      if (col_seen[col]) v[col] -= min_value - path_cost[col];
    }
  }

  // Flips the matching along the path from `sink` back to row `cur`.
  void Augment(int32_t cur, int32_t sink) {
    int32_t j = sink;
    for (;;) {
      const int32_t row = path[j];
      row_of_col[j] = row;
      std::swap(col_of_row[row], j);
      if (row == cur) break;
    }
  }

  const float* w;
  int32_t r;
  int32_t c;
  double min_value = 0;
  // Allocated in this order, the assignment first.
  aai::ScopedArray<int32_t> col_of_row;
  aai::ScopedArray<double> u, v, path_cost;
  aai::ScopedArray<int32_t> path, row_of_col, remaining;
  aai::ScopedArray<uint8_t> row_seen, col_seen;
};

// The result of `count` rows in the caller's orientation; null when memory runs out.
aai_assignment* MakeAssignment(const int32_t* col_of_row, int32_t count, bool transposed) {
  auto* result = static_cast<aai_assignment*>(aai_malloc(sizeof(aai_assignment)));
  aai::ScopedArray<aai_assignment_pair> pairs(count);
  if (!result || !pairs) {
    aai_free(result);
    return nullptr;
  }
  for (int32_t k = 0; k < count; ++k) {
    pairs[k] =
        transposed ? aai_assignment_pair{col_of_row[k], k} : aai_assignment_pair{k, col_of_row[k]};
  }
  result->count = count;
  result->pairs = pairs.release();
  return result;
}

}  // namespace

extern "C" {

aai_assignment* aai_linear_assignment(const aai_matrix* cost, int maximize) {
  if (!cost || !cost->data || cost->type != AAI_TYPE_F32 || cost->planes != 1) return nullptr;
  const bool transposed = cost->cols < cost->rows;
  const int32_t r = transposed ? cost->cols : cost->rows;
  const int32_t c = transposed ? cost->rows : cost->cols;
  aai::ScopedMatrix work(aai_matrix_create_with_data(r, c, 1, AAI_TYPE_F32));
  if (!work || !PrepareWork(cost, maximize, work.get())) return nullptr;

  Solver solver(reinterpret_cast<const float*>(work.get()->data), r, c);
  if (!solver.col_of_row) {
    AAI_REPORT_CODE(AAI_CODE_MEMORY, kTrackingPath);
    return nullptr;
  }
  if (!solver.Allocated()) return nullptr;
  solver.Reset();
  for (int32_t cur = 0; cur < r; ++cur) {
    const int32_t sink = solver.ShortestPath(cur);
    if (sink < 0) {
      NEXO_LOGF(LS_ERROR, "aai", "infeasible cost matrix");
      return nullptr;
    }
    solver.UpdatePotentials(cur);
    solver.Augment(cur, sink);
  }
  return MakeAssignment(solver.col_of_row.get(), r, transposed);
}

void aai_assignment_destroy(aai_assignment** assignment) {
  if (!assignment || !*assignment) return;
  aai_free((*assignment)->pairs);
  aai_free(*assignment);
  *assignment = nullptr;
}

}  // extern "C"
