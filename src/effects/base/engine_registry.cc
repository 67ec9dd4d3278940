/*
 * Keeps two folder paths behind one mutex and derives the lookup, makeup and default cache paths
 * from them at each call.
 */
#include "effects/base/engine_registry.h"

#include "effects/base/platform_utils.h"

namespace bellis {

EngineRegistry& EngineRegistry::GetInstance() {
  static EngineRegistry* registry = new EngineRegistry;  // Never destroyed: read at exit too.
  return *registry;
}

void EngineRegistry::SetResourceRoot(const std::string& path) {
  std::lock_guard lock(mutex_);
  // "/res" becomes "/res/"; an empty path stays empty, since "/" would make it the file system's
  // root.
  resource_root_ = path.empty() || path.back() == '/' ? path : path + "/";
}

std::string EngineRegistry::GetResourceRoot() const {
  std::lock_guard lock(mutex_);
  return resource_root_;
}

// GetResourceRoot locks the non-recursive mutex itself, so it must not be held here.
std::string EngineRegistry::GetLookupsPath() const { return GetResourceRoot() + kLookupsFolder; }

std::string EngineRegistry::GetMakeupPath() const {
  const std::string root = GetResourceRoot();
  return root.empty() ? std::string() : root + "bellis_res/makeup";
}

void EngineRegistry::SetCacheDir(const std::string& path) {
  std::lock_guard lock(mutex_);
  cache_dir_ = path;
}

std::string EngineRegistry::GetCacheDir() const {
  {
    // The lock ends before the fallback path is built.
    std::lock_guard lock(mutex_);
    if (!cache_dir_.empty()) return cache_dir_;
  }
  return BellisUtilsApple::rootCacheDirt() + "bellis/";
}

}  // namespace bellis
