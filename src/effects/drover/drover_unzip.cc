#include "effects/drover/drover_unzip.h"

#include <sys/stat.h>
#include <unzip.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string_view>
#include <vector>

#include "effects/drover/drover_log.h"
#include "effects/drover/drover_utils.h"

namespace drover {
namespace {

constexpr char kSource[] = "drover_fileio_helper";
constexpr size_t kMaxCopyBuffer = 2'097'152;

struct ArchiveCloser {
  void operator()(void* archive) const { unzClose(archive); }
};
using Archive = std::unique_ptr<void, ArchiveCloser>;

// A name that stays inside the destination: relative, without "." or ".." parts that climb, and
// without empty parts other than a directory's trailing slash.
bool IsSafeEntryName(std::string_view name) {
  if (name.empty() || name.size() > kMaxZipEntryName || name.front() == '/') return false;
  if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  while (start < name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == ".." || (part.empty() && end != name.size())) return false;
    start = end + 1;
  }
  return true;
}

// Copies the current entry, already checked, to `output`, taking what it writes from `budget`.
// False on any read or write error, and once the entry inflates past the budget.
bool CopyEntry(void* archive, const std::string& output, uint64_t uncompressed_size,
               uint64_t& budget) {
  if (unzOpenCurrentFile(archive) != UNZ_OK) return false;
  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  if (!file.is_open()) {
    DROVER_LOGE(kSource, "无法打开输出文件 %s ", output.c_str());
    unzCloseCurrentFile(archive);
    return false;
  }
  std::vector<char> buffer(std::clamp<uint64_t>(uncompressed_size, 1, kMaxCopyBuffer));
  int read = 0;
  while (true) {
    std::fill(buffer.begin(), buffer.end(), 0);
    read = unzReadCurrentFile(archive, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (read <= 0) break;
    if (static_cast<uint64_t>(read) > budget) {
      file.close();
      unzCloseCurrentFile(archive);
      return false;
    }
    budget -= static_cast<uint64_t>(read);
    file.write(buffer.data(), read);
  }
  file.close();
  // Closing checks the entry's CRC-32 once it was read to the end.
  const int closed = unzCloseCurrentFile(archive);
  return read == 0 && closed == UNZ_OK && !file.fail();
}

bool UnzipEntry(void* archive, const std::string& destination, uint64_t& budget) {
  unz_file_info64 info{};
  char raw_name[kMaxZipEntryName + 1] = {};
  if (unzGetCurrentFileInfo64(archive, &info, raw_name, sizeof raw_name, nullptr, 0, nullptr, 0) !=
      UNZ_OK) {
    return false;
  }
  if (info.size_filename > kMaxZipEntryName) return false;
  const std::string_view name(raw_name, info.size_filename);
  if (!IsSafeEntryName(name)) return false;

  const size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) {
    const std::string folder = destination + "/" + std::string(name.substr(0, slash));
    if (!FileExists(folder)) MakeDirs(folder, kDroverDirMode);
    if (!IsDirectory(folder)) return false;
    if (slash == name.size() - 1) return true;
  }
  return CopyEntry(archive, destination + "/" + std::string(name), info.uncompressed_size, budget);
}

// Whether the sizes the central directory announces, summed, stay within `cap`.
bool AnnouncedSizeFits(void* archive, uint64_t cap) {
  uint64_t total = 0;
  for (int step = unzGoToFirstFile(archive); step != UNZ_END_OF_LIST_OF_FILE;
       step = unzGoToNextFile(archive)) {
    unz_file_info64 info{};
    if (step != UNZ_OK ||
        unzGetCurrentFileInfo64(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK ||
        info.uncompressed_size > cap - total) {
      return false;
    }
    total += info.uncompressed_size;
  }
  return true;
}

bool UnzipAll(void* archive, const std::string& destination, uint64_t cap) {
  if (!AnnouncedSizeFits(archive, cap)) return false;
  uint64_t budget = cap;
  for (int step = unzGoToFirstFile(archive); step != UNZ_END_OF_LIST_OF_FILE;
       step = unzGoToNextFile(archive)) {
    if (step != UNZ_OK || !UnzipEntry(archive, destination, budget)) return false;
  }
  return true;
}

}  // namespace

bool UnzipFile(const std::string& archive_path, const std::string& destination,
               uint64_t max_unpacked_bytes) {
  const Archive archive(unzOpen64(archive_path.c_str()));
  if (!archive) {
    DROVER_LOGE(kSource, "无法解压zip文件");
    return false;
  }
  if (!FileExists(destination)) ::mkdir(destination.c_str(), kDroverDirMode);
  if (!IsDirectory(destination) || !UnzipAll(archive.get(), destination, max_unpacked_bytes)) {
    DeletePath(destination, true);
    return false;
  }
  return true;
}

std::string UnzipDownloadedPackage(const std::string& target_path, const std::string& file_name,
                                   std::string folder_name) {
  if (folder_name.empty()) {
    folder_name = file_name.substr(0, file_name.rfind('.')) + "_" + UtcTimestamp();
  }
  const std::string folder = target_path + "/" + folder_name;
  UnzipFile(target_path + "/" + file_name, folder);
  return FileExists(folder) ? folder_name : std::string();
}

}  // namespace drover
