/*
 * Runs one body-pose step per frame and fills an int array with persons, identities and optional
 * action values. Create settles whether people come from the two heat-map models or the public
 * networks; both FeedFrame overloads check their arguments, take the process-wide lock and enter
 * Step. Step has RunNetwork leave keypoints_ in frame pixels, then tracks them or numbers them,
 * picks crop_ for the next frame and lets WriteResult copy them out. keypoints_, crop_ and the
 * last size and rotation carry over between calls, so a frame's result depends on the frames fed
 * before it.
 */
#include "inference/pose/pose_context.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <limits>
#include <mutex>

#include "base/logging.h"
#include "inference/pose/keypoint_decoding.h"
#include "inference/pose/pose_network.h"
#include "inference/pose/pose_public_networks.h"
#include "inference/segmentation/image_conversion.h"
#include "inference/segmentation/results.h"

namespace pose {
namespace {

constexpr int kMultiPersonWidth = 224, kMultiPersonHeight = 384;
constexpr int kSinglePersonWidth = 160, kSinglePersonHeight = 256;
constexpr float kTrackerBlend = 0.6f;
constexpr float kTrackerOverlap = 0.3f;
// The result gives a part's score in hundredths.
constexpr float kScorePercent = 100.0f;
constexpr int kCountingMode = 1;
constexpr int kStaticPoseMode = 0;

// The crop clamped to the frame; a rectangle inside it gains the column and row at its right and
// bottom, and one that leaves too little of the frame becomes all of it.
myRect ClampToFrame(const myRect& crop, int frame_width, int frame_height) {
  const int right = crop.left + crop.width, bottom = crop.top + crop.height;
  myRect clamped;
  clamped.left = std::max(crop.left, 0);
  clamped.top = std::max(crop.top, 0);
  // A right edge at or past the frame's is pulled back to the last column, and the count is
  // inclusive: kWholeFrame in a frame 640 wide gives 639 - 0 + 1 = 640, while a crop from 10 to 30
  // gives 30 - 10 + 1 = 21.
  clamped.width = (right < frame_width ? right : frame_width - 1) - clamped.left + 1;
  clamped.height = (bottom < frame_height ? bottom : frame_height - 1) - clamped.top + 1;
  if (clamped.width < 2 || clamped.height < 2 || clamped.left + clamped.width > frame_width ||
      clamped.top + clamped.height > frame_height) {
    clamped = {0, 0, frame_width, frame_height};
  }
  return clamped;
}

// A score in percent. The heat maps come from a model file: a score past the int range once in
// percent is given as the nearest int, and one that is not a number as 0.
int32_t ScorePercent(float score) {
  constexpr float kIntEnd = 2147483648.0f;  // 2^31, the first float past the int range
  const float percent = score * kScorePercent;
  if (std::isnan(percent)) return 0;
  // Casting a float outside the int range is undefined, so both ends are handled first. -2^31
  // itself fits an int32_t, hence the strict comparison for the lower end. In range the cast drops
  // the fraction: 0.876 becomes 87.
  if (percent >= kIntEnd) return std::numeric_limits<int32_t>::max();
  if (percent < -kIntEnd) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(percent);
}

}  // namespace

// The input and output sides of the portrait model; the landscape one has them exchanged.
struct ModelSizes {
  struct Sides {
    int short_side = 0, long_side = 0;
  };
  Sides input, output;
};

namespace {

ModelSizes::Sides SidesOf(const NetworkDims& dims) {
  return {std::min(dims.width, dims.height), std::max(dims.width, dims.height)};
}

// A 160 x 256 portrait model needs a 256 x 160 landscape one with equal channels. ModelSizes rests
// on this, since Step reads only the portrait dimensions.
bool Exchanged(const NetworkDims& portrait, const NetworkDims& landscape) {
  return portrait.channels == landscape.channels && portrait.width == landscape.height &&
         portrait.height == landscape.width;
}

// Whether both models are there and fit each other.
bool ModelsServable() {
  NetworkDims portrait_in, portrait_out, landscape_in, landscape_out;
  if (!verticalPoseModel().inputDims(portrait_in) ||
      !verticalPoseModel().outputDims(portrait_out) ||
      !horizontalPoseModel().inputDims(landscape_in) ||
      !horizontalPoseModel().outputDims(landscape_out)) {
    return false;
  }
  if (!Exchanged(portrait_in, landscape_in) || !Exchanged(portrait_out, landscape_out)) {
    NEXO_LOGF(LS_ERROR, "BodyPose", "[pose]: the landscape model is not the portrait one turned");
    return false;
  }
  return true;
}

bool FileExists(const char* path) {
  // The error_code overload reports a failed lookup as false instead of throwing, so a path that
  // cannot be examined counts as an absent file.
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

bool ValidRotation(int rotation) {
  return rotation == 0 || rotation == 90 || rotation == 180 || rotation == 270;
}

}  // namespace

std::unique_ptr<PoseContext> PoseContext::Create(const char* portrait_path,
                                                 const char* landscape_path, const char* extra_path,
                                                 bool actions_on, int multi_person, bool skipping,
                                                 int threads) {
  std::lock_guard lock(poseLock());
  if (portrait_path == nullptr || landscape_path == nullptr) return nullptr;
  std::unique_ptr<PoseContext> context(new PoseContext);
  context->extra_path_ = extra_path != nullptr ? extra_path : "";
  context->portrait_path_ = portrait_path;
  context->landscape_path_ = landscape_path;

  context->actions_on_ = actions_on;
  context->multi_person_ = multi_person;
  context->skipping_ = skipping;

  // Without the heat-map models the public body networks beside them find the people.
  if (!FileExists(portrait_path) || !FileExists(landscape_path)) {
    const auto finder = loadPublicPoseFinder(publicNetworkDir(portrait_path), threads);
    if (finder == nullptr) return nullptr;
    context->public_networks_ = true;
    context->finder_ = finder;
    return context;
  }

  PoseModelHolder& portrait = verticalPoseModel();
  PoseModelHolder& landscape = horizontalPoseModel();
  if (portrait.switchNetwork() == PoseModelHolder::kNoNetwork ||
      landscape.switchNetwork() == PoseModelHolder::kNoNetwork) {
    // Reached when either holder lacks a network, and then both are loaded. When both already have
    // one, this context takes them as they are, whatever size multi_person would have picked.
    const bool multi = multi_person == 1;
    const int width = multi ? kMultiPersonWidth : kSinglePersonWidth;
    const int height = multi ? kMultiPersonHeight : kSinglePersonHeight;
    const bool portrait_loaded =
        portrait.load(portrait_path, nullptr, 0, nullptr, width, height, threads) != 0;
    portrait.switchNetwork();
    // Width and height are passed exchanged: 160 x 256 for the portrait model makes this one 256 x
    // 160, the relation ModelsServable checks. This load is tried even if the portrait one failed;
    // failure is judged after both.
    const bool landscape_loaded =
        landscape.load(landscape_path, nullptr, 0, nullptr, height, width, threads) != 0;
    landscape.switchNetwork();
    if (!portrait_loaded || !landscape_loaded) return nullptr;
  } else {
    NEXO_LOGF(LS_INFO, "BodyPose", "[pose]: static model existed");
  }
  if (!ModelsServable()) return nullptr;
  return context;
}

PoseContext::~PoseContext() = default;

void PoseContext::Destroy(PoseContext* context) {
  // Waits for a frame step in progress, so the context is not deleted under it.
  std::lock_guard lock(poseLock());
  delete context;
}

int PoseContext::FeedFrame(const uint8_t* pixels, int width, int height, int rotation,
                           int32_t* result, int counting_mode, int sport_type, bool reset_count) {
  // The resizers read a 2 x 2 neighbourhood; turns other than quarter turns are not defined.
  if (pixels == nullptr || result == nullptr || width < 2 || height < 2 ||
      !ValidRotation(rotation)) {
    return kFeedBadArgument;
  }
  std::lock_guard lock(poseLock());
  Step(pixels, nullptr, width, height, rotation, result, counting_mode, sport_type, reset_count);
  // Also returned when Step stopped early for want of a network, so this code alone does not tell
  // the caller that result was written.
  return kFeedOk;
}

int PoseContext::FeedFrame(const nexo::networks::FrameView& frame, int rotation, int32_t* result,
                           int counting_mode, int sport_type, bool reset_count) {
  const bool yuv = frame.order == nexo::networks::PixelOrder::kNv12 ||
                   frame.order == nexo::networks::PixelOrder::kI420;
  if (!yuv || !frame.valid() || result == nullptr || frame.width < 2 || frame.height < 2 ||
      !ValidRotation(rotation)) {
    return kFeedBadArgument;
  }
  std::lock_guard lock(poseLock());
  if (!public_networks_) return kFeedBadArgument;
  Step(nullptr, &frame, frame.width, frame.height, rotation, result, counting_mode, sport_type,
       reset_count);
  return kFeedOk;
}

void PoseContext::Step(const uint8_t* pixels, const nexo::networks::FrameView* planes, int width,
                       int height, int rotation, int32_t* result, int counting_mode, int sport_type,
                       bool reset_count) {
  // Cleared first, so that an early return, a skipped frame or a null network output leaves it
  // false.
  last_frame_ran_ = false;
  ModelSizes sizes;
  // Released by the process (at exit), the public networks find no one: like a model holder
  // without a network, the step stops and the result is not written.
  const std::shared_ptr<nexo::networks::PoseFinder> finder = finder_.lock();
  if (public_networks_ && finder == nullptr) return;
  if (!public_networks_) {
    const int landscape_mode = horizontalPoseModel().switchNetwork();
    const int portrait_mode = verticalPoseModel().switchNetwork();
    if (landscape_mode == PoseModelHolder::kNoNetwork ||
        portrait_mode == PoseModelHolder::kNoNetwork) {
      return;
    }
    NetworkDims input, output;
    if (!verticalPoseModel().inputDims(input) || !verticalPoseModel().outputDims(output)) return;
    sizes = {SidesOf(input), SidesOf(output)};
  }

  // The last values are empty optionals before the first frame, and an empty optional differs from
  // any int, so that frame counts as a change. The early returns above leave them untouched, so a
  // change is still noticed by the next frame that gets here.
  size_changed_ = last_width_ != width || last_height_ != height || last_rotation_ != rotation;
  last_width_ = width, last_height_ = height, last_rotation_ = rotation;
  const size_t bytes = static_cast<size_t>(width) * height * kPixelBytes;
  // An upright frame is read where it lies; a turned one is turned into working_.
  if (pixels != nullptr && rotation != 0 && working_.size() != bytes) working_.assign(bytes, 0);
  // One buffer serves both orientations, as only the product of the sides matters: 256 x 160 x 3 =
  // 122880 bytes either way.
  if (!public_networks_ && network_image_.empty()) {
    network_image_.assign(
        static_cast<size_t>(sizes.input.long_side) * sizes.input.short_side * kPixelBytes, 0);
  }
  if (tracker_ == nullptr || size_changed_) {
    tracker_ = std::make_unique<PoseTracker>(kPartCount, kTrackerBlend, kTrackerOverlap);
  }
  // A quarter turn exchanges the sides: 640 x 480 at 90 becomes 480 x 640. Set here because YUV,
  // upright and skipped frames do not reach rotatePixels, which also writes these.
  const bool turned = rotation == 90 || rotation == 270;
  frame_width_ = turned ? height : width;
  frame_height_ = turned ? width : height;

  // When the network is skipped, keypoints_ still holds the pixel positions of an earlier frame,
  // and the steps below run on them again. A change of size or rotation rules this out, because
  // those positions belong to another picture.
  if (!(skipping_ && tracker_->canSkipForward() && !size_changed_)) {
    RunNetwork(finder.get(), pixels, planes, width, height, rotation, sizes);
  }
  if (multi_person_ != 0) {
    const int persons = static_cast<int>(keypoints_.size()) / (kValuesPerPart * kPartCount);
    // A count, then a block per person led by the identity. WriteResult steps through the list by
    // kTrackResultInts, so the five ints inserted for each person must agree with that constant.
    identities_.assign(1, persons);
    for (int p = 0; p < persons; ++p) identities_.insert(identities_.end(), {p, 0, 0, 0, 0});
    crop_ = kWholeFrame;
  } else {
    tracker_->update(keypoints_, identities_);
    // The tenth empty frame in a row sets the next crop to the centre half, for 640 x 480 left
    // 160, top 120, width 320 and height 240, and returns the counter to 0, so one more empty
    // frame goes back to the whole frame.
    uopdateMaxArea(keypoints_, frame_width_, frame_height_, kPartCount, crop_, empty_frames_,
                   kEmptyFrameLimit);
  }
  WriteResult(result, counting_mode, sport_type, reset_count);
}

void PoseContext::RunNetwork(nexo::networks::PoseFinder* finder, const uint8_t* pixels,
                             const nexo::networks::FrameView* planes, int width, int height,
                             int rotation, const ModelSizes& sizes) {
  const uint8_t* upright = pixels;
  if (pixels != nullptr && rotation != 0) {
    air::rotatePixels(pixels, width, height, kPixelBytes, rotation, working_.data(), &frame_width_,
                      &frame_height_);
    upright = working_.data();
  }
  if (size_changed_) crop_ = kWholeFrame;
  // crop_ was chosen after the previous frame and may be kWholeFrame or have no area. Cropping
  // reads these pixels and mappingPoints scales by these sides, so both need the clamped
  // rectangle, whose sides are at least 2.
  crop_ = ClampToFrame(crop_, frame_width_, frame_height_);

  if (finder != nullptr) {
    FindPeople(*finder, planes != nullptr
                            ? Upright(*planes, rotation)
                            : nexo::networks::FrameView::packed(
                                  nexo::networks::PixelOrder::kRgb, upright, frame_width_,
                                  frame_height_, frame_width_ * kPixelBytes));
    mappingPoints(keypoints_, frame_width_, frame_height_, kPartCount, crop_);
    last_frame_ran_ = true;
    return;
  }
  const bool landscape = frame_width_ > frame_height_;
  PoseModelHolder& holder = landscape ? horizontalPoseModel() : verticalPoseModel();
  const int network_width = landscape ? sizes.input.long_side : sizes.input.short_side;
  const int network_height = landscape ? sizes.input.short_side : sizes.input.long_side;
  // Relies on ClampToFrame having turned kWholeFrame into the frame's own sides; the resizer can
  // then read the upright picture directly, without a copy into crop_image_.
  const bool whole = crop_ == myRect{0, 0, frame_width_, frame_height_};
  if (whole) {
    air::resizeBilinearBytes(upright, network_image_.data(), frame_width_, frame_height_,
                             network_width, network_height, kPixelBytes, 0);
  } else {
    crop_image_.resize(static_cast<size_t>(crop_.width) * crop_.height * kPixelBytes);
    cropImage(upright, crop_image_.data(), frame_width_, crop_.left, crop_.top,
              crop_.left + crop_.width, crop_.top + crop_.height);
    air::resizeBilinearBytes(crop_image_.data(), network_image_.data(), crop_.width, crop_.height,
                             network_width, network_height, kPixelBytes, 0);
  }
  holder.convert(network_image_.data(), network_width, network_height);
  holder.run();
  const float* output = holder.hostOutputData();
  // Without output, keypoints_ keeps its earlier values. Those are already in pixels, so
  // mappingPoints must not run on them: it would scale them by the crop a second time.
  if (output == nullptr) return;
  const int output_width = landscape ? sizes.output.long_side : sizes.output.short_side;
  const int output_height = landscape ? sizes.output.short_side : sizes.output.long_side;
  mergeDecode(output, keypoints_, output_width, output_height, kMaxPersons, kPartCount, kThreshold);
  // A decoded x of 0.5 in a crop with left 100 and width 200 becomes 0.5 * 200 + 100 = 200. If
  // nobody was found, this sets crop_ to kWholeFrame.
  mappingPoints(keypoints_, frame_width_, frame_height_, kPartCount, crop_);
  last_frame_ran_ = true;
}

nexo::networks::FrameView PoseContext::Upright(const nexo::networks::FrameView& frame,
                                               int rotation) {
  if (rotation == 0) return frame;
  air::YuvImage source;
  std::copy(std::begin(frame.planes), std::end(frame.planes), source.planes);
  std::copy(std::begin(frame.strides), std::end(frame.strides), source.strides);
  source.width = frame.width;
  source.height = frame.height;
  source.nv12 = frame.order == nexo::networks::PixelOrder::kNv12;
  air::YuvImage upright;
  nexo::networks::FrameView turned;
  if (air::rotateYuvToI420(source, rotation, turned_planes_, &upright) != air::kImageOk) {
    return turned;  // no pixels: the finder finds no one
  }
  // The view points into turned_planes_, so it holds only until the next turned frame overwrites
  // that buffer. An NV12 source comes out as I420 too.
  turned.order = nexo::networks::PixelOrder::kI420;
  turned.width = upright.width;
  turned.height = upright.height;
  std::copy(std::begin(upright.planes), std::end(upright.planes), turned.planes);
  std::copy(std::begin(upright.strides), std::end(upright.strides), turned.strides);
  return turned;
}

void PoseContext::FindPeople(nexo::networks::PoseFinder& finder,
                             const nexo::networks::FrameView& frame) {
  // The crop, where the heat-map model would look, is where the detector looks for people near
  // those followed; while everyone found is followed, its looks there and over the whole frame
  // take turns, so that someone who comes into view away from them is found too. The people
  // found are followed by the landmark network from frame to frame, in either mode, so that a
  // person found by one square of the detector's close search stays found while the search
  // moves on.
  if (size_changed_) following_ = {};
  following_.turn = last_rotation_.value_or(0);
  const nexo::networks::PoseFinder::Search search{crop_.left, crop_.top, crop_.width, crop_.height};
  const nexo::networks::PoseFinder::Search whole{0, 0, frame.width, frame.height};
  // When the crop covers the whole frame, the second search would be the same area, so null is
  // passed instead.
  const bool cropped =
      crop_.left > 0 || crop_.top > 0 || crop_.width < frame.width || crop_.height < frame.height;
  people_found_ = finder.find(frame, search, kMaxPersons, &following_, cropped ? &whole : nullptr);
  keypoints_.clear();
  const float width = static_cast<float>(crop_.width), height = static_cast<float>(crop_.height);
  for (const nexo::networks::BodyLandmarks& person : people_found_) {
    const auto parts = nexo::networks::bodyParts(person);
    for (int j = 0; j < kPartCount; ++j) {
      const float* part = parts.data() + kValuesPerPart * j;
      // mappingPoints takes the crop's share; a missing part stays (0, 0, 0).
      const bool seen = part[2] > 0.0f;
      // The inverse of mappingPoints: x = 150 with left 100 and width 200 gives 0.25, and 0.25 *
      // 200 + 100 gives 150 again. The divisors are nonzero because RunNetwork clamped the crop
      // first.
      keypoints_.insert(keypoints_.end(), {seen ? (part[0] - crop_.left) / width : 0.0f,
                                           seen ? (part[1] - crop_.top) / height : 0.0f, part[2]});
    }
  }
}

void PoseContext::WriteResult(int32_t* result, int counting_mode, int sport_type,
                              bool reset_count) {
  const int persons =
      std::min(static_cast<int>(keypoints_.size()) / (kValuesPerPart * kPartCount), kMaxPersons);
  result[0] = persons;
  for (int p = 0; p < persons; ++p) {
    int32_t* out = result + 1 + kIntsPerPerson * p;
    const size_t identity = 1 + kTrackResultInts * static_cast<size_t>(p);
    // Falls back to the person's index when the identity list is too short.
    out[0] = identity < identities_.size() ? identities_[identity] : p;
    const float* joints = keypoints_.data() + static_cast<size_t>(p) * kValuesPerPart * kPartCount;
    for (int j = 0; j < kPartCount; ++j) {
      const float* joint = joints + kValuesPerPart * j;
      int32_t* slot = out + 1 + kValuesPerPart * j;
      slot[0] = static_cast<int32_t>(joint[0]);
      slot[1] = static_cast<int32_t>(joint[1]);
      slot[2] = ScorePercent(joint[2]);
    }
  }
  if (!actions_on_) return;
  if (action_ == nullptr) action_ = std::make_unique<Action>();
  // Done before the counting below, so the frame that asks for a reset is itself counted from the
  // new start.
  if (reset_count) action_->initCnt();
  // The tail follows the last person written and has no fixed place: with 3 persons it is at 166
  // and 167, with 8 at 441 and 442, the end of kResultInts. A reader needs result[0] to find it.
  int32_t* tail = result + 1 + kIntsPerPerson * persons;
  if (counting_mode == kCountingMode) {
    action_->setSportType(sport_type);
    // -1 for the pose and 0 for the count fill the half of the tail that a mode does not compute;
    // any other mode gets both.
    tail[0] = -1;
    tail[1] = action_->countingDynamicAction(keypoints_);
  } else if (counting_mode == kStaticPoseMode) {
    tail[0] = action_->recognizeStaticAction(keypoints_);
    tail[1] = 0;
  } else {
    tail[0] = -1;
    tail[1] = 0;
  }
}

}  // namespace pose
