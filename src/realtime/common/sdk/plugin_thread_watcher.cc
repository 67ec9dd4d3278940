/*
 * Keeps drop counts in a two-level map behind one mutex. PluginThread adds to them as it sheds
 * messages and removes a plugin's entry when the plugin stops; collecting moves the matching
 * counts out, so counting starts again from zero.
 */
#include "realtime/common/sdk/plugin_thread_watcher.h"

namespace zorvnet {

PluginThreadWatcher& PluginThreadWatcher::Instance() {
  static auto* const watcher = new PluginThreadWatcher;
  return *watcher;
}

void PluginThreadWatcher::AddDropCount(const std::string& thread, const std::string& plugin,
                                       uint64_t count) {
  const std::lock_guard lock(mutex_);
  drops_[thread][plugin] += count;
}

DropCounts PluginThreadWatcher::CollectDropCounts(std::string_view owner) {
  const std::lock_guard lock(mutex_);
  DropCounts collected;
  for (auto next = drops_.begin(); next != drops_.end();) {
    // Step on before extracting, since the extracted node then belongs to `collected` and no
    // longer leads through drops_.
    const auto entry = next++;
    if (entry->first.starts_with(owner)) collected.insert(drops_.extract(entry));
  }
  return collected;
}

void PluginThreadWatcher::RemovePlugin(const std::string& thread, const std::string& plugin) {
  const std::lock_guard lock(mutex_);
  const auto entry = drops_.find(thread);
  if (entry == drops_.end()) return;
  entry->second.erase(plugin);
  if (entry->second.empty()) drops_.erase(entry);
}

}  // namespace zorvnet
