/*
 * Lets the aai hand library run on the public palm and hand landmark networks. Loading checks for
 * the files, builds a finder and remembers a refusal; the finder is then offered to the library as
 * a callback with a raw pointer to the backend. For each call the library's image becomes a frame
 * view, the finder searches or follows, and its hands are rewritten as keypoints, handedness and
 * gesture scores. The colour buffer and the list of found hands are reused between calls, so one
 * backend must not serve two calls at once.
 */
#include "vision/hand/hand_network_backend.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "effects/base/log.h"
#include "inference/aai/toolkit/status.h"
#include "vision/hand/hand_pose_scores.h"

namespace bellis::algorithm {
namespace {

using nexo::networks::FoundHand;
using nexo::networks::FrameView;
using nexo::networks::PixelOrder;

// The library's three handedness probabilities: no hand, its hand type 1 (the person's left
// hand) and its hand type 2 (the right hand).
void Handedness(const FoundHand& hand, float (&out)[3]) {
  // The three values add up to 1: a presence of 0.9 with right_hand at 0.25 gives 0.1, 0.675 and
  // 0.225.
  out[0] = 1.0f - hand.presence;
  out[1] = hand.presence * (1.0f - hand.right_hand);
  out[2] = hand.presence * hand.right_hand;
}

}  // namespace

// Swaps the last folder of the path for the public one: "bellis_res/models/aai_hand/" loses its
// trailing slash, then its last part, and kPublicModelFolder is appended to "bellis_res/models". A
// name without a slash starts from ".". No separator is added here.
std::string PublicHandModelDir(const std::string& model_dir) {
  std::string dir = model_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const size_t slash = dir.rfind('/');
  return (slash == std::string::npos ? std::string(".") : dir.substr(0, slash)) +
         kPublicModelFolder;
}

std::unique_ptr<HandNetworkBackend> LoadPublicHandNetworks(const std::string& public_dir,
                                                           int threads, std::string* refused) {
  // A refusal is final for as long as the caller keeps the text, so networks that cannot be used
  // are not loaded again on every retry. Missing files leave the text empty, and files that turn
  // up later are still picked up.
  if (!refused->empty()) return nullptr;
  const std::string palm = public_dir + kPalmModelFile;
  const std::string landmarks = public_dir + kHandLandmarkModelFile;
  std::error_code error;
  if (!std::filesystem::exists(palm, error) || !std::filesystem::exists(landmarks, error)) {
    return nullptr;
  }
  const std::string body_detector = public_dir + kBodyDetectorModelFile;
  const std::string body_landmarks = public_dir + kBodyLandmarkModelFile;
  // The body networks are optional but work as a pair: if either file is absent, both paths are
  // passed empty and the hands are found without them.
  const bool bodies = std::filesystem::is_regular_file(body_detector, error) &&
                      std::filesystem::is_regular_file(body_landmarks, error);
  std::string why;
  std::unique_ptr<HandNetworkBackend> backend = HandNetworkBackend::Load(
      palm, landmarks, bodies ? body_detector : "", bodies ? body_landmarks : "", threads, &why);
  if (backend == nullptr) {
    *refused = why.empty() ? "the runtime refused them" : why;
    BELLIS_LOGW("the hand networks of %s cannot be used: %s", public_dir.c_str(), refused->c_str());
  }
  return backend;
}

// Expects at least one name in `own` when own_present is set, as the first is quoted.
std::string HandModelProblem(const std::vector<std::string>& own, bool own_present,
                             const std::string& public_dir, const std::string& public_refusal) {
  if (own_present) return "the model " + own.front() + " cannot be loaded: the runtime refused it";
  std::string files;
  for (size_t i = 0; i < own.size(); ++i) {
    // Joins the names as a sentence would: two give "a and b", three give "a, b and c".
    files += (i == 0 ? "" : i + 1 == own.size() ? " and " : ", ") + own[i];
  }
  const std::string networks =
      public_dir + kPalmModelFile + " and " + public_dir + kHandLandmarkModelFile;
  return "the hand models " + files + " are missing, and " +
         (!public_refusal.empty() ? "the public hand networks cannot be used: " + public_refusal
                                  : "so are the public hand networks " + networks);
}

std::unique_ptr<HandNetworkBackend> HandNetworkBackend::Load(const std::string& palm_model,
                                                             const std::string& landmark_model,
                                                             const std::string& body_detector,
                                                             const std::string& body_landmarks,
                                                             int threads, std::string* error) {
  std::unique_ptr<HandNetworkBackend> backend(new HandNetworkBackend());
  nexo::networks::HandFinder::Options options;
  options.palm_model = palm_model;
  options.landmark_model = landmark_model;
  options.body_detector = body_detector;
  options.body_landmarks = body_landmarks;
  options.threads = threads;
  if (!backend->finder_.load(options, error)) return nullptr;
  return backend;
}

// The returned struct holds this object's bare address, so the backend must stay alive and in
// place while a context can call it.
aai_hand_backend HandNetworkBackend::Backend() { return {&HandNetworkBackend::Find, this}; }

// Once the arguments pass the first check the count is set to 0, so a refused format or a failed
// search reports no hands. A search that succeeds without finding any returns AAI_RET_OK with a
// count of 0.
int32_t HandNetworkBackend::Find(void* user, const aai_matrix* image, int32_t follow,
                                 int32_t search, aai_hand_found* hands, int32_t* count,
                                 int32_t max_hands) {
  auto* self = static_cast<HandNetworkBackend*>(user);
  if (self == nullptr || image == nullptr || image->data == nullptr || hands == nullptr ||
      count == nullptr) {
    return AAI_RET_ERR_PARA;
  }
  *count = 0;
  FrameView frame;
  const int w = image->cols, h = image->rows;
  const auto stride = static_cast<int>(image->stride);
  switch (image->format) {
    case AAI_FORMAT_RGB:
      frame = FrameView::packed(PixelOrder::kRgb, image->data, w, h, stride);
      break;
    case AAI_FORMAT_BGR: {
      // The frame view points into this buffer, which must stay unchanged until the finder
      // returns. Rows are written without padding, hence the stride of w * 3 below.
      self->rgb_.resize(static_cast<size_t>(w) * h * 3);
      for (int y = 0; y < h; ++y) {
        const uint8_t* from = image->data + static_cast<size_t>(y) * image->stride;
        uint8_t* to = self->rgb_.data() + static_cast<size_t>(y) * w * 3;
        for (int x = 0; x < w; ++x) {
          to[3 * x] = from[3 * x + 2];
          to[3 * x + 1] = from[3 * x + 1];
          to[3 * x + 2] = from[3 * x];
        }
      }
      frame = FrameView::packed(PixelOrder::kRgb, self->rgb_.data(), w, h, w * 3);
      break;
    }
    case AAI_FORMAT_I420:
      frame.order = PixelOrder::kI420;
      frame.width = w;
      frame.height = h;
      frame.planes[0] = image->data;
      frame.planes[1] = image->u_data;
      frame.planes[2] = image->v_data;
      frame.strides[0] = stride;
      frame.strides[1] = static_cast<int>(image->u_stride);
      frame.strides[2] = static_cast<int>(image->v_stride);
      break;
    default:
      return AAI_RET_ERR_PARA;
  }
  if (!frame.valid()) return AAI_RET_ERR_PARA;
  // Caps the request at the library's own maximum and turns a negative one into 0; the loop below
  // holds to the same limit whatever the finder returns.
  const int n = std::clamp(max_hands, 0, static_cast<int>(AAI_HAND_MAX_HANDS));
  if (!self->finder_.find(frame, follow != 0, search != 0, n, &self->found_)) {
    return AAI_RET_ERR_UNKNOWN;
  }
  for (const FoundHand& hand : self->found_) {
    if (*count >= n) break;
    aai_hand_found& out = hands[(*count)++];
    for (int i = 0; i < AAI_HAND_KEYPOINT_COUNT; ++i) {
      out.keypoints[i] = {hand.keypoints[i].x, hand.keypoints[i].y, hand.keypoints[i].z};
    }
    Handedness(hand, out.handedness);
    // Reads the keypoints just written to `out`, so it has to follow the loop that fills them.
    HandPoseScores(out.keypoints, out.gesture_scores);
    // No network here scores the pen: the pinch and the hand's turn decide it alone.
    out.writing_score = hand.presence;
  }
  return AAI_RET_OK;
}

}  // namespace bellis::algorithm
