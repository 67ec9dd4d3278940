#pragma once

#include <memory>
#include <string>

namespace avbase::crash {
class CrashSDKProxy;
}

namespace avcore {

// Keeps crash handling installed for as long as its engine lives, if that is switched on, and tells
// of it by business events. One thread at a time.
class CrashManager {
 public:
  // For the process; any thread. The remote configuration overrides the switch, which starts off.
  static void SetEnabledByDefault(bool enabled);
  // "host" or "host:port". Without one, reports stay on disk.
  static void SetUploadHost(std::string host);

  CrashManager();
  ~CrashManager();

  void Init();

 private:
  std::unique_ptr<avbase::crash::CrashSDKProxy> proxy_;
};

}  // namespace avcore
