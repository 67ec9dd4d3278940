// Small values that outlive the process, as files of mode 0600 in the user's data directory. Keys
// and names are the library's own and become file names. Callable from any thread.

#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// User defaults belong to one application, which is told by the name of its executable.
std::optional<std::string> ReadUserDefault(std::string_view key);
bool WriteUserDefault(std::string_view key, std::string_view value);

// A keychain item is shared by all of the user's applications. If there is none yet, it is made
// with `create`, under a file lock so that two processes agree. One that cannot be stored is still
// returned.
std::string ReadOrCreateKeychainItem(std::string_view service, std::string_view account,
                                     const std::function<std::string()>& create);

}  // namespace platform
