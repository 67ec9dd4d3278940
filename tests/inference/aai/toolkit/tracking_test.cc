/*
 * Checks the Kalman filter, the linear assignment, the box and multi-object trackers, the
 * association of boxes with tracks and the one-euro filter, mostly against plain references or
 * numbers worked by hand. The filter runs beside a naive version on nested vectors, and assignment
 * totals are compared with a search over every permutation. The multi-tracker tests depend on call
 * order: a prediction ages the tracks, and a following update corrects them, starts new ones or
 * drops stale ones. Objects that the toolkit creates are handed back to their own destroy
 * functions.
 */
#include "inference/aai/toolkit/tracking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "inference/aai/toolkit/kalman.h"
#include "support/log_capture.h"
#include "test_matrices.h"

namespace {

using aai_test::TestMatrix;

using Mat = std::vector<std::vector<double>>;

Mat Zeros(int r, int c) { return Mat(r, std::vector<double>(c, 0.0)); }
// Needs as many rows in `b` as columns in `a`, and neither empty, since `b[0]` gives the result's
// width.
Mat Mul(const Mat& a, const Mat& b) {
  Mat c = Zeros(static_cast<int>(a.size()), static_cast<int>(b[0].size()));
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < b[0].size(); ++j)
      for (size_t k = 0; k < b.size(); ++k) c[i][j] += a[i][k] * b[k][j];
  return c;
}
Mat T(const Mat& a) {
  Mat t = Zeros(static_cast<int>(a[0].size()), static_cast<int>(a.size()));
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < a[0].size(); ++j) t[j][i] = a[i][j];
  return t;
}
// With `s` at -1 this subtracts, which the filter below uses for the innovation and for the
// covariance update.
Mat Add(const Mat& a, const Mat& b, double s = 1) {
  Mat c = a;
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < a[0].size(); ++j) c[i][j] += s * b[i][j];
  return c;
}
Mat Inverse(Mat a) {  // Gauss-Jordan, for the small innovation covariance
  const int n = static_cast<int>(a.size());
  Mat inv = Zeros(n, n);
  for (int i = 0; i < n; ++i) inv[i][i] = 1;
  for (int c = 0; c < n; ++c) {
    int p = c;
    // Takes the largest entry left in the column as pivot, so that a zero on the diagonal does not
    // divide. A singular matrix is not detected.
    for (int r = c; r < n; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
    std::swap(a[c], a[p]);
    std::swap(inv[c], inv[p]);
    // Copied first, because the loop turns a[c][c] into 1 at j == c and later columns would then
    // be divided by 1.
    const double d = a[c][c];
    for (int j = 0; j < n; ++j) a[c][j] /= d, inv[c][j] /= d;
    for (int r = 0; r < n; ++r) {
      if (r == c) continue;
      // Copied for the same reason: a[r][c] becomes 0 at j == c while the columns after it still
      // need the factor.
      const double f = a[r][c];
      for (int j = 0; j < n; ++j) a[r][j] -= f * a[c][j], inv[r][j] -= f * inv[c][j];
    }
  }
  return inv;
}

// Writes doubles whatever the matrix's type, so it suits type 7 only; rows are found by stride,
// and `v` must cover every row and column.
void Load(aai_matrix* m, const Mat& v) {
  for (int i = 0; i < m->rows; ++i)
    for (int j = 0; j < m->cols; ++j)
      reinterpret_cast<double*>(m->data + i * m->stride)[j] = v[i][j];
}
double Get(const aai_matrix* m, int i, int j) {
  return reinterpret_cast<const double*>(m->data + i * m->stride)[j];
}

TEST(AaiKalman, MatchesANaiveFilter) {
  const int n = 4, m = 2;
  // Four state values and two measured ones; the 0 asks for no control input, so the control
  // matrix is expected to be null.
  const aai_kalman_params params{n, m, 0, 7};
  aai_kalman_filter* f = aai_kalman_create(&params);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->control_matrix, nullptr);
  // Constant velocity: the state is x, y and their speeds, and each step adds the speeds to the
  // position. The measurement matrix below sees the position alone.
  Mat a = {{1, 0, 1, 0}, {0, 1, 0, 1}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  Mat h = {{1, 0, 0, 0}, {0, 1, 0, 0}};
  Mat q = Zeros(n, n), r = {{0.5, 0.1}, {0.1, 0.3}}, p = Zeros(n, n), x = {{1}, {2}, {0}, {0}};
  for (int i = 0; i < n; ++i) q[i][i] = 0.01 * (i + 1), p[i][i] = 10;
  Load(f->transition, a);
  Load(f->measurement_matrix, h);
  Load(f->process_noise, q);
  Load(f->measurement_noise, r);
  Load(f->error_cov_post, p);
  Load(f->state_post, x);
  std::mt19937 rng(2);
  std::normal_distribution<double> noise(0, 0.5);
  TestMatrix z(2, 1, 7);
  for (int step = 0; step < 30; ++step) {
    ASSERT_NE(aai_kalman_predict(nullptr, f), nullptr);
    x = Mul(a, x);
    p = Add(Mul(Mul(a, p), T(a)), q);
    // The prediction is read from `state_post`, before any correction, so predict has to leave its
    // result there as well.
    for (int i = 0; i < n; ++i) ASSERT_NEAR(Get(f->state_post, i, 0), x[i][0], 1e-9);
    // Braced initialisers are evaluated left to right, so the two noise draws keep a fixed order.
    const Mat zv = {{step * 0.7 + noise(rng)}, {2 - step * 0.3 + noise(rng)}};
    z.set(0, 0, zv[0][0]);
    z.set(1, 0, zv[1][0]);
    ASSERT_NE(aai_kalman_correct(z.get(), f), nullptr);
    // The gain P H^T (H P H^T + R)^-1, from the predicted covariance. It must be computed before
    // `p` is overwritten below.
    const Mat k = Mul(Mul(p, T(h)), Inverse(Add(Mul(Mul(h, p), T(h)), r)));
    x = Add(x, Mul(k, Add(zv, Mul(h, x), -1)));
    p = Add(p, Mul(Mul(k, h), p), -1);
    for (int i = 0; i < n; ++i) {
      // The allowance grows with the value: 1e-9 near zero, about 2.1e-8 at a position of 20.
      ASSERT_NEAR(Get(f->state_post, i, 0), x[i][0], 1e-9 * (1 + std::fabs(x[i][0])));
      for (int j = 0; j < n; ++j) ASSERT_NEAR(Get(f->error_cov_post, i, j), p[i][j], 1e-9);
    }
  }
  EXPECT_EQ(aai_kalman_correct(nullptr, f), nullptr);
  // Three rows where the filter measures two: refused by a null return.
  TestMatrix wrong(3, 1, 7);
  EXPECT_EQ(aai_kalman_correct(wrong.get(), f), nullptr);
  const aai_kalman_params bad{0, 1, 0, 7};
  EXPECT_EQ(aai_kalman_create(&bad), nullptr);
  EXPECT_EQ(aai_kalman_destroy(&f), 0);
  EXPECT_EQ(f, nullptr);
  // The first destroy cleared the pointer, so the second meets null and reports 1.
  EXPECT_EQ(aai_kalman_destroy(&f), 1);
}

double BruteForce(const std::vector<float>& cost, int rows, int cols, bool maximize) {
  // Rows of the smaller side each take a distinct column of the other.
  const bool flip = cols < rows;
  // `r` is the smaller side. For 3 x 2 costs the sides flip: i runs over the two columns and
  // columns[i] names the row each one takes.
  const int r = flip ? cols : rows, c = flip ? rows : cols;
  std::vector<int> columns(c);
  // next_permutation visits every order only when it starts from the sorted one.
  std::iota(columns.begin(), columns.end(), 0);
  double best = maximize ? -1e300 : 1e300;
  // Only the first `r` entries count, so on unequal sides the same assignment comes up several
  // times, which leaves the best total unchanged. Seven by seven takes 5040 rounds.
  do {
    double total = 0;
    for (int i = 0; i < r; ++i)
      total += flip ? cost[columns[i] * cols + i] : cost[i * cols + columns[i]];
    best = maximize ? std::max(best, total) : std::min(best, total);
  } while (std::next_permutation(columns.begin(), columns.end()));
  return best;
}

TEST(AaiAssignment, EqualsBruteForceUpToSevenBySeven) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> dist(0, 20);  // small integers: ties happen
  for (int rows = 1; rows <= 7; ++rows) {
    for (int cols = 1; cols <= 7; ++cols) {
      for (int maximize = 0; maximize < 2; ++maximize) {
        SCOPED_TRACE(testing::Message() << rows << "x" << cols << " max " << maximize);
        // Two spare elements per row make the stride wider than the columns, so code that assumed
        // packed rows would read wrong costs.
        TestMatrix m(rows, cols, 6, 2);
        std::vector<float> cost(static_cast<size_t>(rows) * cols);
        for (int i = 0; i < rows; ++i)
          for (int j = 0; j < cols; ++j)
            m.set(i, j, cost[i * cols + j] = static_cast<float>(dist(rng)));
        aai_assignment* a = aai_linear_assignment(m.get(), maximize);
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(a->count, std::min(rows, cols));
        std::vector<bool> row_used(rows), col_used(cols);
        double total = 0;
        for (int k = 0; k < a->count; ++k) {
          const auto [r, c] = a->pairs[k];
          ASSERT_TRUE(r >= 0 && r < rows && c >= 0 && c < cols);
          ASSERT_FALSE(row_used[r] || col_used[c]);
          row_used[r] = col_used[c] = true;
          total += cost[r * cols + c];
          // Pairs come in order of the smaller side: with 3 x 5 costs pair k has row k, with 5 x 3
          // it has column k.
          EXPECT_EQ(rows <= cols ? r : c, k);
        }
        // Totals are compared, not pairs, because ties allow several best assignments. Exact
        // equality holds: the costs are whole numbers and the sum is at most 140.
        EXPECT_EQ(total, BruteForce(cost, rows, cols, maximize));
        aai_assignment_destroy(&a);
      }
    }
  }
}

TEST(AaiAssignment, ConstantCostsGiveTheIdentityAndInfiniteRowsFail) {
  TestMatrix constant(4, 4, 6);
  constant.FillAll(3.0);
  aai_assignment* a = aai_linear_assignment(constant.get(), 0);
  ASSERT_NE(a, nullptr);
  // All assignments cost the same here, so this pins the tie-break: row k takes column k.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(a->pairs[k].col, k);
  aai_assignment_destroy(&a);

  TestMatrix blocked(2, 2, 6);
  blocked.set(0, 0, 1), blocked.set(0, 1, 2);
  // Row 1 has no finite cost at all, so no complete assignment exists.
  blocked.set(1, 0, std::numeric_limits<float>::infinity());
  blocked.set(1, 1, std::numeric_limits<float>::infinity());
  // Must be in place before the call whose message it is to catch.
  nexo::test::LogCapture log(rtc::LS_DEBUG);
  EXPECT_EQ(aai_linear_assignment(blocked.get(), 0), nullptr);
  EXPECT_NE(log.Said("aai").find("infeasible cost matrix"), std::string::npos);
}

TEST(AaiBoxTracker, StartsFromTheBoxAndKeepsZeroWidthsFinite) {
  const float box[] = {10, 20, 30, 60};
  aai_box_tracker* t = aai_box_tracker_create(box, 7);
  ASSERT_NE(t, nullptr);
  // Centre x (10 + 30) / 2 = 20, centre y (20 + 60) / 2 = 40, area 20 * 40 = 800, width over
  // height 20 / 40 = 0.5, then three speeds at 0.
  const float expected[] = {20, 40, 800, 0.5f, 0, 0, 0};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(reinterpret_cast<float*>(t->filter->state_post->data +
                                       i * t->filter->state_post->stride)[0],
              expected[i]);
  }
  EXPECT_EQ(t->hits, 1);
  EXPECT_EQ(t->hit_streak, 1);
  aai_box_tracker_destroy(&t);

  // Width 0 gives area 0 and ratio 0, from which dividing area by width to get the height back
  // would be 0 / 0.
  const float line[] = {5, 5, 5, 9};
  t = aai_box_tracker_create(line, 0);
  float out[4];
  ASSERT_EQ(aai_box_tracker_predict(out, t), 0);
  for (float v : out) EXPECT_TRUE(std::isfinite(v));
  aai_box_tracker_destroy(&t);
}

TEST(AaiAssociate, ScalesBoxesAndMatchesOnlyAboveTheThreshold) {
  // Apart by twice their width: no overlap, yet the boxes scaled by 5 overlap.
  const aai_scored_box detections[] = {{0, 0, 10, 10, 1}, {500, 500, 510, 510, 1}};
  // Track 1 equals detection 0 and track 0 only overlaps it once scaled, so the better pair must
  // win. Detection 1 overlaps neither track and stays unmatched even at a threshold of 0.
  const float boxes[] = {20, 0, 30, 10, 0, 0, 10, 10};
  aai_track_matches* m = aai_track_associate(detections, 2, boxes, 2, 0.0f);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->match_count, 1);
  EXPECT_EQ(m->matches[0].detection, 0);
  EXPECT_EQ(m->matches[0].track, 1);
  ASSERT_EQ(m->unmatched_count, 1);
  EXPECT_EQ(m->unmatched[0], 1);
  aai_track_matches_destroy(&m);

  const float same[] = {0, 0, 10, 10};
  m = aai_track_associate(detections, 1, same, 1, 0.0f);
  ASSERT_EQ(m->match_count, 1);
  aai_track_matches_destroy(&m);
  // Identical boxes overlap just below 1.
  m = aai_track_associate(detections, 1, same, 1, 0.9999f);
  EXPECT_EQ(m->match_count, 1);
  aai_track_matches_destroy(&m);
  m = aai_track_associate(detections, 1, same, 1, 1.0f);
  // An overlap has to exceed the threshold, so at 1 even identical boxes do not match.
  EXPECT_EQ(m->match_count, 0);
  aai_track_matches_destroy(&m);
  // No detections gives null rather than an empty result, which is why `Frame` below builds its
  // own matches in that case.
  EXPECT_EQ(aai_track_associate(detections, 0, same, 1, 0.3f), nullptr);
}

// One frame of the face tracker's calling order.
std::vector<int32_t> Frame(aai_multi_tracker* mt, const std::vector<aai_scored_box>& dets) {
  aai_track_list* predicted = aai_multi_tracker_predict(mt);
  EXPECT_NE(predicted, nullptr);
  // -2 is no id the tests expect, so an entry that the update leaves unwritten shows up in the
  // comparison.
  std::vector<int32_t> ids(dets.size(), -2);
  aai_track_matches* matches = nullptr;
  if (!dets.empty() && predicted->count > 0) {
    matches = aai_track_associate(dets.data(), static_cast<int32_t>(dets.size()), predicted->boxes,
                                  predicted->count, 0.3f);
  } else {
    // Without detections or without tracks there is nothing to associate: no pairs, and every
    // detection listed as unmatched so that it can start a track.
    matches = aai_track_matches_create(0, static_cast<int32_t>(dets.size()));
    for (int32_t i = 0; i < static_cast<int32_t>(dets.size()); ++i) matches->unmatched[i] = i;
  }
  // An empty vector's data() may be null, so the update gets a valid address to go with its count
  // of 0.
  const aai_scored_box none{};
  EXPECT_EQ(aai_multi_tracker_update(dets.empty() ? &none : dets.data(), ids.data(), nullptr,
                                     static_cast<int32_t>(dets.size()), matches, mt),
            0);
  aai_track_matches_destroy(&matches);
  aai_track_list_destroy(&predicted);
  return ids;
}

TEST(AaiMultiTracker, MovingBoxesKeepTheirIdsThroughAGap) {
  aai_multi_tracker* mt = aai_multi_tracker_create({3, 2, 0.3f, 0});
  ASSERT_NE(mt, nullptr);
  auto boxes_at = [](int frame) {
    std::vector<aai_scored_box> v;
    for (int k = 0; k < 3; ++k) {
      // Each box moves 4 right and 2 up per frame. Neighbours stand 200 apart, and scaled by 5 the
      // boxes are 200 wide, so at most they touch and identities are not confused.
      const float x = 40.0f + 200.0f * k + 4.0f * frame, y = 100.0f + 150.0f * k - 2.0f * frame;
      v.push_back({x, y, x + 40, y + 40, 1});
    }
    return v;
  };
  std::vector<int32_t> first;
  for (int frame = 0; frame < 20; ++frame) {
    // Frames 8 and 9 have no detections; the tracks survive (max age 3).
    const auto dets = frame == 8 || frame == 9 ? std::vector<aai_scored_box>{} : boxes_at(frame);
    const auto ids = Frame(mt, dets);
    if (frame == 0) first = ids;
    if (!dets.empty()) {
      // Frame 10 is the first one seen after the gap and must bring back the ids of frame 0, not
      // new ones.
      ASSERT_EQ(ids, first) << "frame " << frame;
    }
  }
  EXPECT_EQ(first, (std::vector<int32_t>{0, 1, 2}));
  aai_track_list* tracks = aai_multi_tracker_get_tracks(mt);
  ASSERT_NE(tracks, nullptr);
  EXPECT_EQ(tracks->count, 3);
  aai_track_list_destroy(&tracks);
  EXPECT_EQ(aai_multi_tracker_frame_count(mt), 20);
  aai_multi_tracker_destroy(&mt);
  EXPECT_EQ(aai_multi_tracker_frame_count(mt), -1);
}

TEST(AaiMultiTracker, GrowsDropsStaleTracksAndReportsNewOnes) {
  // Max age 0, min hits 5 and 4 extra bytes kept for each track.
  aai_multi_tracker* mt = aai_multi_tracker_create({0, 5, 0.3f, 4.0f});
  ASSERT_NE(mt, nullptr);
  std::vector<aai_scored_box> dets;
  std::vector<int32_t> ids;
  std::vector<uint8_t> extra;
  // One more than 128, so the track list has to grow; it is expected to end at a capacity of 256.
  for (int i = 0; i < 129; ++i) {
    dets.push_back({i * 100.0f, 0, i * 100.0f + 10, 10, 1});
    // An id of -1 asks for a new track.
    ids.push_back(-1);
    for (int b = 0; b < 4; ++b) extra.push_back(static_cast<uint8_t>(i + b));
  }
  ASSERT_EQ(aai_multi_tracker_update_keyed(dets.data(), ids.data(), nullptr, 129, extra.data(), mt),
            0);
  EXPECT_EQ(mt->count, 129);
  EXPECT_EQ(mt->capacity, 256);
  // Row i was filled with i to i + 3, so the second byte of row 128 is 129.
  EXPECT_EQ(mt->extra_rows[128 * 4 + 1], 129);

  aai_track_list* predicted = aai_multi_tracker_predict(mt);
  ASSERT_NE(predicted, nullptr);
  EXPECT_EQ(predicted->times_since_update[0], 1);
  EXPECT_EQ(predicted->extra_rows[5 * 4], 5);
  aai_track_list_destroy(&predicted);
  // Only track 7 is seen again; with max age 0 all others go at this update.
  const int32_t seven[] = {7};
  ASSERT_EQ(aai_multi_tracker_update_keyed(&dets[7], seven, nullptr, 1, nullptr, mt), 0);
  ASSERT_EQ(mt->count, 1);
  EXPECT_EQ(mt->slots[0]->id, 7);
  // Track 7 has moved to slot 0 and its extra row must move with it; the update passed no extra
  // bytes, so the old ones stay.
  EXPECT_EQ(mt->extra_rows[0], 7);
  const int32_t missing[] = {500};
  // An id that no track carries is reported as 32.
  EXPECT_EQ(aai_multi_tracker_update_keyed(&dets[0], missing, nullptr, 1, nullptr, mt), 32);
  // A track started after a prediction is reported at once, whatever min hits is; track 7,
  // with a streak of 2 after one frame, is not confirmed yet.
  const int32_t fresh[] = {-1};
  ASSERT_EQ(aai_multi_tracker_update_keyed(&dets[3], fresh, nullptr, 1, nullptr, mt), 0);
  aai_track_list* tracks = aai_multi_tracker_get_tracks(mt);
  ASSERT_NE(tracks, nullptr);
  ASSERT_EQ(tracks->count, 1);
  // Ids 0 to 128 are used up, and dropped tracks do not free theirs, so the next is 129.
  EXPECT_EQ(tracks->ids[0], 129);
  aai_track_list_destroy(&tracks);
  aai_multi_tracker_destroy(&mt);

  EXPECT_EQ(aai_multi_tracker_create({-1, 1, 0.3f, 0}), nullptr);
  EXPECT_EQ(aai_multi_tracker_create({1, 0, 0.3f, 0}), nullptr);
  EXPECT_EQ(aai_multi_tracker_create({1, 1, 1.0f, 0}), nullptr);
}

TEST(AaiOneEuro, IsAFixedLowPassWithoutBeta) {
  const aai_one_euro_params params{1.0f / 30, 1.0f, 2.0f, 0.0f};
  // Time step times 2 pi times the cutoff of 2 gives about 0.419, so the weight of a new sample is
  // 0.419 / 1.419, about 0.295. The first sample, 10, filters to about 2.95.
  const double r = (1.0 / 30) * (2.0 * 6.2831852);
  const double a = r / (r + 1);
  float derivative = 0, value = 0;
  for (int i = 0; i < 10; ++i) {
    const float x = 10.0f * (i + 1);
    // `derivative` is both the previous value, passed as the last argument, and where the new one
    // is written.
    const float filtered = aai_one_euro_filter_step(params, &derivative, x, value, derivative);
    EXPECT_NEAR(filtered, a * x + (1 - a) * value, 1e-4);
    value = filtered;
  }
  // With beta the cutoff rises with speed, so the filter lags less.
  const aai_one_euro_params fast{1.0f / 30, 1.0f, 2.0f, 1.0f};
  float d = 0;
  // Both calls start from a previous value and derivative of 0; `d` only receives output, so the
  // first call does not influence the second.
  EXPECT_GT(aai_one_euro_filter_step(fast, &d, 10, 0, 0),
            aai_one_euro_filter_step(params, &d, 10, 0, 0));
}

}  // namespace

namespace {

TEST(AaiAssociate, AnOverlapEqualToTheThresholdIsNoMatch) {
  const aai_scored_box detection[] = {{0, 0, 10, 10, 1}};
  const float box[] = {0, 0, 10, 10};
  const float area = 50.0f * 50.0f;  // the boxes scaled by 5
  // In single precision the floats near 2500 lie about 0.00024 apart, so the added 1e-5 rounds
  // away and the overlap is exactly 1.
  const float overlap = area / (area + area - area + 1e-5f);
  aai_track_matches* m = aai_track_associate(detection, 1, box, 1, overlap);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->match_count, 0);
  EXPECT_EQ(m->unmatched_count, 1);
  aai_track_matches_destroy(&m);
  // The next float below the overlap: the smallest step that turns the refusal into a match.
  m = aai_track_associate(detection, 1, box, 1, std::nextafter(overlap, 0.0f));
  EXPECT_EQ(m->match_count, 1);
  aai_track_matches_destroy(&m);
}

TEST(AaiMultiTracker, FlagsGateNewTracksAndCorrections) {
  aai_multi_tracker* mt = aai_multi_tracker_create({5, 1, 0.3f, 0});
  ASSERT_NE(mt, nullptr);
  const aai_scored_box dets[] = {{0, 0, 10, 10, 1}, {100, 0, 110, 10, 1}, {200, 0, 210, 10, 1}};
  // Unmatched detections start tracks for any non-zero flag.
  const uint8_t start_flags[] = {0, 2, 1};
  aai_track_matches* unmatched = aai_track_matches_create(0, 3);
  for (int i = 0; i < 3; ++i) unmatched->unmatched[i] = i;
  int32_t ids[3];
  ASSERT_EQ(aai_multi_tracker_update(dets, ids, start_flags, 3, unmatched, mt), 0);
  // The detection with flag 0 starts no track and uses up no id, so detection 1 gets id 0 and
  // detection 2 gets id 1.
  EXPECT_EQ(ids[0], -1);
  EXPECT_EQ(ids[1], 0);
  EXPECT_EQ(ids[2], 1);
  aai_track_matches_destroy(&unmatched);

  // Matched detections correct their track only for a flag of exactly 1, but get its id.
  aai_track_list* predicted = aai_multi_tracker_predict(mt);
  // The list itself is not needed; the prediction is run to age both tracks to 1, which the checks
  // below rely on.
  ASSERT_NE(predicted, nullptr);
  aai_track_list_destroy(&predicted);
  aai_track_matches* matched = aai_track_matches_create(2, 0);
  // Each match names a detection, then a track: detection 1 goes with track 0, detection 2 with
  // track 1.
  matched->matches[0] = {1, 0};
  matched->matches[1] = {2, 1};
  const uint8_t correct_flags[] = {0, 2, 1};
  ASSERT_EQ(aai_multi_tracker_update(dets, ids, correct_flags, 3, matched, mt), 0);
  EXPECT_EQ(ids[1], 0);
  EXPECT_EQ(ids[2], 1);
  // Flag 2 left this track uncorrected, so it keeps the age from the prediction; the other, with
  // flag 1, is back at 0.
  EXPECT_EQ(mt->slots[0]->time_since_update, 1);
  EXPECT_EQ(mt->slots[1]->time_since_update, 0);
  // A match that names a track beyond the list is refused, not followed.
  matched->matches[0] = {1, 7};
  EXPECT_EQ(aai_multi_tracker_update(dets, ids, nullptr, 3, matched, mt), 1);
  aai_track_matches_destroy(&matched);
  aai_multi_tracker_destroy(&mt);
}

}  // namespace
