// What belongs to the process rather than to one pusher. Any thread may call.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nexo/export.h"

namespace nexo {

enum class NexoLogLevel {
  kVerbose = 1,
  kDebug = 2,
  kInfo = 3,
  kWarning = 4,
  kError = 5,
  kNone = 6
};

// Each is "host" or "host:port". All but the time servers are reached over HTTPS. A service without
// a host is never contacted, nor is one given something else, such as a URL: `setServiceHosts` logs
// an error for it.
struct NexoServiceHosts {
  // Tunes the library for the device. Asked once, when the first pusher is initialised.
  std::string configuration = {};
  // Takes a report of each call, event and error, and statistics every two seconds of a push.
  std::string events = {};
  // NTP servers, by which the expiry of a signed push URL is judged. A file "ntp.hosts" beside the
  // executable, with one on each line, replaces them.
  std::vector<std::string> timeServers = {};
  // Takes the reports of `setCrashCaptureEnabled`, which otherwise stay in the cache directory.
  std::string crashReports = {};

  // A PEM file of the authorities to trust in place of the system's.
  std::string caFile = {};
};

enum class NexoAppEvent {
  kWillEnterForeground,
  kDidBecomeActive,
  kWillResignActive,
  kDidEnterBackground,
  kWillTerminate,
  kSignificantTimeChange,
};

struct NexoSDKInfo {
  std::string version;
  std::string revision;
  std::string buildNumber;
  std::string buildTime;  // YYMMDDhhmmss, UTC.
};

class NEXO_EXPORT NexoLiveBase {
 public:
  NexoLiveBase() = delete;

  static NexoSDKInfo getSDKInfo();
  // The wall clock that media is stamped with.
  static int64_t nowMicros();

  // Nothing is logged until the console or a path is set. The level starts at `kInfo`. Stream keys
  // never reach the log.
  static void setLogLevel(NexoLogLevel level);
  // The console is standard error.
  static void setConsoleEnable(bool enabled);
  // Keeps a ring of five files below `directory`, each of at most `maxPartFileSizeInKB` KiB. False
  // if that cannot be created or written, or the size is below 1.
  static bool setLogPath(const std::string& directory, int maxPartFileSizeInKB = 10240);

  // Set these three before the first pusher is initialised. The name is at first the executable's.
  static void setAppInfo(const std::string& name, const std::string& version);
  static void setServiceHosts(const NexoServiceHosts& hosts);
  // While a pusher is initialised, a crash with this library in its stack leaves a report before it
  // goes on to the application's own handler. Off unless this or the remote configuration says so.
  // Both are read as each pusher is initialised: one that captures keeps doing so until it is gone.
  static void setCrashCaptureEnabled(bool enabled);

  // Tells the library of a change in the application's life. Until then it counts as active.
  static void notifyAppEvent(NexoAppEvent event);
};

class NEXO_EXPORT NexoLivePusherHardwareInfo {
 public:
  NexoLivePusherHardwareInfo() = delete;

  static std::string getAPPName();
  // Of the process since the previous call, in percent of one core.
  static float getCurrentCPU();
  // Resident, in MiB.
  static float getCurrentMemoryUsed();
};

}  // namespace nexo
