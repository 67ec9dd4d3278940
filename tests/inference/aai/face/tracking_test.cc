// The tracker's pieces driven directly: landmark smoothing against the history, the history's
// motions, boxes from landmarks, new faces against tracked boxes, and the square crop.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "inference/aai/detection/aai_square_crop.h"
#include "inference/aai/face/aai_face_tracking.h"
#include "inference/aai/toolkit/memory.h"
#include "nexo/effects/aai_time.h"

namespace {

struct Slots {
  explicit Slots(int n)
      : points(size_t(n) * 2 * AAI_FACE_POINTS_ALL), scores(size_t(n) * 280), slots(n) {
    for (int i = 0; i < n; ++i) {
      slots[i].points = points.data() + size_t(i) * 2 * AAI_FACE_POINTS_ALL;
      slots[i].scores = scores.data() + size_t(i) * AAI_FACE_POINTS_ALL;
      slots[i].point_count = AAI_FACE_POINTS;
    }
  }
  std::vector<float> points, scores;
  std::vector<aai_face_landmark_slot> slots;
};

// A face of 106 points on a 100 x 100 grid starting at (x, y).
void Face(aai_face_landmark_slot& s, float x, float y) {
  for (int k = 0; k < AAI_FACE_POINTS; ++k) {
    s.points[2 * k] = x + 10.0f * static_cast<float>(k % 11);
    s.points[2 * k + 1] = y + 10.0f * static_cast<float>(k / 11) * 10.0f / 9.0f;
  }
}

// The adaptive filter in double precision, for one coordinate.
double Filtered(double u, double v, double m, double te) {
  auto alpha = [te](double f) { return 2 * M_PI * f * te / (1 + 2 * M_PI * f * te); };
  const double a = alpha(1.0);
  const double d = a * (u - v) / te + (1 - a) * m;
  const double b = alpha(1e-4 + 50.0 * std::fabs(d));
  return b * u + (1 - b) * v;
}

aai_face_tracker* Tracker(float moving, float still) {
  const aai_face_tracker_config c{10, 106, 0, 0, 320, 240, 1, 1, moving, still, 1.0f};
  return aai_face_tracker_create(&c);
}

TEST(FaceTracker, SmoothsLandmarksAgainstTheHistory) {
  aai_face_tracker* t = Tracker(0.5f, 0.9f);
  ASSERT_NE(t, nullptr);
  EXPECT_NEAR(t->rate_moving, 0.01f, 1e-6f);
  EXPECT_NEAR(t->rate_still, 15.85f, 0.01f);
  Slots previous(1), current(1);
  Face(previous.slots[0], 50, 60);
  const int32_t id = 7;
  ASSERT_EQ(aai_face_tracker_store_history(previous.slots.data(), &id, 1, t), 0);
  const struct {
    float yaw;
    float rate;
  } cases[] = {{0.0f, 15.85f}, {5.0f / 57.29578f, 0.01f}};  // a still head, a turning one
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaw);
    Face(current.slots[0], 50, 60);
    current.slots[0].yaw = c.yaw;
    current.slots[0].points[0] += 1.2f;  // within the still distance
    current.slots[0].points[2] += 3.0f;  // filtered
    Slots out(1);
    Face(out.slots[0], 0, 0);
    ASSERT_EQ(aai_face_tracker_smooth(out.slots.data(), current.slots.data(), &id, 1, t), 0);
    EXPECT_EQ(out.slots[0].points[0], previous.slots[0].points[0]);
    const double W = 100.0;
    const double te = 1.0 / (c.yaw == 0.0f ? t->rate_still : t->rate_moving);
    const double want =
        Filtered(current.slots[0].points[2] / W, previous.slots[0].points[2] / W, 0.0, te) * W;
    EXPECT_NEAR(out.slots[0].points[2], want, 1e-3);
  }
  // An unknown id leaves the face alone.
  const int32_t other = 8;
  Slots out(1);
  Face(out.slots[0], 1, 1);
  ASSERT_EQ(aai_face_tracker_smooth(out.slots.data(), current.slots.data(), &other, 1, t), 0);
  EXPECT_EQ(out.slots[0].points[0], 1.0f);
  EXPECT_EQ(aai_face_tracker_smooth(out.slots.data(), current.slots.data(), &id, 65, t), 1);
  aai_face_tracker_destroy(&t);
  EXPECT_EQ(t, nullptr);
}

TEST(FaceTracker, HistoryKeepsMotionsByTrackId) {
  aai_face_tracker* t = Tracker(0.8f, 0.9f);
  Slots a(2), b(2);
  Face(a.slots[0], 10, 10);
  Face(a.slots[1], 200, 10);
  const int32_t ids_a[2] = {3, 4};
  ASSERT_EQ(aai_face_tracker_store_history(a.slots.data(), ids_a, 2, t), 0);
  EXPECT_EQ(t->history[0].matched, 0);
  // Next frame the faces come in the other order, one moved by (2, -1), and one is new.
  Face(b.slots[0], 202, 9);
  Face(b.slots[1], 10, 10);
  b.slots[0].roll = 0.25f;
  const int32_t ids_b[2] = {4, 9};
  ASSERT_EQ(aai_face_tracker_store_history(b.slots.data(), ids_b, 2, t), 0);
  EXPECT_EQ(t->history[0].matched, 1);
  EXPECT_FLOAT_EQ(t->history[0].motion[0], 2.0f);
  EXPECT_FLOAT_EQ(t->history[0].motion[1], -1.0f);
  EXPECT_FLOAT_EQ(t->history[0].pose_change[2], 0.25f);
  EXPECT_EQ(t->history[1].matched, 0);
  EXPECT_EQ(t->history_ids[1], 9);
  EXPECT_EQ(t->history_count, 2);
  EXPECT_EQ(aai_face_tracker_store_history(b.slots.data(), ids_b, 65, t), 1);
  aai_face_tracker_destroy(&t);
}

TEST(FaceTracker, NewFacesAreTheDetectionsNoTrackMatches) {
  aai_face_tracker* t = Tracker(0.8f, 0.9f);
  const aai_scored_box detections[3] = {
      {10, 10, 60, 60, 0.9f}, {200, 20, 250, 70, 0.9f}, {12, 8, 62, 58, 0.95f}};
  const float tracked[4] = {11, 9, 61, 59};
  aai_scored_box fresh[3];
  int32_t n = -1;
  ASSERT_EQ(aai_face_tracker_find_new_faces(fresh, &n, detections, 3, tracked, 1, t), 0);
  ASSERT_GE(n, 1);
  bool second = false;
  for (int i = 0; i < n; ++i) second |= fresh[i].x1 == 200.0f;
  EXPECT_TRUE(second);
  EXPECT_LT(n, 3);
  ASSERT_EQ(aai_face_tracker_find_new_faces(fresh, &n, detections, 3, tracked, 0, t), 0);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(aai_face_tracker_find_new_faces(fresh, &n, detections, 3, tracked, 1, nullptr), 1);
  aai_face_tracker_destroy(&t);
}

TEST(FaceTracker, BoxesSpanTheirLandmarks) {
  Slots s(1);
  Face(s.slots[0], 20, 30);
  s.slots[0].point_count = 107;
  s.slots[0].points[2 * 106] = 5.0f;  // an extension point reaches further left
  s.slots[0].points[2 * 106 + 1] = 40.0f;
  aai_scored_box box{0, 0, 0, 0, 0.7f};
  ASSERT_EQ(aai_face_boxes_from_landmarks(&box, s.slots.data(), 1), 0);
  EXPECT_EQ(box.x1, 5.0f);
  EXPECT_EQ(box.y1, 30.0f);
  EXPECT_EQ(box.x2, 120.0f);
  EXPECT_FLOAT_EQ(box.y2, 30.0f + 100.0f * 9 / 9.0f * 10.0f / 10.0f);
  EXPECT_EQ(box.score, 0.7f);
  EXPECT_EQ(aai_face_boxes_from_landmarks(&box, s.slots.data(), 65), 1);
}

TEST(SquareCrop, PadsBlackOutsideTheFrameAndDropsImpossibleBoxes) {
  aai_matrix* frame = aai_image_create(64, 48, AAI_FORMAT_RGB);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64 * 3; ++x) frame->data[y * frame->stride + x] = 200;
  }
  // A box at the top left corner: the square leaves the frame to the left and the top.
  const float corner[4] = {0, 0, 19, 19};
  aai_matrix* crop = nullptr;
  aai_point2i origin{};
  ASSERT_EQ(aai_crop_square_around_box(&crop, &origin, corner, 1.2f, frame), 0);
  ASSERT_NE(crop, nullptr);
  EXPECT_EQ(origin.x, 10 - 12);
  EXPECT_EQ(origin.y, -2);
  EXPECT_EQ(crop->data[0], 0);                           // outside: black
  EXPECT_EQ(crop->data[2 * crop->stride + 3 * 2], 200);  // frame pixel (0, 0)
  EXPECT_EQ(crop->cols, 2 + 23);  // left padding, then columns 0 .. 22 of the frame
  aai_matrix_release(&crop);
  // Inside the frame: a plain copy with the square's size plus one.
  const float inside[4] = {20, 10, 39, 29};
  ASSERT_EQ(aai_crop_square_around_box(&crop, &origin, inside, 1.2f, frame), 0);
  ASSERT_NE(crop, nullptr);
  EXPECT_EQ(crop->cols, 25);
  EXPECT_EQ(origin.x, 30 - 12);
  aai_matrix_release(&crop);
  const float nan_box[4] = {NAN, 0, 10, 10};
  const float huge[4] = {0, 0, 1e9f, 1e9f};
  const float wide[4] = {-200, 0, 200, 10};
  for (const float* box : {nan_box, huge, wide}) {
    ASSERT_EQ(aai_crop_square_around_box(&crop, &origin, box, 1.2f, frame), 0);
    EXPECT_EQ(crop, nullptr);
  }
  aai_matrix_release(&frame);
}

}  // namespace

namespace {

TEST(FaceClock, ReadsTheWallClockInMilliseconds) {
  const double before = aai_get_time_ms();
  const double now = get_current_time();
  const double after = aai_get_time_ms();
  EXPECT_GE(now, before - 1.0);  // the two clocks may differ by their rounding
  EXPECT_LE(now, after + 1.0);
}

}  // namespace
