#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

// The pictures that a push goes without, wherever its video plugins lost them, from the push's
// start: each plugin counts what it discards in its monitor, which outlives a push. Call `Restart`
// on the engine's queue; `Count` on any thread.
class LostPictures {
 public:
  using Plugins = std::vector<std::shared_ptr<avcore::PluginInterface>>;

  // Counts from now.
  void Restart(const Plugins& plugins);
  // A plugin made since counts from its making.
  int64_t Count(const Plugins& plugins) const;

 private:
  std::array<std::atomic<int64_t>, avcore::kVideoSharpPluginId + 1> at_start_ = {};
};

}  // namespace engine
