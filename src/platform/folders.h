// Folders in which read-only resources that come with the library may be installed: the user's
// data folder, then those of XDG_DATA_DIRS (/usr/local/share and /usr/share when unset). The
// user's data and cache folders themselves are os::DataDirectory and os::CachesDirectory. Any
// thread.

#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Each candidate folder followed by `name` and a slash, in search order, whether it exists or not.
std::vector<std::string> ResourceDirectories(std::string_view name);

// The first of ResourceDirectories(name) that exists, or an empty string.
std::string FindResourceDirectory(std::string_view name);

}  // namespace platform
