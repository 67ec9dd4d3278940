#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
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
// start: each plugin counts what it discards in its monitor, which outlives a push, and each source
// what it was given. Call `Restart` on the engine's queue; the others on any thread.
class LostPictures {
 public:
  using Plugins = std::vector<std::shared_ptr<avcore::PluginInterface>>;
  // Whether the push has ended, so that what still waits on its way is lost.
  enum class Waiting { kOnTheirWay, kLost };

  // Counts from now.
  void Restart(const Plugins& plugins);
  // Discarded by the plugins. A plugin made since counts from its making.
  int64_t Count(const Plugins& plugins) const;
  // Given to the sources: the camera's pictures and the application's own.
  int64_t Given(const Plugins& plugins) const;
  // Every picture `given` that was not `sent` and is not among the `waiting` still on its way, and
  // at least what the plugins and the pusher (`dropped`) counted: a source gives pictures before
  // the road to the encoder is laid, and the stream takes none before its first key frame. Read
  // `given` first, then `waiting` along the pictures' way, then `sent`, so that a picture that
  // passes meanwhile is counted twice rather than taken for lost. The counters are not read as
  // one, so such a reading may fall short of the one before: never less than the highest since
  // Restart is returned, as a count of what is lost never goes down.
  int64_t Lost(const Plugins& plugins, int64_t given, int64_t dropped, int64_t sent,
               int64_t waiting, Waiting waiting_is) const;

  // The pictures of a push that has ended, read as one: every picture given is sent or lost.
  struct Ended {
    int64_t given = 0;
    int64_t sent = 0;
    int64_t lost = 0;
    int64_t waiting = 0;  // Among the lost: those still on their way.
  };
  // What the pusher counted sent and dropped, as `read_sent` reads it.
  struct Sent {
    int64_t sent = 0;
    int64_t dropped = 0;
  };
  // Reads `read_sent` first, then what waits along `road` (from the source to the pusher) from its
  // end back, then the plugins' discards, and what the sources were given last. Each picture
  // counted sent, waiting or discarded had been given before that last reading, and one that moves
  // on meanwhile is missed by the readings after it rather than counted twice: it is among the
  // given and not the sent, so lost.
  Ended End(const Plugins& plugins, const Plugins& road,
            const std::function<Sent()>& read_sent) const;

 private:
  struct AtStart {
    std::atomic<int64_t> discarded = 0;
    std::atomic<int64_t> given = 0;
  };

  std::array<AtStart, avcore::kVideoSharpPluginId + 1> at_start_ = {};
  // The highest that Lost returned since Restart.
  mutable std::atomic<int64_t> highest_lost_ = 0;
};

}  // namespace engine
