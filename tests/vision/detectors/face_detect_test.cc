#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "effects/base/engine_registry.h"
#include "effects/scene/engine.h"
#include "effects/scene/node.h"
#include "scripted_faces.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "vision/detectors/alg_aai_facedetect.h"
#include "vision/detectors/detector_algorithms.h"
#include "vision/detectors/face_rig.h"
#include "vision/framework/alg_engine.h"
#include "vision/framework/debug_draw.h"

namespace bellis::algorithm {
namespace {

using test::MakeFace;
using test::PlugScriptedDetector;

// Only the address is used, as the owner handed to MakeFunc; the value is never read.
int kOwner;
// The sides differ so that a quarter turn that forgets to swap width and height gives wrong
// numbers. Both are above the library's smallest side of 4, and both give whole numbers when
// scaled by 1.5.
constexpr int kWidth = 64;
constexpr int kHeight = 48;

// A uniform picture: with the scripted detector the faces come from the records a test sets, so
// the pixel values do not matter.
struct Picture {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kWidth * kHeight * 3, 90);
  // The default scale 0 means no mapping to a render size. A positive scale also changes the last
  // constructor argument from 0 to 4, so the two must be changed together.
  SharedRef<AlgInputData> Input(int input_angle, int output_angle, float scale = 0,
                                uint8_t format = 4) const {
    return SharedRef<AlgInputData>(new AlgInputData(bytes.data(), {kWidth, kHeight, 0}, format, 0,
                                                    input_angle, scale, output_angle, kFlipAxisNone,
                                                    scale > 0 ? 4 : 0));
  }
};

// The tests read their recorders right after this returns, so they rely on the callbacks having
// run inside Process.
void RunFrame(AlgEngine& engine, const SharedRef<AlgInputData>& input) {
  engine.SetCurrentInput(input);
  engine.Process(0);
}

// What a subscriber copied out of one delivery.
struct Seen {
  // Stays at -1 until the first delivery, which tells a frame that reported no faces (0) from a
  // callback that did not run.
  int faces = -1;
  std::vector<std::vector<Vec2>> landmarks;
  // The rectangle moved along with the landmarks, from GetFaceRect(i, true); raw holds the one in
  // the library's picture.
  std::vector<Rect> converted;
  std::vector<Rect> raw;
  std::vector<Vec3> angles;
  SSize frame;
};

// Keeps a reference to the caller's Seen, which therefore has to live for as long as frames are
// run with this function registered.
SharedRef<AlgFaceInfoFunc> Recorder(Seen& seen, bool extended = false) {
  auto func = MakeFunc<AlgFaceInfoFunc>(nullptr, &kOwner, [&seen](const TFaceInfos* infos) {
    // Each delivery starts from an empty record; otherwise the lists would grow by one set of
    // faces per frame and index 0 would keep showing the first frame.
    seen = {};
    seen.faces = infos->GetFaceCount();
    seen.frame = infos->frame;
    for (int i = 0; i < seen.faces; ++i) {
      const float* p = infos->GetLandmarks(i);
      std::vector<Vec2> points;
      // Landmarks lie as x, y pairs, so point j starts at float 2 j. They are copied here rather
      // than keeping the pointer past the callback.
      for (int j = 0; j < kLandmarkCount; ++j) points.push_back({p[2 * j], p[2 * j + 1]});
      seen.landmarks.push_back(points);
      seen.converted.push_back(infos->GetFaceRect(i, true));
      seen.raw.push_back(infos->GetFaceRect(i, false));
      seen.angles.push_back(infos->GetEulerAngles(i));
    }
  });
  // Set before the caller registers the function, as the other subscriptions in these tests do.
  func->want_extended_points = extended ? 1 : 0;
  return func;
}

// Runs 4 x 4 x 2 x 2 = 64 combinations and compares every landmark with a formula written out
// independently below. Two faces are used so that a mix-up between records shows.
TEST(AlgAaiFaceDetect, PointsComeBackByTheClosedFormForEveryAngleFlipAndMapping) {
  const Picture picture;
  const std::vector<aai_face_record> faces = {MakeFace(0), MakeFace(5)};
  for (int in : {0, 90, 180, 270}) {
    for (int out : {0, 90, 180, 270}) {
      for (bool flip_y : {false, true}) {
        for (bool mapped : {false, true}) {
          SCOPED_TRACE(testing::Message() << "in " << in << " out " << out << " flipY " << flip_y
                                          << " mapped " << mapped);
          // A new engine for each combination, so that no setting or detector state carries over
          // from the one before.
          AlgEngine engine;
          const auto made = PlugScriptedDetector(engine);
          engine.render_flip_y = flip_y;
          // Unequal offsets of opposite sign: swapping the axes or the sign changes the result. A
          // mapped point loses 3 in x and gains 2 in y.
          engine.render_offset_x = 3;
          engine.render_offset_y = -2;
          Seen seen;
          SharedRef<FaceDetectData> held;
          ASSERT_TRUE(engine.RegisterFunc(Recorder(seen)));
          ASSERT_TRUE(engine.RegisterFunc(MakeFunc<AlgFaceDetectFunc>(
              nullptr, &kOwner, [&held](const SharedRef<FaceDetectData>& d) { held = d; })));
          (*made)->faces = faces;
          RunFrame(engine, picture.Input(in, out, mapped ? 1.5f : 0));

          // True when the two angles differ by a quarter turn either way: in 0 and out 90 gives
          // 270 % 180 = 90, whereas in 0 and out 180 gives 180 % 180 = 0. Adding 360 keeps the
          // left side of % from going negative.
          const bool turned = (in - out + 360) % 180 == 90;
          const float w = turned ? kHeight : kWidth;
          const float h = turned ? kWidth : kHeight;
          // The turn that undoes the output angle: 90 gives 270. The outer % keeps angle 0 at 0; a
          // value of 360 would land in the default branch below, which is the 270 case.
          const int back = (360 - out) % 360;
          // For these sizes the product is already whole, 72 or 96, so the truncation changes
          // nothing.
          const float render_h = mapped ? std::trunc(1.5f * h) : h;
          // A point of the library's picture turned back onto the frame, then mapped to the render.
          const auto on_frame = [&](float x, float y) {
            // w and h are the size of the frame that is reached, not of the library's picture.
            // With in 0 and out 90, w is 48, h is 64 and back is 270, so (10, 20) becomes (20, 64
            // - 10) = (20, 54).
            Vec2 p;
            switch (back) {
              case 0:
                p = {x, y};
                break;
              case 90:
                p = {w - y, x};
                break;
              case 180:
                p = {w - x, h - y};
                break;
              default:
                p = {y, h - x};
                break;
            }
            return p;
          };
          const auto expect = [&](float x, float y) {
            const Vec2 p = on_frame(x, y);
            // Flip and offsets are left out here, so the unmapped runs also check that these
            // render settings do not move the points.
            if (!mapped) return p;
            // Scale first, then flip within the render height, then subtract the offset. For (20,
            // 54) with render_h 96, x is 30 - 3 = 27 and y is 96 - 81 + 2 = 17 flipped, or 81 + 2
            // = 83 unflipped. Flipping after the offset would give the 2 the wrong sign.
            return Vec2{p.x * 1.5f - 3, (flip_y ? render_h - p.y * 1.5f : p.y * 1.5f) + 2};
          };

          // An assertion rather than an expectation, because the loop below indexes both faces.
          ASSERT_EQ(seen.faces, 2);
          EXPECT_EQ(seen.frame.width, static_cast<int>(mapped ? std::trunc(1.5f * w) : w));
          EXPECT_EQ(seen.frame.height, static_cast<int>(render_h));
          ASSERT_TRUE(held);
          EXPECT_EQ(held->face_count, 2);
          for (int f = 0; f < 2; ++f) {
            const aai_face_record& face = faces[f];
            for (int i = 0; i < kLandmarkCount; ++i) {
              const Vec2 e = expect(face.points_106[2 * i], face.points_106[2 * i + 1]);
              ASSERT_NEAR(seen.landmarks[f][i].x, e.x, 0.01f) << "face " << f << " point " << i;
              ASSERT_NEAR(seen.landmarks[f][i].y, e.y, 0.01f) << "face " << f << " point " << i;
            }
            const Vec2 c1 = expect(face.x1, face.y1);
            const Vec2 c2 = expect(face.x2, face.y2);
            const Rect& r = seen.converted[f];
            // A turn or flip changes which corner is the top left: after half a turn (x1, y1) is
            // the bottom right. Hence the minimum for the origin and the absolute difference for
            // the size.
            EXPECT_NEAR(r.x, std::min(c1.x, c2.x), 0.01f);
            EXPECT_NEAR(r.y, std::min(c1.y, c2.y), 0.01f);
            EXPECT_NEAR(r.width, std::abs(c2.x - c1.x), 0.01f);
            EXPECT_NEAR(r.height, std::abs(c2.y - c1.y), 0.01f);
            // The raw rectangle stays in the library's picture, whatever moved the record.
            const Rect raw{face.x1, face.y1, face.x2 - face.x1, face.y2 - face.y1};
            EXPECT_EQ(seen.raw[f], raw);
            // The delegate's rectangle lies on the frame: turned back, not mapped to the render.
            const Vec2 f1 = on_frame(face.x1, face.y1);
            const Vec2 f2 = on_frame(face.x2, face.y2);
            EXPECT_NEAR(held->face_rects[f].x, std::min(f1.x, f2.x), 0.01f);
            EXPECT_NEAR(held->face_rects[f].y, std::min(f1.y, f2.y), 0.01f);
            EXPECT_NEAR(held->face_rects[f].width, std::abs(f2.x - f1.x), 0.01f);
            EXPECT_NEAR(held->face_rects[f].height, std::abs(f2.y - f1.y), 0.01f);
            // Records hold radians, while back is in degrees. The sum is not wrapped into a range:
            // out 90 gives back 270 and adds 3 pi / 2, not -pi / 2. Yaw and pitch stay as the
            // library gave them.
            const float roll = face.roll + back * std::numbers::pi_v<float> / 180;
            EXPECT_NEAR(seen.angles[f].x, face.yaw, 1e-6f);
            EXPECT_NEAR(seen.angles[f].y, face.pitch, 1e-6f);
            EXPECT_NEAR(seen.angles[f].z, roll, 1e-5f);
            EXPECT_NEAR(held->euler_angles[f].z, roll, 1e-5f);
            EXPECT_NEAR(held->euler_angles[f].x, face.yaw, 1e-6f);
          }
        }
      }
    }
  }
}

// One engine goes through three states: a plain subscriber alone, an extended one beside it, and
// the plain one alone again. Each mode is checked after a frame has been run with the new set of
// subscribers.
TEST(AlgAaiFaceDetect, ExtendedPointsFollowTheSubscriptions) {
  const Picture picture;
  AlgEngine engine;
  const auto made = PlugScriptedDetector(engine);
  // Normalized points are divided by this size, which is why 64 appears as the divisor at the end
  // of the test.
  engine.SetOutRect({0, 0, 64, 48}, false);
  Seen plain_seen;
  ASSERT_TRUE(engine.RegisterFunc(Recorder(plain_seen)));
  auto* detector = *made;
  detector->faces = {MakeFace()};
  RunFrame(engine, picture.Input(0, 180));
  EXPECT_FALSE(detector->IsExtendedPointMode());
  EXPECT_EQ(detector->GetNormalizedPoints(false).size(), 106u * 2);

  std::vector<float> extension;
  auto wide = MakeFunc<AlgFaceInfoFunc>(nullptr, &kOwner, [&extension](const TFaceInfos* infos) {
    const float* first = infos->GetFirstExtensionPoints(0);
    const float* last = infos->GetLastTwoPoints(0);
    // Takes the x, y of point 106 and of point 279; the latter is the second of the last two
    // points, hence indexes 2 and 3.
    extension = {first[0], first[1], last[2], last[3]};
  });
  wide->want_extended_points = 1;
  ASSERT_TRUE(engine.RegisterFunc(wide));
  RunFrame(engine, picture.Input(0, 180));
  EXPECT_TRUE(detector->IsExtendedPointMode());
  const std::vector<float> normalized = detector->GetNormalizedPoints(false);
  // 106 landmarks, then 134 and 40 extension points, make 280. Point 279 is therefore entry 39 of
  // points_40, at floats 78 and 79.
  ASSERT_EQ(normalized.size(), 280u * 2);
  // Extension points turn with the landmarks: point 106 and point 279 by half a turn.
  const aai_face_record face = MakeFace();
  ASSERT_EQ(extension.size(), 4u);
  EXPECT_NEAR(extension[0], 64 - face.points_134[0], 0.01f);
  EXPECT_NEAR(extension[1], 48 - face.points_134[1], 0.01f);
  EXPECT_NEAR(extension[2], 64 - face.points_40[78], 0.01f);
  EXPECT_NEAR(extension[3], 48 - face.points_40[79], 0.01f);
  EXPECT_NEAR(normalized[2 * 106], (64 - face.points_134[0]) / 64, 1e-4f);

  engine.UnRegisterFunc(wide);
  RunFrame(engine, picture.Input(0, 180));
  EXPECT_FALSE(detector->IsExtendedPointMode());
}

// A refusal must still reach the subscriber as a delivery with no faces, so that nobody goes on
// using the faces of an earlier frame.
TEST(AlgAaiFaceDetect, RefusedFramesReportNoFaces) {
  const Picture picture;
  {
    // Without models the real library refuses every frame; so it does a format it cannot read.
    RegisterDetectorAlgorithms();
    AlgEngine engine;
    std::vector<int> counts;
    ASSERT_TRUE(engine.RegisterFunc(MakeFunc<AlgFaceDetectFunc>(
        nullptr, &kOwner,
        [&counts](const SharedRef<FaceDetectData>& d) { counts.push_back(d->face_count); })));
    RunFrame(engine, picture.Input(0, 0));
    RunFrame(engine, picture.Input(0, 0, 0, 5));
    // A frame under the library's smallest image (4 pixels on a side) holds no face: it is not
    // offered to the library, which would report its arguments wrong on every such frame.
    const nexo::test::LogCapture runtime_log(rtc::LS_ERROR);
    // The last two sizes have one side of 4 and one of 3, so each side is checked by itself. The
    // picture's buffer is larger than any of these frames needs.
    for (const SSize size : {SSize{3, 3, 0}, SSize{1, 1, 0}, SSize{4, 3, 0}, SSize{3, 4, 0}}) {
      RunFrame(engine, SharedRef<AlgInputData>(new AlgInputData(picture.bytes.data(), size, 4, 0, 0,
                                                                0, 0, kFlipAxisNone, 0)));
    }
    EXPECT_FALSE(runtime_log.Contains("Error occurred")) << runtime_log.Said("aai");
    // Two refused frames and four small ones: one delivery for each, not just a lack of faces.
    EXPECT_EQ(counts, (std::vector<int>{0, 0, 0, 0, 0, 0}));
    EXPECT_NE(engine.GetAlgorithmAs<AlgAaiFaceDetect>(kAlgBizFaceDetect), nullptr);
  }
  AlgEngine engine;
  const auto made = PlugScriptedDetector(engine);
  Seen seen;
  ASSERT_TRUE(engine.RegisterFunc(Recorder(seen)));
  (*made)->faces = {MakeFace()};
  (*made)->status = 3;
  // The script holds a face while its status is 3, so a count of 0 shows that the status decides,
  // not the list.
  RunFrame(engine, picture.Input(0, 0));
  EXPECT_EQ(seen.faces, 0);
  (*made)->status = 0;
  RunFrame(engine, picture.Input(0, 0));
  // A refusal is not remembered: the next accepted frame reports its face.
  EXPECT_EQ(seen.faces, 1);
}

// Uses a detector built directly on the engine and a hand-made face list, so no frame is run.
TEST(AlgAaiFaceDetect, ServesFaceTypesAndActionFlags) {
  AlgEngine engine;
  AlgAaiFaceDetect detector(&engine);
  const struct {
    AlgFuncType type;
    bool served;
  } types[] = {{0, true},       {0x1, true},   {0x8001, true},   {0x8007, true},
               {0x8008, false}, {0x10, false}, {0x100000, false}};
  for (const auto& t : types) EXPECT_EQ(detector.IsSupportFuncType(t.type), t.served) << t.type;
  EXPECT_TRUE(engine.IsKeepAlive(kAlgBizFaceDetect));
  EXPECT_EQ(detector.GetModelDir(), "bellis_res/models/aai");

  aai_face_record faces[2] = {MakeFace(), MakeFace()};
  // Each face has a different score raised, at points 84 and 105, and the two are expected to give
  // the different action values 1 and 2.
  faces[0].scores_106[84] = 0.6f;
  faces[1].scores_106[105] = 0.9f;
  aai_face_info list{faces, 2, 106, 0, 0, 2};
  const AaiTFaceInfos infos(&engine, &list, {}, {});
  EXPECT_EQ(infos.GetAllFaceActions(), (std::vector<int32_t>{1, 2}));
  // An index one past the last face, or below zero, answers 0 instead of reading outside the list.
  EXPECT_EQ(infos.GetFaceActions(2), 0);
  EXPECT_EQ(infos.GetFaceActions(-1), 0);
  EXPECT_FALSE(infos.CheckAction(1));
}

// The expected matrices come from calling the same rig functions directly. What is tested is
// therefore the input the detector gives them (signs, flip, offset, scale) and the delivery, not
// the matrix arithmetic.
TEST(AlgAaiFaceDetect, MatricesAndRigKindsUseSignedAnglesAndOutputRelativeLandmarks) {
  const Picture picture;
  AlgEngine engine;
  const auto made = PlugScriptedDetector(engine);
  engine.SetOutRect({5, 7, 64, 48}, false);
  engine.SetInputTextureSize({64, 48, 0});
  engine.render_flip_y = true;
  engine.landmark_scale = 2;

  std::vector<std::vector<Mat4>> tables;
  ASSERT_TRUE(engine.RegisterFunc(MakeFunc<AlgFaceMatricesFunc>(
      nullptr, &kOwner, [&tables](const UniqueDataPtr<UniqueDataPtr<Mat4>>& table) {
        tables.clear();
        for (const auto& face : table) tables.emplace_back(face.begin(), face.end());
      })));
  // One entry more than there are kinds, so that index kFaceRigKindCount is valid as well;
  // calls[7] is read below.
  std::vector<std::vector<Mat4>> rigs(kFaceRigKindCount + 1);
  std::vector<int> calls(kFaceRigKindCount + 1);
  for (int kind : {2, 5, 7}) {
    // kind is captured by value, since the loop variable is gone by the time the callback runs.
    auto rig = MakeFunc<AlgFaceRigFunc>(nullptr, &kOwner,
                                        [&rigs, &calls, kind](const UniqueDataPtr<Mat4>& list) {
                                          rigs[kind].assign(list.begin(), list.end());
                                          ++calls[kind];
                                        });
    rig->rig_kind = kind;
    ASSERT_TRUE(engine.RegisterFunc(rig));
  }
  const std::vector<aai_face_record> faces = {MakeFace(0), MakeFace(6)};
  (*made)->faces = faces;
  RunFrame(engine, picture.Input(0, 0));

  ASSERT_EQ(tables.size(), 2u);
  // One call per frame for a kind, carrying a matrix for each face, rather than one call per face.
  // Kind 7 registers without complaint but gets no call.
  EXPECT_EQ(calls[2], 1);
  EXPECT_EQ(calls[5], 1);
  EXPECT_EQ(calls[7], 0);
  ASSERT_EQ(rigs[2].size(), 2u);
  for (int f = 0; f < 2; ++f) {
    SCOPED_TRACE(f);
    const aai_face_record& face = faces[f];
    std::vector<Vec2> p(kLandmarkCount);
    for (int i = 0; i < kLandmarkCount; ++i) {
      // Landmarks are flipped within the 48 rows first and then made relative to the output
      // rectangle's corner (5, 7): (20, 10) becomes (15, 38 - 7) = (15, 31). The flip applies here
      // although the frame has no render scale.
      p[i] = {face.points_106[2 * i] - 5, (48 - face.points_106[2 * i + 1]) - 7};
    }
    // Defaults: the first and second sign flags set, the third clear.
    std::vector<Mat4> expected(kFaceMatrixCount);
    // Yaw and roll are both negated here, but the rig kinds below take roll with its own sign.
    // Making the two calls alike would break one of the comparisons.
    ComputeFaceRigMatrices(p, expected, false, {face.pitch, -face.yaw, -face.roll});
    for (int e = 0; e < kFaceMatrixCount; ++e) EXPECT_EQ(tables[f][e], expected[e]) << e;
    // The entries from 7 on are delivered too, but hold a default matrix.
    for (int e = 7; e < kFaceMatrixCount; ++e) EXPECT_EQ(tables[f][e], Mat4{});

    // landmark_scale reaches only the rig kinds, so the points are doubled after the tables have
    // been checked: (15, 31) becomes (30, 62).
    for (Vec2& v : p) v = {v.x * 2, v.y * 2};
    std::array<UniqueDataPtr<Mat4>, kFaceRigKindCount> kinds;
    // Sized for both faces because f selects the entry to fill. The lists are made anew for each
    // face, so only entry f is compared.
    kinds[2].Resize(2);
    kinds[5].Resize(2);
    std::array<bool, kFaceRigKindCount> requested{};
    requested[2] = requested[5] = true;
    ComputeFaceRigKinds(kinds, f, p, {face.pitch, -face.yaw, face.roll}, requested, false);
    EXPECT_EQ(rigs[2][f], kinds[2][f]);
    EXPECT_EQ(rigs[5][f], kinds[5][f]);
  }
}

// The subscribers are of two types, registered alternately, so grouping deliveries by type would
// change the order of the log.
TEST(AlgAaiFaceDetect, DeliversInSubscriptionOrderAndSkipsWhatACallbackRemoved) {
  const Picture picture;
  AlgEngine engine;
  const auto made = PlugScriptedDetector(engine);
  std::vector<std::string> log;
  // Declared ahead of the callback that removes it, which captures it by reference and reads it
  // only when it runs.
  SharedRef<AlgFaceInfoFunc> last;
  auto first = MakeFunc<AlgFaceInfoFunc>(nullptr, &kOwner,
                                         [&](const TFaceInfos*) { log.push_back("info 1"); });
  auto detect =
      MakeFunc<AlgFaceDetectFunc>(nullptr, &kOwner, [&](const SharedRef<FaceDetectData>&) {
        log.push_back("detect");
        // The first frame has logged two entries by this point, so nothing is removed. In the
        // second frame this is the fifth entry, and the last subscriber is removed while the
        // delivery is under way; it must not be called any more, not even for this frame.
        if (log.size() > 3) engine.UnRegisterFunc(last);
      });
  last = MakeFunc<AlgFaceInfoFunc>(nullptr, &kOwner,
                                   [&](const TFaceInfos*) { log.push_back("info 2"); });
  for (const auto& func :
       {SharedRef<AlgBizFunc>(first), SharedRef<AlgBizFunc>(detect), SharedRef<AlgBizFunc>(last)}) {
    ASSERT_TRUE(engine.RegisterFunc(func));
  }
  (*made)->faces = {MakeFace()};
  RunFrame(engine, picture.Input(0, 0));
  RunFrame(engine, picture.Input(0, 0));
  EXPECT_EQ(log, (std::vector<std::string>{"info 1", "detect", "info 2", "info 1", "detect"}));
}

TEST(AlgAaiFaceDetect, DrawsSignedPointsWhenAskedAndClearsThemAfter) {
  const Picture picture;
  Engine effects(false);
  AlgEngine engine(&effects);
  auto root = MakeRef<Node>(&effects);
  effects.GetScene()->AddChild(root);
  const auto made = PlugScriptedDetector(engine);
  engine.SetOutRect({0, 0, 64, 48}, false);
  engine.show_face_points = true;
  // A null callback is enough to subscribe: the points are drawn without anyone consuming the
  // result.
  ASSERT_TRUE(engine.RegisterFunc(MakeFunc<AlgFaceDetectFunc>(nullptr, &kOwner, nullptr)));
  const aai_face_record face = MakeFace();
  (*made)->faces = {face};
  RunFrame(engine, picture.Input(0, 0));

  const SharedRef<Node> parent = engine.GetDebugParentNode(false);
  ASSERT_TRUE(parent);
  const SharedRef<Node> node = parent->GetChildByName("debugFaceDetectPointNode_face");
  ASSERT_TRUE(node);
  const auto points = node->GetComponent<DebugPointsComponent>();
  ASSERT_TRUE(points);
  ASSERT_EQ(points->GetPoints().size(), 106u * 2);
  // Maps the output rectangle to -1..1 on both axes: x = 16 of 64 gives -0.5, and y = 12 of 48
  // gives -0.5 as well.
  EXPECT_NEAR(points->GetPoints()[0], 2 * face.points_106[0] / 64 - 1, 1e-5f);
  EXPECT_NEAR(points->GetPoints()[1], 2 * face.points_106[1] / 48 - 1, 1e-5f);
  EXPECT_EQ(points->GetColor(), 0xff00ff00u);
  EXPECT_EQ(points->GetPointSize(), 4.0f);

  engine.show_face_points = false;
  RunFrame(engine, picture.Input(0, 0));
  // Clearing the flag takes effect with the next frame, and the component held from before is
  // emptied.
  EXPECT_TRUE(points->GetPoints().empty());
}

// The standard face for a warm-up comes from the makeup folder below the resource root.
class StandInFace : public testing::Test {
 protected:
  void SetUp() override {
    // The registry is shared by the whole process, so the old root is kept and put back in
    // TearDown; otherwise later tests would look below a deleted folder.
    previous_root_ = EngineRegistry::GetInstance().GetResourceRoot();
    EngineRegistry::GetInstance().SetResourceRoot(folder_.path().string());
  }
  void TearDown() override { EngineRegistry::GetInstance().SetResourceRoot(previous_root_); }
  // Point i of the unit square at (i / 279, 1 - i / 279).
  void WriteStandardFace() const {
    // The text holds the number of points on its first line, then one "x y" pair per line.
    std::string text = std::to_string(kExtendedPointCount) + "\n";
    for (int i = 0; i < kExtendedPointCount; ++i) {
      // Dividing by the count less one makes the last point reach exactly 1. x rises while y
      // falls, so swapped axes would show.
      const float u = static_cast<float>(i) / (kExtendedPointCount - 1);
      text += std::to_string(u) + " " + std::to_string(1 - u) + "\n";
    }
    nexo::test::WriteText(folder_.path() / "bellis_res/makeup/mask/stdface_normalized_280.txt",
                          text);
  }

  nexo::test::TempDir folder_;
  std::string previous_root_;
};

TEST_F(StandInFace, AWarmUpFrameHandsOutTheStandardFaceInTheMiddleWithoutLooking) {
  WriteStandardFace();
  const Picture picture;
  AlgEngine engine;
  const auto made = PlugScriptedDetector(engine);
  engine.SetOutRect({0, 0, kWidth, kHeight}, false);
  Seen seen;
  ASSERT_TRUE(engine.RegisterFunc(Recorder(seen)));
  std::vector<float> extension;
  auto wide = MakeFunc<AlgFaceInfoFunc>(nullptr, &kOwner, [&extension](const TFaceInfos* infos) {
    extension.clear();
    // The frames after the warm-up can have no face, and then there are no points to read. The
    // list was cleared first, so it does not keep old values.
    if (infos->GetFaceCount() < 1) return;
    const float* first = infos->GetFirstExtensionPoints(0);
    const float* last = infos->GetLastTwoPoints(0);
    extension = {first[0], first[1], last[2], last[3]};
  });
  wide->want_extended_points = 1;
  ASSERT_TRUE(engine.RegisterFunc(wide));

  engine.stand_in_faces = true;
  RunFrame(engine, picture.Input(0, 0));
  engine.stand_in_faces = false;
  // Read after the flag is cleared, but still counts the warm-up frame alone, since no other frame
  // has run.
  EXPECT_EQ((*made)->calls, 0) << "no pass of the library over a warm-up frame";
  ASSERT_EQ(seen.faces, 1);
  // A third of the shorter side (16 pixels) in the middle of 64 x 48: from (24, 16) to (40, 32).
  const auto at = [](int i) {
    const float u = static_cast<float>(i) / (kExtendedPointCount - 1);
    // Point 0 is (0, 1) in the unit square and lands at (24, 32); point 279 is (1, 0) and lands at
    // (40, 16).
    return Vec2{24 + 16 * u, 16 + 16 * (1 - u)};
  };
  for (int i : {0, 53, kLandmarkCount - 1}) {
    EXPECT_NEAR(seen.landmarks[0][i].x, at(i).x, 1e-3f) << i;
    EXPECT_NEAR(seen.landmarks[0][i].y, at(i).y, 1e-3f) << i;
  }
  ASSERT_EQ(extension.size(), 4u);
  EXPECT_NEAR(extension[0], at(kLandmarkCount).x, 1e-3f);
  EXPECT_NEAR(extension[1], at(kLandmarkCount).y, 1e-3f);
  EXPECT_NEAR(extension[2], at(kExtendedPointCount - 1).x, 1e-3f);
  EXPECT_NEAR(extension[3], at(kExtendedPointCount - 1).y, 1e-3f);
  EXPECT_NEAR(seen.converted[0].x, 24, 1e-3f);

  // The next frame reports its own faces: none here, and the stand-in is not kept.
  RunFrame(engine, picture.Input(0, 0));
  EXPECT_EQ((*made)->calls, 1);
  EXPECT_EQ(seen.faces, 0);
  (*made)->faces = {MakeFace()};
  RunFrame(engine, picture.Input(0, 0));
  ASSERT_EQ(seen.faces, 1);
  EXPECT_NEAR(seen.landmarks[0][0].x, MakeFace().points_106[0], 1e-3f);
}

// The resource folder stays empty here. The scripted face is set to show that the detector does
// not fall back on the library during a warm-up.
TEST_F(StandInFace, WithoutTheStandardFaceAWarmUpFrameHasNoFace) {
  const Picture picture;
  AlgEngine engine;
  const auto made = PlugScriptedDetector(engine);
  Seen seen;
  ASSERT_TRUE(engine.RegisterFunc(Recorder(seen)));
  (*made)->faces = {MakeFace()};
  engine.stand_in_faces = true;
  RunFrame(engine, picture.Input(0, 0));
  // 0 and not the initial -1: the subscriber is still called for such a frame.
  EXPECT_EQ(seen.faces, 0);
  EXPECT_EQ((*made)->calls, 0);
}

}  // namespace
}  // namespace bellis::algorithm
