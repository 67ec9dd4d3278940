#pragma once

// Where the build put the public trained networks, for the tests that need them. A missing
// network fails the calling test, since a build that could not fetch them would otherwise pass
// without ever running them; only when the build's fetch was switched off on purpose is the test
// skipped instead. Either way the call returns an empty path and the test should return:
//
//   const std::string path = nexo::testing::publicNetworkPath("face_landmark");
//   if (path.empty()) return;

#include <string>

namespace nexo::testing {

// bellis_res/models/public/NAME.tavro, the converted network (NAME as in that folder).
std::string publicNetworkPath(const std::string& name);

// The fetched TensorFlow Lite file NAME.tflite (the segmentation networks' too).
std::string publicNetworkSource(const std::string& name);

}  // namespace nexo::testing
