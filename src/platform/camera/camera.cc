#include "platform/camera/camera.h"

#include "platform/camera/simulated_cameras.h"
#include "platform/camera/v4l2_camera.h"

namespace platform {

std::unique_ptr<Camera> OpenCamera(const std::string& name, const CameraMode& wanted,
                                   std::string* failure) {
  if (name == "pattern") return OpenPatternCamera(wanted, failure);
  if (name.ends_with(".y4m")) return OpenFileCamera(name, failure);
  return OpenV4l2Camera(name, wanted, failure);
}

}  // namespace platform
