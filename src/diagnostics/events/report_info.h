// The facts about device, application and process that event reports carry. Any thread may call.

#pragma once

#include <map>
#include <string>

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

  static std::string getTerminalType() {
    return "phone";
  }  // The service knows only this and "pad".
  static std::string getDeviceModel();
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

}  // namespace diagnostics
