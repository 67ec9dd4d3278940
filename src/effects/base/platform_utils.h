// Small facilities of the engine over the platform layer: folders, the MD5 text of a string and
// the application's own facts. Any thread; nothing here keeps state.

#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bellis {

class BellisUtilsApple {
 public:
  // The user's cache folder, with a trailing "/" (it may not exist yet).
  static std::string rootCacheDirt();
  // The folder of the binary that holds the effects engine.
  static std::string bundlePath();
  // 32 lowercase hexadecimal digits of the MD5 of the text up to its first NUL.
  static std::string MD5String(std::string_view text);
  // The application's facts: "CFBundleIdentifier" and "CFBundleDisplayName" give the name of the
  // executable, "CFBundleShortVersionString" and "CFBundleVersion" the settings of those names.
  // Nothing for an empty or unknown key.
  static std::optional<std::string> getObjectFromInfoPlistWithKey(std::string_view key);
};

// A second face of the same three facilities, for hosts that know it by this name.
class OmniUtilsApple {
 public:
  static std::string RootCacheDirt() { return BellisUtilsApple::rootCacheDirt(); }
  static std::string bundlePath() { return BellisUtilsApple::bundlePath(); }
  static std::string MD5String(std::string_view text) { return BellisUtilsApple::MD5String(text); }
};

}  // namespace bellis

namespace avbase {

// The 16 raw bytes of the MD5 of exactly `length` bytes.
std::string MD5Digest(const void* data, size_t length);

}  // namespace avbase
