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
  int64_t CountOf(const avcore::PluginInterface& plugin) const;
  // Given to the sources: the camera's pictures and the application's own.
  int64_t Given(const Plugins& plugins) const;
  // Every picture `given` that was not `sent` and is not among the `waiting` still on its way, and
  // at least what the plugins and the pusher (`dropped`) counted: pictures may be on their way when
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
    // Among the lost: those still on their way, a picture being handed from one plugin to the
    // next once.
    int64_t waiting = 0;
    // What each of the plugins discarded, in their order.
    std::vector<int64_t> discarded;
    // Among the lost: those that neither a plugin nor the pusher gave up, which were on their way
    // to the transport, or in its hands, as the end was read.
    int64_t unsettled = 0;
  };
  // The pictures sent and lost of an ended push, once its transport counts `final_sent` sent as
  // it has stopped sending: those it sent meanwhile were among the unsettled lost, or given after
  // the reading, and those it threw out are lost. Each picture stays counted once.
  struct Settled {
    int64_t sent = 0;
    int64_t lost = 0;
    int64_t unsettled = 0;
  };
  static Settled Settle(const Settled& ended, int64_t final_sent);
  // What the pusher counted sent and dropped, as `read_sent` reads it.
  struct Sent {
    int64_t sent = 0;
    int64_t dropped = 0;
  };
  // Reads `read_sent`, what waits along `road` (from the source to the pusher) and the plugins'
  // discards and given pictures, as one: the readings are taken again until two in a row find
  // every counter as it was, so that no picture moved between them and each is counted once,
  // sent, waiting or lost. Nothing on the pictures' way waits for it. Should pictures keep moving
  // through `kMaxReadings` readings, the last is taken in the order that misses a moving picture
  // rather than counting it twice: it is then among the given and not the sent, so lost.
  // `read_sent` is called once a reading and must not count anything itself.
  Ended End(const Plugins& plugins, const Plugins& road,
            const std::function<Sent()>& read_sent) const;
  static constexpr int kMaxReadings = 16;

 private:
  struct AtStart {
    std::atomic<int64_t> discarded = 0;
    std::atomic<int64_t> given = 0;
  };

  // One reading of the counters at the end of a push, with the progress of every plugin's
  // monitor around it.
  struct Reading {
    Sent sent;
    int64_t waiting = 0;
    std::vector<int64_t> discarded;  // By plugin.
    int64_t given = 0;
    std::vector<int64_t> progress;

    bool operator==(const Reading& other) const {
      return sent.sent == other.sent.sent && sent.dropped == other.sent.dropped &&
             waiting == other.waiting && discarded == other.discarded && given == other.given &&
             progress == other.progress;
    }
  };
  Reading Read(const Plugins& plugins, const Plugins& road,
               const std::function<Sent()>& read_sent) const;

  std::array<AtStart, avcore::kVideoSharpPluginId + 1> at_start_ = {};
  // The highest that Lost returned since Restart.
  mutable std::atomic<int64_t> highest_lost_ = 0;
};

}  // namespace engine
