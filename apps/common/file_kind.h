// How the programs ask the file system about a file named on their command line. A name that it
// refuses, longer than it takes or through a folder that cannot be searched, is an answer with
// the file system's reason ("File name too long"), where the throwing forms of std::filesystem
// end the program.

#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace command_line {

// What is at a path: a kind of file, nothing (`not_found`, with no reason), or the reason the
// file system cannot tell (`none`).
struct FileKind {
  std::filesystem::file_type type = std::filesystem::file_type::none;
  std::string why;

  bool Known() const { return why.empty(); }
  bool Exists() const { return Known() && type != std::filesystem::file_type::not_found; }
  bool Folder() const { return type == std::filesystem::file_type::directory; }
  bool Regular() const { return type == std::filesystem::file_type::regular; }
};

// What is at `path`, links followed.
inline FileKind KindOf(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error && status.type() != std::filesystem::file_type::not_found) {
    return {std::filesystem::file_type::none, error.message()};
  }
  return {status.type(), {}};
}

}  // namespace command_line
