// Writes small zip archives for tests, entry names as given (hostile ones included).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace drover::test {

struct ZipEntry {
  std::string name;  // A trailing "/" makes a directory entry.
  std::string data;
  // The external attributes; (S_IFLNK | 0777) << 16 makes a symbolic link to `data` for the
  // archivers that honour them.
  unsigned long external_attributes = 0;
};

// Stored (uncompressed) entries keep the data findable in the archive's bytes.
void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries, bool stored = false);

}  // namespace drover::test
