// Small files, read and written whole. Callable from any thread.

#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace os {

// Nothing if the file cannot be opened or read.
std::optional<std::string> ReadFile(const std::filesystem::path& path);

// Writes a file of mode 0600, creating its parent directories. A reader sees either the old or the
// new contents, and a failure leaves the old ones.
[[nodiscard]] bool ReplaceFile(const std::filesystem::path& path, std::string_view contents);

}  // namespace os
