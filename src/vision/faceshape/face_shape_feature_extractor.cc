/*
 * Loads and runs the descriptor network, and loads and searches the reference faces. Init checks
 * the model file, opens a session and makes a trial run, and it releases everything on failure, so
 * Inference may take an existing interpreter as proof of usable tensors. FaceTemplates reads its
 * three files into parallel arrays, where record i of each belongs to the same face. A descriptor
 * from Inference is then what FindNearest compares, among the templates whose pose is close. Both
 * classes keep unguarded state.
 */
#include "vision/faceshape/face_shape_feature_extractor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "effects/base/log.h"
#include "inference/networks/network_digest.h"
#include "inference/tavro/core/backend.h"
#include "inference/tavro/core/error_code.h"
#include "inference/tavro/core/tensor.h"
#include "inference/tavro/interpreter/interpreter.h"
#include "inference/tavro/interpreter/schedule.h"
#include "inference/tavro/interpreter/session.h"
#include "os/files.h"

namespace bellis::algorithm {
namespace {

// These values are returned unchanged by FaceTemplates::Load, so they are part of its contract
// with callers.
constexpr int kLoadOk = 0;
constexpr int kLoadUnreadable = 1;
constexpr int kLoadShort = 2;
constexpr int kLoadNotFinite = 3;
constexpr int kPoseValues = 3;
// Places of the angles in a pose record; the value between them, at index 1, is loaded but not
// used in the search.
constexpr int kPoseYaw = 0;
constexpr int kPosePitch = 2;

// Reads `count` little-endian float32 values from the start of the file into `out`.
int ReadFloats(const std::string& path, size_t count, std::vector<float>& out) {
  // Model files are downloaded: a FIFO or a device in their place is never waited on.
  const os::UniqueFile file = os::OpenRegularFile(path, std::numeric_limits<uint64_t>::max());
  if (!file) return kLoadUnreadable;
  std::vector<char> bytes(count * sizeof(float));
  // A file that is too short is refused, while bytes beyond the wanted count are ignored. The pose
  // file, for example, must hold at least 1188 x 3 x 4 = 14256 bytes.
  if (std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) return kLoadShort;
  out.resize(count);
  for (size_t i = 0; i < count; ++i) {
    // Unsigned bytes keep values from 0x80 up from being sign-extended in the shifts. Bytes 00 00
    // 80 3F make the word 0x3F800000, which is 1.0, whatever the byte order of the machine.
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + 4 * i);
    const uint32_t word =
        uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    out[i] = std::bit_cast<float>(word);
    // A NaN has to be kept out because it makes each comparison false: a template with a NaN
    // distance, once taken as best, could not be replaced by a nearer one.
    if (!std::isfinite(out[i])) return kLoadNotFinite;
  }
  return kLoadOk;
}

// The tensor must not be null; TensorsUsable tests that first.
bool IsFloat32(const Tavro::Tensor* tensor) {
  const Tavro::ElementType type = tensor->getType();
  return type.code == Tavro::TypeFloat && type.bits == 32 && type.lanes == 1;
}

// The element type code of a tensor, for the log; -1 without one.
int TypeCode(const Tavro::Tensor* t) {
  return t != nullptr ? static_cast<int>(t->getType().code) : -1;
}

// The elements a tensor holds; -1 without one or with an element type of no size.
int ElementCount(const Tavro::Tensor* t) {
  // The tensor's size is in bytes here: 860 bytes of float32 are 215 elements.
  return t != nullptr && t->getType().bytes() > 0 ? t->size() / t->getType().bytes() : -1;
}

}  // namespace

// ---- FaceShapeFeatureExtractor

FaceShapeFeatureExtractor::~FaceShapeFeatureExtractor() { Release(); }

// The session and tensor pointers are not owned and are cleared along with the interpreter they
// came from, so none is left dangling. It also works when nothing is loaded.
void FaceShapeFeatureExtractor::Release() {
  session_ = nullptr;
  input_ = nullptr;
  output_ = nullptr;
  interpreter_.reset();
}

int FaceShapeFeatureExtractor::Init(const std::string& model_path) {
  // A second Init starts from nothing, so a failed one leaves no network behind, not even the
  // earlier one.
  Release();
  refusal_.clear();
  // The network is outside input: it is loaded only as the build wrote it, from the bytes checked.
  std::vector<uint8_t> bytes;
  std::string why;
  if (!nexo::networks::ReadCheckedNetwork(model_path, &bytes, &why)) {
    BELLIS_LOGE("Create FaceShapeFeatureExtractor Net failed, %s: %s\n", model_path.c_str(),
                why.c_str());
    refusal_ = std::move(why);
    return -1;
  }
  Tavro::Interpreter* made = Tavro::Interpreter::createFromBuffer(bytes.data(), bytes.size());
  if (made == nullptr) {
    BELLIS_LOGE("Create FaceShapeFeatureExtractor Net failed\n");
    return -1;
  }
  // The interpreter is given back through its own destroy function, which a plain shared_ptr would
  // not call.
  interpreter_.reset(made, [](Tavro::Interpreter* i) { Tavro::Interpreter::destroy(i); });
  OpenSession();
  // A model whose layers do not fit 215 inputs fails the resize, after which its tensors hold no
  // memory: it is refused before anything is written into them.
  if (input_ != nullptr && output_ != nullptr && session_->needResize()) {
    BELLIS_LOGE(
        "Create FaceShapeFeatureExtractor Net failed, the network does not take %d inputs\n",
        kFaceShapeInputCount);
    Release();
    return -1;
  }
  if (!TensorsUsable()) {
    BELLIS_LOGE(
        "Create FaceShapeFeatureExtractor Net failed, tensor type(in:%d, out:%d), tensor "
        "size(in:%d, out:%d)\n",
        TypeCode(input_), TypeCode(output_), ElementCount(input_), ElementCount(output_));
    Release();
    return -2;
  }
  // A model whose layers do not fit together is refused here rather than read as zeros later.
  std::fill_n(input_->host<float>(), kFaceShapeInputCount, 0.0f);
  // The trial run on zeros checks that the network runs; its output is not looked at.
  if (const Tavro::ErrorCode run = interpreter_->runSession(session_); run != Tavro::kNoError) {
    BELLIS_LOGE("Create FaceShapeFeatureExtractor Net failed, the network does not run (%d)\n",
                static_cast<int>(run));
    Release();
    return -1;
  }
  return 0;
}

// Reports failure by leaving the pointers null, which Init then finds through TensorsUsable. It
// relies on Release having cleared them.
void FaceShapeFeatureExtractor::OpenSession() {
  Tavro::BackendConfig backend;
  backend.memoryMode = 0;
  backend.powerMode = 0;
  backend.precisionMode = 1;  // high precision
  Tavro::ScheduleConfig schedule;
  schedule.forwardType = Tavro::ForwardType_CPU;
  schedule.threadCount = 1;
  schedule.fallbackForwardType = Tavro::ForwardType_CPU;
  schedule.backendConfig = &backend;
  session_ = interpreter_->createSession(schedule);
  if (session_ != nullptr) {
    input_ = interpreter_->getSessionInput(session_, nullptr);
    output_ = interpreter_->getSessionOutput(session_, nullptr);
  }
  if (input_ != nullptr && output_ != nullptr) {
    // One row of 215 values; the session must be resized afterwards for the new shape to take
    // effect.
    interpreter_->resizeTensor(input_, {1, kFaceShapeInputCount});
    interpreter_->resizeSession(session_);
    // The resize may have replaced the tensors of the session.
    input_ = interpreter_->getSessionInput(session_, nullptr);
    output_ = interpreter_->getSessionOutput(session_, nullptr);
  }
}

bool FaceShapeFeatureExtractor::TensorsUsable() const {
  // The order matters: null tests come before the types and sizes are read. The sizes have to
  // match exactly, because Init and Inference write 215 floats and Inference reads 64 without
  // further checks.
  return input_ != nullptr && output_ != nullptr && IsFloat32(input_) && IsFloat32(output_) &&
         ElementCount(input_) == kFaceShapeInputCount &&
         ElementCount(output_) == kFaceShapeDescriptorLength && input_->host<float>() != nullptr &&
         output_->host<float>() != nullptr;
}

// Pitch comes before yaw in the arguments, but yaw comes first in the network's input. On any
// failure the descriptor is left as it was.
int FaceShapeFeatureExtractor::Inference(const std::vector<Vec2>& points,
                                         std::vector<float>& descriptor, float pitch, float yaw) {
  if (!interpreter_) {
    BELLIS_LOGE("FaceShapeFeatureExtractor Inference failed, net is null\n");
    return -1;
  }
  if (points.size() != static_cast<size_t>(kFaceShapeLandmarkCount)) {
    BELLIS_LOGE("FaceShapeFeatureExtractor Inference failed, input point size(%lu) not equal 106\n",
                static_cast<unsigned long>(points.size()));
    return -2;
  }
  float* in = input_->host<float>();
  for (int i = 0; i < kFaceShapeLandmarkCount; ++i) {
    // Point 0 fills inputs 0 and 1, and point 105 fills 210 and 211.
    in[2 * i] = points[i].x;
    in[2 * i + 1] = points[i].y;
  }
  // The last three inputs are yaw at 212, a constant 0 at 213 and pitch at 214, the same layout as
  // a template's pose record.
  in[2 * kFaceShapeLandmarkCount] = yaw;
  in[2 * kFaceShapeLandmarkCount + 1] = 0;
  in[2 * kFaceShapeLandmarkCount + 2] = pitch;
  if (interpreter_->runSession(session_) != Tavro::kNoError) {
    BELLIS_LOGE("FaceShapeFeatureExtractor Inference failed, the network did not run\n");
    return -1;
  }
  const float* out = output_->host<float>();
  // Copied out, because the tensor's memory belongs to the session and the next run writes to it.
  descriptor.assign(out, out + kFaceShapeDescriptorLength);
  return 0;
}

// ---- FaceTemplates

FaceTemplates::FaceTemplates()
    : descriptors_(static_cast<size_t>(kTemplateCount) * kFaceShapeDescriptorLength, 0.0f),
      landmarks_(static_cast<size_t>(kTemplateCount) * kFaceShapeLandmarkCount * 2, 0.0f),
      poses_(static_cast<size_t>(kTemplateCount) * kPoseValues, 0.0f) {}

int FaceTemplates::Load(const std::string& descriptor_path, const std::string& landmark_path,
                        const std::string& pose_path) {
  // Cleared before reading, so after a failed reload FindNearest returns nothing, even though the
  // older arrays are still held.
  loaded_ = false;
  std::vector<float> descriptors;
  std::vector<float> landmarks;
  std::vector<float> poses;
  const size_t count = static_cast<size_t>(template_count_);
  // The files are read into local vectors and moved into the members once all three are good, so
  // records of different loads never mix. The first failure ends the loop and gives the status.
  for (auto [path, values, out] :
       {std::tuple{&descriptor_path, count * descriptor_length_, &descriptors},
        std::tuple{&landmark_path, count * landmark_count_ * 2, &landmarks},
        std::tuple{&pose_path, count * kPoseValues, &poses}}) {
    if (const int status = ReadFloats(*path, values, *out); status != kLoadOk) return status;
  }
  descriptors_ = std::move(descriptors);
  landmarks_ = std::move(landmarks);
  poses_ = std::move(poses);
  loaded_ = true;
  return kLoadOk;
}

// Goes through every template, skips those outside the pose window and keeps the smallest
// Euclidean distance between descriptors.
std::vector<float> FaceTemplates::FindNearest(const std::vector<float>& descriptor, float pitch,
                                              float yaw, std::vector<Vec2>& landmarks) const {
  if (!loaded_) return {};
  int best = -1;
  double best_distance = std::numeric_limits<double>::infinity();
  // A descriptor shorter than 64 is compared over its own length; with an empty one all distances
  // are 0 and the first template in the window wins.
  const size_t length = std::min(descriptor.size(), static_cast<size_t>(descriptor_length_));
  for (int i = 0; i < template_count_; ++i) {
    const float* pose = &poses_[static_cast<size_t>(i) * kPoseValues];
    // Both angles must be within 0.02: for an asked pitch of 0.10, a template at 0.11 is kept and
    // one at 0.13 is skipped.
    if (std::abs(static_cast<double>(pitch) - pose[kPosePitch]) > kPoseWindow ||
        std::abs(static_cast<double>(yaw) - pose[kPoseYaw]) > kPoseWindow) {
      continue;
    }
    const float* d = &descriptors_[static_cast<size_t>(i) * descriptor_length_];
    float sum = 0;
    for (size_t j = 0; j < length; ++j) sum += (descriptor[j] - d[j]) * (descriptor[j] - d[j]);
    const double distance = std::sqrt(sum);
    // The first candidate is taken whatever its distance; after that a strict comparison lets the
    // lower index win a tie.
    if (best < 0 || distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  const int chosen = best < 0 ? 0 : best;
  const float* points = &landmarks_[static_cast<size_t>(chosen) * landmark_count_ * 2];
  landmarks.resize(landmark_count_);
  for (int i = 0; i < landmark_count_; ++i) landmarks[i] = {points[2 * i], points[2 * i + 1]};
  // With no candidate the caller gets its own angles back beside template 0's landmarks, so equal
  // angles do not prove a match.
  if (best < 0) return {pitch, yaw};
  const float* pose = &poses_[static_cast<size_t>(best) * kPoseValues];
  // Swaps the stored order: the record has yaw first, the result has pitch first.
  return {pose[kPosePitch], pose[kPoseYaw]};
}

}  // namespace bellis::algorithm
