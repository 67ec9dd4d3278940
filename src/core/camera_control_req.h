#pragma once

#include <cstdint>

namespace avcore {

// One request from the engine to the camera.
struct CameraControlReq {
  enum class Type : int32_t {
    kSwitchCamera = 0,
    kAutoFocus = 1,     // `flag`: on or off.
    kFocusAtPoint = 2,  // (`x`, `y`), then auto-focus as `flag` says.
    kZoom = 3,          // `x`: the factor.
    kTorch = 4,         // `flag`: on or off.
    kExposure = 5,      // `x`: the exposure.
  };

  Type type = Type::kSwitchCamera;
  float x = 0;
  float y = 0;
  bool flag = false;
};

}  // namespace avcore
