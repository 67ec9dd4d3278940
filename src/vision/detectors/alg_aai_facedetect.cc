#include "vision/detectors/alg_aai_facedetect.h"

#include <libyuv/planar_functions.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <istream>
#include <iterator>
#include <limits>
#include <numbers>
#include <span>

#include "effects/base/engine_registry.h"
#include "effects/base/file_util.h"
#include "effects/base/log.h"
#include "effects/scene/engine.h"
#include "inference/aai/toolkit/status.h"
#include "inference/segmentation/image_conversion.h"
#include "inference/segmentation/results.h"
#include "vision/detectors/face_rig.h"
#include "vision/framework/alg_engine.h"

namespace bellis::algorithm {
namespace {

// Both the format asked for in GetInputFormat and the only non-planar one AdaptInput accepts, so
// the two cannot drift apart.
constexpr uint8_t kRgbFormat = static_cast<uint8_t>(PixelFormat::kRgb8);
constexpr int kAaiColorRgb = 1;   // Three interleaved 8-bit channels.
constexpr int kMinImageSide = 4;  // The smallest side of the library's images.
// A value must exceed this to count; exactly 0.5 leaves the action bit unset.
constexpr float kActionValue = 0.5f;
// A face action is signalled by the per-landmark values: landmark 84 sets the first bit, landmark
// 104 or 105 the second. Those values are visibilities: the first bit is set while the mouth is
// shut, the second while an eye (its pupil, 104 or 105) is open.
constexpr int kFirstActionLandmark = 84;
constexpr int kSecondActionLandmarks[] = {104, 105};
constexpr int32_t kFirstActionBit = 1;
constexpr int32_t kSecondActionBit = 2;
constexpr const char* kMakeupFolder = "bellis_res/makeup";
// The standard face below the makeup folder: its point count, then one "x y" line a point, over a
// unit square.
constexpr const char* kStandardFaceFile = "/mask/stdface_normalized_280.txt";
// The stand-in face's unit square, against the frame's shorter side.
constexpr float kStandInFaceShare = 1.0f / 3;
constexpr DebugOverlayStyle kDebugOverlay{AlgAaiFaceDetect::kDebugNodeName, 4, 0xff00ff00};

// The face library's settings: detect and track at the 320 x 240 preset, portrait.
constexpr int32_t kDetectAndTrack = 0;
constexpr int32_t kSizePreset320 = 1;
constexpr float kScoreThreshold = 0.8f;
// Counted in frames. InitPublicNetworks hands the same number to the public networks, so a change
// here affects both detectors.
constexpr int32_t kFullDetectionInterval = 30;
constexpr int32_t kMaxFaces = 64;
constexpr int32_t kMinFaceSize = 10;
constexpr int32_t kPortrait = 1;
constexpr float kSmoothMoving = 0.8f;
constexpr float kSmoothStill = 0.9f;
constexpr float kSmoothPose = 1.0f;
constexpr float kTrackMinHits = 3.0f;
constexpr float kTrackMaxAge = 1.0f;
// The public networks: their threads (more only cost more: the networks are small), and the faces
// they follow at once.
constexpr int kNetworkThreads = 1;
// Far below kMaxFaces, so the number of faces that can be reported depends on which detector was
// set up.
constexpr int kMaxNetworkFaces = 4;

std::string JoinPath(const std::string& dir, const char* name) { return dir + "/" + name; }

}  // namespace

SharedRef<FaceDetectData> FaceDetectData::Create(Engine* engine) {
  return MakeRef<FaceDetectData>(engine);
}

// ---- AaiTFaceInfos

AaiTFaceInfos::AaiTFaceInfos(AlgEngine* engine, const aai_face_info* list,
                             std::vector<FaceCorners> raw_rects, SSize render_size)
    : list_(list), raw_rects_(std::move(raw_rects)) {
  // The list is borrowed and the raw rectangles are held by the view itself. A view is therefore
  // good only while the detector's list exists, and it shows whatever that list holds at the time
  // of the query.
  this->engine = engine;
  frame = render_size;
}

// The bounds check behind the per-face getters: without a list, or with an index outside it, they
// return null, zero or an empty value instead of reading past the records.
const aai_face_record* AaiTFaceInfos::Face(int index) const {
  if (list_ == nullptr || index < 0 || index >= list_->count) return nullptr;
  return &list_->faces[index];
}

// Converted rectangles come from the record, whose corners may have changed places when the
// picture was turned back, hence the minimum and the absolute difference: x1 = 90 and x2 = 70 give
// x = 70 and width 20. Unconverted ones are the corners ConvertPoints saved beforehand, with no
// reordering.
Rect AaiTFaceInfos::GetFaceRect(int index, bool converted) const {
  if (converted) {
    const aai_face_record* face = Face(index);
    if (face == nullptr) return {};
    return {std::min(face->x1, face->x2), std::min(face->y1, face->y2),
            std::abs(face->x2 - face->x1), std::abs(face->y2 - face->y1)};
  }
  if (index < 0 || index >= static_cast<int>(raw_rects_.size())) return {};
  const FaceCorners& raw = raw_rects_[index];
  return {raw.x1, raw.y1, raw.x2 - raw.x1, raw.y2 - raw.y1};
}

// Points are interleaved, so landmark k lies at [2 * k] and [2 * k + 1]. The pointer leads into
// the record itself and shows the converted coordinates once ConvertPoints has run.
const float* AaiTFaceInfos::GetLandmarks(int index) const {
  const aai_face_record* face = Face(index);
  return face != nullptr ? face->points_106 : nullptr;
}

const float* AaiTFaceInfos::GetLandmarkValues(int index) const {
  const aai_face_record* face = Face(index);
  return face != nullptr ? face->scores_106 : nullptr;
}

const float* AaiTFaceInfos::GetFirstExtensionPoints(int index) const {
  const aai_face_record* face = Face(index);
  return face != nullptr ? face->points_134 : nullptr;
}

const float* AaiTFaceInfos::GetSecondExtensionPoints(int index) const {
  const aai_face_record* face = Face(index);
  return face != nullptr ? face->points_40 : nullptr;
}

// The count is in points and the array in floats, hence the factor of two. The result addresses
// four floats, the two (x, y) pairs that follow the second extension's points.
const float* AaiTFaceInfos::GetLastTwoPoints(int index) const {
  const aai_face_record* face = Face(index);
  return face != nullptr ? face->points_40 + 2 * kSecondExtensionCount : nullptr;
}

// The order is yaw, pitch, roll, whereas the matrix deliveries below build their vectors as pitch,
// yaw, roll.
Vec3 AaiTFaceInfos::GetEulerAngles(int index) const {
  const aai_face_record* face = Face(index);
  if (face == nullptr) return {};
  return {face->yaw, face->pitch, face->roll};
}

int AaiTFaceInfos::GetFaceCount() const { return list_ != nullptr ? list_->count : 0; }

bool AaiTFaceInfos::CheckAction(int /*action_kind*/) const { return false; }

// Either of the second action's landmarks is enough for its bit. With values 0.9 at 84, 0.2 at 104
// and 0.7 at 105 the result is 1 | 2 = 3; with 0.1 at 84 and the others unchanged it is 2.
int32_t AaiTFaceInfos::GetFaceActions(int index) const {
  const aai_face_record* face = Face(index);
  if (face == nullptr) return 0;
  int32_t actions = 0;
  if (face->scores_106[kFirstActionLandmark] > kActionValue) actions |= kFirstActionBit;
  for (int landmark : kSecondActionLandmarks) {
    if (face->scores_106[landmark] > kActionValue) actions |= kSecondActionBit;
  }
  return actions;
}

std::vector<int32_t> AaiTFaceInfos::GetAllFaceActions() const {
  std::vector<int32_t> actions;
  for (int i = 0; i < GetFaceCount(); ++i) actions.push_back(GetFaceActions(i));
  return actions;
}

// ---- AlgAaiFaceDetect

AlgAaiFaceDetect::AlgAaiFaceDetect(AlgEngine* engine)
    : AlgPointDetectBase(engine), time_cost_("AlgAaiFaceDetect_TimeLog", false) {
  if (engine_ != nullptr) engine_->SetKeepAlive(kAlgBizFaceDetect, true);
  BELLIS_LOGI("AlgAaiFaceDetect::AlgAaiFaceDetect Begin");
  model_dir_ = kDefaultModelDir;
  BELLIS_LOGI("AlgAaiFaceDetect::AlgAaiFaceDetect End");
}

AlgAaiFaceDetect::~AlgAaiFaceDetect() {
  BELLIS_LOGI("AlgAaiFaceDetect::~AlgAaiFaceDetect Begin");
  // A step under way uses what goes below.
  StopTaskThread();
  // The three lists are separate allocations, and those for the step exist only if DoRunBeside has
  // run, so each is checked by itself.
  if (face_list_ != nullptr) aai_face_destroy_detector_info(&face_list_);
  if (step_list_ != nullptr) aai_face_destroy_detector_info(&step_list_);
  if (found_list_ != nullptr) aai_face_destroy_detector_info(&found_list_);
  // Destroyed here in the body, while networks_ still exists: members go only after the body ends,
  // and a context made by InitPublicNetworks works through their backend.
  if (context_ != nullptr) aai_face_destroy_detector_context(&context_);
  BELLIS_LOGI("AlgAaiFaceDetect::~AlgAaiFaceDetect End");
}

uint8_t AlgAaiFaceDetect::GetInputFormat() { return kRgbFormat; }

// Accepts a combination of types as long as no bit lies outside the supported set; a value with no
// bits set passes too.
bool AlgAaiFaceDetect::IsSupportFuncType(AlgFuncType type) {
  return (type & ~kSupportedTypes) == 0;
}

// Called at the start of each detection and returns at once when a context exists. Without one the
// whole attempt is repeated on the next call, so model files that turn up later are still picked
// up.
bool AlgAaiFaceDetect::InitAAiModel() {
  if (context_ != nullptr) return true;
  BELLIS_LOGI("AlgAaiFaceDetect::InitAAiModel Begin");
  const auto full_path = [this](const char* name) {
    return ResolveModelPath(JoinPath(model_dir_, name));
  };
  const std::string face_model = full_path("face.model");
  const std::string landmark_model = full_path("landmark.model");
  const std::string metallib = full_path("aai.metallib");
  // Made before any model is tried, so that DoRun can still deliver an empty result when no
  // detector can be set up.
  if (face_list_ == nullptr) face_list_ = aai_face_create_detector_info();

  aai_face_detector_config config{};
  config.mode = kDetectAndTrack;
  config.size_preset = kSizePreset320;
  config.score_threshold = kScoreThreshold;
  config.detect_interval = kFullDetectionInterval;
  config.max_faces = kMaxFaces;
  config.min_face_size = kMinFaceSize;
  // Takes the mode known so far. A later change of the receivers' wishes reaches an existing
  // context through UpdateExtendedPointMode.
  config.enable_points_40 = extended_points_ ? 1 : 0;
  config.enable_points_134 = extended_points_ ? 1 : 0;
  config.portrait = kPortrait;
  config.smooth_moving = kSmoothMoving;
  config.smooth_still = kSmoothStill;
  config.smooth_pose = kSmoothPose;
  config.track_min_hits = kTrackMinHits;
  config.track_max_age = kTrackMaxAge;
  // The config holds bare pointers into the strings above, which must stay alive until the context
  // has been created.
  config.face_model_path = face_model.c_str();
  config.landmark_model_path = landmark_model.c_str();
  config.metallib_path = metallib.c_str();
  config.use_gpu = 1;
  // Both networks must load; without their files the attempt is not made.
  const bool present = ModelFilesExist({face_model, landmark_model});
  if (present) context_ = aai_face_create_detector_context(&config);
  if (!present) {
    // The networks stand in only for missing files. If the library's models are there but fail to
    // load, that failure is reported and the networks are not tried.
    InitPublicNetworks(config);
    if (context_ != nullptr) {
      SetModelProblem({});
      return true;
    }
  }
  if (context_ == nullptr && FirstModelFailure(face_model)) {
    if (present) {
      NoteModelLoad(false, face_model);
    } else if (!networks_problem_.empty()) {
      SetModelProblem(networks_problem_);
    } else {
      // Only the files that are missing are named.
      const auto missing = [](std::initializer_list<std::string> paths, bool* several) {
        // Joins the absent paths with " and ". If only the landmark model is missing, own is that
        // one path and models stays false, so the message reads "the face model ... is missing";
        // with both missing it switches to "the face models ... are missing".
        std::string names;
        int count = 0;
        for (const std::string& path : paths) {
          if (ModelFilesExist({path})) continue;
          names += (count++ == 0 ? "" : " and ") + path;
        }
        *several = count > 1;
        return names;
      };
      bool models = false, networks = false;
      const std::string own = missing({face_model, landmark_model}, &models);
      const std::string public_networks =
          missing({ResolveModelPath(JoinPath(kPublicModelDir, kPublicDetector)),
                   ResolveModelPath(JoinPath(kPublicModelDir, kPublicMesh))},
                  &networks);
      SetModelProblem(std::string(models ? "the face models " : "the face model ") + own +
                      (models ? " are missing, and so " : " is missing, and so ") +
                      (networks ? "are the public face networks " : "is the public face network ") +
                      public_networks);
    }
    // Once, as a missing model of any other step is: the faces' effects draw nothing without it.
    BELLIS_LOGW("no face detector: %s", GetModelProblem().c_str());
  }
  // Clears the problem left by an earlier failed attempt once a context has been made.
  if (context_ != nullptr) SetModelProblem({});
  BELLIS_LOGI("AlgAaiFaceDetect::InitAAiModel End");
  return context_ != nullptr;
}

// Sets context_ only when both required files exist, the networks load and the library accepts
// their backend. On any other outcome context_ stays null, and the networks built here are
// released on return.
void AlgAaiFaceDetect::InitPublicNetworks(const aai_face_detector_config& config) {
  const std::string detector = ResolveModelPath(JoinPath(kPublicModelDir, kPublicDetector));
  const std::string mesh = ResolveModelPath(JoinPath(kPublicModelDir, kPublicMesh));
  if (!ModelFilesExist({detector, mesh})) return;
  auto networks = std::make_unique<nexo::networks::FaceBackend>();
  nexo::networks::FaceFinderOptions options;
  options.detector_path = detector;
  options.landmark_path = mesh;
  const std::string far = ResolveModelPath(JoinPath(kPublicModelDir, kPublicFarDetector));
  // The far detector is optional: its absence leaves the option unset and does not stop the other
  // two from loading.
  if (ModelFilesExist({far})) options.far_detector_path = far;
  options.threads = kNetworkThreads;
  options.max_faces = kMaxNetworkFaces;
  // Faces that come into view beside those followed are looked for as often as the library's own
  // tracker runs its scheduled detections.
  options.held_interval = config.detect_interval;
  std::string error;
  if (!networks->load(options, &error)) {
    networks_problem_ = error;
    BELLIS_LOGW("AlgAaiFaceDetect::InitPublicNetworks: %s", error.c_str());
    return;
  }
  const aai_face_backend backend = networks->backend();
  context_ = aai_face_create_detector_context_with_backend(&config, &backend);
  if (context_ != nullptr) {
    // The networks are kept as long as the detector, since the context calls on them for each
    // frame.
    networks_ = std::move(networks);
    // From here on AdaptInput may pass YUV planes straight to the detector; until then frames go
    // in as RGB.
    reads_yuv_ = true;
  }
}

// Full-range frames are turned down here and take the RGB path in AdaptInput.
bool AlgAaiFaceDetect::TakesYuvFrames(const YuvPlanes& planes) {
  return reads_yuv_ && !planes.full_range;
}

// Points image_ at the frame's planes, upright, as I420. False means the caller must take the RGB
// path, which resets image_ first, so a half-filled header does no harm. Apart from turned or
// split planes the pixels are not copied, so the input must outlive the use of image_.
bool AlgAaiFaceDetect::AdaptYuvInput(const AlgInputData& input, int32_t turn) {
  YuvPlanes planes;
  if (networks_ == nullptr || !input.GetYuvPlanes(&planes) || !TakesYuvFrames(planes)) {
    return false;
  }
  const SSize size = input.GetSize();
  // Chroma planes have half the size, rounded up so that an odd last column or row keeps its
  // sample: a width of 321 gives 161.
  const int cw = (size.width + 1) / 2, ch = (size.height + 1) / 2;
  image_ = aai_matrix{};
  if (turn != 0) {
    air::YuvImage source;
    std::copy(std::begin(planes.planes), std::end(planes.planes), source.planes);
    std::copy(std::begin(planes.strides), std::end(planes.strides), source.strides);
    source.width = size.width;
    source.height = size.height;
    // Anything but I420 is read as one luma plane and one plane of interleaved chroma.
    source.nv12 = planes.format != PixelFormat::kI420;
    air::YuvImage upright;
    if (air::rotateYuvToI420(source, turn, turned_, &upright) != air::kImageOk ||
        aai_image_init(&image_, upright.width, upright.height, AAI_FORMAT_I420) != 0) {
      return false;
    }
    // The turned planes lie in turned_, a member, because image_ is read after this method has
    // returned. The casts are needed only because the library's header has no const pointers.
    image_.data = const_cast<uint8_t*>(upright.planes[0]);
    image_.u_data = const_cast<uint8_t*>(upright.planes[1]);
    image_.v_data = const_cast<uint8_t*>(upright.planes[2]);
    image_.stride = static_cast<uint64_t>(upright.strides[0]);
    image_.u_stride = image_.v_stride = static_cast<uint64_t>(upright.strides[1]);
    return true;
  }
  if (aai_image_init(&image_, size.width, size.height, AAI_FORMAT_I420) != 0) return false;
  image_.data = const_cast<uint8_t*>(planes.planes[0]);
  image_.stride = static_cast<uint64_t>(planes.strides[0]);
  if (planes.format == PixelFormat::kI420) {
    image_.u_data = const_cast<uint8_t*>(planes.planes[1]);
    image_.v_data = const_cast<uint8_t*>(planes.planes[2]);
    image_.u_stride = static_cast<uint64_t>(planes.strides[1]);
    image_.v_stride = static_cast<uint64_t>(planes.strides[2]);
  } else {
    // The header wants U and V apart, so interleaved chroma is split into two member buffers that
    // stay valid for the detector and are reused from frame to frame. Their rows are packed, which
    // makes the stride equal to cw.
    chroma_u_.resize(static_cast<size_t>(cw) * ch);
    chroma_v_.resize(chroma_u_.size());
    libyuv::SplitUVPlane(planes.planes[1], planes.strides[1], chroma_u_.data(), cw,
                         chroma_v_.data(), cw, cw, ch);
    image_.u_data = chroma_u_.data();
    image_.v_data = chroma_v_.data();
    image_.u_stride = image_.v_stride = static_cast<uint64_t>(cw);
  }
  BELLIS_LOGD(
      "AlgAaiFaceDetect::AdaptInput [inputWidth: %d, inputHeight: %d, stride: %d, "
      "aaiColorSpace: %d]",
      size.width, size.height, planes.strides[0], AAI_FORMAT_I420);
  return true;
}

// Turns the picture into turned_ and attaches that. A quarter turn swaps width and height, so the
// header is built from the size returned, and the stride is that of packed rows: 480 pixels give
// 1440 bytes.
void AlgAaiFaceDetect::TurnRgbInput(const uint8_t* data, SSize size, int32_t stride, int32_t turn) {
  const SSize turned = TurnRgbClockwise(data, size, stride, turn, turned_);
  image_ = aai_matrix{};
  if (aai_image_init(&image_, turned.width, turned.height, kAaiColorRgb) == 0) {
    aai_matrix_attach_data(&image_, turned_.data(), static_cast<int64_t>(turned_.size()));
    image_.stride = static_cast<uint64_t>(turned.width) * 3;
  }
}

// False means that there is no frame or that a side is below the minimum. A frame in an
// unsupported format still returns true but leaves image_ without data. Callers must run
// InitAAiModel first if planes are to be used, as that decides whether the detector can read them.
bool AlgAaiFaceDetect::AdaptInput(const SharedRef<AlgInputData>& input) {
  if (!input) return false;
  const SSize size = input->GetSize();
  int32_t stride = input->GetStride();
  upright_size_ = input->GetUprightSize();
  output_angle_ = input->GetOutputAngle();
  image_ = aai_matrix{};
  if (size.width < kMinImageSide || size.height < kMinImageSide) return false;
  // Any other angle is taken as none, as the points are turned back only by right angles.
  const int32_t turn = RightAngleTurn(input->GetInputAngle());
  // Tried first: on success image_ is complete and the RGB data is not asked for.
  if (AdaptYuvInput(*input, turn)) return true;
  const uint8_t* data = input->GetData();
  const uint8_t format = input->GetPixelFormat();
  int64_t data_size = 0;
  if (format == kRgbFormat) {
    data_size = static_cast<int64_t>(size.width) * size.height * 3;
    // A stride of zero stands for packed rows, so a width of 640 becomes 1920 bytes.
    if (stride == 0) stride = size.width * 3;
  } else {
    BELLIS_LOGW("invalid input data format: %d", format);
  }
  if (turn != 0 && data_size > 0 && data != nullptr) {
    TurnRgbInput(data, size, stride, turn);
    return true;
  }
  // A picture the library cannot take (too small, no pixels, another format) leaves the header
  // without data, and the library refuses the frame.
  image_ = aai_matrix{};
  if (aai_image_init(&image_, size.width, size.height, kAaiColorRgb) == 0 && data_size > 0 &&
      data != nullptr) {
    aai_matrix_attach_data(&image_, const_cast<uint8_t*>(data), data_size);
    image_.stride = static_cast<uint16_t>(stride);
  }
  BELLIS_LOGD(
      "AlgAaiFaceDetect::AdaptInput [inputWidth: %d, inputHeight: %d, stride: %d,  dataSize: %d, "
      "aaiColorSpace: %d]",
      size.width, size.height, stride, static_cast<int>(data_size), kAaiColorRgb);
  return true;
}

int32_t AlgAaiFaceDetect::ProcessFaces(aai_face_info* list, const aai_matrix* image) {
  // Without models the library refuses the frame; it is not asked, so that it does not say so on
  // every frame.
  if (context_ == nullptr) return AAI_RET_ERR_PARA;
  return aai_face_detector_process(list, image, context_);
}

// One face-info receiver asking for the extra points is enough to switch them on for all.
bool AlgAaiFaceDetect::WantsExtendedPoints() const {
  const auto funcs = GetFuncs();
  for (const auto& func : *funcs) {
    if (func->type != kFuncFaceInfo) continue;
    const auto* face_info = dynamic_cast<const AlgFaceInfoFunc*>(func.get());
    if (face_info != nullptr && face_info->want_extended_points != 0) return true;
  }
  return false;
}

// Tells the library only about changes. The wish is noted in extended_points_ in any case, and
// InitAAiModel reads it when it builds the config.
void AlgAaiFaceDetect::UpdateExtendedPointMode() {
  const bool wanted = WantsExtendedPoints();
  if (wanted == extended_points_) return;
  extended_points_ = wanted;
  aai_face_enable_extra_points_40(wanted ? 1 : 0, context_);
  aai_face_enable_extra_points_134(wanted ? 1 : 0, context_);
}

// The order matters: the models come first because they decide how AdaptInput shapes the frame,
// the point mode must be set before detection, and the coordinates must be converted before
// anything is drawn or delivered.
void AlgAaiFaceDetect::DoRun(const SharedRef<AlgInputData>& input, int /*flag*/) {
  if (engine_ != nullptr && engine_->stand_in_faces) {
    DeliverStandInFace(input);
    return;
  }
  if (RunsBeside()) {
    DoRunBeside(input);
    return;
  }
  InitAAiModel();
  BELLIS_LOGD("AlgAaiFaceDetect::DoRun Begin");
  const bool adapted = AdaptInput(input);
  time_cost_.Begin();
  UpdateExtendedPointMode();
  // Kept apart from extended_points_ because delivery must describe the faces now in face_list_,
  // while a step running beside may already have switched modes for the next ones.
  shown_extended_ = extended_points_;
  int32_t result = 1;
  if (face_list_ != nullptr) {
    result = adapted ? ProcessFaces(face_list_, &image_) : AAI_RET_ERR_PARA;
    // A refused frame must empty the list; otherwise the faces of the previous frame would be
    // converted a second time and delivered again.
    if (result != 0) face_list_->count = 0;
    NoteFirstFace(face_list_->count);
  }
  time_cost_.End();
  time_cost_.Print(false, kTimeCostWindow);
  if (face_list_ != nullptr) {
    ConvertPoints(input);
    ShowDebugOverlay(engine_ != nullptr && engine_->show_face_points, kDebugOverlay);
    DeliverResults();
  }
  BELLIS_LOGD("AlgAaiFaceDetect::DoRun(%d) End", result);
}

// Delivers on each call without waiting for detection. A running step works on step_list_ and
// step_input_, which are read here only once TakeFinishedStep reports it done; found_list_ and
// found_on_ keep its result, and face_list_ is the copy that gets moved and delivered.
void AlgAaiFaceDetect::DoRunBeside(const SharedRef<AlgInputData>& input) {
  for (aai_face_info** list : {&face_list_, &step_list_, &found_list_}) {
    if (*list == nullptr) *list = aai_face_create_detector_info();
    if (*list == nullptr) return;
  }
  // The detector stays once made; faces found before it last stopped running are no one's now.
  const int64_t frame = engine_ != nullptr ? engine_->GetFrameCount() : 0;
  const int64_t interval =
      engine_ != nullptr ? std::max(1, engine_->GetFrameInterval(GetBizType())) : 1;
  // With an interval of 2, a run at frame 12 after one at frame 10 is on time (2 > 2 is false),
  // while one at frame 13 counts as resumed, and the old faces are dropped.
  const bool resumed = frame - last_beside_frame_ > interval;
  last_beside_frame_ = frame;
  if (resumed) {
    found_on_.reset();
    face_list_->count = 0;
  }
  // TakeFinishedStep comes first in the condition so that a step finished during a pause is still
  // taken off and its stale result discarded.
  if (TakeFinishedStep() && !resumed) {
    CopyFaces(*step_list_, found_list_);
    shown_extended_ = extended_points_;
    found_on_ = std::move(step_input_);
  }
  // The newest faces, moved as the picture moved since the frame they were found on.
  if (found_on_) {
    // Each frame starts again from the faces as found. ConvertPoints changes coordinates in place,
    // so working on the previous frame's copy would turn, map and move them twice.
    CopyFaces(*found_list_, face_list_);
    FollowMotion(found_on_, input);
    // Converted with the frame they were found on, not the current one, since the coordinates
    // belong to that picture's size and angle.
    ConvertPoints(found_on_);
  }
  // The step reads the frame after this call has returned, from pixels of its own.
  const SharedRef<AlgInputData> held = input && !IsStepBusy() ? input->HeldForLater() : nullptr;
  if (held) {
    OfferStep([this, input = held] { RunStep(input); });
  }
  ShowDebugOverlay(engine_ != nullptr && engine_->show_face_points, kDebugOverlay);
  DeliverResults();
}

// The body of the background step. It leaves its result in step_list_ and step_input_ and does not
// touch the lists being delivered.
void AlgAaiFaceDetect::RunStep(const SharedRef<AlgInputData>& input) {
  InitAAiModel();
  const bool adapted = AdaptInput(input);
  time_cost_.Begin();
  UpdateExtendedPointMode();
  const int32_t result = adapted ? ProcessFaces(step_list_, &image_) : AAI_RET_ERR_PARA;
  if (result != 0) step_list_->count = 0;
  NoteFirstFace(step_list_->count);
  time_cost_.End();
  time_cost_.Print(false, kTimeCostWindow);
  // Set even when the frame was refused: the empty list then becomes the newest result, and faces
  // shown until now disappear.
  step_input_ = input;
  BELLIS_LOGD("AlgAaiFaceDetect::RunStep(%d) End", result);
}

// Runs no detector: AdaptInput is used only for the size of the upright picture. The list and
// rectangles are emptied again after delivery, so the made-up face cannot be mistaken for a
// detected one later.
void AlgAaiFaceDetect::DeliverStandInFace(const SharedRef<AlgInputData>& input) {
  if (face_list_ == nullptr) face_list_ = aai_face_create_detector_info();
  if (face_list_ == nullptr) return;
  face_list_->count = 0;
  shown_extended_ = WantsExtendedPoints();
  if (AdaptInput(input) && PlaceStandInFace({image_.cols, image_.rows, 0})) {
    face_list_->count = 1;
    face_list_->points = AAI_FACE_POINTS;
    // The counts must agree with shown_extended_, because GetPointGroups uses that flag to decide
    // which groups are converted.
    face_list_->points_134 = shown_extended_ ? AAI_FACE_POINTS_134 : 0;
    face_list_->points_40 = shown_extended_ ? AAI_FACE_POINTS_40 : 0;
  }
  ConvertPoints(input);
  DeliverResults();
  face_list_->count = 0;
  raw_rects_.clear();
  frame_rects_.clear();
}

bool AlgAaiFaceDetect::PlaceStandInFace(SSize image) {
  if (!stand_in_read_) {
    stand_in_read_ = true;
    const SharedRef<FileUtil> files = engine_ != nullptr && engine_->GetEngine() != nullptr
                                          ? engine_->GetEngine()->GetFileUtil()
                                          : MakeRef<FileUtil>(nullptr);
    // Where the makeup finds it: below the application's resource root, else the engine's own.
    std::string folder = EngineRegistry::GetInstance().GetMakeupPath();
    if (folder.empty()) folder = kMakeupFolder;
    const std::string path = folder + kStandardFaceFile;
    const std::unique_ptr<std::istream> stream =
        files ? files->OpenStream(path, FileUtil::kModeRead) : nullptr;
    int count = 0;
    std::vector<float> points(2 * kExtendedPointCount);
    // The file must announce exactly the expected number of points. The stream is checked again
    // after the loop, so a file that ends early or holds a word instead of a number is dropped
    // whole rather than used in part.
    if (stream && *stream >> count && count == kExtendedPointCount) {
      for (float& value : points) *stream >> value;
      if (*stream) stand_in_face_ = std::move(points);
    }
    if (stand_in_face_.empty()) BELLIS_LOGW("no stand-in face: %s cannot be read", path.c_str());
  }
  if (stand_in_face_.empty() || image.width < kMinImageSide || image.height < kMinImageSide) {
    return false;
  }
  // Centres a square on the picture. For 720 x 1280 the side is 240, left is 240 and top is 520,
  // so a point at (0.5, 0.5) lands on (360, 640), the middle of the frame.
  const float side = kStandInFaceShare * static_cast<float>(std::min(image.width, image.height));
  const float left = (static_cast<float>(image.width) - side) / 2;
  const float top = (static_cast<float>(image.height) - side) / 2;
  aai_face_record& face = face_list_->faces[0];
  face = aai_face_record{};
  face.x1 = face.y1 = std::numeric_limits<float>::max();
  // Starts with an inverted box that the first point replaces. It has to be lowest(), as min() for
  // float is the smallest positive value.
  face.x2 = face.y2 = std::numeric_limits<float>::lowest();
  for (int i = 0; i < kExtendedPointCount; ++i) {
    const float x = left + side * stand_in_face_[2 * i];
    const float y = top + side * stand_in_face_[2 * i + 1];
    // The file's points run through the record's three arrays in turn: the index equal to
    // AAI_FACE_POINTS becomes the first entry of points_134, and those after that array go into
    // points_40.
    float* xy = i < AAI_FACE_POINTS ? &face.points_106[2 * i]
                : i < AAI_FACE_POINTS + AAI_FACE_POINTS_134
                    ? &face.points_134[2 * (i - AAI_FACE_POINTS)]
                    : &face.points_40[2 * (i - AAI_FACE_POINTS - AAI_FACE_POINTS_134)];
    xy[0] = x;
    xy[1] = y;
    face.x1 = std::min(face.x1, x);
    face.y1 = std::min(face.y1, y);
    face.x2 = std::max(face.x2, x);
    face.y2 = std::max(face.y2, y);
  }
  // Full values on all points also raise both action bits, so GetFaceActions reports 3 for this
  // face.
  std::fill(std::begin(face.scores_106), std::end(face.scores_106), 1.0f);
  std::fill(std::begin(face.scores_134), std::end(face.scores_134), 1.0f);
  std::fill(std::begin(face.scores_40), std::end(face.scores_40), 1.0f);
  return true;
}

// Copies no more records than both lists can hold: a count of 10 with capacities of 64 and 8
// copies 8. The target keeps its own storage and capacity.
void AlgAaiFaceDetect::CopyFaces(const aai_face_info& from, aai_face_info* to) {
  const int count = std::clamp(from.count, 0, std::min(from.capacity, to->capacity));
  std::copy_n(from.faces, count, to->faces);
  to->count = count;
  to->points = from.points;
  to->points_134 = from.points_134;
  to->points_40 = from.points_40;
}

Rect AlgAaiFaceDetect::GetDetectionBox(int detection) {
  if (detection < 0 || detection >= GetDetectCount()) return {};
  const aai_face_record& face = face_list_->faces[detection];
  return {std::min(face.x1, face.x2), std::min(face.y1, face.y2), std::abs(face.x2 - face.x1),
          std::abs(face.y2 - face.y1)};
}

// The base stops the thread first, since a step still running writes step_input_. Only then are
// the held frames released.
void AlgAaiFaceDetect::StopTaskThread() {
  AlgPointDetectBase::StopTaskThread();
  step_input_.reset();
  found_on_.reset();
}

// Saves the corners into raw_rects_ before the base class converts the records in place, because
// they cannot be recovered afterwards. It must run once for each filling of face_list_, and before
// DeliverResults, which reads frame_rects_ by face index.
void AlgAaiFaceDetect::ConvertPoints(const SharedRef<AlgInputData>& input) {
  // A face found on an earlier frame is moved first, rectangles and all.
  MoveDetections();
  raw_rects_.clear();
  frame_rects_.clear();
  const int faces = GetDetectCount();
  for (int i = 0; i < faces; ++i) {
    const aai_face_record& face = face_list_->faces[i];
    raw_rects_.push_back({face.x1, face.y1, face.x2, face.y2});
  }
  AlgPointDetectBase::ConvertPoints(input);
  // The rectangles on the frame: those of a turned picture turned back, their corners reordered.
  const TurnBackStep step = input ? TurnBackFor(*input) : TurnBackStep{};
  // Works on copies, so raw_rects_ keeps the unturned corners for GetFaceRect.
  for (FaceCorners corners : raw_rects_) {
    if (step.turns) {
      RotateBack(corners.x1, corners.y1, step.pivot, step.offset, step.radians);
      RotateBack(corners.x2, corners.y2, step.pivot, step.offset, step.radians);
    }
    // Turning can swap the corners. A half turn about (50, 50) takes (10, 20) and (30, 60) to (90,
    // 80) and (70, 40); taking minimum and maximum restores (70, 40) to (90, 80).
    frame_rects_.push_back({std::min(corners.x1, corners.x2), std::min(corners.y1, corners.y2),
                            std::max(corners.x1, corners.x2), std::max(corners.y1, corners.y2)});
  }
  if (faces < 1 || !input) return;
  // The head's roll was measured in the turned picture, so the same turn, in radians, is added to
  // match the points: 90 degrees add about 1.571.
  const float turn =
      static_cast<float>(TurnBack(input->GetOutputAngle())) / 180.0f * std::numbers::pi_v<float>;
  for (int i = 0; i < faces; ++i) face_list_->faces[i].roll += turn;
}

std::vector<float> AlgAaiFaceDetect::GetNormalizedPoints(bool is_signed) {
  const AaiTFaceInfos infos(engine_, face_list_, raw_rects_, GetRenderSize());
  return shown_extended_ ? ToNormalized280Points(&infos, is_signed)
                         : ToNormalized106Points(&infos, is_signed);
}

// The one count that loops over face_list_ should use: it is zero without a list and never above
// the capacity, whatever the library wrote.
int AlgAaiFaceDetect::GetDetectCount() {
  if (face_list_ == nullptr) return 0;
  return std::clamp(face_list_->count, 0, face_list_->capacity);
}

std::span<const int32_t> AlgAaiFaceDetect::GetPointGroups() {
  // The order must match the groups in PointsAt. Extra groups have size zero when their points are
  // not wanted, and the rectangle counts as a single point. The span refers to a member that the
  // next call overwrites.
  point_groups_ = {kLandmarkCount, shown_extended_ ? AAI_FACE_POINTS_134 : 0,
                   shown_extended_ ? AAI_FACE_POINTS_40 : 0, 1};
  return point_groups_;
}

// Yields pointers to x, each with its y directly behind it, so the callers change the record in
// place. The rectangle gives both corners for its one index; an unknown group gives none.
AlgAaiFaceDetect::PointRefs AlgAaiFaceDetect::PointsAt(int face, int group, int index) {
  aai_face_record& record = face_list_->faces[face];
  switch (group) {
    case kGroupLandmarks:
      return {{&record.points_106[2 * index]}, 1};
    case kGroupFirst:
      return {{&record.points_134[2 * index]}, 1};
    case kGroupSecond:
      return {{&record.points_40[2 * index]}, 1};
    case kGroupRect:
      return {{&record.x1, &record.x2}, 2};
    default:
      return {};
  }
}

void AlgAaiFaceDetect::RotatePointBack(int detection, int group, int index, const Vec2& pivot,
                                       const Vec2& offset, float radians) {
  // (x, y) pairs lie next to each other in the record, as do x1, y1 and x2, y2.
  for (float* xy : PointsAt(detection, group, index))
    RotateBack(xy[0], xy[1], pivot, offset, radians);
}

void AlgAaiFaceDetect::MapPointToRender(int detection, int group, int index, bool flip_y,
                                        const RenderMapping& mapping, SSize render_size) {
  for (float* xy : PointsAt(detection, group, index)) {
    MapToRender(xy[0], xy[1], flip_y, mapping, render_size);
  }
}

// ---- Delivery

void AlgAaiFaceDetect::NoteFirstFace(int count) {
  if (engine_ == nullptr || count <= 0 || engine_->first_face_found_us != 0) return;
  int64_t unset = 0;
  // Zero means unset. The exchange stores the time only if the field is still zero, so when two
  // callers get past the check above, the first one's time stands.
  engine_->first_face_found_us.compare_exchange_strong(unset, engine_->GetClock()->NowUs());
}

void AlgAaiFaceDetect::DeliverResults() {
  if (engine_ != nullptr && GetDetectCount() > 0 && engine_->first_face_found_us != 0) {
    engine_->first_face_handed_out = true;
  }
  const auto funcs = GetFuncs();
  const auto has = [&funcs](AlgFuncType type) {
    return std::any_of(funcs->begin(), funcs->end(),
                       [type](const SharedRef<AlgBizFunc>& f) { return f->type == type; });
  };
  if (has(kFuncFaceDetect) || has(kFuncFaceInfo)) {
    const AaiTFaceInfos infos(engine_, face_list_, raw_rects_, GetRenderSize());
    // A count other than one means that a receiver has kept the record from an earlier delivery.
    // It then gets to keep it unchanged and a new record is made; otherwise the same one is
    // refilled.
    if (!detect_record_ || detect_record_->GetRefCount() != 1) {
      detect_record_ = FaceDetectData::Create(engine_ != nullptr ? engine_->GetEngine() : nullptr);
    }
    const SharedRef<FaceDetectData>& record = detect_record_;
    record->face_rects.clear();
    record->euler_angles.clear();
    record->face_count = GetDetectCount();
    for (int i = 0; i < record->face_count; ++i) {
      const aai_face_record& face = face_list_->faces[i];
      // Needs one rectangle for each counted face, which holds only if ConvertPoints ran after the
      // list was last filled.
      const FaceCorners& on_frame = frame_rects_[i];
      record->face_rects.push_back(
          {on_frame.x1, on_frame.y1, on_frame.x2 - on_frame.x1, on_frame.y2 - on_frame.y1});
      record->euler_angles.emplace_back(face.yaw, face.pitch, face.roll);
    }
    DeliverToEach([&](AlgBizFunc& func) {
      if (func.type == kFuncFaceDetect) {
        if (auto* f = dynamic_cast<AlgFaceDetectFunc*>(&func)) f->Call(record);
      } else if (func.type == kFuncFaceInfo) {
        // The view lives on this method's stack and points into face_list_, so a receiver must
        // copy what it needs before returning.
        if (auto* f = dynamic_cast<AlgFaceInfoFunc*>(&func)) f->Call(&infos);
      }
    });
  }
  if (has(kFuncFaceMatrices)) DeliverFaceMatrices();
  if (has(kFuncFaceRig)) DeliverFaceRig();
}

// Gives the landmarks relative to the output rectangle, measured from the other edge when
// rendering is flipped. With a height of 1280 and the rectangle at (100, 50), a point at (300,
// 200) becomes (200, 1030) flipped and (200, 150) unflipped.
std::vector<Vec2> AlgAaiFaceDetect::RigLandmarks(int face) const {
  const Rect out = engine_ != nullptr ? engine_->GetOutRect() : Rect{};
  const bool flip_y = engine_ != nullptr && engine_->render_flip_y;
  const float height =
      engine_ != nullptr ? static_cast<float>(engine_->GetInputTextureSize().height) : 0.0f;
  const float* points = face_list_->faces[face].points_106;
  std::vector<Vec2> landmarks(kLandmarkCount);
  for (int i = 0; i < kLandmarkCount; ++i) {
    const float y = flip_y ? height - points[2 * i + 1] : points[2 * i + 1];
    landmarks[i] = {points[2 * i] - out.x, y - out.y};
  }
  return landmarks;
}

// Builds one row of kFaceMatrixCount matrices for each face. With no faces an empty table is still
// delivered, so receivers learn that the faces have gone.
void AlgAaiFaceDetect::DeliverFaceMatrices() {
  const int faces = GetDetectCount();
  UniqueDataPtr<UniqueDataPtr<Mat4>> table(static_cast<size_t>(faces));
  for (int i = 0; i < faces; ++i) {
    const aai_face_record& face = face_list_->faces[i];
    Vec3 angles(face.pitch, face.yaw, face.roll);
    if (engine_ != nullptr) {
      // The flags do not follow the vector's order: the third governs pitch in x, the first yaw in
      // y.
      if (engine_->angle_sign_third) angles.x = -angles.x;
      if (engine_->angle_sign_first) angles.y = -angles.y;
      if (engine_->angle_sign_second) angles.z = -angles.z;
    }
    table[i].Resize(kFaceMatrixCount);
    const std::vector<Vec2> landmarks = RigLandmarks(i);
    ComputeFaceRigMatrices(landmarks, std::span<Mat4>(table[i].data(), table[i].size()), false,
                           angles);
  }
  Deliver<AlgFaceMatricesFunc>(kFuncFaceMatrices, table);
}

// Computes each requested kind once for all faces and shares it among the receivers that asked for
// it; kinds nobody wants are neither allocated nor computed.
void AlgAaiFaceDetect::DeliverFaceRig() {
  std::array<bool, kFaceRigKindCount> requested{};
  bool any = false;
  const auto funcs = GetFuncs();
  for (const auto& func : *funcs) {
    if (func->type != kFuncFaceRig) continue;
    const auto* rig = dynamic_cast<const AlgFaceRigFunc*>(func.get());
    // The kind is used as an array index, so receivers with one out of range are passed over here
    // and again at delivery.
    if (rig == nullptr || rig->rig_kind < 0 || rig->rig_kind >= kFaceRigKindCount) continue;
    requested[rig->rig_kind] = true;
    any = true;
  }
  if (!any) return;
  const int faces = GetDetectCount();
  std::array<UniqueDataPtr<Mat4>, kFaceRigKindCount> kinds;
  for (int k = 0; k < kFaceRigKindCount; ++k) {
    if (requested[k]) kinds[k].Resize(static_cast<size_t>(faces));
  }
  const float scale = engine_ != nullptr ? engine_->landmark_scale : 1.0f;
  for (int i = 0; i < faces; ++i) {
    const aai_face_record& face = face_list_->faces[i];
    Vec3 angles(face.pitch, face.yaw, face.roll);
    if (engine_ != nullptr) {
      if (engine_->angle_sign_third) angles.x = -angles.x;
      if (engine_->angle_sign_first) angles.y = -angles.y;
      if (!engine_->angle_sign_second) angles.z = -angles.z;
    }
    std::vector<Vec2> landmarks = RigLandmarks(i);
    if (scale != 1.0f) {
      // Scales after RigLandmarks has taken off the output rectangle's origin, so the points grow
      // or shrink about that corner: (200, 150) at a scale of 0.5 becomes (100, 75).
      for (Vec2& p : landmarks) p = {p.x * scale, p.y * scale};
    }
    ComputeFaceRigKinds(kinds, i, landmarks, angles, requested, false);
  }
  DeliverToEach([&kinds](AlgBizFunc& func) {
    if (func.type != kFuncFaceRig) return;
    auto* rig = dynamic_cast<AlgFaceRigFunc*>(&func);
    if (rig != nullptr && rig->rig_kind >= 0 && rig->rig_kind < kFaceRigKindCount) {
      rig->Call(kinds[rig->rig_kind]);
    }
  });
}

}  // namespace bellis::algorithm
