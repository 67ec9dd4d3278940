// Cameras without hardware, paced by the process clock.

#pragma once

#include <memory>
#include <string>

#include "platform/camera/camera.h"

namespace platform {

// Both log the reason and return null if they cannot be opened.
std::unique_ptr<Camera> OpenPatternCamera(const CameraMode& mode);
std::unique_ptr<Camera> OpenFileCamera(const std::string& y4m_path);

}  // namespace platform
