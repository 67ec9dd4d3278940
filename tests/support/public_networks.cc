#include "support/public_networks.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace nexo::testing {
namespace {

std::string present(const std::filesystem::path& path) {
  if (std::filesystem::is_regular_file(path)) return path.string();
  if (NEXO_PUBLIC_NETWORKS_FETCH) {
    ADD_FAILURE() << path << " is missing: the build could not fetch or convert the public "
                  << "networks (see the configure step's warning)";
  } else {
    // GTEST_SKIP marks the running test skipped and returns from the function it stands in, which
    // must return void: so it stands in a lambda, and the caller returns on the empty path.
    [&] {
      GTEST_SKIP() << path << " is missing and the build's fetch of the public networks is off";
    }();
  }
  return {};
}

}  // namespace

std::string publicNetworkPath(const std::string& name) {
  return present(std::filesystem::path(NEXO_PUBLIC_MODEL_DIR) / (name + ".tavro"));
}

std::string publicNetworkSource(const std::string& name) {
  return present(std::filesystem::path(NEXO_PUBLIC_NETWORK_DIR) / (name + ".tflite"));
}

}  // namespace nexo::testing
