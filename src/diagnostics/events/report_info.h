// The facts about device, application and process that event reports carry. Any thread may call.

#pragma once

#include <map>
#include <string>
#include <string_view>

namespace diagnostics {

using ReportParams = std::map<std::string, std::string>;

struct ZorvLiveEventReportHardwareInfo {
  static float getCurrentCPU();                     // Percent of one core.
  static float getCurrentMemoryUsed();              // Resident MiB.
  static float getCurrentElectric() { return -1; }  // The battery is not monitored.
};

struct ZorvLiveEventReportInfoUtils {
  // 32 hexadecimal digits.
  static std::string generateUUID();
  // A random identifier that is made once and kept in the user's files. It is derived from nothing.
  static std::string getPhoneUUID();

  // "pad" when the device's product name tells of a tablet, else "phone": the service knows only
  // these two.
  static std::string getTerminalType();
  static std::string getDeviceModel();
  // The device's product name, read once.
  static std::string getDeviceBrand();
  static std::string getDeviceManufactor();
  static std::string getSystemName();
  static std::string getSystemVersion();
  static std::string getCPUType();
  // "3" or "0". The first call makes a context to find out.
  static std::string getOpenGLVersion();

  // What the application has said it is, or else the name of its executable.
  static std::string getBundleId();
  static std::string getAppDisplayName() { return getBundleId(); }
  static std::string getAppVersion();

  static ReportParams getCommomProperties();
};

// The system as the application facade describes it.
struct ZorvLiveDeviceInfo {
  static std::string getOSName();
  static std::string getOSVersion();
  // As `ZorvLiveEventReportInfoUtils::getDeviceModel`.
  static std::string getDeviceModelName();
};

// The terminal type of a device with this product name.
std::string TerminalTypeOfModel(std::string_view model);

}  // namespace diagnostics
