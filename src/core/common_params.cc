/*
 * Keeps process-wide strings that any thread may read: the application's parameters, to which
 * build facts are added, a log path, and the SDK's settings. A write swaps a whole map under its
 * lock and a read copies one value out, so no caller holds a reference into a map that is being
 * replaced. The build entry doubles as the sign that parameters were set.
 */
#include "core/common_params.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "base/logging.h"
#include "core/build_info.h"
#include "core/string_map_json.h"

namespace avcore {
namespace {

constexpr char kBuildInfoKey[] = "build_info";

std::string BuildInfoJson() {
  const BuildInfo build = GetBuildInfo();
  return ToJsonObject(JsonMembers{{"build_git_hash", build.git_hash},
                                  {"build_id", build.id},
                                  {"build_sdk_type", "none"},
                                  {"build_timestamp", build.timestamp},
                                  {"build_version_code", "none"},
                                  {"build_version_name", build.version}});
}

}  // namespace

void SharedStringMap::Replace(Entries entries) {
  const std::lock_guard lock(mutex_);
  entries_ = std::move(entries);
}

std::string SharedStringMap::Get(const std::string& key) const {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  // The copy is made before the lock is released. A missing key and an empty value look alike to
  // the caller.
  return found == entries_.end() ? std::string() : found->second;
}

CommonParams& CommonParams::GetInstance() {
  static auto* const instance = new CommonParams;  // Read until the last thread has ended.
  return *instance;
}

void CommonParams::SetParams(SharedStringMap::Entries params) {
  if (params.empty()) {
    NEXO_LOG(LS_ERROR) << "params null!!!";
    return;
  }
  // Overwrites an entry of this name from the caller. `IsParamsSet` looks for this key alone, so
  // it must go in before the map is published.
  params[kBuildInfoKey] = BuildInfoJson();
  NEXO_LOG(LS_INFO) << "common params: " << ToJsonObject(params);
  params_.Replace(std::move(params));
}

bool CommonParams::IsParamsSet() const { return !params_.Get(kBuildInfoKey).empty(); }

void CommonParams::SetCacheLogPath(const std::string& path) {
  // This overload does not throw; a failed lookup counts as a missing path. An empty path is
  // refused too, so a path cannot be cleared once set.
  if (std::error_code error; !std::filesystem::exists(path, error)) return;
  NEXO_LOG(LS_INFO) << "set cache log path: " << path;
  const std::lock_guard lock(path_mutex_);
  cache_log_path_ = path;
}

std::string CommonParams::cache_log_path() const {
  const std::lock_guard lock(path_mutex_);
  return cache_log_path_;
}

SDKCommonConfig& SDKCommonConfig::GetInstance() {
  static auto* const instance = new SDKCommonConfig;
  return *instance;
}

}  // namespace avcore
