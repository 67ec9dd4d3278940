#include "platform/camera/camera.h"

#include "platform/camera/simulated_cameras.h"
#include "platform/camera/v4l2_camera.h"

namespace platform {

std::unique_ptr<Camera> OpenCamera(const std::string& name, const CameraMode& wanted) {
  if (name == "pattern") return OpenPatternCamera(wanted);
  if (name.ends_with(".y4m")) return OpenFileCamera(name);
  return OpenV4l2Camera(name, wanted);
}

}  // namespace platform
