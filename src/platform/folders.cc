/*
 * Lists the folders where a resource may be installed, the user's own first, and picks the first
 * that exists.
 */
#include "platform/folders.h"

#include <algorithm>
#include <cstdlib>

#include "os/files.h"

namespace platform {

std::vector<std::string> ResourceDirectories(std::string_view name) {
  std::vector<std::string> folders;
  auto add = [&](std::string root) {
    if (root.empty() || root.front() != '/') return;  // Relative entries are ignored, as XDG says.
    folders.push_back(os::WithTrailingSlash(std::move(root)) + std::string(name) + "/");
  };
  add(os::DataDirectory());
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  const std::string list = dirs != nullptr && *dirs != '\0' ? dirs : "/usr/local/share:/usr/share";
  // For "/a:/b", `start` goes 0, 3, 6 and the loop ends past the size of 5. The last entry has no
  // colon, so `min` turns npos into the size.
  for (size_t start = 0; start <= list.size();) {
    const size_t end = std::min(list.find(':', start), list.size());
    add(list.substr(start, end - start));
    start = end + 1;
  }
  return folders;
}

std::string FindResourceDirectory(std::string_view name) {
  for (const auto& folder : ResourceDirectories(name)) {
    if (os::PathExists(folder)) return folder;
  }
  return {};
}

}  // namespace platform
