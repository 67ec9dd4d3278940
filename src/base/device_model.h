#pragma once

#include <string_view>

namespace rtc {

// Tells the model of the device from the kernel's machine string. Any thread.
class RTCDevice {
 public:
  static constexpr int kUnknownType = 0;
  // The two models whose audio session needs a lower rate and longer buffers.
  static constexpr int kIphone4S = 6;
  static constexpr int kIphone6SPlus = 16;

  static int deviceType();
  static int DeviceTypeForMachine(std::string_view machine);
  // "Unknown" for a type without a name.
  static std::string_view stringForDeviceType(int type);

  // The first two numbers of the system's release: "12.4.1" gives 12.4.
  static double currentDeviceSystemVersion();
  static bool isIOS9OrLater() { return currentDeviceSystemVersion() >= 9.0; }
  static bool isIOS11OrLater() { return currentDeviceSystemVersion() >= 11.0; }
};

}  // namespace rtc
