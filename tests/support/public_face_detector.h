// The aai face detector with the public face networks behind it, as the effects engine makes it
// when the networks are there, and photographs as its RGB images.

#pragma once

#include <cstdint>
#include <string>

#include "inference/aai/face/aai_face.h"
#include "inference/networks/face_backend.h"
#include "support/photographs.h"
#include "support/public_networks.h"

namespace nexo::test {

class PublicFaceDetector {
 public:
  // The short-range detector and the mesh network; context() is null, error() says why, when
  // they cannot be loaded.
  explicit PublicFaceDetector(int max_faces = 4) {
    networks::FaceFinderOptions options;
    options.detector_path = nexo::testing::publicNetworkPath("face_detection_short_range");
    options.landmark_path = nexo::testing::publicNetworkPath("face_landmark");
    if (!networks_.load(options, &error_)) return;
    aai_face_detector_config config{};
    config.max_faces = max_faces;
    const aai_face_backend backend = networks_.backend();
    context_ = aai_face_create_detector_context_with_backend(&config, &backend);
    if (context_ == nullptr) error_ = "the detector refuses the public networks' backend";
  }
  ~PublicFaceDetector() {
    if (context_ != nullptr) aai_face_destroy_detector_context(&context_);
  }
  PublicFaceDetector(const PublicFaceDetector&) = delete;
  PublicFaceDetector& operator=(const PublicFaceDetector&) = delete;

  aai_face_detector_context* context() const { return context_; }
  const std::string& error() const { return error_; }

 private:
  networks::FaceBackend networks_;
  aai_face_detector_context* context_ = nullptr;
  std::string error_;
};

// The photograph's pixels as an RGB image, read in place: valid while the photograph lives.
inline aai_matrix RgbImage(const Photograph& photo) {
  aai_matrix image{};
  aai_image_init(&image, photo.width, photo.height, AAI_FORMAT_RGB);
  image.data = const_cast<uint8_t*>(photo.rgb.data());
  image.stride = static_cast<uint64_t>(photo.width) * 3;
  return image;
}

}  // namespace nexo::test
