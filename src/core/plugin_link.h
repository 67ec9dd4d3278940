#pragma once

#include <memory>
#include <string>

#include "media/plugin_data.h"

namespace avcore {

class PluginInterface;

// Tells apart several links between the same two plugins. Optional.
class PluginLinkConfig {
 public:
  virtual ~PluginLinkConfig() = default;

  virtual bool Equals(const PluginLinkConfig& other) const = 0;
  virtual std::string ToString() const = 0;
};

// One directed link, made by `MicroCoreHandler::LinkSourceDest`. It keeps neither plugin alive and
// never changes, so any thread may use it.
class PluginLinkInfo : public std::enable_shared_from_this<PluginLinkInfo> {
 public:
  PluginLinkInfo(std::weak_ptr<PluginInterface> source, std::weak_ptr<PluginInterface> dest,
                 std::shared_ptr<PluginLinkConfig> config);

  // Queues `data` for the destination's `DataProcess` without blocking. Returns `kOk`,
  // `kErrBadArgument` for null, `kErrFailed` if the destination's FIFO is full (the item is lost),
  // or `kErrWrongState` if either plugin is gone or the destination has stopped.
  int SendData(std::shared_ptr<PluginData> data);

  // Compares plugins by id, not by identity.
  bool Matches(const std::shared_ptr<PluginInterface>& source,
               const std::shared_ptr<PluginInterface>& dest,
               const std::shared_ptr<PluginLinkConfig>& config) const;

  // Null once the plugin is gone.
  std::shared_ptr<PluginInterface> source() const { return source_.lock(); }
  std::shared_ptr<PluginInterface> dest() const { return dest_.lock(); }

 private:
  const std::weak_ptr<PluginInterface> source_;
  const std::weak_ptr<PluginInterface> dest_;
  const std::shared_ptr<PluginLinkConfig> config_;
};

}  // namespace avcore
