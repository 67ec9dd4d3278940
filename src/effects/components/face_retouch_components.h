// Face retouching steps over soft masks placed in each face's rectangle, and AR writing. The face
// rectangles come from the face detector (or are handed in), in 0..1 of the frame with the first
// row at y = 0. Algorithm-fed; GL thread, but for the locked hand-over of results.

#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "effects/components/alg_link.h"
#include "effects/components/face_rects.h"
#include "effects/components/sprite_component.h"
#include "vision/framework/face_infos.h"

namespace bellis {

class BeautyComposeComponent;
class BeautyFilterComponent;

// One soft mask of the retouching shader: an ellipse of `radii` about `centre` in face units
// (0..1 across the face's rectangle, see NormalizedFeatureRects), with its mirror image across the
// face's middle when `mirrored`; it is 0 from its edge on.
struct RetouchSpot {
  Vec2 centre;
  Vec2 radii;
  bool mirrored = false;
};

// Where the pass over a face changes pixels, given the spots whose strengths are above 0, for
// lipstick on landmarks the lips (fractions of the frame) with the width of their soft edge in
// pixels, and for eyes brightened on landmarks their outlines (fractions of the frame, whose soft
// edge lies inside them): the box of whole pixels of a `size` picture outside which the shader
// leaves every pixel as it was.
PixelBox RetouchBox(const Rect& face, float turn, std::span<const RetouchSpot> spots,
                    const LipOutline& lips, float lip_feather, SSize size,
                    const EyeOutlines& eyes = {});

// A step drawn over the faces of the latest frame; nothing without a face. It draws its shader
// only over the boxes where the faces' masks reach, and copies the rest of the picture.
class FaceRegionComponent : public SpriteComponent, protected AlgLink {
  BELLIS_COMPONENT_TYPE(FaceRegionComponent, SpriteComponent)

 public:
  static constexpr int kMaxFaces = 4;
  // The soft edge of the lips' mask, as a share of the mouth's width.
  static constexpr float kLipFeather = 0.06f;
  // The soft edge of an eye's mask, inside its outline, as a share of the eye's width.
  static constexpr float kEyeFeather = 0.1f;
  // An eye whose opening (the lids' middles apart) is at most this share of its width is closed
  // and left as it is; from kOpenEye on it is brightened in full.
  static constexpr float kClosedEye = 0.12f;
  static constexpr float kOpenEye = 0.2f;

  ~FaceRegionComponent() override;
  // Faces without landmarks: lipstick falls on the mouth's ellipse, and the eyes are brightened
  // on theirs.
  void SetFaceRects(const std::vector<Rect>& rects, const std::vector<LipOutline>& lips = {},
                    const std::vector<EyeOutlines>& eyes = {});
  void OnFaceInfos(const algorithm::TFaceInfos* infos);
  bool RenderStep(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) override;
  // Each pixel is drawn once, by the copy or by the shader, so that the step may draw into the
  // chain's destination. A beauty filter after it is taken in: one that would change nothing, so
  // that this step can be the last to draw, and one that draws (but for its red tint), whose
  // colour stage then takes the copy's place. Face buffing takes in a compose step after it over
  // the same faces, whose brightening then runs in the same draw, over the union of both boxes.
  bool DrawsThroughOutputPass() const override { return true; }
  bool CanFold(const RenderComponent& next) const override;
  bool RenderStepFolded(const SharedRef<RHITexture2D>& input, RenderComponent& next,
                        RHIRenderTarget& output) override;
  // Without a face or any strength. The faces asked about are held for the run's draw as a plan
  // holds them, so that the draw keeps to the answer.
  bool ChangesNothing() const override;
  const char* WhyItChangesNothing() const override;
  // The boxes of every spot the shader has round each face (and its lips), so that a compose step
  // taken in is within them, read with the reach of the smoothing's blur; the faces are held for
  // the next draw.
  bool PlanDraw(SSize size, DrawReach& reach) override;
  void ForgetPlan() override {
    planned_.reset();
    filter_to_take_ = nullptr;
  }
  // The boxes the last RenderStep drew its shader over; empty when it drew over all the picture.
  const std::vector<PixelBox>& GetLastBoxes() const { return last_boxes_; }

 protected:
  explicit FaceRegionComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine);
  // Subscribes the face results while on and HasWork(); a step that sets a strength calls it again.
  void UpdateSubscription(bool on);
  // False when the step would change nothing.
  virtual bool HasWork() const = 0;
  // The spots of the shader whose strengths are above 0, but for the eyes', whether lipstick or
  // teeth, which follow the lips' outlines, are among them, and whether the eyes are brightened
  // (on their outlines, or on the eyes' spot of a face without them).
  virtual std::vector<RetouchSpot> ActiveSpots(bool& lipstick, bool& eyes) const = 0;
  // The "#define" lines of the shader's parts this step draws with, lipstick and teeth on
  // outlines when `lips`, eyes on outlines when `eyes`, written over `defines`.
  virtual void WriteDefines(bool lips, bool eyes, std::string& defines) const = 0;

 private:
  // The step's draw, with the colour stage of `filter` or the brightening of `compose` after it
  // when given.
  bool Draw(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output,
            BeautyFilterComponent* filter, BeautyComposeComponent* compose = nullptr);
  // Builds, while no face is found, the programs that the first face's draw takes: this step's
  // shader over its spots, the copy round them and the colour stage of `filter` (the step after
  // this one, which the draw would take in), for a picture of `size` into `output`, so that the
  // picture of the first face waits for none (a renderer builds a program in milliseconds); and
  // makes the GL objects and the scratch picture of that draw, so that it makes none.
  void ReadyFacePrograms(SSize size, const RHIRenderTarget& output, BeautyFilterComponent* filter);
  // Whether `compose` can be drawn in this step's draw: both draw, over the same faces, unmirrored.
  bool CanTakeCompose(const FaceRegionComponent& compose) const;

  static constexpr const char* kNoStrengths = "its strengths are all 0";

  // The faces of a draw: rectangles, turns, lips and eyes.
  struct Faces {
    std::vector<Rect> rects;
    std::vector<float> turns;
    std::vector<LipOutline> lips;
    std::vector<EyeOutlines> eyes;
  };
  // The faces of the run's draw: held by PlanDraw, or by ChangesNothing, until ForgetPlan.
  const Faces& HeldFaces() const;

  LatestFaceRects faces_{kMaxFaces};
  // The filter that CanFold, finding no face, left to draw alone, which this step would take in
  // with one; for the draw of the same run only (forgotten with the run's plan).
  mutable BeautyFilterComponent* filter_to_take_ = nullptr;
  // The form of picture whose programs ReadyFacePrograms has built, with this step's defines.
  struct ReadiedFor {
    bool filter = false;
    bool whole = false;
    bool yuv = false;
    bool whitening = false;
    bool lookup = false;
    bool tone = false;
    bool operator==(const ReadiedFor&) const = default;
  };
  struct Readied {
    ReadiedFor form;
    std::string defines;
    // Whether the draw with a face retouches the boxes into a picture of their own, which the
    // colour stage's pass then reads.
    bool retouches_apart = false;
  };
  std::optional<Readied> readied_for_;
  mutable std::optional<Faces> planned_;
  SharedRef<algorithm::AlgFaceInfoFunc> func_;
  std::vector<PixelBox> last_boxes_;
  std::string colour_defines_;
  std::string compose_defines_;
  std::string defines_;
};

// Smooths eye bags and nasolabial folds, whitens teeth, colours lips and cheeks and brightens eyes,
// neck and forehead, each by its own strength (0 to 1); off while every strength is 0. The eyes
// of a face with landmarks are brightened inside their openings alone, a closed eye not at all. The
// smoothing leaves hair, a beard, brows, lashes and the rims of glasses within its masks as they
// are, told by their texture as BeautyFilterComponent tells a beard's hair.
class FaceBuffingComponent : public FaceRegionComponent {
  BELLIS_COMPONENT_TYPE(FaceBuffingComponent, FaceRegionComponent)

 public:
  explicit FaceBuffingComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine);

  // Eye bags and nasolabial folds are smoothed by the largest of their own value and the two
  // overall values.
  void SetEyeBags(float value);
  void SetNasolabialFolds(float value);
  void SetOverall(float first, float second);
  void SetWhiteTeeth(float value) { SetValue("u_WhiteTeeth", value); }
  void SetLipstick(float value) { SetValue("u_Lipstick", value); }
  void SetBlush(float value) { SetValue("u_Blush", value); }
  // Lipstick colour: r, g, b and strength, 0 to 1.
  void SetLipstickColorParam(const Vec4& rgba);
  void SetLipstickGlossParam(float value) { SetValue("u_LipstickGlossParam", value); }
  void SetLipstickBrightnessParam(float value) { SetValue("u_LipstickBrightnessParam", value); }
  void SetBrightenEye(float value) { SetValue("u_BrightenEye", value); }
  void SetNeck(float value) { SetValue("u_Neck", value); }
  void SetForehead(float value) { SetValue("u_Forehead", value); }

  float GetEyeBags() const { return eye_bags_; }
  float GetNasolabialFolds() const { return folds_; }
  float GetOverallFirst() const { return overall_[0]; }
  float GetOverallSecond() const { return overall_[1]; }
  const Vec4& GetLipstickColorParam() const { return lip_colour_; }
  // The stored value of a uniform-backed setting by its shader name ("u_WhiteTeeth", ...).
  float GetValue(const char* name) const;

 protected:
  void OnEnabledChanged(bool enabled) override { UpdateSubscription(enabled); }
  bool HasWork() const override;
  std::vector<RetouchSpot> ActiveSpots(bool& lipstick, bool& eyes) const override;
  void WriteDefines(bool lips, bool eyes, std::string& defines) const override;

 private:
  void SetValue(const char* name, float value);
  void SendSmoothing();

  float eye_bags_ = 0;
  float folds_ = 0;
  float overall_[2] = {0, 0};
  Vec4 lip_colour_{0.8f, 0.1f, 0.2f, 1.0f};
  std::map<std::string, float> values_;
};

// Brightens the faces by its intensity while its own flag and the face-buffing flag are set and
// the intensity exceeds 0.001.
class BeautyComposeComponent : public FaceRegionComponent {
  BELLIS_COMPONENT_TYPE(BeautyComposeComponent, FaceRegionComponent)

 public:
  static constexpr float kMinIntensity = 0.001f;

  explicit BeautyComposeComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine);
  void SetComposeEnabled(bool enabled);
  void SetFaceBuffingEnabled(bool enabled);
  void SetIntensity(float intensity);
  float GetIntensity() const { return intensity_; }

 protected:
  void OnEnabledChanged(bool enabled) override { UpdateSubscription(enabled); }
  bool HasWork() const override { return intensity_ > kMinIntensity; }
  std::vector<RetouchSpot> ActiveSpots(bool& lipstick, bool& eyes) const override;
  void WriteDefines(bool, bool, std::string& defines) const override {
    defines = "#define RETOUCH_COMPOSE 1\n";
  }

 private:
  void Refresh();

  bool own_ = true;
  bool face_buffing_ = false;
  float intensity_ = 0;
};

// How AR writing strokes are drawn (shader value "renderMode").
enum class ArWritingRenderMode : int { kSolid = 0, kSoft = 1 };

// Fingertip writing: one polyline per track id, extended while the pen is down. Points are in
// pixels of the frame, first row at y = 0. While enabled, the component subscribes the AR-writing
// strokes and adds each stroke's pen point; samples may also be handed in directly.
class ArWritingComponent : public SpriteComponent, protected AlgLink {
  BELLIS_COMPONENT_TYPE(ArWritingComponent, SpriteComponent)

 public:
  static constexpr float kDefaultWidth = 6.0f;

  explicit ArWritingComponent(const std::shared_ptr<algorithm::AlgEngine>& alg_engine);
  ~ArWritingComponent() override;

  void SetRenderMode(int mode);
  int GetRenderMode() const { return render_mode_; }
  void SetColor(const Vec4& rgba) { SetUniform("u_color", rgba); }
  void SetStrokeWidth(float pixels) { width_ = pixels; }

  // One fingertip sample: with the pen down it extends the track's line, unless `starts` says
  // that the pen went down on this sample (the stroke's first, or one that follows a lift): that
  // starts a new line, as does the next sample after one with the pen up. A detector made again
  // numbers its tracks from the start, so a track's number alone does not tell its line.
  void AddPoint(int track, const Vec2& point, bool pen_down, bool starts = false);
  void Clear();
  size_t GetLineCount() const;

  bool RenderStep(const SharedRef<RHITexture2D>& input, RHIRenderTarget& output) override;

 protected:
  void OnEnabledChanged(bool enabled) override;

 private:
  struct Track {
    std::vector<std::vector<Vec2>> lines;
    bool pen_down = false;
  };
  mutable std::mutex mutex_;
  std::map<int, Track> tracks_;
  int render_mode_ = 0;
  float width_ = kDefaultWidth;
  SharedRef<algorithm::AlgAaiArWritingDetectFunc> func_;
  std::vector<float> positions_;
  std::vector<float> texcoords_;
};

}  // namespace bellis
