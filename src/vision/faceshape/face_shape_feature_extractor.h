// The two members of the automatic face-shape estimation that know reference faces: a small
// network that turns a face's 106 normalised landmarks and head pose into a 64-value shape
// descriptor, and the store of reference faces (descriptor, landmarks and pose of each) with the
// search for the one nearest to a descriptor at nearly the same pose.
//
// Model and template files are downloaded: both are checked before use, and a damaged, short or
// missing file makes initialisation fail cleanly. Both belong to one thread at a time (the
// automatic face shape's task thread).

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "effects/base/types.h"

namespace Tavro {
class Interpreter;
class Session;
class Tensor;
}  // namespace Tavro

namespace bellis::algorithm {

inline constexpr int kFaceShapeInputCount = 215;  // 106 (x, y) pairs, yaw, 0, pitch
inline constexpr int kFaceShapeDescriptorLength = 64;
inline constexpr int kFaceShapeLandmarkCount = 106;

class FaceShapeFeatureExtractor {
 public:
  FaceShapeFeatureExtractor() = default;
  ~FaceShapeFeatureExtractor();
  FaceShapeFeatureExtractor(const FaceShapeFeatureExtractor&) = delete;
  FaceShapeFeatureExtractor& operator=(const FaceShapeFeatureExtractor&) = delete;

  // 0; -1 when the model cannot be created or does not run; -2 when its input does not take 215
  // floats or its output does not give 64.
  int Init(const std::string& model_path);
  // Why Init refused the network file before reading it (it has no digest, or its bytes do not
  // match it); empty when it did not.
  const std::string& Refusal() const { return refusal_; }
  // 0; -1 without a network or when it fails to run; -2 unless there are 106 points.
  int Inference(const std::vector<Vec2>& points, std::vector<float>& descriptor, float pitch,
                float yaw);

 private:
  void Release();
  // The single-thread CPU session at high precision, its input resized to one face.
  void OpenSession();
  // Whether the session has float input and output tensors of the expected sizes.
  bool TensorsUsable() const;

  std::shared_ptr<Tavro::Interpreter> interpreter_;
  Tavro::Session* session_ = nullptr;
  Tavro::Tensor* input_ = nullptr;
  Tavro::Tensor* output_ = nullptr;
  std::string refusal_;
};

// The reference faces: three raw little-endian float32 files of 1188 records each, no header.
class FaceTemplates {
 public:
  static constexpr int kTemplateCount = 1188;
  // The landmarks of a template are pixels of a frame of this side.
  static constexpr float kFrameSide = 512.0f;
  // Templates farther than this from the asked pitch or yaw (radians) are not considered.
  static constexpr double kPoseWindow = 0.02;

  FaceTemplates();

  // 0; 1 when a file cannot be opened, 2 when one holds fewer than 1188 records, 3 when one holds
  // a value that is not finite. Nothing is kept from a failed load.
  int Load(const std::string& descriptor_path, const std::string& landmark_path,
           const std::string& pose_path);
  bool IsLoaded() const { return loaded_; }

  // The nearest template among those within the pose window: its 106 landmarks go to
  // `landmarks`, and its (pitch, yaw) is returned. When none is within the window, template 0's
  // landmarks with the given (pitch, yaw). Nothing (empty) before a successful load.
  std::vector<float> FindNearest(const std::vector<float>& descriptor, float pitch, float yaw,
                                 std::vector<Vec2>& landmarks) const;

 private:
  int32_t descriptor_length_ = kFaceShapeDescriptorLength;
  int32_t template_count_ = kTemplateCount;
  int32_t landmark_count_ = kFaceShapeLandmarkCount;
  std::vector<float> descriptors_;  // count x 64
  std::vector<float> landmarks_;    // count x 106 x 2
  std::vector<float> poses_;        // count x (yaw, unused angle, pitch)
  bool loaded_ = false;
};

}  // namespace bellis::algorithm
