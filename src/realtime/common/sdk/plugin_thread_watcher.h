#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace zorvnet {

// By thread name, then by plugin name.
using DropCounts = std::map<std::string, std::map<std::string, uint64_t>>;

// Counts the messages that full plugin queues have shed. Callable from any thread.
class PluginThreadWatcher {
 public:
  static PluginThreadWatcher& Instance();

  void AddDropCount(const std::string& thread, const std::string& plugin, uint64_t count);
  // Takes out the counts of the threads whose name begins with `owner`.
  DropCounts CollectDropCounts(std::string_view owner);
  void RemovePlugin(const std::string& thread, const std::string& plugin);

 private:
  std::mutex mutex_;
  DropCounts drops_;
};

}  // namespace zorvnet
