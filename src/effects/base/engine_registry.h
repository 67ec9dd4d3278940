// Process-wide facts that every engine shares: where the built-in resources lie and where the
// network runtimes keep their model caches. Set by the application before it makes an engine;
// any thread. An engine configured with a root of its own looks there first and never changes
// the process-wide root.

#pragma once

#include <mutex>
#include <string>

namespace bellis {

class EngineRegistry {
 public:
  // The built-in lookup images, relative to a resource root.
  static constexpr const char* kLookupsFolder = "bellis_res/lookups/";

  static EngineRegistry& GetInstance();

  // The folder that holds "bellis_res/..."; stored with a trailing "/". Empty until set.
  void SetResourceRoot(const std::string& path);
  std::string GetResourceRoot() const;
  // The root followed by "bellis_res/lookups/".
  std::string GetLookupsPath() const;
  // The root followed by "bellis_res/makeup"; empty when no root is set.
  std::string GetMakeupPath() const;

  // Defaults to the user's cache folder (BellisUtilsApple::rootCacheDirt) followed by "bellis/".
  void SetCacheDir(const std::string& path);
  std::string GetCacheDir() const;

 private:
  EngineRegistry() = default;

  mutable std::mutex mutex_;
  std::string resource_root_;
  std::string cache_dir_;
};

}  // namespace bellis
