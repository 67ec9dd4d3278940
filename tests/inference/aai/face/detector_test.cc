// The face detector end to end on hand-set weights: the detection network carries brightness
// through centre taps to one score head, so a bright square is found at the prior nearest to it;
// the landmark network scores its points by the brightness under the crop's centre and places
// them by a template held in its biases. This shows the flow (crops, schedule, tracking,
// identities, loss), not the recognition of real faces: no trained weights exist.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "inference/aai/face/aai_face.h"
#include "inference/aai/face/bright_square_weights.h"
#include "inference/aai/face/face_fixture.h"
#include "inference/aai/gpu/aai_gpu_backend.h"
#include "inference/aai/toolkit/status.h"

namespace aai_face_test {
namespace {

// A dark frame with a bright square of side 24 centred at (cx, cy), or none for cx < 0.
aai_matrix* Frame(int w, int h, int cx, int cy) {
  aai_matrix* f = aai_image_create(w, h, AAI_FORMAT_RGB);
  // Rows are cleared one at a time through the stride, since a row in memory may be longer than
  // its 3 * w bytes of pixels.
  for (int y = 0; y < h; ++y) std::memset(f->data + y * f->stride, 0, size_t(w) * 3);
  if (cx < 0) return f;
  // The half-open range gives exactly 24 rows: cy = 116 fills rows 104 to 127. Parts of the square
  // beyond the frame are clipped by the test inside the loop.
  for (int y = cy - 12; y < cy + 12; ++y) {
    for (int x = cx - 12; x < cx + 12; ++x) {
      if (x >= 0 && y >= 0 && x < w && y < h) std::memset(f->data + y * f->stride + 3 * x, 255, 3);
    }
  }
  return f;
}

// One parameter set of the FaceDetector suite: the backend and orientation to run, and the name
// that becomes the suffix of the test's name.
struct Case {
  const char* name;
  int gpu;
  int portrait;
};

class FaceDetector : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const std::vector<float> d = DetectionWeights();
    const std::vector<float> l = LandmarkWeights();
    // The sizes are checked before writing, so a generator that disagrees with the network's table
    // fails here and not later as a refused model file.
    ASSERT_EQ(d.size(), size_t{AAI_FACE_DETECTION_WEIGHTS});
    ASSERT_EQ(l.size(), size_t{AAI_FACE_LANDMARK_WEIGHTS});
    ASSERT_EQ(aai_write_model_file(d.data(), int32_t(d.size()), face_.c_str()), 0);
    ASSERT_EQ(aai_write_model_file(l.data(), int32_t(l.size()), landmark_.c_str()), 0);
    if (GetParam().gpu) {
      // The backend has to be installed before a test creates its context, because the context
      // builds its graphs for the GPU at creation.
      ASSERT_EQ(aai_gpu_install_backend(), 0);
    }
    // These are the network's own input sizes for the preset in Config, so frames reach it without
    // resizing or padding, and frame coordinates equal input coordinates.
    width_ = GetParam().portrait ? 240 : 320;
    height_ = GetParam().portrait ? 320 : 240;
  }

  // The values fill the struct by position, so a field added to or moved within
  // aai_face_detector_config shifts them. The path pointers refer to strings held by the fixture
  // and are valid only while it lives.
  aai_face_detector_config Config(int mode) const {
    return aai_face_detector_config{mode,
                                    1,
                                    0.8f,
                                    1,
                                    8,
                                    10,
                                    0,
                                    0,
                                    GetParam().portrait,
                                    0.8f,
                                    0.9f,
                                    1.0f,
                                    1.0f,
                                    1.0f,
                                    face_.c_str(),
                                    landmark_.c_str(),
                                    GetParam().gpu ? AAI_KERNEL_BUNDLE : nullptr,
                                    GetParam().gpu};
  }

  // Asks the built graphs which backend they run on. Without this check, a GPU case that had been
  // run on the CPU would still pass on its results.
  void ExpectBackend(const aai_face_detector_context* ctx) const {
    const int expected = GetParam().gpu ? AAI_BACKEND_METAL : AAI_BACKEND_CPU;
    EXPECT_EQ(aai_get_inference_backend(ctx->detection_model->net->graph), expected);
    EXPECT_EQ(aai_get_inference_backend(ctx->landmark_model->main_graph), expected);
  }

  TempDir dir_;
  std::string face_ = dir_.File("face.model");
  std::string landmark_ = dir_.File("landmark.model");
  int width_ = 0;
  int height_ = 0;
};

TEST_P(FaceDetector, FindsTheSquareOnEveryFrame) {
  const aai_face_detector_config config = Config(AAI_FACE_MODE_DETECT);
  aai_face_detector_context* ctx = aai_face_create_detector_context(&config);
  ASSERT_NE(ctx, nullptr);
  ExpectBackend(ctx);
  aai_face_info* list = aai_face_create_detector_info();
  // The square covers columns 88 to 111 and rows 104 to 127. The prior that answers is centred at
  // (104, 120), not at the square's own centre, so the checks below ask only that the box
  // surrounds the square.
  aai_matrix* frame = Frame(width_, height_, 100, 116);
  ASSERT_EQ(aai_face_detector_process(list, frame, ctx), 0);
  ASSERT_EQ(list->count, 1);
  const aai_face_record& face = list->faces[0];
  EXPECT_EQ(list->points, 106);
  // The face lies around the square, the points inside the face rectangle.
  EXPECT_LT(face.x1, 100);
  EXPECT_GT(face.x2, 100);
  EXPECT_LT(face.y1, 116);
  EXPECT_GT(face.y2, 116);
  for (int i = 0; i < 106; ++i) {
    EXPECT_GE(face.points_106[2 * i], face.x1);
    EXPECT_LE(face.points_106[2 * i], face.x2);
    // The score is sigmoid(100 f - 10), which passes 0.8 once the brightness f is above about
    // 0.114. A crop placed off the square would read f near zero and fail here.
    EXPECT_GT(face.scores_106[i], 0.8f);
  }
  aai_matrix_release(&frame);
  // The list from the first frame is reused, so this also shows that an empty result clears the
  // old count.
  frame = Frame(width_, height_, -1, -1);
  ASSERT_EQ(aai_face_detector_process(list, frame, ctx), 0);
  EXPECT_EQ(list->count, 0);
  aai_matrix_release(&frame);
  aai_face_destroy_detector_info(&list);
  aai_face_destroy_detector_context(&ctx);
  EXPECT_EQ(ctx, nullptr);
}

TEST_P(FaceDetector, FollowsTheSquareUnderOneIdThenLosesIt) {
  const aai_face_detector_config config = Config(AAI_FACE_MODE_TRACK);
  aai_face_detector_context* ctx = aai_face_create_detector_context(&config);
  ASSERT_NE(ctx, nullptr);
  ExpectBackend(ctx);
  aai_face_info* list = aai_face_create_detector_info();
  int id = -1;
  for (int step = 0; step < 4; ++step) {
    SCOPED_TRACE(step);
    aai_matrix* frame = Frame(width_, height_, 100 + 2 * step, 116);
    ASSERT_EQ(aai_face_detector_process(list, frame, ctx), 0);
    aai_matrix_release(&frame);
    ASSERT_EQ(list->count, 1);
    EXPECT_EQ(ctx->tracker->history_count, 1);
    // The number itself is the tracker's choice; the test relies only on it staying the same while
    // the square moves two pixels per frame.
    if (step == 0) id = ctx->tracker->history_ids[0];
    EXPECT_EQ(ctx->tracker->history_ids[0], id);
  }
  // Gone: no face, and after the track's age runs out a new square starts a new track.
  for (int step = 0; step < 3; ++step) {
    aai_matrix* frame = Frame(width_, height_, -1, -1);
    ASSERT_EQ(aai_face_detector_process(list, frame, ctx), 0);
    aai_matrix_release(&frame);
    EXPECT_EQ(list->count, 0);
  }
  // The track must be gone from the inner tracker as well; if it lingered, the new square could be
  // joined to it and keep the old id.
  EXPECT_EQ(ctx->tracker->multi_tracker->count, 0);
  // (164, 180) leaves room for the whole square in both the 320 x 240 and the 240 x 320 frame, and
  // lies away from the last tracked position.
  aai_matrix* frame = Frame(width_, height_, 164, 180);
  ASSERT_EQ(aai_face_detector_process(list, frame, ctx), 0);
  aai_matrix_release(&frame);
  ASSERT_EQ(list->count, 1);
  EXPECT_NE(ctx->tracker->history_ids[0], id);
  aai_face_destroy_detector_info(&list);
  aai_face_destroy_detector_context(&ctx);
}

// Runs on the CPU in landscape. Each test takes the valid settings from Config and changes just
// the fields it is about.
class FaceDetectorConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<float> d = DetectionWeights();
    const std::vector<float> l = LandmarkWeights();
    ASSERT_EQ(aai_write_model_file(d.data(), int32_t(d.size()), face_.c_str()), 0);
    ASSERT_EQ(aai_write_model_file(l.data(), int32_t(l.size()), landmark_.c_str()), 0);
  }
  aai_face_detector_config Config() const {
    // The leading 1 is the mode without a tracker, so a test that reads ctx->tracker or depends on
    // tracking must set the mode to 0.
    return aai_face_detector_config{1,
                                    1,
                                    0.8f,
                                    30,
                                    8,
                                    10,
                                    0,
                                    0,
                                    0,
                                    0.8f,
                                    0.9f,
                                    1.0f,
                                    1.0f,
                                    1.0f,
                                    face_.c_str(),
                                    landmark_.c_str(),
                                    nullptr,
                                    0};
  }
  TempDir dir_;
  std::string face_ = dir_.File("face.model");
  std::string landmark_ = dir_.File("landmark.model");
};

TEST_F(FaceDetectorConfig, RefusesBadSettingsAndClampsTheRest) {
  const struct {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing. Each one
    // spoils a single field.
    void (*change)(aai_face_detector_config&);
  } refused[] = {
      {"portrait 2", [](aai_face_detector_config& c) { c.portrait = 2; }},
      {"negative interval", [](aai_face_detector_config& c) { c.detect_interval = -1; }},
      {"no faces", [](aai_face_detector_config& c) { c.max_faces = 0; }},
      {"max age 0.5", [](aai_face_detector_config& c) { c.track_max_age = 0.5f; }},
      {"negative smoothing", [](aai_face_detector_config& c) { c.smooth_still = -0.1f; }},
      {"no face model", [](aai_face_detector_config& c) { c.face_model_path = nullptr; }},
      {"no landmark model", [](aai_face_detector_config& c) { c.landmark_model_path = nullptr; }},
      {"missing file", [](aai_face_detector_config& c) { c.face_model_path = "/nonexistent"; }},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    // A fresh valid configuration for each case, so that a refusal can only come from the one
    // change.
    aai_face_detector_config c = Config();
    r.change(c);
    EXPECT_EQ(aai_face_create_detector_context(&c), nullptr);
  }
  EXPECT_EQ(aai_face_create_detector_context(nullptr), nullptr);
  // Settings that are corrected instead of refused: thresholds are held to 0.5 .. 1.0 (0.3 becomes
  // 0.5, 1.7 becomes 1.0, 0.7 stays), presets 7 and -1 both give the 480-wide input, and mode 5
  // becomes 0.
  const struct {
    float threshold;
    int preset, mode;
    float want_threshold;
    int want_width, want_mode;
  } clamped[] = {
      {0.3f, 7, 5, 0.5f, 480, 0}, {1.7f, -1, 1, 1.0f, 480, 1}, {0.7f, 0, 0, 0.7f, 240, 0}};
  for (const auto& k : clamped) {
    SCOPED_TRACE(k.threshold);
    aai_face_detector_config c = Config();
    c.score_threshold = k.threshold;
    c.size_preset = k.preset;
    c.mode = k.mode;
    aai_face_detector_context* ctx = aai_face_create_detector_context(&c);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->detection_model->score_threshold, k.want_threshold);
    EXPECT_EQ(ctx->detection_model->input_width, k.want_width);
    EXPECT_EQ(ctx->mode, k.want_mode);
    // A tracker exists exactly when the resulting mode is 0, so the corrected mode decides this,
    // not the requested one.
    EXPECT_EQ(ctx->tracker != nullptr, k.want_mode == 0);
    aai_face_destroy_detector_context(&ctx);
  }
}

TEST_F(FaceDetectorConfig, ReportsTheExtensionsItIsAskedFor) {
  aai_face_detector_config c = Config();
  aai_face_detector_context* ctx = aai_face_create_detector_context(&c);
  ASSERT_NE(ctx, nullptr);
  aai_face_info* list = aai_face_create_detector_info();
  EXPECT_EQ(aai_face_enable_extra_points_40(1, ctx), 0);
  aai_matrix* frame = Frame(320, 240, 100, 116);
  ASSERT_EQ(aai_face_detector_process(list, frame, ctx), 0);
  ASSERT_EQ(list->count, 1);
  EXPECT_EQ(list->points_40, 40);
  EXPECT_EQ(list->points_134, 0);
  // The slot holds the 106 base points and the 40 extra ones together: 106 + 40 = 146.
  EXPECT_EQ(ctx->landmark_slots[0].point_count, 146);
  // The 40-point network's weights are zero: its scores are sigmoid(0), its points the crop's
  // origin; the 134-point fields stay as the list was created.
  EXPECT_EQ(list->faces[0].scores_40[5], 0.5f);
  EXPECT_EQ(list->faces[0].points_134[0], 0.0f);
  // The extra points follow the base points in the slot at two floats each, so the first extra x
  // is at index 2 * 106 = 212.
  EXPECT_EQ(list->faces[0].points_40[0], ctx->landmark_slots[0].points[2 * 106]);
  // The same picture with four bytes per pixel.
  aai_matrix* rgba = aai_image_create(320, 240, AAI_FORMAT_4CH_B);
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < 320; ++x) {
      // The three colour bytes keep their order and the fourth is set to opaque, so both frames
      // carry the same colours.
      std::memcpy(rgba->data + y * rgba->stride + 4 * x, frame->data + y * frame->stride + 3 * x,
                  3);
      rgba->data[y * rgba->stride + 4 * x + 3] = 255;
    }
  }
  // Copied by value, because the next call overwrites the list's records.
  const aai_face_record first = list->faces[0];
  ASSERT_EQ(aai_face_detector_process(list, rgba, ctx), 0);
  ASSERT_EQ(list->count, 1);
  EXPECT_EQ(std::memcmp(&first, &list->faces[0], sizeof(first)), 0);
  EXPECT_EQ(aai_face_detector_process(list, frame, nullptr), 1);
  EXPECT_EQ(aai_face_detector_process(list, nullptr, ctx), 1);
  aai_matrix_release(&rgba);
  aai_matrix_release(&frame);
  aai_face_destroy_detector_info(&list);
  EXPECT_EQ(list, nullptr);
  // The first call cleared the pointer, so the second sees null and reports 1.
  EXPECT_EQ(aai_face_destroy_detector_info(&list), 1);
  aai_face_destroy_detector_context(&ctx);
}

TEST_F(FaceDetectorConfig, IntervalZeroDetectsOnEveryFrame) {
  aai_face_detector_config c = Config();
  c.mode = 0;
  // Zero is the lowest interval accepted (-1 is refused above). It must neither stop detection nor
  // break the schedule's arithmetic.
  c.detect_interval = 0;
  aai_face_detector_context* ctx = aai_face_create_detector_context(&c);
  ASSERT_NE(ctx, nullptr);
  aai_face_info* list = aai_face_create_detector_info();
  for (int step = 0; step < 3; ++step) {
    aai_matrix* frame = Frame(320, 240, 100, 116);
    ASSERT_EQ(aai_face_detector_process(list, frame, ctx), 0);
    aai_matrix_release(&frame);
    EXPECT_EQ(list->count, 1);
  }
  EXPECT_EQ(ctx->frame_counter, 3);
  // Puts the counter at its last value so that one more frame shows the wrap from 65535 to 0,
  // without processing that many frames.
  ctx->frame_counter = 65535;
  aai_matrix* frame = Frame(320, 240, 100, 116);
  ASSERT_EQ(aai_face_detector_process(list, frame, ctx), 0);
  aai_matrix_release(&frame);
  EXPECT_EQ(ctx->frame_counter, 0);
  aai_face_destroy_detector_info(&list);
  aai_face_destroy_detector_context(&ctx);
}

// While a face is tracked, detection runs only on every interval-th frame: a second square that
// appears between two of them (frame 1) is found at the next one (frame 3).
TEST_F(FaceDetectorConfig, TrackingDetectsOnTheScheduledFramesOnly) {
  aai_face_detector_config c = Config();
  c.mode = 0;
  c.detect_interval = 3;
  aai_face_detector_context* ctx = aai_face_create_detector_context(&c);
  ASSERT_NE(ctx, nullptr);
  aai_face_info* list = aai_face_create_detector_info();
  // Frame 0 detects the first square, frames 1 and 2 only follow it, frame 3 detects again and
  // adds the second, and frame 4 follows both.
  const int expected_counts[] = {1, 1, 1, 2, 2};
  for (int step = 0; step < 5; ++step) {
    SCOPED_TRACE(step);
    aai_matrix* frame = Frame(320, 240, 80, 116);
    // The second square takes rows 104 to 127 and columns 196 to 219 (72 bytes are 24 pixels). The
    // first ends at column 91, so the two cannot merge into one face.
    if (step > 0) {
      for (int y = 104; y < 128; ++y)
        std::memset(frame->data + y * frame->stride + 3 * 196, 255, 72);
    }
    ASSERT_EQ(aai_face_detector_process(list, frame, ctx), 0);
    aai_matrix_release(&frame);
    EXPECT_EQ(list->count, expected_counts[step]);
  }
  aai_face_destroy_detector_info(&list);
  aai_face_destroy_detector_context(&ctx);
}

TEST_F(FaceDetectorConfig, DropsDetectionsThatAreNotFinite) {
  // The size regression of the scoring anchor overflows its exponential.
  std::vector<float> d = DetectionWeights();
  const aai_detection_net_desc& desc = *aai_face_detection_net_desc();
  size_t offset = 0;
  // Adds up slices 1 to 38, which leaves the offset at the start of slice 39. Slices are numbered
  // from one, the lengths from zero.
  for (int w = 1; w < 39; ++w) offset += desc.weight_lengths[w - 1];
  offset += 64 * 8;  // node 78's kernels; its biases follow
  // Four values per anchor put the width and height terms of anchor 1 at biases 4 + 2 = 6 and 4 +
  // 3 = 7. This is the anchor that scores the square, so its score still passes and only its box
  // becomes infinite.
  d[offset + 6] = d[offset + 7] = 1e4f;
  // Replaces the file written by SetUp. It must happen before the contexts below are created,
  // since they load it.
  ASSERT_EQ(aai_write_model_file(d.data(), int32_t(d.size()), face_.c_str()), 0);
  for (int mode : {AAI_FACE_MODE_DETECT, AAI_FACE_MODE_TRACK}) {
    SCOPED_TRACE(mode);
    aai_face_detector_config c = Config();
    c.mode = mode;
    aai_face_detector_context* ctx = aai_face_create_detector_context(&c);
    ASSERT_NE(ctx, nullptr);
    aai_matrix* frame = Frame(320, 240, 100, 116);
    aai_scored_box boxes[8];
    // Starts at -1 so that the zero expected below has to be written by the call.
    int32_t count = -1;
    ASSERT_EQ(aai_face_run_detection_model(boxes, &count, 8, frame, ctx->detection_model), 0);
    EXPECT_EQ(count, 0);
    aai_face_info* list = aai_face_create_detector_info();
    ASSERT_EQ(aai_face_detector_process(list, frame, ctx), 0);
    EXPECT_EQ(list->count, 0);
    aai_face_destroy_detector_info(&list);
    aai_matrix_release(&frame);
    aai_face_destroy_detector_context(&ctx);
  }
}

TEST_F(FaceDetectorConfig, GrowsTheListForFortyFaces) {
  aai_face_detector_config c = Config();
  // A limit above the list's first capacity of 32. The list grows to the limit, 64, and not merely
  // to the 40 faces found.
  c.max_faces = 64;
  aai_face_detector_context* ctx = aai_face_create_detector_context(&c);
  ASSERT_NE(ctx, nullptr);
  aai_face_info* list = aai_face_create_detector_info();
  ASSERT_EQ(list->capacity, 32);
  aai_matrix* frame = Frame(320, 240, -1, -1);
  for (int j = 0; j < 5; ++j) {
    for (int i = 0; i < 8; ++i) {
      // Eight columns and five rows of squares, 32 pixels apart, stay 8 dark pixels from each
      // other. Their 48-pixel boxes do overlap: neighbours share 16 x 48 = 768 of 3840 pixels, a
      // ratio of 0.2, and the expected count of 40 needs such neighbours to be kept as separate
      // faces.
      aai_matrix* one = Frame(320, 240, 32 * i + 20, 32 * j + 20);
      for (int y = 0; y < 240; ++y) {
        for (int x = 0; x < 3 * 320; ++x)
          frame->data[y * frame->stride + x] |= one->data[y * one->stride + x];
      }
      aai_matrix_release(&one);
    }
  }
  ASSERT_EQ(aai_face_detector_process(list, frame, ctx), 0);
  EXPECT_EQ(list->count, 40);
  EXPECT_EQ(list->capacity, 64);
  aai_matrix_release(&frame);
  aai_face_destroy_detector_info(&list);
  aai_face_destroy_detector_context(&ctx);
}

// A dark frame of any size with a bright square of the given side centred at (cx, cy).
aai_matrix* ScaledFrame(int w, int h, int cx, int cy, int side) {
  aai_matrix* f = aai_image_create(w, h, AAI_FORMAT_RGB);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Twice the distance from the pixel's centre to cx or cy, in whole numbers. For side 24 and
      // cx = 100, columns 88 and 111 both give 23 and are in, 87 and 112 give 25 and are out: the
      // same columns as Frame draws.
      const bool in = std::abs(2 * (x - cx) + 1) <= side && std::abs(2 * (y - cy) + 1) <= side;
      std::memset(f->data + y * f->stride + 3 * x, in ? 255 : 0, 3);
    }
  }
  return f;
}

TEST_F(FaceDetectorConfig, MapsBoxesBackThroughTheFitAndThePadding) {
  // Each frame shows the square where the network input sees it at (100, 116), so the box is
  // the 48-pixel prior around (104, 120) of the input, mapped back to the frame.
  const struct {
    const char* name;
    int portrait, w, h, cx, cy, side;
    // The expected box undoes the padding first and then the scale. In the portrait case the frame
    // is shrunk by 4 and padded by 30 columns, so x is (104 - 30) * 4 = 296, y is 120 * 4 = 480
    // and the side is 48 * 4 = 192.
    float want_cx, want_cy, want_side;
  } cases[] = {
      {"640 x 480 resized to 320 x 240", 0, 640, 480, 200, 232, 48, 208, 240, 96},
      {"320 x 200 padded 20 rows above and below", 0, 320, 200, 100, 96, 24, 104, 100, 48},
      {"720 x 1280 portrait: resized to 180 x 320, 30 columns each side", 1, 720, 1280, 280, 464,
       96, 104 * 4 - 120, 480, 192},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    aai_face_detector_config c = Config();
    c.portrait = k.portrait;
    aai_face_detector_context* ctx = aai_face_create_detector_context(&c);
    ASSERT_NE(ctx, nullptr);
    aai_matrix* frame = ScaledFrame(k.w, k.h, k.cx, k.cy, k.side);
    aai_scored_box boxes[8];
    int32_t count = 0;
    ASSERT_EQ(aai_face_run_detection_model(boxes, &count, 8, frame, ctx->detection_model), 0);
    ASSERT_EQ(count, 1);
    // The tolerance is one percent of the expected side, so it grows with the scale: about 0.5
    // pixels for a side of 48 and 1.9 for 192.
    EXPECT_NEAR((boxes[0].x1 + boxes[0].x2) / 2, k.want_cx, 0.01f * k.want_side);
    EXPECT_NEAR((boxes[0].y1 + boxes[0].y2) / 2, k.want_cy, 0.01f * k.want_side);
    EXPECT_NEAR(boxes[0].x2 - boxes[0].x1, k.want_side, 0.01f * k.want_side);
    aai_matrix_release(&frame);
    aai_face_destroy_detector_context(&ctx);
  }
}

// The names are letters only, as GoogleTest requires of parameter names. SetUp asserts the
// backend's installation, so the Gpu cases fail, not skip, where it cannot be installed.
INSTANTIATE_TEST_SUITE_P(Backends, FaceDetector,
                         ::testing::Values(Case{"Cpu", 0, 0}, Case{"CpuPortrait", 0, 1},
                                           Case{"Gpu", 1, 0}, Case{"GpuPortrait", 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A backend that reports `faces` faces, each record marked by its index, or fails with `status`.
struct ScriptedBackend {
  int32_t faces = 0;
  int32_t status = 0;
  int32_t calls = 0;
  // The -1 marks a request that has not been made yet, which differs from a recorded 0, meaning
  // the extension was not wanted.
  int32_t want_40 = -1, want_134 = -1, capacity = 0;

  // Static, so that it fits the backend's plain function pointer; the object arrives through self.
  // It records what it was asked before it can return an error.
  static int32_t Process(void* self, const aai_matrix* image, int32_t want_40, int32_t want_134,
                         aai_face_record* faces, int32_t capacity, int32_t* count) {
    auto* b = static_cast<ScriptedBackend*>(self);
    ++b->calls;
    b->want_40 = want_40;
    b->want_134 = want_134;
    b->capacity = capacity;
    if (image == nullptr || image->format != AAI_FORMAT_RGB) return AAI_RET_ERR_PARA;
    // Returns without touching count or the records, so after a failure it is the caller that has
    // to empty the list.
    if (b->status != 0) return b->status;
    *count = b->faces;
    // Writes no more than capacity records although count may report more, as a backend that found
    // too many faces would.
    for (int32_t i = 0; i < std::min(b->faces, capacity); ++i) {
      faces[i] = aai_face_record{};
      faces[i].x1 = static_cast<float>(i);
      // The mark is 10 plus the index, so record 39 must carry 49.
      faces[i].points_106[0] = 10.0f + i;
    }
    return 0;
  }
};

TEST_F(FaceDetectorConfig, ABackendAnswersInPlaceOfTheNetworks) {
  ScriptedBackend script;
  // Holds a pointer to script, which therefore has to outlive the context.
  const aai_face_backend backend{&script, &ScriptedBackend::Process};
  aai_face_detector_config c = Config();
  c.face_model_path = nullptr;  // a backend needs no weight files
  c.landmark_model_path = nullptr;
  c.max_faces = 40;
  EXPECT_EQ(aai_face_create_detector_context_with_backend(&c, nullptr), nullptr);
  const aai_face_backend empty{&script, nullptr};
  // A backend without a process function is refused just like a missing backend.
  EXPECT_EQ(aai_face_create_detector_context_with_backend(&c, &empty), nullptr);
  aai_face_detector_context* ctx = aai_face_create_detector_context_with_backend(&c, &backend);
  ASSERT_NE(ctx, nullptr);
  aai_face_info* list = aai_face_create_detector_info();
  aai_matrix* frame = Frame(64, 48, -1, -1);

  // The list grows to the face limit; the backend's count is held to it.
  script.faces = 45;
  ASSERT_EQ(aai_face_detector_process(list, frame, ctx), 0);
  EXPECT_EQ(script.capacity, 40);
  // The backend reports 45 faces but was given room for 40, so reading up to its own count would
  // run past the records it filled.
  EXPECT_EQ(list->count, 40);
  EXPECT_EQ(list->faces[39].points_106[0], 49.0f);
  EXPECT_EQ(script.want_40, 0);
  EXPECT_EQ(script.want_134, 0);

  // The extensions are asked for once switched on, and reported in the list.
  ASSERT_EQ(aai_face_enable_extra_points_134(1, ctx), 0);
  ASSERT_EQ(aai_face_enable_extra_points_40(1, ctx), 0);
  script.faces = 2;
  ASSERT_EQ(aai_face_detector_process(list, frame, ctx), 0);
  EXPECT_EQ(list->count, 2);
  EXPECT_EQ(list->points_134, AAI_FACE_POINTS_134);
  EXPECT_EQ(list->points_40, AAI_FACE_POINTS_40);
  EXPECT_EQ(script.want_40, 1);
  EXPECT_EQ(script.want_134, 1);

  // A backend's failure leaves no faces and passes its status on.
  script.status = AAI_RET_ERR_MEMORY;
  EXPECT_EQ(aai_face_detector_process(list, frame, ctx), AAI_RET_ERR_MEMORY);
  // The previous call left two faces in the list; zero here shows that they were cleared.
  EXPECT_EQ(list->count, 0);
  // Three frames were processed, the failed one included, so the backend is called once per frame
  // and is not tried again after an error.
  EXPECT_EQ(script.calls, 3);

  aai_matrix_release(&frame);
  aai_face_destroy_detector_info(&list);
  EXPECT_EQ(aai_face_destroy_detector_context(&ctx), 0);
}

}  // namespace
}  // namespace aai_face_test
