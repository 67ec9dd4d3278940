// The public palm detector and hand landmark network as the hand library's backend: what the hand
// detectors run when the library's own model files are absent. It hands the library each hand's
// 21 keypoints and handedness, and the gesture and writing scores that the library's own keypoint
// networks would give, made here from the keypoints' shape (see hand_pose_scores.h). For one
// detector, on its processing thread.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inference/aai/hand/aai_hand.h"
#include "inference/networks/hand_finder.h"
#include "vision/hand/hand_input.h"

namespace bellis::algorithm {

// The files of the public networks in the public model folder, which sits beside a hand
// detector's own model folder ("bellis_res/models/aai_hand" beside "bellis_res/models/public").
inline constexpr char kPublicModelFolder[] = "/public";
inline constexpr char kPalmModelFile[] = "/palm_detection_full.tavro";
inline constexpr char kHandLandmarkModelFile[] = "/hand_landmark_full.tavro";
// The body networks beside them, through which the hands of the people in view are found
// (hand_finder.h); without them only the palm detector's letterbox look searches.
inline constexpr char kBodyDetectorModelFile[] = "/pose_detection.tavro";
inline constexpr char kBodyLandmarkModelFile[] = "/pose_landmark_full.tavro";
inline constexpr int kHandNetworkThreads = 4;

// The public model folder beside `model_dir`.
std::string PublicHandModelDir(const std::string& model_dir);

class HandNetworkBackend;

// The backend over the public networks of `public_dir`: null while a file is missing (looked for
// again on the next call), and for good once a file was refused (`*refused` set to the reason,
// which names the file, and logged once). Something in a file's place that is no file (a folder,
// a link to a device) is refused, not missing.
std::unique_ptr<HandNetworkBackend> LoadPublicHandNetworks(const std::string& public_dir,
                                                           int threads, std::string* refused);

// Why a hand detector made no context, for the application: its own model files, named in
// `own`, that were all there and refused, or are missing beside the public networks of
// `public_dir`, which are missing too or were refused (`public_refusal`, empty when they were
// not).
std::string HandModelProblem(const std::vector<std::string>& own, bool own_present,
                             const std::string& public_dir, const std::string& public_refusal);

class HandNetworkBackend {
 public:
  // Null with the reason in `error` when a file is missing or refused.
  // The body networks are optional: none when `body_detector` is empty.
  static std::unique_ptr<HandNetworkBackend> Load(const std::string& palm_model,
                                                  const std::string& landmark_model,
                                                  const std::string& body_detector,
                                                  const std::string& body_landmarks, int threads,
                                                  std::string* error);

  // For the library; valid while this object lives.
  aai_hand_backend Backend();
  // How many searches for new hands the networks have run (HandFinder::searches).
  int64_t searches() const { return finder_.searches(); }
  // The people of the next frame as the engine's body step found them, for its search in place of
  // the body networks' (HandFinder::usePeople).
  void UsePeople(std::vector<nexo::networks::BodyLandmarks> people) {
    finder_.usePeople(std::move(people));
  }

 private:
  HandNetworkBackend() = default;
  static int32_t Find(void* user, const aai_matrix* image, int32_t follow, int32_t search,
                      aai_hand_found* hands, int32_t* count, int32_t max_hands);

  nexo::networks::HandFinder finder_;
  std::vector<nexo::networks::FoundHand> found_;
  std::vector<uint8_t> rgb_;  // a BGR or I420 frame turned into RGB
};

// The library's ways of making one kind of hand detector context, for MakeHandContext.
template <class Context, class Config>
struct HandContextMakers {
  Context* (*from_networks)(const Config*, const aai_hand_networks*);
  Context* (*from_files)(const Config*);
  Context* (*from_backend)(const Config*, const aai_hand_backend*);
  void (*set_clock)(Context*, aai_hand_clock, void*);
};

// A hand detector's library context, made the first way that can: over the stages handed over,
// from the library's own model files when they are all there (`own_present`), else over the
// public networks of `public_dir`, which `networks` keeps while the context lives (`*refused` as
// LoadPublicHandNetworks leaves it, their networks on `threads` threads). The context made takes
// the stages' clock. Null when no way can; the detector tries again on its next frame.
template <class Context, class Config>
Context* MakeHandContext(const HandContextMakers<Context, Config>& makers, const Config& config,
                         const HandNetworkOverride& stages, bool own_present,
                         const std::string& public_dir,
                         std::unique_ptr<HandNetworkBackend>& networks, int threads,
                         std::string* refused) {
  Context* context = nullptr;
  if (stages.networks) {
    context = makers.from_networks(&config, &*stages.networks);
  } else if (own_present) {
    context = makers.from_files(&config);
  } else if ((networks = LoadPublicHandNetworks(public_dir, threads, refused))) {
    const aai_hand_backend backend = networks->Backend();
    context = makers.from_backend(&config, &backend);
  }
  if (context != nullptr && stages.clock != nullptr) {
    makers.set_clock(context, stages.clock, stages.clock_user);
  }
  return context;
}

}  // namespace bellis::algorithm
