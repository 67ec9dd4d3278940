#pragma once

#include <string>

#include "nexo/media.h"

namespace push_app {

// Throws `BadInput` unless the whole file decodes.
void CheckPng(const std::string& path);

[[nodiscard]] bool WritePng(const std::string& path, const nexo::NexoImage& image);

}  // namespace push_app
