/*
 * Keeps each value in a file of its own: defaults under the executable's name, keychain items
 * under their service. Defaults are read and replaced directly, while a keychain item is looked
 * up, and made if missing, under a lock on its service's directory.
 */
#include "platform/settings.h"

#include <fcntl.h>
#include <sys/file.h>

#include <filesystem>

#include "base/logging.h"
#include "os/file_descriptor.h"
#include "os/files.h"
#include "platform/device_info.h"

namespace platform {
namespace {

std::filesystem::path Root() { return os::DataDirectory() + "nexo"; }

std::filesystem::path UserDefaultPath(std::string_view key) {
  return Root() / "defaults" / ExecutablePath().filename() / key;
}

}  // namespace

std::optional<std::string> ReadUserDefault(std::string_view key) {
  return os::ReadFile(UserDefaultPath(key));
}

bool WriteUserDefault(std::string_view key, std::string_view value) {
  return os::ReplaceFile(UserDefaultPath(key), value);
}

std::string ReadOrCreateKeychainItem(std::string_view service, std::string_view account,
                                     const std::function<std::string()>& create) {
  const std::filesystem::path directory = Root() / "keychain" / service;
  os::MakeDirectories(directory, 0700);
  const os::FileDescriptor lock(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Waits for other holders, and again if a signal interrupts. The lock lasts until return, so it
  // covers the lookup, `create` and the write.
  if (lock.valid()) TEMP_FAILURE_RETRY(flock(lock.get(), LOCK_EX));

  std::string value = os::ReadFile(directory / account).value_or("");
  // An empty file counts as no item.
  if (!value.empty()) return value;
  value = create();
  if (!os::ReplaceFile(directory / account, value)) {
    NEXO_LOG(LS_WARNING) << "cannot store a keychain item in " << directory;
  }
  return value;
}

}  // namespace platform
