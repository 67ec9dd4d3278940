/*
 * Answers questions about the running process and hashes text, mostly by passing the work to the
 * platform, file and MD5 helpers.
 */
#include "effects/base/platform_utils.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/md5.h"
#include "os/files.h"
#include "platform/device_info.h"
#include "platform/settings.h"

namespace bellis {

std::string BellisUtilsApple::rootCacheDirt() { return os::CachesDirectory(); }

std::string BellisUtilsApple::bundlePath() {
  Dl_info info{};
  // Looking up this function's own address finds the binary it was linked into, which may be a
  // shared library rather than the executable.
  if (dladdr(reinterpret_cast<const void*>(&BellisUtilsApple::bundlePath), &info) == 0 ||
      info.dli_fname == nullptr) {
    return {};
  }
  std::error_code error;
  // Resolves symbolic links; the error overload turns a failure into an empty result instead of an
  // exception.
  const auto path = std::filesystem::canonical(info.dli_fname, error);
  return error ? std::string() : path.parent_path().string();
}

std::string BellisUtilsApple::MD5String(std::string_view text) {
  // Without a NUL, find gives npos and min keeps the whole text; "ab\0cd" is hashed as "ab".
  text = text.substr(0, std::min(text.size(), text.find('\0')));
  return avbase::Md5Hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::optional<std::string> BellisUtilsApple::getObjectFromInfoPlistWithKey(std::string_view key) {
  if (key.empty()) return std::nullopt;
  if (key == "CFBundleIdentifier" || key == "CFBundleDisplayName" || key == "CFBundleName") {
    const auto name = platform::ExecutablePath().filename().string();
    if (name.empty()) return std::nullopt;
    return name;
  }
  if (key == "CFBundleShortVersionString" || key == "CFBundleVersion") {
    return platform::ReadUserDefault(key);
  }
  return std::nullopt;
}

}  // namespace bellis

namespace avbase {

std::string MD5Digest(const void* data, size_t length) {
  const auto digest = Md5(std::span(static_cast<const uint8_t*>(data), length));
  // Empty means the digest failed; the raw bytes may contain NULs, so the size is passed along.
  if (!digest) return {};
  return std::string(reinterpret_cast<const char*>(digest->data()), digest->size());
}

}  // namespace avbase
