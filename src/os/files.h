// Small files, read and written whole, and directories. Callable from any thread.

#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace os {

// Nothing if the file cannot be opened or read.
std::optional<std::string> ReadFile(const std::filesystem::path& path);

// Why an outside file was not opened.
enum class FileRefusal { kNone, kUnreadable, kNotRegular, kTooLarge };

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// Outside files (downloaded packages, pictures) are opened through these. Anything but a regular
// file, such as a FIFO or a device, is refused without waiting on it, and so is a file of more
// than `max_bytes`. Symbolic links are followed. Null or nothing, with the reason, when refused.
UniqueFile OpenRegularFile(const std::filesystem::path& path, uint64_t max_bytes,
                           FileRefusal* refusal = nullptr);
std::optional<std::string> ReadRegularFile(const std::filesystem::path& path, uint64_t max_bytes,
                                           FileRefusal* refusal = nullptr);

// The same as a stream that seeks, of any size: the file to read, or, for `kReplace`, the file
// created or emptied to be written. What the path names is judged once it is open, so that it
// cannot be swapped for a FIFO between the judging and the opening.
enum class StreamMode { kRead, kReplace };
std::unique_ptr<std::iostream> OpenRegularStream(const std::filesystem::path& path, StreamMode mode,
                                                 FileRefusal* refusal = nullptr);

// Writes a file of mode 0600, creating its parent directories. A reader sees either the old or the
// new contents, and a failure leaves the old ones.
[[nodiscard]] bool ReplaceFile(const std::filesystem::path& path, std::string_view contents);

// The value of HOME, or an empty string.
std::string HomeDirectory();
// The user's folders for files that may be lost, and for files that must be kept. Both end with a
// slash and may not exist yet.
std::string CachesDirectory();
std::string DataDirectory();

bool PathExists(const std::string& path);
bool IsWritable(const std::string& path);

// Creates the directory and its missing parents. Returns whether it then exists.
bool MakeDirectories(const std::string& path, mode_t mode);

// Appends a slash unless there is one.
std::string WithTrailingSlash(std::string path);

}  // namespace os
