// Cameras without hardware, paced by the process clock.

#pragma once

#include <memory>
#include <string>

#include "platform/camera/camera.h"

namespace platform {

// Both log the reason and return null if they cannot be opened; then `failure`, if given, says why.
std::unique_ptr<Camera> OpenPatternCamera(const CameraMode& mode, std::string* failure = nullptr);
// The file camera reads the file's I420 and hands it on laid out as `layout`.
std::unique_ptr<Camera> OpenFileCamera(const std::string& y4m_path,
                                       PictureLayout layout = PictureLayout::kI420,
                                       std::string* failure = nullptr);

}  // namespace platform
