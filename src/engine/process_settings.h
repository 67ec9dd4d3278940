// What all engines of a process share. Any thread may call, with or without an engine.

#pragma once

#include <map>
#include <string>

namespace engine {

std::string GetSdkVersion();

// Ends with a slash, and is created if need be. Empty if the user has no home.
std::string GetCacheDir();

// Loads the cached remote configuration and asks for a fresh one. Only the first call acts; it
// waits briefly if there is no cache.
void InitCloudConfig();

void SetCommonParams(std::map<std::string, std::string> params);
void SetCommonParamsCacheDir(const std::string& path);

// The level is an `rtc::LoggingSeverity`, at first `LS_INFO`.
void SetLogLevel(int level);
void SetConsoleEnabled(bool enabled);
// Has no effect on a log file that is open already.
void SetLogPath(const std::string& path, int max_part_kb);

// Held by each engine. The log file is closed with the last of them, and a new one is begun when
// another follows.
class LogFileLease {
 public:
  LogFileLease();
  ~LogFileLease();

  LogFileLease(const LogFileLease&) = delete;
  LogFileLease& operator=(const LogFileLease&) = delete;
};

}  // namespace engine
