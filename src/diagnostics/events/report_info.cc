#include "diagnostics/events/report_info.h"

#include "base/uuid.h"
#include "core/common_params.h"
#include "os/thread.h"
#include "platform/device_info.h"
#include "platform/gl/egl_context.h"
#include "platform/settings.h"

namespace diagnostics {
namespace {

using Info = ZorvLiveEventReportInfoUtils;

constexpr char kDeviceIdKey[] = "ZorvLiveEventReportUUIDKEY";
constexpr char kKeychainService[] = "nexo.livepusher.device";

}  // namespace

float ZorvLiveEventReportHardwareInfo::getCurrentCPU() { return platform::ProcessCpuPercent(); }

float ZorvLiveEventReportHardwareInfo::getCurrentMemoryUsed() {
  return static_cast<float>(platform::ProcessResidentBytes()) / (1024 * 1024);
}

std::string Info::generateUUID() {
  std::string uuid = rtc::CreateUuid();
  std::erase(uuid, '-');
  return uuid;
}

std::string Info::getPhoneUUID() {
  std::string id = platform::ReadUserDefault(kDeviceIdKey).value_or("");
  if (!id.empty()) return id;
  id = platform::ReadOrCreateKeychainItem(kKeychainService, "uuid", rtc::CreateUuid);
  platform::WriteUserDefault(kDeviceIdKey, id);
  return id;
}

std::string TerminalTypeOfModel(std::string_view model) {
  if (model.find("iPhone") != model.npos) return "phone";
  return model.find("iPad") != model.npos ? "pad" : "phone";
}

std::string Info::getTerminalType() { return TerminalTypeOfModel(getDeviceBrand()); }

std::string Info::getDeviceModel() { return platform::MachineModel(); }

std::string Info::getDeviceBrand() {
  static const std::string brand = platform::DeviceProductName();
  return brand;
}

std::string Info::getDeviceManufactor() { return platform::DeviceVendor(); }
std::string Info::getSystemName() { return platform::SystemName(); }
std::string Info::getSystemVersion() { return platform::SystemVersion(); }

std::string Info::getCPUType() {
  const std::string machine = platform::MachineModel();
  if (machine == "x86_64") return machine;
  if (machine == "aarch64") return "ARM64";
  if (machine.starts_with("arm")) return "ARM";
  return machine.ends_with("86") ? "x86" : "unSupport";
}

std::string Info::getOpenGLVersion() {
  static const bool available = [] {
    // On a thread of its own, so that the caller's current context stays current.
    bool created = false;
    os::Thread("gl_probe", [&] { created = platform::EglContext::Create() != nullptr; }).Join();
    return created;
  }();
  return available ? "3" : "0";
}

std::string Info::getBundleId() {
  const std::string id = avcore::CommonParams::GetInstance().GetAppId();
  return id.empty() ? platform::ExecutablePath().filename().string() : id;
}

std::string Info::getAppVersion() { return avcore::CommonParams::GetInstance().GetAppVersion(); }

std::string ZorvLiveDeviceInfo::getOSName() { return Info::getSystemName(); }
std::string ZorvLiveDeviceInfo::getOSVersion() { return Info::getSystemVersion(); }
std::string ZorvLiveDeviceInfo::getDeviceModelName() { return Info::getDeviceModel(); }

ReportParams Info::getCommomProperties() {
  return {{"unique_id", generateUUID()},  {"device_id", getPhoneUUID()}, {"app_id", getBundleId()},
          {"app_n", getAppDisplayName()}, {"app_v", getAppVersion()},    {"osn", getSystemName()},
          {"osv", getSystemVersion()},    {"brand", getDeviceBrand()},   {"den", getDeviceModel()}};
}

}  // namespace diagnostics
