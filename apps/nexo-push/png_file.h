#pragma once

#include <cstdio>
#include <string>

#include "nexo/media.h"

namespace push_app {

struct PictureSize {
  int width = 0;
  int height = 0;
};

// The picture's size. Throws `BadInput` unless the whole file decodes. The file is opened once and
// judged as it was opened.
PictureSize CheckPng(const std::string& path);
// The same of a file opened for reading, named `path` in what it throws.
PictureSize CheckPng(std::FILE* file, const std::string& path);

// Empty once written; otherwise why the file could not be.
[[nodiscard]] std::string WritePng(const std::string& path, const nexo::NexoImage& image);

}  // namespace push_app
