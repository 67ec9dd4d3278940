#pragma once

// The body-pose runtime behind pose_create_context and pose_feed_frame: per frame it turns the
// picture upright, cuts the region around the person found before, runs the portrait or the
// landscape model of the process (pose_network.h), decodes persons, maps them into the frame,
// tracks them and, when asked, recognises a static pose or counts an exercise.
//
// One process-wide lock serialises creation, every frame step and the teardown of all contexts;
// the whole frame step runs on the caller's thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inference/networks/pose_finder.h"
#include "inference/pose/action.h"
#include "inference/pose/keypoint_decoding.h"
#include "inference/pose/person_crop.h"
#include "inference/pose/pose_tracker.h"
#include "os/page_memory.h"

namespace pose {

// The result array: the person count, 55 ints a person (identity, then trunc(x), trunc(y),
// trunc(score x 100) of the 18 parts in the rotated frame), then, with actions on, the static
// pose (1 to 13, or -1) and the exercise count.
inline constexpr int kMaxPersons = 8;
inline constexpr int kIntsPerPerson = 1 + kValuesPerPart * kPartCount;
inline constexpr int kResultInts = 1 + kIntsPerPerson * kMaxPersons + 2;  // 443

// The input and output sides of the models the frame step works with.
struct ModelSizes;

// The models' threads, unless a caller asks for another count.
inline constexpr int kModelThreads = 4;

inline constexpr int kFeedOk = 0;
inline constexpr int kFeedBadArgument = 1;

class PoseContext {
 public:
  // Null when either model path is null, when a model cannot be loaded or served (an input other
  // than 3 channels, an output other than 56 channels, or a landscape model that is not the
  // portrait one with its sides exchanged). The first context loads the models of the process,
  // for the multi-person or the single-person input size; later ones share them. When either
  // model file is absent, the public body networks in the "public" folder beside the models'
  // folder find the people instead (pose_public_networks.h), and null means they could not be
  // loaded either.
  static std::unique_ptr<PoseContext> Create(const char* portrait_path, const char* landscape_path,
                                             const char* extra_path, bool actions_on,
                                             int multi_person, bool skipping,
                                             int threads = kModelThreads);
  // Deletes the context under the process-wide lock; the models stay.
  static void Destroy(PoseContext* context);
  ~PoseContext();

  // kFeedBadArgument, touching nothing, for null pixels or result, a side below 2, or a rotation
  // other than 0, 90, 180 and 270. Without a network the result is not written.
  int FeedFrame(const uint8_t* pixels, int width, int height, int rotation, int32_t* result,
                int counting_mode, int sport_type, bool reset_count);
  // The same frame step over an NV12 or I420 frame (video range) read in place, for a context
  // over the public networks: turned upright plane by plane when `rotation` is not 0, never
  // converted whole. kFeedBadArgument, touching nothing, for another order or an invalid view,
  // or for a context over the heat-map models, which read packed RGB alone.
  int FeedFrame(const nexo::networks::FrameView& frame, int rotation, int32_t* result,
                int counting_mode, int sport_type, bool reset_count);
  // Whether the public networks find the people (FeedFrame takes NV12 and I420 frames).
  bool UsesPublicNetworks() const { return public_networks_; }

  // Whether the last frame step ran the network, and the crop it will use next.
  bool LastFrameRan() const { return last_frame_ran_; }
  // The people that the public networks found on the last frame that ran them, in its upright
  // pixels.
  const std::vector<nexo::networks::BodyLandmarks>& PeopleFound() const { return people_found_; }
  const myRect& CropRect() const { return crop_; }

 private:
  PoseContext() = default;
  // One of `pixels` (packed RGB) and `planes` (NV12 or I420) is given.
  void Step(const uint8_t* pixels, const nexo::networks::FrameView* planes, int width, int height,
            int rotation, int32_t* result, int counting_mode, int sport_type, bool reset_count);
  // `finder`, the public networks, or null for the heat-map models.
  void RunNetwork(nexo::networks::PoseFinder* finder, const uint8_t* pixels,
                  const nexo::networks::FrameView* planes, int width, int height, int rotation,
                  const ModelSizes& sizes);
  // The YUV frame turned upright: itself, or its planes turned into turned_planes_ as I420.
  nexo::networks::FrameView Upright(const nexo::networks::FrameView& frame, int rotation);
  // The public networks' people, as the heat-map decoder gives them: normalised to the crop, for
  // mappingPoints.
  void FindPeople(nexo::networks::PoseFinder& finder, const nexo::networks::FrameView& frame);
  void WriteResult(int32_t* result, int counting_mode, int sport_type, bool reset_count);

  static constexpr float kThreshold = 0.2f;
  static constexpr int kEmptyFrameLimit = 10;

  std::string extra_path_, portrait_path_, landscape_path_;
  std::string version_ = "2022.06.14.0";
  int multi_person_ = 0;
  bool actions_on_ = false;
  bool skipping_ = false;
  myRect crop_ = kWholeFrame;
  int empty_frames_ = 0;
  std::vector<float> keypoints_;
  std::vector<nexo::networks::BodyLandmarks> people_found_;
  std::vector<int> identities_;
  std::unique_ptr<PoseTracker> tracker_;
  std::unique_ptr<Action> action_;
  // The process-wide public networks, when the heat-map models are absent: held weakly, so that
  // the process can release them (at exit) while this context lives, and shared for each frame
  // step. The people this context follows with them.
  bool public_networks_ = false;
  std::weak_ptr<nexo::networks::PoseFinder> finder_;
  nexo::networks::PoseFinder::Following following_;
  // A frame turned upright (one that came upright is read in place): pages of its own, gone
  // with the context.
  os::PageVector<uint8_t> working_;
  std::vector<uint8_t> turned_planes_;  // a turned YUV frame, as I420
  std::vector<uint8_t> network_image_;
  std::vector<uint8_t> crop_image_;
  std::optional<int> last_width_, last_height_, last_rotation_;
  bool size_changed_ = false;
  int frame_width_ = 0, frame_height_ = 0;
  bool last_frame_ran_ = false;
};

}  // namespace pose
