/*
 * Writes the given entries in order into a new archive through minizip, handing names on unchanged
 * and throwing on failure.
 */
#include "zip_writer.h"

#include <zip.h>

#include <stdexcept>

namespace drover::test {

void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries, bool stored) {
  zipFile archive = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (archive == nullptr) throw std::runtime_error("cannot create " + path);
  for (const auto& entry : entries) {
    zip_fileinfo info{};
    info.external_fa = entry.external_attributes;
    // Method 0 stores the data as it is, and the final 1 asks for zip64 entries.
    if (zipOpenNewFileInZip64(archive, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                              stored ? 0 : Z_DEFLATED, stored ? 0 : Z_DEFAULT_COMPRESSION,
                              1) != ZIP_OK ||
        zipWriteInFileInZip(archive, entry.data.data(), static_cast<unsigned>(entry.data.size())) !=
            ZIP_OK ||
        zipCloseFileInZip(archive) != ZIP_OK) {
      // Nothing else owns the handle, so it is closed before the throw.
      zipClose(archive, nullptr);
      throw std::runtime_error("cannot write " + entry.name);
    }
  }
  zipClose(archive, nullptr);
}

}  // namespace drover::test
