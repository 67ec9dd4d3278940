// Bodies of photographs through the public class, with the public body networks finding the
// person: every part of body shaping moves the body and leaves the picture away from it as it
// was, and the delegate hears the static pose and the exercise count.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "effects/media/beauty_media_engine.h"
#include "engine_fixture.h"
#include "nexo/effects/bellis_engine.h"
#include "support/photographs.h"
#include "support/picture_boxes.h"
#include "support/public_networks.h"
#include "vision/detectors/alg_ai_body_detect.h"
#include "vision/framework/alg_biz_func.h"
#include "vision/framework/alg_engine.h"

namespace bellis {
namespace {

using nexo::test::DetailBox;

// footballer.png (548 x 342): the footballer from his outstretched right hand to his left boot,
// and parts of the picture away from him: the corner above his left hand, which no part moves
// by more than a fraction of a pixel (CornerChange), and the strips beside him, which the parts
// that work on the neck, waist, chest and arms leave alone. The parts that also work on the head
// and legs warp a grid over the whole frame and stretch the picture below the hips down, so those
// strips are theirs to move.
constexpr DetailBox kFootballer{"footballer", 60, 50, 470, 342};
constexpr DetailBox kCorner{"top right corner", 470, 0, 548, 120};
constexpr DetailBox kStrips[] = {
    {"left strip", 0, 0, 40, 342},
    {"right strip", 490, 0, 548, 342},
};

// The parts of body shaping by their index for setBodyShape; the local ones work on the neck,
// waist, chest or arms alone, the others also warp a grid over the whole frame.
struct BodyPart {
  const char* name;
  bool local;
};
constexpr BodyPart kParts[] = {{"whole body", false}, {"long legs", false}, {"small head", false},
                               {"thin legs", false},  {"long neck", true},  {"thin waist", true},
                               {"chest", true},       {"thin arms", true}};

// How far the corner of a frame shaped by `part` lies from the same frame through the identity
// lookup, which itself gives some values a level off (kLookupLevels). A local part does not reach
// the corner: no byte there moves beyond the lookup's level. The grid of the others spans the
// frame and moves the corner too, the whole body's by up to 0.15 pixels across (a checkerboard
// laid there shows it): on the smooth sky as taken that changes no byte beyond the lookup's
// level, but on the sky with a camera's noise it moves a byte by up to the noise's step to its
// neighbour, two levels and more as the noise grows. What holds whatever the noise is that no
// corner pixel moves by a quarter of a pixel (ChangeBeyondAQuarterPixel), which is what stays
// within the lookup's level.
int CornerChange(const std::vector<uint8_t>& shaped, const std::vector<uint8_t>& unshaped,
                 int width, int height, const DetailBox& corner, int part) {
  return kParts[part].local
             ? nexo::test::MaxDifference(shaped.data(), unshaped.data(), width, 4, corner)
             : nexo::test::ChangeBeyondAQuarterPixel(shaped.data(), unshaped.data(), width, height,
                                                     4, corner);
}

// The photograph as taken, or with noise of up to two levels on every byte.
nexo::test::Photograph Footballer(const nexo::test::PhotoNoise& noise) {
  return nexo::test::Noisy(nexo::test::ReadPhotograph("footballer.png"), noise.levels, 44);
}

std::string NoiseName(const testing::TestParamInfo<nexo::test::PhotoNoise>& info) {
  return info.param.name;
}

// The photograph in a buffer of `format`: BGRA, or video-range NV12 or I420.
BXPixelBufferRef Fill(const nexo::test::Photograph& photo, uint32_t format) {
  BXPixelBufferRef in = BXPixelBuffer::create(format, photo.width, photo.height);
  if (format == BXPixelFormatBGRA) {
    for (int y = 0; y < photo.height; ++y) {
      for (int x = 0; x < photo.width; ++x) {
        const uint8_t* rgb = &photo.rgb[(static_cast<size_t>(y) * photo.width + x) * 3];
        uint8_t* out = in->data() + static_cast<size_t>(y) * in->stride() + x * 4;
        out[0] = rgb[2], out[1] = rgb[1], out[2] = rgb[0], out[3] = 255;
      }
    }
    return in;
  }
  const nexo::test::YuvPicture yuv = nexo::test::ToYuv(photo);
  const int cw = yuv.chroma_width(), ch = (photo.height + 1) / 2;
  for (int y = 0; y < photo.height; ++y) {
    std::copy_n(&yuv.y[static_cast<size_t>(y) * photo.width], photo.width,
                in->data(0) + static_cast<size_t>(y) * in->stride(0));
  }
  for (int y = 0; y < ch; ++y) {
    if (format == BXPixelFormatI420) {
      std::copy_n(&yuv.u[static_cast<size_t>(y) * cw], cw,
                  in->data(1) + static_cast<size_t>(y) * in->stride(1));
      std::copy_n(&yuv.v[static_cast<size_t>(y) * cw], cw,
                  in->data(2) + static_cast<size_t>(y) * in->stride(2));
    } else {
      std::copy_n(&yuv.uv[static_cast<size_t>(y) * 2 * cw], 2 * cw,
                  in->data(1) + static_cast<size_t>(y) * in->stride(1));
    }
  }
  return in;
}

// The photograph through an engine that `settings` sets up, in a buffer of `format`, as RGBA;
// three frames, so that the tracked body has settled.
std::vector<uint8_t> ThroughTurned(const nexo::test::Photograph& photo,
                                   const std::function<void(BellisEngine&)>& settings,
                                   uint32_t format, int angle) {
  std::shared_ptr<BellisEngine> engine = BellisEngine::initWithConfigInfo(test::Config());
  settings(*engine);
  BXPixelBufferRef in = Fill(photo, format);
  BXPixelBufferRef out = BXPixelBuffer::create(BXPixelFormatBGRA, photo.width, photo.height);
  BXPixelBufferData frame;
  frame.bufferIn = in;
  frame.bufferOut = out;
  frame.inputAngle = frame.outputAngle = static_cast<uint64_t>(angle);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(engine->processPixelBuffer(&frame), BellisProcessRendered);
  engine->destroyEngine();
  std::vector<uint8_t> rgba(static_cast<size_t>(photo.width) * photo.height * 4);
  for (int y = 0; y < photo.height; ++y) {
    for (int x = 0; x < photo.width; ++x) {
      const uint8_t* bgra = out->data() + static_cast<size_t>(y) * out->stride() + x * 4;
      uint8_t* px = &rgba[(static_cast<size_t>(y) * photo.width + x) * 4];
      px[0] = bgra[2], px[1] = bgra[1], px[2] = bgra[0], px[3] = 255;
    }
  }
  return rgba;
}

std::vector<uint8_t> Through(const nexo::test::Photograph& photo,
                             const std::function<void(BellisEngine&)>& settings,
                             uint32_t format = BXPixelFormatBGRA) {
  return ThroughTurned(photo, settings, format, 0);
}

// Body shaping on photographs as taken and with noise.
class BodyShaping : public testing::TestWithParam<nexo::test::PhotoNoise> {};

TEST_P(BodyShaping, EveryPartOfBodyShapingMovesTheBodyAndNothingAwayFromIt) {
  if (nexo::testing::publicNetworkPath("pose_detection").empty() ||
      nexo::testing::publicNetworkPath("pose_landmark_full").empty()) {
    return;
  }
  const nexo::test::Photograph photo = Footballer(GetParam());
  ASSERT_GT(photo.width, 0);
  const std::vector<uint8_t> plain = Through(photo, [](BellisEngine& engine) {
    engine.setBellisBeautyType(BellisBeautyTypeLut, true);
    engine.setLutImagePath(test::ResourceRoot() + "/bellis_res/lookups/identity.png");
  });
  for (int part = 0; part < static_cast<int>(std::size(kParts)); ++part) {
    SCOPED_TRACE(kParts[part].name);
    const std::vector<uint8_t> shaped = Through(photo, [part](BellisEngine& engine) {
      engine.setBellisBeautyType(BellisBeautyTypeBodyShape, true);
      engine.setBodyShape(part, 1.0f);
    });
    const int moved =
        nexo::test::MaxDifference(shaped.data(), plain.data(), photo.width, 4, kFootballer);
    const int corner = CornerChange(shaped, plain, photo.width, photo.height, kCorner, part);
    int strips = 0;
    for (const DetailBox& box : kStrips) {
      strips = std::max(
          strips, nexo::test::MaxDifference(shaped.data(), plain.data(), photo.width, 4, box));
    }
    std::printf("%-10s: up to %3d levels on the body, %d in the corner, %3d beside him\n",
                kParts[part].name, moved, corner, strips);
    EXPECT_GE(moved, 16);
    EXPECT_LE(corner, test::kLookupLevels);
    if (kParts[part].local) {
      EXPECT_LE(strips, 1);
    }
  }
}

// NV12 and I420 camera frames, whose planes the body networks read in place: body shaping moves
// the body and leaves the corner away from it as the same frame without shaping has it.
TEST(PhotoBody, BodyShapingWorksOnNV12AndI420Frames) {
  if (nexo::testing::publicNetworkPath("pose_detection").empty() ||
      nexo::testing::publicNetworkPath("pose_landmark_full").empty()) {
    return;
  }
  const nexo::test::Photograph photo = nexo::test::ReadPhotograph("footballer.png");
  ASSERT_GT(photo.width, 0);
  for (const uint32_t format : {BXPixelFormatNV12Video, BXPixelFormatI420}) {
    SCOPED_TRACE(format);
    const std::vector<uint8_t> plain = Through(
        photo,
        [](BellisEngine& engine) {
          engine.setBellisBeautyType(BellisBeautyTypeLut, true);
          engine.setLutImagePath(test::ResourceRoot() + "/bellis_res/lookups/identity.png");
        },
        format);
    for (const int part : {5, 7}) {  // the waist, the arms
      SCOPED_TRACE(part);
      const std::vector<uint8_t> shaped = Through(
          photo,
          [part](BellisEngine& engine) {
            engine.setBellisBeautyType(BellisBeautyTypeBodyShape, true);
            engine.setBodyShape(part, 1.0f);
          },
          format);
      EXPECT_GE(nexo::test::MaxDifference(shaped.data(), plain.data(), photo.width, 4, kFootballer),
                16);
      EXPECT_LE(CornerChange(shaped, plain, photo.width, photo.height, kCorner, part),
                test::kLookupLevels);
    }
  }
}

// `photo` pasted at (x, y) on a grey BGRA frame of `width` x `height`.
BXPixelBufferRef OnGrey(const nexo::test::Photograph& photo, int x, int y, int width, int height) {
  BXPixelBufferRef frame = BXPixelBuffer::create(BXPixelFormatBGRA, width, height);
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      uint8_t* out = frame->data() + static_cast<size_t>(row) * frame->stride() + col * 4;
      const bool inside = col >= x && col < x + photo.width && row >= y && row < y + photo.height;
      const uint8_t* rgb =
          inside ? &photo.rgb[(static_cast<size_t>(row - y) * photo.width + col - x) * 3] : nullptr;
      out[0] = inside ? rgb[2] : 120;
      out[1] = inside ? rgb[1] : 120;
      out[2] = inside ? rgb[0] : 120;
      out[3] = 255;
    }
  }
  return frame;
}

// An engine with body detection on, on BGRA frames of `width` x `height`, and a delegate that
// records what it hears.
class BodyListener {
 public:
  BodyListener(int width, int height)
      : engine_(BellisEngine::initWithConfigInfo(test::Config())),
        delegate_(std::make_shared<test::RecordingDelegate>()) {
    engine_->setDelegate(delegate_);
    engine_->setBellisBeautyType(BellisBeautyTypeBodyDetect, true);
    frame_.bufferOut = BXPixelBuffer::create(BXPixelFormatBGRA, width, height);
  }
  ~BodyListener() { engine_->destroyEngine(); }
  BellisEngine& engine() { return *engine_; }

  // What the delegate last heard once the engine has processed `picture`.
  BXBodyInfoData run(const BXPixelBufferRef& picture) {
    frame_.bufferIn = picture;
    engine_->processPixelBuffer(&frame_);
    test::DrainMainQueue();
    EXPECT_FALSE(delegate_->bodies.empty());
    return delegate_->bodies.empty() ? BXBodyInfoData{} : delegate_->bodies.back();
  }

 private:
  std::shared_ptr<BellisEngine> engine_;
  std::shared_ptr<test::RecordingDelegate> delegate_;
  BXPixelBufferData frame_;
};

// What the application's body delegate hears of photographed bodies: the soldier at attention
// at the left of his row is the static pose "Normal" (1); with deep squats chosen, a clip that
// cuts between him and a musician seated on a stump, three frames each, counts one squat for
// each cut, on its first or second seated frame, and none while he stands; the count starts
// again when it is cleared. (The tracker blends each joint with where it was, and the engine's
// body detector lets a body that held still keep its last joints for a frame: with two frames
// each, one cut in two went uncounted. Which of the seated frames first shows the squat is
// where that blend reaches it.) A squatting leg has its thigh within 30 degrees of level: the
// musician as photographed holds his left thigh 24 to 31 degrees below it as the tracker leaves
// his joints (its dead zone stops them short of the network's reading), so a camera's noise of
// a level or three decided whether a cut was counted. Turned 7 degrees counter-clockwise, as a
// camera held a little askew would show him, his thigh reads 11 to 17 degrees below level and
// the whole leg 55 to 57 degrees down (45 the least), within the squat by some ten degrees.
TEST(PhotoBody, TheDelegateHearsAStaticPoseAndTheSquatsCounted) {
  if (nexo::testing::publicNetworkPath("pose_detection").empty() ||
      nexo::testing::publicNetworkPath("pose_landmark_full").empty()) {
    return;
  }
  const nexo::test::Photograph soldiers = nexo::test::ReadPhotograph("soldiers.png");
  const nexo::test::Photograph musician = nexo::test::ReadPhotograph("didgeridoo.png");
  ASSERT_EQ(soldiers.width, 320);
  ASSERT_EQ(musician.width, 683);
  constexpr int kWidth = 200, kHeight = 300, kNormal = 1, kDeepSquat = 3;
  const BXPixelBufferRef standing =
      OnGrey(nexo::test::Cut(soldiers, 30, 20, 80, 220), 60, 40, kWidth, kHeight);
  constexpr float kAskew = -7.0f;  // degrees clockwise
  const BXPixelBufferRef seated = OnGrey(
      nexo::test::TurnedOnGrey(nexo::test::Cut(nexo::test::Shrunk(musician, 4), 0, 0, 170, 256),
                               kAskew, kWidth, kHeight),
      0, 0, kWidth, kHeight);
  BodyListener listener(kWidth, kHeight);
  EXPECT_EQ(listener.run(standing).bodyPoseType, kNormal);
  listener.engine().setBodyDetectSportType(kDeepSquat);
  constexpr int kCuts = 3, kFramesEach = 3;
  for (int cut = 0; cut < kCuts; ++cut) {
    SCOPED_TRACE(cut);
    std::vector<int> counts;
    for (int i = 0; i < 2 * kFramesEach; ++i) {
      const BXBodyInfoData body = listener.run(i < kFramesEach ? standing : seated);
      EXPECT_EQ(body.bodySportType, kDeepSquat);
      counts.push_back(body.sportCount);
    }
    const int before = cut, after = cut + 1;
    EXPECT_EQ(counts,
              (std::vector<int>{before, before, before, counts[kFramesEach], after, after}));
    EXPECT_TRUE(counts[kFramesEach] == before || counts[kFramesEach] == after);
  }
  listener.engine().clearBodySportCount();
  EXPECT_EQ(listener.run(standing).sportCount, 0);
}

// The photograph as a BGRA frame.
BXPixelBufferRef Bgra(const nexo::test::Photograph& photo) {
  return OnGrey(photo, 0, 0, photo.width, photo.height);
}

// The delegate hears the pose "HandsUp" (2) of the soldier's photograph upside down (his wrists
// above his shoulders in the picture, which is where the limb angles are measured; no photograph
// here shows raised arms) and, with push-ups chosen, the repetitions of a clip of his photograph
// turned to lie flat and raised by 30 degrees (no photograph here shows anyone lying): one raise
// is counted for each, on a raised frame, and none while he lies. The engine's body detector
// follows one person, whose joints the tracker holds until they have moved 0.3 of the body box's
// smaller side: whether the lying body after a raise reads flat hangs on whether the tracker
// keeps his identity across the jump (boxes overlapping just above or below its threshold).
// Kept, the neck stays where the raised body had it and the trunk reads 8 to 13 degrees, and the
// raise after it goes uncounted; a clip turning 10 degrees a frame counts only its first raise.
// So each repetition starts on a frame without him, which lets him go, and he lies three frames
// (the frame after an empty one may reuse its result) and is raised two. Kneel push-ups read the
// knees, near the middle of the turn, which the tracker holds: raised, the neck to the knees
// reads 13 to 17 degrees (through the C functions in the same single-person mode), short of the
// 20 that completes one, so the engine counts none on this clip.
TEST(PhotoBody, TheDelegateHearsHandsUpAndPushUpsOfTurnedPhotographs) {
  if (nexo::testing::publicNetworkPath("pose_detection").empty() ||
      nexo::testing::publicNetworkPath("pose_landmark_full").empty()) {
    return;
  }
  const nexo::test::Photograph soldiers = nexo::test::ReadPhotograph("soldiers.png");
  ASSERT_EQ(soldiers.width, 320);
  constexpr int kSide = 300, kHandsUp = 2, kPushUp = 8;
  const nexo::test::Photograph soldier = nexo::test::Cut(soldiers, 30, 20, 80, 220);
  const nexo::test::Photograph standing = nexo::test::TurnedOnGrey(soldier, 0.0f, kSide, kSide);
  const BXPixelBufferRef upside_down =
      Bgra(nexo::test::TurnedOnGrey(nexo::test::FlippedVertically(soldier), 0.0f, kSide, kSide));
  const BXPixelBufferRef lying = Bgra(nexo::test::TurnedOnGrey(standing, -90.0f, kSide, kSide));
  const BXPixelBufferRef raised = Bgra(nexo::test::TurnedOnGrey(standing, -60.0f, kSide, kSide));
  BodyListener listener(kSide, kSide);
  EXPECT_EQ(listener.run(upside_down).bodyPoseType, kHandsUp);
  listener.engine().setBodyDetectSportType(kPushUp);
  const BXPixelBufferRef empty = OnGrey(nexo::test::Photograph{}, 0, 0, kSide, kSide);
  for (int rep = 1; rep <= 3; ++rep) {
    SCOPED_TRACE(rep);
    listener.run(empty);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(listener.run(lying).sportCount, rep - 1);
    listener.run(raised);
    EXPECT_EQ(listener.run(raised).sportCount, rep);
  }
}

// The mean of the largest channel difference of each pixel of `box`.
double MeanDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int width,
                      const DetailBox& box) {
  double sum = 0;
  for (int y = box.y0; y < box.y1; ++y) {
    for (int x = box.x0; x < box.x1; ++x) {
      int most = 0;
      for (int c = 0; c < 3; ++c) {
        const size_t k = (static_cast<size_t>(y) * width + x) * 4 + c;
        most = std::max(most, std::abs(a[k] - b[k]));
      }
      sum += most;
    }
  }
  return sum / std::max(1, (box.x1 - box.x0) * (box.y1 - box.y0));
}

// The box moved `dx` pixels right, cut at the picture's right edge.
DetailBox Moved(const DetailBox& box, int dx, int width) {
  return {box.name, std::min(box.x0 + dx, width), box.y0, std::min(box.x1 + dx, width), box.y1};
}

// With the detectors beside the frames, as a push runs them, each frame is shaped by the body
// found on the frame before, moved as the picture moved since. The clip holds the footballer for
// three frames, slides him 16 pixels right, holds him, slides him on and back: each frame hands the
// body shaping the joints that an engine whose frames wait for their own body found on the frame
// before, moved by the picture's motion since, within a pixel; and each frame moves his body by as
// much as the still photograph (16 levels) and leaves the corner and the strips away from him as
// they are. On the frame after the first slide the waist lands where the still picture of it has
// it, within a quarter of what the shaping changed (the tolerance of turned frames, below), where
// the waiting engine's lies the slide behind: the body runtime holds its joints still through
// such small moves (so that after that both engines' joints lie a slide behind). The body
// detector's thread is waited for after each frame, so that each frame's result is exactly one
// frame old.
TEST(PhotoBody, BodyShapingFollowsAMovingPersonWithTheDetectorsBesideTheFrames) {
  if (nexo::testing::publicNetworkPath("pose_detection").empty() ||
      nexo::testing::publicNetworkPath("pose_landmark_full").empty()) {
    return;
  }
  const nexo::test::Photograph photo = nexo::test::ReadPhotograph("footballer.png");
  ASSERT_GT(photo.width, 0);
  const auto waist = [](BellisEngine& engine) {
    engine.setBellisBeautyType(BellisBeautyTypeBodyShape, true);
    engine.setBodyShape(5, 1.0f);  // thin waist: the strips beside him stay
  };
  std::shared_ptr<BellisEngine> engines[2];
  std::vector<Vec2> joints[2];  // the last frame's, of the first person
  SharedRef<algorithm::AlgAiBodyDetectFunc> listeners[2];
  for (const bool beside : {false, true}) {
    std::shared_ptr<BellisEngineConfigInfo> config = test::Config();
    config->detectBesideFrames = beside;
    engines[beside] = BellisEngine::initWithConfigInfo(config);
    waist(*engines[beside]);
    listeners[beside] = MakeRef<algorithm::AlgAiBodyDetectFunc>(
        nullptr, &joints[beside], [&joints, beside](const SharedRef<algorithm::BodyDetectData>& d) {
          joints[beside].assign(
              d->joint_points.begin(),
              d->joint_points.begin() +
                  std::min<size_t>(d->joint_points.size(), algorithm::kBodyJointCount));
        });
    ASSERT_TRUE(
        engines[beside]->beautyMediaEngine()->GetAlgEngine()->RegisterFunc(listeners[beside]));
  }
  const auto rgba = [&photo](const BXPixelBuffer& buffer) {
    std::vector<uint8_t> out(static_cast<size_t>(photo.width) * photo.height * 4);
    for (int y = 0; y < photo.height; ++y) {
      for (int x = 0; x < photo.width; ++x) {
        const uint8_t* bgra = buffer.data() + static_cast<size_t>(y) * buffer.stride() + x * 4;
        uint8_t* px = &out[(static_cast<size_t>(y) * photo.width + x) * 4];
        px[0] = bgra[2], px[1] = bgra[1], px[2] = bgra[0], px[3] = 255;
      }
    }
    return out;
  };
  const int moves[] = {0, 0, 0, 16, 16, 32, 16};
  std::vector<Vec2> waited_before;
  for (size_t f = 0; f < std::size(moves); ++f) {
    const int dx = moves[f];
    SCOPED_TRACE(testing::Message() << "frame " << f << ", moved " << dx);
    const nexo::test::Photograph picture =
        nexo::test::OnWhite(photo, photo.width, photo.height, dx, 0);
    BXPixelBufferData frames[2];
    for (const bool beside : {false, true}) {
      frames[beside].bufferIn = Fill(picture, BXPixelFormatBGRA);
      frames[beside].bufferOut =
          BXPixelBuffer::create(BXPixelFormatBGRA, photo.width, photo.height);
      ASSERT_EQ(engines[beside]->processPixelBuffer(&frames[beside]), BellisProcessRendered);
    }
    const auto detector = engines[true]->beautyMediaEngine()->GetAlgEngine()->GetAlgorithm(
        algorithm::kAlgBizBodyDetect);
    ASSERT_NE(detector, nullptr);
    EXPECT_TRUE(detector->RunsBeside());
    detector->WaitForStep();
    if (f == 0) {
      EXPECT_TRUE(joints[true].empty());  // nothing was found before the first frame
    } else {
      ASSERT_EQ(joints[true].size(), waited_before.size());
      for (size_t j = 0; j < waited_before.size(); ++j) {
        SCOPED_TRACE(j);
        EXPECT_NEAR(joints[true][j].x, waited_before[j].x + (dx - moves[f - 1]), 1.0f);
        EXPECT_NEAR(joints[true][j].y, waited_before[j].y, 1.0f);
      }
    }
    waited_before = joints[false];
    if (f == 0) continue;
    const std::vector<uint8_t> in = rgba(*frames[true].bufferIn);
    const std::vector<uint8_t> shaped = rgba(*frames[true].bufferOut);
    const DetailBox body = Moved(kFootballer, dx, photo.width);
    EXPECT_GE(nexo::test::MaxDifference(shaped.data(), in.data(), photo.width, 4, body), 16);
    EXPECT_LE(nexo::test::MaxDifference(shaped.data(), in.data(), photo.width, 4,
                                        Moved(kCorner, dx, photo.width)),
              1);
    for (const DetailBox& box : kStrips) {
      EXPECT_LE(nexo::test::MaxDifference(shaped.data(), in.data(), photo.width, 4,
                                          Moved(box, dx, photo.width)),
                1);
    }
    if (f == 3) {
      const std::vector<uint8_t> still = Through(picture, waist);
      const double change = MeanDifference(still, in, photo.width, body);
      const std::vector<uint8_t> waited = rgba(*frames[false].bufferOut);
      std::printf(
          "slid to %d: %.2f on average from the still picture's shaping, which changed "
          "%.2f; the waiting engine's %.2f\n",
          dx, MeanDifference(shaped, still, photo.width, body), change,
          MeanDifference(waited, still, photo.width, body));
      EXPECT_LE(MeanDifference(shaped, still, photo.width, body), change / 4);
    }
  }
  for (auto& engine : engines) engine->destroyEngine();
}

// A camera whose pictures come turned gives the frame's angle: the body is shaped as on the
// picture turned upright, and the change is drawn where the body lies in the buffer. The
// footballer and Scratch's woman in a star jump, turned by a quarter, a half and three quarters,
// in BGRA, I420 and NV12, against the upright picture's result turned the same way: the shaped
// frame differs from it on average by at most a quarter of what the shaping changed (the patches
// of the neck, waist, chest and arms land on the same pixels; the grid that the whole body and
// the long legs warp over the frame lies a pixel apart), and the corner away from the footballer
// stays as near the frame unshaped as upright (CornerChange). With noise of two levels, the
// footballer's whole body and waist in BGRA. Before, the engine shaped the body as if it stood
// upright in the buffer: at a quarter and a half turn it changed nothing.
TEST_P(BodyShaping, BodyShapingOfTurnedFramesIsTheUprightShapingTurned) {
  if (nexo::testing::publicNetworkPath("pose_detection").empty() ||
      nexo::testing::publicNetworkPath("pose_landmark_full").empty()) {
    return;
  }
  const auto plain_settings = [](BellisEngine& engine) {
    engine.setBellisBeautyType(BellisBeautyTypeLut, true);
    engine.setLutImagePath(test::ResourceRoot() + "/bellis_res/lookups/identity.png");
  };
  const struct {
    const char* photo;
    uint32_t format;
    std::vector<int> parts;
    std::vector<int> noisy_parts;  // those run on the photograph with noise
  } cases[] = {
      {"footballer.png", BXPixelFormatBGRA, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 5}},
      {"footballer.png", BXPixelFormatI420, {0, 5}, {}},
      {"footballer.png", BXPixelFormatNV12Video, {1, 7}, {}},
      {"star_jump.png", BXPixelFormatBGRA, {0, 5, 6}, {}},
  };
  const bool noisy = GetParam().levels > 0;
  for (const auto& c : cases) {
    const std::vector<int>& parts = noisy ? c.noisy_parts : c.parts;
    if (parts.empty()) continue;
    const nexo::test::Photograph upright =
        nexo::test::Noisy(nexo::test::ReadPhotograph(c.photo), GetParam().levels, 44);
    ASSERT_GT(upright.width, 0);
    const bool footballer = upright.width == 548;
    const std::vector<uint8_t> upright_plain = Through(upright, plain_settings, c.format);
    for (const int part : parts) {
      const auto shape_settings = [part](BellisEngine& engine) {
        engine.setBellisBeautyType(BellisBeautyTypeBodyShape, true);
        engine.setBodyShape(part, 1.0f);
      };
      const std::vector<uint8_t> upright_shaped = Through(upright, shape_settings, c.format);
      for (const int quarters : {1, 2, 3}) {
        SCOPED_TRACE(std::string(c.photo) + ", format " + std::to_string(c.format) + ", part " +
                     std::to_string(part) + ", " + std::to_string(90 * quarters) + " degrees");
        nexo::test::Photograph turned = upright;
        for (int i = 0; i < quarters; ++i) turned = nexo::test::TurnedQuarter(turned);
        const DetailBox whole{"whole", 0, 0, turned.width, turned.height};
        const std::vector<uint8_t> expected =
            nexo::test::TurnedRgba(upright_shaped, upright.width, upright.height, quarters);
        const std::vector<uint8_t> plain =
            nexo::test::TurnedRgba(upright_plain, upright.width, upright.height, quarters);
        const std::vector<uint8_t> shaped =
            ThroughTurned(turned, shape_settings, c.format, 90 * quarters);
        const double change = MeanDifference(expected, plain, turned.width, whole);
        const double off = MeanDifference(shaped, expected, turned.width, whole);
        std::printf("%-14s format %u part %d, %3d degrees: %.3f off the upright shaping of %.3f\n",
                    c.photo, c.format, part, 90 * quarters, off, change);
        EXPECT_GT(change, 0.01);
        EXPECT_LE(off, change / 4);
        // As upright, in every format: the grid's fraction of a pixel moves a byte of a YUV
        // frame's corner by a level more than of a BGRA one, still within a quarter pixel.
        if (footballer) {
          const std::vector<uint8_t> unshaped =
              ThroughTurned(turned, plain_settings, c.format, 90 * quarters);
          const DetailBox corner =
              nexo::test::TurnedBox(kCorner, upright.width, upright.height, quarters);
          EXPECT_LE(CornerChange(shaped, unshaped, turned.width, turned.height, corner, part),
                    test::kLookupLevels);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PhotoBody, BodyShaping, testing::ValuesIn(nexo::test::kPhotoNoises),
                         NoiseName);

}  // namespace
}  // namespace bellis
