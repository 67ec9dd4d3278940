#include "engine/plugin_statistics.h"

#include <algorithm>
#include <numeric>
#include <vector>

namespace engine {
namespace {

using avcore::ConsumeState;
using avcore::TrafficClass;
using Figure = PluginStatistics::Figure;
using enum PluginStatistics::Figure;

constexpr std::array<const char*, kFigureCount> kLabels = {
    "arem:", "vrem:", "acon:", "vcon:", "apro:", "vpro:", "cmd:", "if:"};

std::vector<Figure> MediaFiguresOf(int plugin_id) {
  switch (plugin_id) {
    case avcore::kAudioDevicePluginId:
    case avcore::kAudioProcessPluginId:
      return {kAudioConsumed, kAudioOutput};
    case avcore::kAudioEncoderPluginId:
      return {kAudioWaiting, kAudioConsumed, kAudioOutput};
    case avcore::kCaptureVideoPluginId:
      return {kVideoOutput};
    case avcore::kVideoEncoderPluginId:
    case avcore::kVideoRenderPluginId:
      return {kVideoWaiting, kVideoConsumed, kVideoOutput};
    case avcore::kCustomVideoPluginId:
      return {kVideoWaiting, kVideoOutput};
    case avcore::kVrtcPusherPluginId:
    case avcore::kRtmpPusherPluginId:
      return {kAudioWaiting, kVideoWaiting, kVideoConsumed, kAudioOutput, kVideoOutput};
    case avcore::kVideoDetectPluginId:
      return {kVideoConsumed, kVideoOutput};
    default:
      return {};
  }
}

int64_t Take(avcore::TaskQueueMonitor& monitor, Figure figure) {
  switch (figure) {
    case kAudioWaiting:
      return monitor.PendingCount(TrafficClass::kAudio);
    case kVideoWaiting:
      return monitor.PendingCount(TrafficClass::kVideo);
    case kAudioConsumed:
      return monitor.TakeConsumedDelta(TrafficClass::kAudio, ConsumeState::kConsumed);
    case kVideoConsumed:
      return monitor.TakeConsumedDelta(TrafficClass::kVideo, ConsumeState::kConsumed);
    case kAudioOutput:
      return monitor.TakeOutputDelta(TrafficClass::kAudio);
    case kVideoOutput:
      return monitor.TakeOutputDelta(TrafficClass::kVideo);
    case kCommands:
      return monitor.TakeConsumedDelta(TrafficClass::kCommand, ConsumeState::kConsumed);
    default:
      return monitor.TakeAverageCost();
  }
}

}  // namespace

void PluginStatistics::Collect(const avcore::PluginInterface& plugin) {
  const auto collect = [&](Figure figure) {
    figures_[plugin.id()][figure] = Take(plugin.monitor(), figure);
  };
  for (const Figure figure : MediaFiguresOf(plugin.id())) collect(figure);
  collect(kCommands);
  collect(kAverageCostUs);
}

std::string PluginStatistics::Describe(const avcore::PluginInterface& plugin) const {
  const auto& figures = figures_[plugin.id()];
  std::string text;
  const auto append = [&](Figure figure) {
    text += ",m" + plugin.short_name() + kLabels[figure] + std::to_string(figures[figure]);
  };
  for (const Figure figure : MediaFiguresOf(plugin.id())) append(figure);
  for (const Figure figure : {kCommands, kAverageCostUs}) {
    if (figures[figure] > 0) append(figure);
  }
  return text;
}

void LostPictures::Restart(const Plugins& plugins) {
  for (AtStart& counts : at_start_) counts.discarded = counts.given = 0;
  highest_lost_ = 0;
  for (const auto& plugin : plugins) {
    AtStart& counts = at_start_.at(plugin->id());
    counts.discarded = plugin->monitor().DiscardedCount(TrafficClass::kVideo);
    counts.given = plugin->monitor().GivenCount(TrafficClass::kVideo);
  }
}

int64_t LostPictures::Count(const Plugins& plugins) const {
  int64_t lost = 0;
  for (const auto& plugin : plugins) lost += CountOf(*plugin);
  return lost;
}

int64_t LostPictures::CountOf(const avcore::PluginInterface& plugin) const {
  // A plugin made anew under the same id starts again from 0.
  const int64_t since =
      plugin.monitor().DiscardedCount(TrafficClass::kVideo) - at_start_.at(plugin.id()).discarded;
  return std::max<int64_t>(since, 0);
}

int64_t LostPictures::Given(const Plugins& plugins) const {
  int64_t given = 0;
  for (const auto& plugin : plugins) {
    const int64_t since =
        plugin->monitor().GivenCount(TrafficClass::kVideo) - at_start_.at(plugin->id()).given;
    given += std::max<int64_t>(since, 0);
  }
  return given;
}

int64_t LostPictures::Lost(const Plugins& plugins, int64_t given, int64_t dropped, int64_t sent,
                           int64_t waiting, Waiting waiting_is) const {
  const bool ended = waiting_is == Waiting::kLost;
  const int64_t counted = dropped + Count(plugins) + (ended ? waiting : 0);
  const int64_t lost = std::max(counted, given - sent - (ended ? 0 : waiting));
  int64_t highest = highest_lost_;
  while (lost > highest && !highest_lost_.compare_exchange_weak(highest, lost)) {
  }
  return std::max(lost, highest);
}

LostPictures::Reading LostPictures::Read(const Plugins& plugins, const Plugins& road,
                                         const std::function<Sent()>& read_sent) const {
  Reading reading;
  reading.sent = read_sent();
  for (auto plugin = road.rbegin(); plugin != road.rend(); ++plugin) {
    reading.waiting += (*plugin)->monitor().PendingCount(TrafficClass::kVideo);
  }
  reading.discarded.reserve(plugins.size());
  for (const auto& plugin : plugins) reading.discarded.push_back(CountOf(*plugin));
  reading.given = Given(plugins);
  // Last, so that a count made during this reading differs from the same in the one before.
  reading.progress.reserve(plugins.size());
  for (const auto& plugin : plugins) {
    reading.progress.push_back(plugin->monitor().Progress(TrafficClass::kVideo));
  }
  return reading;
}

LostPictures::Ended LostPictures::End(const Plugins& plugins, const Plugins& road,
                                      const std::function<Sent()>& read_sent) const {
  // Each counter only grows, so one found equal in two readings held its value all between:
  // when all are, there was a moment at which they all held the values read.
  Reading reading = Read(plugins, road, read_sent);
  for (int readings = 1; readings < kMaxReadings; ++readings) {
    Reading again = Read(plugins, road, read_sent);
    const bool still = again == reading;
    reading = std::move(again);
    if (still) break;
  }
  Ended ended;
  ended.sent = reading.sent.sent;
  ended.discarded = std::move(reading.discarded);
  const int64_t discarded =
      std::accumulate(ended.discarded.begin(), ended.discarded.end(), int64_t{0});
  // What waits is not added to what was given up: a plugin that hands a picture on counts it as
  // done only once it has finished its own work, so a picture being handed on waits at two
  // plugins at once. Read as one, the pictures given and not sent are those lost, and those that
  // no plugin gave up were on their way.
  const int64_t given_up = reading.sent.dropped + discarded;
  const int64_t lost = std::max(given_up, reading.given - reading.sent.sent);
  int64_t highest = highest_lost_;
  while (lost > highest && !highest_lost_.compare_exchange_weak(highest, lost)) {
  }
  ended.lost = std::max(lost, highest);
  ended.unsettled = std::max<int64_t>(ended.lost - given_up, 0);
  ended.waiting = std::min(reading.waiting, ended.unsettled);
  // A plugin may discard after the start a picture that its source gave before: it was given all
  // the same.
  ended.given = std::max(reading.given, ended.sent + ended.lost);
  return ended;
}

LostPictures::Settled LostPictures::Settle(const Settled& ended, int64_t final_sent) {
  Settled settled = ended;
  if (final_sent < ended.sent) {
    settled.lost += ended.sent - final_sent;
  } else {
    const int64_t found = std::min(final_sent - ended.sent, ended.unsettled);
    settled.lost -= found;
    settled.unsettled -= found;
  }
  settled.sent = std::max<int64_t>(final_sent, 0);
  return settled;
}

}  // namespace engine
