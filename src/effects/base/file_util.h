// Finds and reads the engine's resource files and folders. A relative path is looked up under the
// search roots in order, then under the default root (the registry's resource root). Absolute paths
// are used as they stand. Owned by the engine; any thread once set up.

#pragma once

#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "effects/base/image.h"
#include "effects/base/ref.h"

namespace bellis {

class FileUtil : public Ref {
 public:
  // The open mode of OpenStream for reading.
  static constexpr int kModeRead = 8;
  // The largest text ReadText gives: a package's description is a few kilobytes, and a parsed
  // document takes about ten times its text.
  static constexpr size_t kMaxTextBytes = size_t{4} << 20;

  // Puts `path` with "/" appended first among the search roots; a relative one is taken from the
  // current folder now, so that the full paths it gives are absolute and stay so when they are
  // resolved again.
  void SetSearchRoot(const std::string& path);

  // An absolute path as it is; a relative one under the first search root that holds it, else
  // under the resource root, or under the first search root when there is no resource root.
  std::string GetFullPath(const std::string& path) const;
  bool Exists(const std::string& path) const;
  // The whole file; empty when it cannot be opened or read, or is not a regular file, or holds
  // more than kMaxTextBytes (which is logged with the limit). `why`, when given, then says which
  // ("larger than the limit of 4 MiB"), or is left empty for a file that is missing or empty.
  std::string ReadText(const std::string& path, std::string* why = nullptr) const;
  // Null when the file cannot be opened, is not a regular file, or `mode` is not kModeRead.
  std::unique_ptr<std::istream> OpenStream(const std::string& path, int mode) const;
  // An image over the file, not yet decoded; empty when it is not a regular file.
  SharedRef<Image> LoadImage(const std::string& path) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> search_roots_;
};

}  // namespace bellis
