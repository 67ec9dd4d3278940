#include "effects/base/file_util.h"

#include <filesystem>
#include <optional>

#include "effects/base/engine_registry.h"
#include "effects/base/log.h"
#include "os/files.h"

namespace bellis {
namespace {

bool IsFile(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// A file or a folder: model folders are resolved like files.
bool IsPresent(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

}  // namespace

void FileUtil::SetSearchRoot(const std::string& path) {
  std::error_code error;
  std::string root = path;
  if (!path.empty() && path.front() != '/') {
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (!error) root = absolute.lexically_normal().string();
    if (root.size() > 1 && root.back() == '/') root.pop_back();
  }
  std::lock_guard lock(mutex_);
  search_roots_.insert(search_roots_.begin(), root + "/");
}

std::string FileUtil::GetFullPath(const std::string& path) const {
  if (path.empty() || path.front() == '/') return path;
  const std::string resource_root = EngineRegistry::GetInstance().GetResourceRoot();
  std::lock_guard lock(mutex_);
  for (const auto& root : search_roots_) {
    if (IsPresent(root + path)) return root + path;
  }
  // A file that none of the roots holds is named in the engine's own root, where it is missing,
  // rather than taken from the current folder.
  if (resource_root.empty() && !search_roots_.empty()) return search_roots_.front() + path;
  return resource_root + path;
}

bool FileUtil::Exists(const std::string& path) const { return IsFile(GetFullPath(path)); }

std::string FileUtil::ReadText(const std::string& path, std::string* why) const {
  const std::string full = GetFullPath(path);
  os::FileRefusal refusal = os::FileRefusal::kNone;
  std::optional<std::string> text = os::ReadRegularFile(full, kMaxTextBytes, &refusal);
  std::string problem;
  if (refusal == os::FileRefusal::kTooLarge) {
    BELLIS_LOGW("FileUtil::ReadText %s: larger than the limit of %zu bytes (%zu MiB)", full.c_str(),
                kMaxTextBytes, kMaxTextBytes >> 20);
    problem = "larger than the limit of " + std::to_string(kMaxTextBytes >> 20) + " MiB";
  } else if (refusal == os::FileRefusal::kNotRegular) {
    BELLIS_LOGW("FileUtil::ReadText %s: not a regular file", full.c_str());
    problem = "not a regular file";
  } else if (refusal == os::FileRefusal::kUnreadable && IsPresent(full)) {
    problem = "unreadable";
  }
  if (why != nullptr) *why = std::move(problem);
  return text.value_or(std::string());
}

std::unique_ptr<std::istream> FileUtil::OpenStream(const std::string& path, int mode) const {
  if (mode != kModeRead) return nullptr;
  // Judged as it is opened: a FIFO or a device could block the reader, and the path may name one
  // by the time it is opened.
  return os::OpenRegularStream(GetFullPath(path), os::StreamMode::kRead);
}

SharedRef<Image> FileUtil::LoadImage(const std::string& path) const {
  const std::string full = GetFullPath(path);
  // A FIFO or a device is never opened: it could block the frame thread.
  if (!IsFile(full)) return {};
  return MakeRef<Image>(GetEngine(), full);
}

}  // namespace bellis
