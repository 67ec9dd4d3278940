#include "platform/camera/camera.h"

#include <cstdlib>
#include <string_view>

#include "platform/camera/simulated_cameras.h"
#include "platform/camera/v4l2_camera.h"

namespace platform {
namespace {

// Lets a measurement or a test play a clip through the road of an NV12 camera without one.
PictureLayout FileCameraLayout() {
  const char* const nv12 = std::getenv("NEXO_FILE_CAMERA_NV12");
  return nv12 != nullptr && std::string_view(nv12) == "1" ? PictureLayout::kNv12
                                                          : PictureLayout::kI420;
}

}  // namespace

std::unique_ptr<Camera> OpenCamera(const std::string& name, const CameraMode& wanted,
                                   std::string* failure) {
  if (name == "pattern") return OpenPatternCamera(wanted, failure);
  if (name.ends_with(".y4m")) return OpenFileCamera(name, FileCameraLayout(), failure);
  return OpenV4l2Camera(name, wanted, failure);
}

}  // namespace platform
