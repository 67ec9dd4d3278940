#include "engine/plugin_statistics.h"

#include <algorithm>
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
  for (const auto& plugin : plugins) {
    // A plugin made anew under the same id starts again from 0.
    const int64_t since = plugin->monitor().DiscardedCount(TrafficClass::kVideo) -
                          at_start_.at(plugin->id()).discarded;
    lost += std::max<int64_t>(since, 0);
  }
  return lost;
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

LostPictures::Ended LostPictures::End(const Plugins& plugins, const Plugins& road,
                                      const std::function<Sent()>& read_sent) const {
  Ended ended;
  const Sent sent = read_sent();
  ended.sent = sent.sent;
  for (auto plugin = road.rbegin(); plugin != road.rend(); ++plugin) {
    ended.waiting += (*plugin)->monitor().PendingCount(TrafficClass::kVideo);
  }
  const int64_t discarded = Count(plugins);
  const int64_t given = Given(plugins);
  const int64_t lost = std::max(sent.dropped + discarded + ended.waiting, given - sent.sent);
  int64_t highest = highest_lost_;
  while (lost > highest && !highest_lost_.compare_exchange_weak(highest, lost)) {
  }
  ended.lost = std::max(lost, highest);
  // A plugin may discard after the start a picture that its source gave before: it was given all
  // the same.
  ended.given = std::max(given, ended.sent + ended.lost);
  return ended;
}

}  // namespace engine
