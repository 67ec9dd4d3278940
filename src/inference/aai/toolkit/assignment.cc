// The rectangular linear assignment by shortest augmenting paths: rows of the smaller side are
// assigned one at a time along a path of least reduced cost, keeping dual potentials u (rows) and
// v (columns) so that every reduced cost stays non-negative.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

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
  float smallest = 3.4028235e38f;
  for (int64_t i = 0; i < values; ++i) smallest = entries[i] < smallest ? entries[i] : smallest;
  for (int64_t i = 0; i < values; ++i) entries[i] -= smallest;
  return true;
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
  const auto* w = reinterpret_cast<const float*>(work.get()->data);

  aai::ScopedArray<int32_t> col_of_row(r);
  if (!col_of_row) {
    AAI_REPORT_CODE(AAI_CODE_MEMORY, kTrackingPath);
    return nullptr;
  }
  aai::ScopedArray<double> u(r), v(c), path_cost(c);
  aai::ScopedArray<int32_t> path(c), row_of_col(c), remaining(c);
  aai::ScopedArray<uint8_t> row_seen(r), col_seen(c);
  if (!u || !v || !path_cost || !path || !row_of_col || !remaining || !row_seen || !col_seen) {
    return nullptr;
  }
  for (int32_t i = 0; i < r; ++i) u[i] = 0, col_of_row[i] = -1;
  for (int32_t j = 0; j < c; ++j) v[j] = 0, path[j] = -1, row_of_col[j] = -1;

  for (int32_t cur = 0; cur < r; ++cur) {
    int32_t left = c;
    for (int32_t k = 0; k < c; ++k) remaining[k] = c - 1 - k;
    std::memset(row_seen.get(), 0, static_cast<size_t>(r));
    std::memset(col_seen.get(), 0, static_cast<size_t>(c));
    for (int32_t j = 0; j < c; ++j) path_cost[j] = kInfinity;
    double min_value = 0;
    int32_t i = cur;
    int32_t sink = -1;
    while (sink < 0) {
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
      if (!(lowest < kInfinity) || best < 0) {
        std::printf("infeasible cost matrix\n");
        return nullptr;
      }
      const int32_t j = remaining[best];
      col_seen[j] = 1;
      remaining[best] = remaining[--left];
      if (row_of_col[j] < 0) {
        sink = j;
      } else {
        i = row_of_col[j];
      }
    }
    u[cur] += min_value;
    for (int32_t row = 0; row < r; ++row) {
      if (row_seen[row] && row != cur) u[row] += min_value - path_cost[col_of_row[row]];
    }
    for (int32_t col = 0; col < c; ++col) {
      if (col_seen[col]) v[col] -= min_value - path_cost[col];
    }
    int32_t j = sink;
    for (;;) {
      const int32_t row = path[j];
      row_of_col[j] = row;
      std::swap(col_of_row[row], j);
      if (row == cur) break;
    }
  }

  auto* result = static_cast<aai_assignment*>(aai_malloc(sizeof(aai_assignment)));
  aai::ScopedArray<aai_assignment_pair> pairs(r);
  if (!result || !pairs) {
    aai_free(result);
    return nullptr;
  }
  for (int32_t k = 0; k < r; ++k) {
    pairs[k] =
        transposed ? aai_assignment_pair{col_of_row[k], k} : aai_assignment_pair{k, col_of_row[k]};
  }
  result->count = r;
  result->pairs = pairs.release();
  return result;
}

void aai_assignment_destroy(aai_assignment** assignment) {
  if (!assignment || !*assignment) return;
  aai_free((*assignment)->pairs);
  aai_free(*assignment);
  *assignment = nullptr;
}

}  // extern "C"
