#include "base/log_file/wend_log_adapter.h"

#include <mutex>
#include <utility>

#include "base/log_file/log_adapter.h"
#include "base/logging.h"
#include "os/files.h"

namespace WendLogAdapter {
namespace {

using LogAdapter::LogAdapterImpl;
using LogAdapter::LogType;

std::mutex g_mutex;
// Not destroyed at exit, when other threads may still log; the C library flushes its file.
LogAdapterImpl* g_adapter = nullptr;

}  // namespace

void Init(const std::string& directory, int level, int64_t max_part_kb) {
  const std::lock_guard lock(g_mutex);
  if (g_adapter != nullptr) {
    NEXO_LOG(LS_INFO) << "WendLogAdapter has inited.";
    return;
  }
  // An empty directory stands for the default one, not for the root.
  const std::string root = directory.empty() ? "" : os::WithTrailingSlash(directory);
  if (!root.empty()) LogAdapter::PurgeTypeFolder(LogType::kWend, root);
  g_adapter = new LogAdapterImpl(LogType::kWend, root, "", level, max_part_kb);
}

void Release() {
  const std::lock_guard lock(g_mutex);
  delete std::exchange(g_adapter, nullptr);
}

void SetLevel(int level) {
  const std::lock_guard lock(g_mutex);
  if (g_adapter != nullptr) g_adapter->SetLevel(level);
}

void SetConsole(bool enabled, int level) {
  rtc::LogLine::SetConsoleSeverity(enabled ? level : rtc::LS_NONE);
}

}  // namespace WendLogAdapter
