/*
 * Passes items from the source to the destination of one link, and decides whether a link is the
 * one asked for. Both ends are weak references, locked for the length of a call so that neither
 * plugin can vanish midway.
 */
#include "core/plugin_link.h"

#include <utility>

#include "core/plugin_interface.h"

namespace avcore {
namespace {

bool HaveSameId(const std::shared_ptr<PluginInterface>& a,
                const std::shared_ptr<PluginInterface>& b) {
  return a && b && a->id() == b->id();
}

}  // namespace

PluginLinkInfo::PluginLinkInfo(std::weak_ptr<PluginInterface> source,
                               std::weak_ptr<PluginInterface> dest,
                               std::shared_ptr<PluginLinkConfig> config)
    : source_(std::move(source)), dest_(std::move(dest)), config_(std::move(config)) {}

int PluginLinkInfo::SendData(std::shared_ptr<PluginData> data) {
  if (!data) return kErrBadArgument;
  const auto dest = dest_.lock();
  const auto source = source_.lock();
  if (!dest || !source) return kErrWrongState;

  // Counts as output even if the destination then refuses it. The type is read here, before `data`
  // is moved away.
  source->monitor().CountOutput(TaskQueueMonitor::DataClass(data->type()));
  return PluginInterface::Deliver(NEXO_FROM_HERE, dest, std::move(data), shared_from_this());
}

bool PluginLinkInfo::Matches(const std::shared_ptr<PluginInterface>& source,
                             const std::shared_ptr<PluginInterface>& dest,
                             const std::shared_ptr<PluginLinkConfig>& config) const {
  // A link with an expired end matches nothing.
  if (!HaveSameId(source_.lock(), source) || !HaveSameId(dest_.lock(), dest)) return false;
  // Two null configs match, but a null one never matches a set one.
  return config_ == config || (config_ && config && config_->Equals(*config));
}

}  // namespace avcore
