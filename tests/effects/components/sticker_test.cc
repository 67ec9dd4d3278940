#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "effects/base/image.h"
#include "effects/components/package_pictures.h"
#include "effects/components/sticker_components.h"
#include "effects/components/trigger_components.h"
#include "effects/rhi/gl_object_count.h"
#include "effects/scene/actions.h"
#include "effects/scene/node.h"
#include "gl_fixture.h"
#include "support/files.h"

namespace bellis {
namespace {

using test::Picture;

constexpr int kView = 64;

// The centre of the pixels of one colour, or (-1, -1) when none shows.
Vec2 Centroid(const Picture& p, int channel) {
  double sx = 0, sy = 0;
  int n = 0;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x)
      if (p.at(x, y)[channel] > 128) {
        sx += x + 0.5;
        sy += y + 0.5;
        ++n;
      }
  return n == 0 ? Vec2{-1, -1} : Vec2{static_cast<float>(sx / n), static_cast<float>(sy / n)};
}

class StickerTest : public test::GlTest {
 protected:
  void SetUp() override {
    GlTest::SetUp();
    for (const auto& [name, colour] :
         {std::pair{"red.png", std::array<uint8_t, 4>{255, 0, 0, 255}},
          std::pair{"green.png", std::array<uint8_t, 4>{0, 255, 0, 255}}}) {
      const Picture frame = Picture::Filled(8, 8, colour);
      frames_.push_back(dir_.File(name));
      ASSERT_TRUE(WritePng(frames_.back(), frame.rgba.data(), 8, 8));
    }
    root_ = MakeRef<Node>(&engine_);
    root_->camera = MakeRef<Camera>(&engine_);
    root_->camera->SetOrtho(0, kView, 0, kView);
  }

  Picture Draw() {
    auto target = Target(kView, kView);
    EXPECT_TRUE(target->Bind());
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    root_->Render(Mat4::Identity());
    return Read(*target);
  }

  std::shared_ptr<algorithm::AlgEngine> alg_ = algorithm::AlgEngine::Create(&engine_);
  nexo::test::TempDir dir_;
  std::vector<std::string> frames_;
  SharedRef<Node> root_;
};

TEST_F(StickerTest, TriggeredStickerEntersFromItsAnchorAndPlaysItsFrames) {
  auto sticker = MakeRef<Node>(&engine_);
  auto gif = GifComponent::Create(&engine_);
  gif->SetImages(frames_);
  gif->SetRect({0, 0, 8, 8}, true);
  auto anchor = MakeRef<AnchorFollowComponent>(&engine_);
  anchor->SetAnchor(0.25f, 0.75f);
  anchor->SetCamera(root_->camera);
  auto animation = MakeRef<GifAnimationComponent>(&engine_);
  animation->SetEntranceAction(MakeRef<MoveByComponent>(&engine_, 16.0f, 0.0f, 1.0f));
  animation->SetExitAction(MakeRef<FadeOutComponent>(&engine_, 0.5f));
  auto triggers = MakeRef<TriggerComponent>(&engine_);
  auto appear = MakeRef<ActionTrigger>(&engine_, alg_, kTriggerFaceAppear);
  auto blink = MakeRef<ActionTrigger>(&engine_, alg_, kTriggerFirstFaceAction);
  EXPECT_EQ(triggers->AddTrigger(appear), 0);
  EXPECT_EQ(triggers->AddTrigger(blink), 1);
  EXPECT_EQ(triggers->AddTrigger(nullptr), -1);
  EXPECT_EQ(appear->GetComponent(), triggers.get());
  for (const SharedRef<Component>& c :
       std::vector<SharedRef<Component>>{gif, anchor, animation, triggers})
    sticker->AddComponent(c);
  sticker->SetVisible(false);
  root_->AddChild(sticker);

  root_->Update(0);  // Placed at its anchor while hidden.
  EXPECT_FALSE(anchor->IsDirty());
  EXPECT_EQ(Centroid(Draw(), 0).x, -1);
  // The detector's bits: 1 the mouth shut, 2 an eye open. A face with its eyes open, then its
  // mouth open, then one eye shut (a wink: the other pupil is seen) does not blink; the face count
  // is the appear trigger's.
  blink->OnFaces(1);
  blink->OnFaces(1, {3});
  blink->OnFaces(1, {2});
  blink->OnFaces(1, {2});
  EXPECT_EQ(animation->GetPhase(), GifAnimationComponent::Phase::kIdle);
  blink->OnFaces(2, {3, 1});  // The second face closes both eyes.
  EXPECT_EQ(animation->GetPhase(), GifAnimationComponent::Phase::kEntrance);
  auto halt = MakeRef<ActionTrigger>(&engine_, alg_, kTriggerNone);
  halt->SetRole(ActionTrigger::Role::kStop);
  triggers->OnTriggerFired(*halt);
  blink->OnFaces(2, {3, 1});  // Still closed: no new blink.
  EXPECT_EQ(animation->GetPhase(), GifAnimationComponent::Phase::kExit);
  appear->OnFaces(1);
  EXPECT_EQ(animation->GetPhase(), GifAnimationComponent::Phase::kEntrance);

  // Half the entrance: the anchor (16, 48) moved by 8, on the first frame.
  root_->Update(0.5f);
  Vec2 centre = Centroid(Draw(), 0);
  EXPECT_NEAR(centre.x, 24, 1);
  EXPECT_NEAR(centre.y, 48, 1);
  // 0.1 s into the frames at 15 a second: the second frame, at the end of the move.
  root_->Update(0.6f);
  EXPECT_EQ(animation->GetPhase(), GifAnimationComponent::Phase::kFrames);
  EXPECT_EQ(gif->GetCurrentFrame(), 1);
  const Picture shown = Draw();
  EXPECT_EQ(Centroid(shown, 0).x, -1);
  centre = Centroid(shown, 1);
  EXPECT_NEAR(centre.x, 32, 1);
  EXPECT_NEAR(centre.y, 48, 1);

  // Stopped, it fades out and hides.
  triggers->OnTriggerFired(*MakeRef<ActionTrigger>(&engine_, alg_, kTriggerNone));
  EXPECT_EQ(animation->GetPhase(), GifAnimationComponent::Phase::kEntrance);  // Restarted.
  auto stop = MakeRef<ActionTrigger>(&engine_, alg_, kTriggerFaceDisappear);
  stop->SetRole(ActionTrigger::Role::kStop);
  triggers->AddTrigger(stop);
  stop->OnFaces(1);
  stop->OnFaces(0);
  EXPECT_EQ(animation->GetPhase(), GifAnimationComponent::Phase::kExit);
  root_->Update(0.6f);
  EXPECT_EQ(animation->GetPhase(), GifAnimationComponent::Phase::kDone);
  EXPECT_FALSE(sticker->IsVisible());
}

TEST_F(StickerTest, AnchorFitModesScaleAgainstTheViewport) {
  struct Case {
    FitMode mode;
    Vec3 scale;
  } cases[] = {{FitMode::kStretch, {8, 4, 1}},   {FitMode::kFitWidth, {8, 8, 1}},
               {FitMode::kFitHeight, {4, 4, 1}}, {FitMode::kCover, {8, 8, 1}},
               {FitMode::kContain, {4, 4, 1}},   {FitMode::kNone, {1, 1, 1}}};
  // The scale a node comes with (a package's) multiplies the fit's, about the anchor; placed
  // again, the node keeps it, not its square.
  const Vec3 own_scales[] = {{1, 1, 1}, {2, 0.5f, 1}};
  for (const auto& c : cases) {
    for (const Vec3& own : own_scales) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(c.mode) << ", own " << own.x);
      auto node = MakeRef<Node>(&engine_);
      node->SetScale(own);
      auto sprite = SpriteComponent::Create(&engine_);
      sprite->SetRect({0, 0, 8, 16}, true);
      auto anchor = MakeRef<AnchorFollowComponent>(&engine_);
      anchor->SetCamera(root_->camera);
      anchor->SetFitMode(static_cast<int>(c.mode));
      node->AddComponent(sprite);
      node->AddComponent(anchor);
      for (int placing = 0; placing < 2; ++placing) {
        if (placing == 1) anchor->SetAnchor(0.5f, 0.5f + 1e-6f);
        node->Update(0);
        const Vec3 scale{c.scale.x * own.x, c.scale.y * own.y, 1};
        EXPECT_EQ(node->GetScale(), scale);
        // The sprite's centre sits at the viewport's centre.
        EXPECT_NEAR(node->GetPosition().x + 4 * scale.x, 32, 1e-3);
        EXPECT_NEAR(node->GetPosition().y + 8 * scale.y, 32, 1e-3);
      }
    }
  }
}

// A sticker anchored on an edge hangs half off the picture: the half inside is drawn where the
// anchor puts it, in either direction and on either side, and nothing else is. The sticker takes
// its size from its picture, which the anchor asks for before the first draw: that draw is in
// place too.
TEST_F(StickerTest, AnAnchorOnAnEdgeDrawsTheHalfInsideThePicture) {
  constexpr int kW = 16, kH = 24;  // The picture's size in view pixels.
  const Picture red = Picture::Filled(kW, kH, {255, 0, 0, 255});
  const std::string picture = dir_.File("tall.png");
  ASSERT_TRUE(WritePng(picture, red.rgba.data(), kW, kH));
  const struct {
    Vec2 anchor;
    int x0, y0, x1, y1;  // The covered view pixels, rows counted upwards.
  } cases[] = {
      {{0.5f, 0.0f}, 24, 0, 40, 12}, {{0.5f, 1.0f}, 24, 52, 40, 64},
      {{0.0f, 0.5f}, 0, 20, 8, 44},  {{1.0f, 0.5f}, 56, 20, 64, 44},
      {{0.0f, 0.0f}, 0, 0, 8, 12},   {{0.5f, 0.5f}, 24, 20, 40, 44},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "anchor " << c.anchor.x << ", " << c.anchor.y);
    auto sticker = MakeRef<Node>(&engine_);
    auto gif = GifComponent::Create(&engine_);
    gif->SetImages({picture});
    auto anchor = MakeRef<AnchorFollowComponent>(&engine_);
    anchor->SetAnchor(c.anchor.x, c.anchor.y);
    anchor->SetCamera(root_->camera);
    sticker->AddComponent(gif);
    sticker->AddComponent(anchor);
    root_->AddChild(sticker);
    for (int frame = 0; frame < 2; ++frame) {
      root_->Update(0);
      const Picture drawn = Draw();
      int wrong = 0;
      for (int y = 0; y < kView; ++y)
        for (int x = 0; x < kView; ++x) {
          const bool inside = x >= c.x0 && x < c.x1 && y >= c.y0 && y < c.y1;
          if ((drawn.at(x, y)[0] > 128) != inside) ++wrong;
        }
      EXPECT_EQ(wrong, 0) << "frame " << frame;
    }
    root_->RemoveChild(sticker.get());
  }
}

TEST_F(StickerTest, FrameTimingRulesAndTheTextureWindow) {
  auto gif = GifComponent::Create(&engine_);
  EXPECT_EQ(gif->GetFrameRate(), GifComponent::kDefaultFrameRate);
  EXPECT_EQ(gif->GetCurrentFrame(), -1);
  EXPECT_EQ(gif->GetPlayDuration(), GifComponent::kEndless);
  std::vector<std::string> many;
  for (int i = 0; i < 30; ++i) many.push_back(frames_[i % 2]);
  gif->SetImages(many);
  gif->SetPlayDuration(0);
  EXPECT_EQ(gif->GetPlayDuration(), GifComponent::kEndless);
  gif->SetPlayTimes(2);
  EXPECT_FLOAT_EQ(gif->GetPlayDuration(), 4.0f);  // 2 x 30 / 15
  auto target = Target(8, 8);
  ASSERT_TRUE(target->Bind());
  for (int frame = 0; frame < 30; ++frame) {
    gif->Update(frame == 0 ? 0.0f : 1.0f / 15);
    gif->Render({Mat4::Ortho(0, 8, 0, 8, -1, 1), 1.0f});
  }
  EXPECT_EQ(gif->GetCurrentFrame(), 29);
  EXPECT_EQ(gif->GetLoadedFrameCount(), static_cast<size_t>(GifComponent::kFrameWindow));
  gif->Update(3.0f);
  EXPECT_TRUE(gif->IsFinished());

  // Rate 0 holds the first frame and never ends by play count.
  auto still = GifComponent::Create(&engine_);
  still->SetImages(frames_);
  still->SetFrameRate(0);
  still->SetPlayTimes(3);
  EXPECT_EQ(still->GetPlayDuration(), GifComponent::kEndless);
  still->Update(10.0f);
  EXPECT_EQ(still->GetCurrentFrame(), 0);
  EXPECT_FALSE(still->IsFinished());
}

// A package that names one picture in every frame decodes it once: its memory stops growing after
// the first frame, however long it plays.
TEST_F(StickerTest, APackageDecodesEachPictureOnce) {
  const auto pictures = MakeRef<PackagePictures>(&engine_);
  std::vector<SharedRef<GifComponent>> gifs;
  for (int i = 0; i < 4; ++i) {
    gifs.push_back(GifComponent::Create(&engine_));
    gifs.back()->SetPackagePictures(pictures);
    gifs.back()->SetImages(std::vector<std::string>(64, frames_[0]));
    gifs.back()->SetFrameRate(60);
  }
  auto target = Target(8, 8);
  ASSERT_TRUE(target->Bind());
  int64_t textures_after_first = 0;
  for (int frame = 0; frame < 70; ++frame) {
    for (const auto& gif : gifs) {
      gif->Update(frame == 0 ? 0.0f : 1.0f / 60);
      gif->Render({Mat4::Ortho(0, 8, 0, 8, -1, 1), 1.0f});
    }
    if (frame == 0) textures_after_first = LiveGLObjects().textures;
    EXPECT_EQ(LiveGLObjects().textures, textures_after_first) << "frame " << frame;
    EXPECT_EQ(pictures->GetTextureCount(), 1u);
    EXPECT_EQ(pictures->GetBytes(), 8u * 8 * 4);
  }
  EXPECT_EQ(gifs[0]->GetCurrentFrame(), 69 % 64);
}

// The pictures of one package together stay within the limit; one that would pass it is refused
// with a reason that names the limit, and fits again once the pictures on show leave room.
TEST_F(StickerTest, APackagesPicturesStayWithinTheirLimit) {
  EXPECT_EQ(PackagePictures::kMaxBytes, uint64_t{256} << 20);
  constexpr uint64_t kPictureBytes = 8 * 8 * 4;
  const auto pictures = MakeRef<PackagePictures>(&engine_, 4 * kPictureBytes);
  std::vector<SharedRef<GifComponent>> gifs;
  auto target = Target(8, 8);
  ASSERT_TRUE(target->Bind());
  const auto show = [&](int i) {
    const std::string path = dir_.File("frame" + std::to_string(i) + ".png");
    if (!std::filesystem::exists(path)) std::filesystem::copy_file(frames_[0], path);
    gifs.push_back(GifComponent::Create(&engine_));
    gifs.back()->SetPackagePictures(pictures);
    gifs.back()->SetImages({path});
    gifs.back()->Update(0);
    gifs.back()->Render({Mat4::Ortho(0, 8, 0, 8, -1, 1), 1.0f});
    return gifs.back()->WhyNoFrame();
  };
  for (int i = 0; i < 4; ++i) EXPECT_EQ(show(i), "") << i;
  EXPECT_EQ(pictures->GetBytes(), 4 * kPictureBytes);
  const std::string refused = show(4);
  EXPECT_NE(refused.find("past their limit of 1024 bytes"), std::string::npos) << refused;
  EXPECT_EQ(pictures->GetBytes(), 4 * kPictureBytes);
  // The package says which picture it gave up, for the application to hear.
  const std::string first_refusal = "the picture " + dir_.File("frame4.png") +
                                    " would take the package's pictures past their limit of 1024 "
                                    "bytes";
  EXPECT_EQ(pictures->GetFirstRefusal(), first_refusal);
  // The first sticker goes, and with it the only hold on its picture.
  gifs.erase(gifs.begin());
  EXPECT_EQ(show(5), "");
  EXPECT_EQ(pictures->GetFirstRefusal(), first_refusal);
  EXPECT_EQ(pictures->GetTextureCount(), 4u);
  EXPECT_EQ(pictures->GetBytes(), 4 * kPictureBytes);
  // A picture is decoded once, also when it was refused.
  EXPECT_NE(show(4), "");
}

// The head and brow triggers, frame after frame: each fires as a face reaches its pose, once until
// no face shows it; a nod is judged against the pitch of the face when it came into view and a
// brow raise against the lowest its brows stood since.
TEST_F(StickerTest, HeadAndBrowTriggersFireAsAFaceReachesThePose) {
  constexpr int32_t kHeadYaw = 4, kHeadPitch = 5, kBrowJump = 6;
  const FacePose still{0.05f, -0.05f, 0.5f};
  const FacePose turned{-0.4f, 0, 0.5f}, nodded{0, 0.3f, 0.5f}, raised{0, 0, 0.6f};
  // Two faces 200 pixels apart, eyes 60 apart.
  const FacePose left{0, 0, 0.5f, 100, 100, 60}, right{0, 0, 0.5f, 300, 100, 60};
  const FacePose right_nodded{0, 0.3f, 0.5f, 300, 100, 60}, right_raised{0, 0, 0.6f, 300, 100, 60};
  const struct {
    const char* name;
    int32_t kind;
    std::vector<std::vector<FacePose>> frames;
    std::vector<bool> fired;
  } cases[] = {
      {"yaw",
       kHeadYaw,
       {{still}, {turned}, {turned}, {still}, {still, turned}},
       {false, true, false, false, true}},
      {"yaw, a nod is none", kHeadYaw, {{still}, {nodded}, {raised}}, {false, false, false}},
      {"pitch",
       kHeadPitch,
       {{still}, {nodded}, {nodded}, {still}, {nodded}},
       {false, true, false, false, true}},
      {"pitch, a turn is none", kHeadPitch, {{turned}, {raised}}, {false, false}},
      // A face that came into view nodded is judged from there.
      {"pitch from a nodded start",
       kHeadPitch,
       {{nodded}, {nodded}, {still}},
       {false, false, true}},
      {"brows",
       kBrowJump,
       {{still}, {raised}, {raised}, {still}, {raised}},
       {false, true, false, false, true}},
      // Raised from the first frame there is no rest to judge against; a second face starts a new
      // rest; brows of unknown lift are none.
      {"brows raised from the start", kBrowJump, {{raised}, {raised}}, {false, false}},
      {"brows of a second face",
       kBrowJump,
       {{still}, {still, raised}, {still, raised}},
       {false, false, false}},
      {"brows unknown", kBrowJump, {{{0, 0, 0}}, {{0, 0, 0}}}, {false, false}},
      // Each face keeps its own rest where it stands, in whatever order the faces come; a face
      // that comes into view somewhere else rests as it is.
      {"pitch of faces listed in another order",
       kHeadPitch,
       {{left, right_nodded}, {right_nodded, left}, {left, right_nodded}},
       {false, false, false}},
      {"brows of faces listed in another order",
       kBrowJump,
       {{left, right_raised}, {right_raised, left}},
       {false, false}},
      {"pitch of a face that came into view elsewhere",
       kHeadPitch,
       {{left}, {right_nodded}, {right_nodded, left}},
       {false, false, false}},
      {"pitch of faces apart, one nodding",
       kHeadPitch,
       {{left, right}, {right_nodded, left}},
       {false, true}},
      {"brows, a turn is none", kBrowJump, {{still}, {turned}, {nodded}}, {false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sticker = MakeRef<Node>(&engine_);
    auto animation = MakeRef<GifAnimationComponent>(&engine_);
    animation->SetEntranceAction(MakeRef<MoveByComponent>(&engine_, 16.0f, 0.0f, 1.0f));
    auto triggers = MakeRef<TriggerComponent>(&engine_);
    auto trigger = MakeRef<ActionTrigger>(&engine_, alg_, c.kind);
    triggers->AddTrigger(trigger);
    sticker->AddComponent(animation);
    sticker->AddComponent(triggers);
    auto halt = MakeRef<ActionTrigger>(&engine_, alg_, kTriggerNone);
    halt->SetRole(ActionTrigger::Role::kStop);
    for (size_t f = 0; f < c.frames.size(); ++f) {
      triggers->OnTriggerFired(*halt);
      trigger->OnFacePoses(c.frames[f]);
      EXPECT_EQ(animation->GetPhase() == GifAnimationComponent::Phase::kEntrance, c.fired[f])
          << "frame " << f;
    }
  }
}

TEST_F(StickerTest, HandTriggersFireOnNewGesturesAndMotions) {
  // The hand library's codes and the kinds of effect packages.
  const std::pair<int, int32_t> gestures[] = {
      {0, kTriggerHandUnknown}, {1, kTriggerHandFinger}, {2, kTriggerHandYeah},
      {5, kTriggerHandPalm},    {10, kTriggerHandFist},  {25, kTriggerHandPalm},
      {13, kTriggerNone},       {-1, kTriggerNone},      {26, kTriggerNone}};
  for (const auto& [code, kind] : gestures) EXPECT_EQ(GestureTriggerKind(code), kind) << code;
  const std::pair<int, int32_t> motions[] = {
      {-1, kTriggerNone},      {0, kTriggerSwipeRight},  {1, kTriggerSwipeLeft},
      {3, kTriggerSwipeRight}, {4, kTriggerSwipeLeft},   {5, kTriggerSwipeUp},
      {6, kTriggerSwipeDown},  {2, kTriggerFirstMotion}, {9, kTriggerFirstMotion}};
  for (const auto& [action, kind] : motions) EXPECT_EQ(MotionTriggerKind(action), kind) << action;

  auto node = MakeRef<Node>(&engine_);
  auto animation = MakeRef<GifAnimationComponent>(&engine_);
  auto triggers = MakeRef<TriggerComponent>(&engine_);
  node->AddComponent(animation);
  node->AddComponent(triggers);
  auto hand = MakeRef<ActionTrigger>(&engine_, alg_, kTriggerHandAppear);
  auto fist = MakeRef<ActionTrigger>(&engine_, alg_, kTriggerHandFist);
  fist->SetRole(ActionTrigger::Role::kStop);
  triggers->AddTrigger(hand);
  triggers->AddTrigger(fist);
  hand->OnHands({5});
  EXPECT_EQ(animation->GetPhase(), GifAnimationComponent::Phase::kFrames);
  fist->OnHands({5});  // an open hand is no fist
  EXPECT_EQ(animation->GetPhase(), GifAnimationComponent::Phase::kFrames);
  fist->OnHands({5, 10});
  EXPECT_EQ(animation->GetPhase(), GifAnimationComponent::Phase::kDone);

  // A motion fires on the frame that shows it, once however long it is shown, and again when it
  // comes back; a hand's gesture of the same number is no motion.
  auto up = MakeRef<ActionTrigger>(&engine_, alg_, kTriggerSwipeUp);
  triggers->AddTrigger(up);
  const struct {
    std::vector<int> gestures, actions;
    bool fired;
  } frames[] = {
      {{5}, {-1}, false}, {{5}, {5}, true},        {{5}, {5}, false},
      {{5}, {-1}, false}, {{5, 5}, {-1, 5}, true}, {{}, {}, false},
  };
  for (size_t f = 0; f < std::size(frames); ++f) {
    triggers->OnTriggerFired(*fist);
    up->OnHands(frames[f].gestures, frames[f].actions);
    EXPECT_EQ(animation->GetPhase() == GifAnimationComponent::Phase::kFrames, frames[f].fired)
        << "frame " << f;
  }
}

TEST_F(StickerTest, RigFollowDrawsOncePerAnchor) {
  auto node = MakeRef<Node>(&engine_);
  auto gif = GifComponent::Create(&engine_);
  gif->SetImages({frames_[0]});
  gif->SetRect({-4, -4, 8, 8}, true);
  auto rig = MakeRef<FaceRigFollowComponent>(&engine_, alg_);
  rig->SetFacePart(1, 0.5f);
  EXPECT_EQ(rig->GetFacePart(), 1);
  node->AddComponent(gif);
  node->AddComponent(rig);
  root_->AddChild(node);
  root_->Update(0);
  EXPECT_EQ(Centroid(Draw(), 0).x, -1);  // No face: nothing.
  rig->SetAnchorMatrices({Mat4::Translation({16, 16, 0}), Mat4::Translation({48, 16, 0})});
  const Picture out = Draw();
  int red = 0;
  for (int y = 0; y < kView; ++y)
    for (int x = 0; x < kView; ++x) red += out.at(x, y)[0] > 128;
  EXPECT_EQ(red, 2 * 4 * 4);  // Two stickers at half size.
  EXPECT_GT(out.at(16, 16)[0], 128);
  EXPECT_GT(out.at(48, 16)[0], 128);

  auto hand = MakeRef<HandRigFollowComponent>(&engine_, alg_);
  hand->SetHandPart(HandRigFollowComponent::kNoHandPart);
  EXPECT_FALSE(hand->IsSubscribed());
}

// A sticker sized by its own picture, as a package's is (its rectangle from the origin to its
// picture's size): a face's is centred on the face's anchor, a hand's stands with its corner
// there. Before, the face's sat by its corner too, half its size off to one side.
TEST_F(StickerTest, AFaceStickerIsCentredOnItsAnchorAndAHandsStandsByItsCorner) {
  const Mat4 anchor = Mat4::Translation({32, 24, 0});
  for (const bool face : {true, false}) {
    SCOPED_TRACE(face ? "face" : "hand");
    auto node = MakeRef<Node>(&engine_);
    auto gif = GifComponent::Create(&engine_);
    gif->SetImages({frames_[0]});
    SharedRef<RigFollowComponent> rig;
    if (face) {
      auto follow = MakeRef<FaceRigFollowComponent>(&engine_, alg_);
      follow->SetFacePart(2, 2.0f);
      rig = follow;
    } else {
      rig = MakeRef<HandRigFollowComponent>(&engine_, alg_);
    }
    node->AddComponent(gif);
    node->AddComponent(rig);
    root_->AddChild(node);
    root_->Update(0);
    rig->SetAnchorMatrices({anchor});
    const Vec2 centre = Centroid(Draw(), 0);
    // The 8-pixel picture at twice its size for the face, at its own for the hand.
    EXPECT_NEAR(centre.x, face ? 32 : 36, 0.5);
    EXPECT_NEAR(centre.y, face ? 24 : 28, 0.5);
    root_->RemoveChild(node.get());
  }
}

}  // namespace
}  // namespace bellis
