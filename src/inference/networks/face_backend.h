#pragma once

// The public face networks behind the aai face detector: a face finder that fills the
// detector's records, handed to it as its backend (aai itself knows nothing of these networks).
// Each face's 106 landmarks and 134-point extension come from the mesh by the table of
// face_layout.cc; every landmark's score, its visibility, is the mesh network's presence, but that
// of 84 is 0 while the mouth is open and those of 104 and 105 (the pupils) while that eye is
// closed, for the detector's action bits to carry; the 40-point extension (the irises, which the
// mesh lacks) is a circle about each eye's centre, of 0.22 of the eye's width, with scores 0, for
// the makeup's iris fit to measure. Used by one thread at a time.

#include <cstdint>
#include <string>
#include <vector>

#include "inference/aai/face/aai_face.h"
#include "inference/networks/face_finder.h"

namespace nexo::networks {

class FaceBackend {
 public:
  bool load(const FaceFinderOptions& options, std::string* error) {
    return finder_.load(options, error);
  }
  // Valid while this object lives.
  aai_face_backend backend() { return aai_face_backend{this, &FaceBackend::Process}; }

  FaceFinder& finder() { return finder_; }

  // One face's record from its mesh.
  static void fill(const FoundFace& face, bool want_40, bool want_134, aai_face_record* record);

 private:
  static int32_t Process(void* self, const aai_matrix* image, int32_t want_40, int32_t want_134,
                         aai_face_record* faces, int32_t capacity, int32_t* count);

  FaceFinder finder_;
  std::vector<FoundFace> found_;
};

}  // namespace nexo::networks
