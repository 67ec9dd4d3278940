#include "effects/base/file_util.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "effects/base/engine_registry.h"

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
  std::lock_guard lock(mutex_);
  search_roots_.insert(search_roots_.begin(), path + "/");
}

std::string FileUtil::GetFullPath(const std::string& path) const {
  if (path.empty() || path.front() == '/') return path;
  {
    std::lock_guard lock(mutex_);
    for (const auto& root : search_roots_) {
      if (IsPresent(root + path)) return root + path;
    }
  }
  return EngineRegistry::GetInstance().GetResourceRoot() + path;
}

bool FileUtil::Exists(const std::string& path) const { return IsFile(GetFullPath(path)); }

std::string FileUtil::ReadText(const std::string& path) const {
  auto stream = OpenStream(path, kModeRead);
  if (!stream) return {};
  std::ostringstream text;
  text << stream->rdbuf();
  if (stream->bad()) return {};
  return std::move(text).str();
}

std::unique_ptr<std::istream> FileUtil::OpenStream(const std::string& path, int mode) const {
  if (mode != kModeRead) return nullptr;
  const std::string full = GetFullPath(path);
  if (!IsFile(full)) return nullptr;
  auto stream = std::make_unique<std::ifstream>(full, std::ios::binary);
  if (!stream->is_open()) return nullptr;
  return stream;
}

SharedRef<Image> FileUtil::LoadImage(const std::string& path) const {
  const std::string full = GetFullPath(path);
  if (!std::ifstream(full, std::ios::binary).is_open() || !IsFile(full)) return {};
  return MakeRef<Image>(GetEngine(), full);
}

}  // namespace bellis
