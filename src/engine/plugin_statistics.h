#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/plugin_interface.h"

namespace engine {

// The queue counters of every plugin as of the control loop's last tick. A plain value.
class PluginStatistics {
 public:
  // All but the first two cover the time since the tick before.
  enum Figure {
    kAudioWaiting,
    kVideoWaiting,
    kAudioConsumed,
    kVideoConsumed,
    kAudioOutput,
    kVideoOutput,
    kCommands,
    kAverageCostUs,
    kFigureCount,
  };

  // Reads the figures that mean something for this plugin, which starts their counting again.
  void Collect(const avcore::PluginInterface& plugin);

  int Get(int plugin_id, Figure figure) const {
    return static_cast<int>(figures_[plugin_id][figure]);
  }

  // Such as ",mvrvrem:3,mvrvcon:25,mvrvpro:25,mvrif:2100".
  std::string Describe(const avcore::PluginInterface& plugin) const;

 private:
  std::array<std::array<int64_t, kFigureCount>, avcore::kVideoSharpPluginId + 1> figures_ = {};
};

}  // namespace engine
