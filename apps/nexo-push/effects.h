// The beauty effects of --effects: the list as the user writes it, and the filter that runs the
// effects engine over the pusher's pictures.

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nexo/delegates.h"
#include "nexo/effects/bellis_engine.h"
#include "png_file.h"

namespace push_app {

// Strengths from 0 to 1. An effect that the list leaves out stays off.
struct EffectSettings {
  std::optional<float> smooth;
  std::optional<float> white;
  std::optional<float> sharpen;
  std::string lut;  // A 512 x 512 lookup picture, applied at full strength.
  // Over the faces found: the makeup of face retouching and two shapes of face shaping.
  std::optional<float> lipstick;
  std::optional<float> blush;
  std::optional<float> big_eyes;
  std::optional<float> thin_face;
  // The body shaping parts of the engine's setBodyShape with their strengths, in list order.
  std::vector<std::pair<int64_t, float>> body;
  // The gestures of the hands in view, told as they change.
  bool gestures = false;

  // Whether an effect follows what the engine finds in the picture (faces, bodies, hands), which
  // it finds only in bytes handed to it beside the texture. Smoothing follows the faces' skin
  // while it smooths at all; sharpening alone follows nothing.
  bool FollowsThePicture() const {
    return smooth.value_or(0) > 0 || FollowsFaces() || !body.empty() || gestures;
  }
  // Whether an effect is drawn over the faces found.
  bool FollowsFaces() const { return lipstick || blush || big_eyes || thin_face; }
  // Whether an effect draws: without one, an undrawn picture is no failure.
  bool Draws() const {
    return smooth || white || sharpen || !lut.empty() || FollowsFaces() || !body.empty();
  }
};

// "smooth=0.6,white=0.3,lut=FILE.png,sharpen=0.2,lipstick=0.5,big_eyes=0.3,waist=0.5,gestures=on":
// KEY=VALUE pairs, each key at most once (the face effects are lipstick, blush, big_eyes and
// thin_face; the body parts body, legs, head, thin_legs, neck, waist, chest and arms).
// Throws `BadInput` for anything else, a value out of range, or a lookup that is missing, does
// not decode or has the wrong size.
EffectSettings ParseEffects(std::string_view list);

// The size of the copy of a picture of that size that the engine's networks read: scaled down
// by a whole factor, to no less than 360 pixels on its shorter side.
PictureSize ForTheNetworks(int width, int height);

// Each 2 x 2 block of a `width`-pixel-wide RGBA picture, packed, as one pixel of its mean into
// `half`, of `size`, each channel rounded half up: a linear blit to half size gives that or one
// level more, as it rounds the mean of each pair across and then of the two down.
void HalvePicture(const uint8_t* rgba, int width, uint8_t* half, PictureSize size);

// Whether `small` is a picture of `width` x `height` scaled down by an odd whole factor (3, 5,
// ...), as the shorter side of a 1080p picture is over 360: a linear blit then samples each pixel
// of the copy at the centre of the middle pixel of the block it covers, which it gives as it is.
int OddFactor(int width, int height, PictureSize small);
// The middle pixel of each `factor` x `factor` block of a `width`-pixel-wide RGBA picture, packed,
// into `small`, of `size`: what a linear blit by that odd factor gives.
void PickMiddles(const uint8_t* rgba, int width, int factor, uint8_t* small, PictureSize size);

// Runs the effects engine over the texture that the pusher hands it, on the pusher's GL thread and
// in its context. Each GL context that the pusher's renderer makes gets an engine of its own,
// which goes when the context does. Set it on the pusher before the preview starts.
class EffectsFilter final : public nexo::NexoLivePusherCustomFilterDelegate {
 public:
  // `resource_root` is the folder that holds the engine's "bellis_res"; empty lets the engine
  // look for the one installed with it. Given the size of the pictures to come, the engine draws
  // a blank one of it as soon as it has a context, its copy for the networks read and run as a
  // picture's: it builds its programs and targets there, before the camera or the application
  // starts, rather than on the first picture, which would keep those behind it waiting for as
  // long.
  // Where the engine's networks run: beside the drawing, each picture drawn at once with their
  // newest results, as a push needs; or over each picture before it is drawn, so that what it
  // shows depends on that picture alone.
  enum class Detection { kBesideThePictures, kOverEachPicture };
  EffectsFilter(EffectSettings settings, std::string resource_root, PictureSize pictures = {},
                Detection detection = Detection::kBesideThePictures);
  ~EffectsFilter() override;
  EffectsFilter(const EffectsFilter&) = delete;
  EffectsFilter& operator=(const EffectsFilter&) = delete;

  void onCreate(void* egl_context) override;
  int onProcess(int texture, int width, int height) override;
  void onDestory() override;
  // Passes the push's level on to the engine, which leaves out its costliest effects.
  void onProcessorShort(int level) override;

  // Pictures that the engine has drawn. Any thread.
  int64_t rendered() const { return rendered_; }
  // How much of its work the engine gives up for the push to keep its pictures, as the push last
  // asked (0 none). Any thread.
  int shedding() const { return shedding_; }
  // Called on the engine's main queue with the first hand's gesture and action, each time either
  // changes (numbers as the engine's gesture data gives them); set before the preview starts.
  using GestureListener = std::function<void(int64_t gesture, int64_t action)>;
  void SetGestureListener(GestureListener listener) { gesture_listener_ = std::move(listener); }
  // Called on the GL thread, once for each reason, when effects of the list cannot be drawn
  // because a network they follow is missing or cannot be loaded: "lipstick and big_eyes cannot
  // be drawn: the face models ... are missing, ...". The push goes on, those effects undrawn.
  // Set before the preview starts.
  using NoticeListener = std::function<void(const std::string& notice)>;
  void SetNoticeListener(NoticeListener listener) { notice_listener_ = std::move(listener); }
  // How the engine's networks beside the pictures keep up, as of the last second. Any thread.
  std::vector<bellis::BellisStepRate> StepRates() const;
  // Why the engine drew nothing, once it has failed on a picture; from then on every picture
  // passes unchanged. Any thread.
  std::optional<std::string> failure() const;

 private:
  void ApplySettings(bellis::BellisEngine& engine) const;
  void WarmUp(bellis::BellisEngine& engine);
  void Fail(std::string reason);
  // A copy of the picture of `texture`, top row first, scaled down for the networks, into
  // `picture_` (of `picture_size_`); whether it could be read.
  bool ReadPicture(int texture, int width, int height);
  bool BlitSmaller(int width, int height, PictureSize small);
  // Tells the notice listener of the effects that a missing network keeps from drawing, each
  // reason once.
  void TellUndrawable(bellis::BellisEngine& engine);

  const EffectSettings settings_;
  const std::string resource_root_;
  const PictureSize pictures_;
  const Detection detection_;
  std::shared_ptr<bellis::BellisEngine> engine_;  // GL thread only.
  std::shared_ptr<bellis::BellisEngineDelegate> delegate_;
  GestureListener gesture_listener_;
  NoticeListener notice_listener_;
  // The effects of the list that follow a network, by the engine's type that draws them.
  const std::vector<std::pair<int64_t, std::string>> followers_;
  // GL thread only: the engine's types whose missing network has been told, or that drew; and
  // the reason last read, kept so that reading it each picture allocates nothing.
  std::vector<int64_t> settled_types_;
  std::string why_;
  // GL thread only: what the engine's algorithms read of each picture, a copy scaled down.
  std::vector<uint8_t> picture_;
  std::vector<uint8_t> whole_picture_;  // read before it is halved
  PictureSize picture_size_;
  unsigned framebuffer_ = 0;
  unsigned small_framebuffer_ = 0;
  unsigned small_picture_ = 0;  // the renderbuffer of the copy
  PictureSize small_made_;
  std::atomic<int64_t> rendered_ = 0;
  std::atomic<int> shedding_ = 0;
  // GL thread only: when the step rates were last read.
  std::chrono::steady_clock::time_point rates_read_;
  std::atomic<bool> failed_ = false;
  mutable std::mutex mutex_;  // Over the two members below.
  std::string failure_;
  std::vector<bellis::BellisStepRate> step_rates_;
};

}  // namespace push_app
