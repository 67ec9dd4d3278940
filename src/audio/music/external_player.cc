/*
 * Keeps a process-wide table of named factories, through which a media player can be plugged in at
 * run time. The table is touched only under its mutex.
 */
#include "audio/music/external_player.h"

#include <map>
#include <mutex>
#include <utility>

namespace audio {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, ExternalPlayer::Factory> factories;
};

// Never destroyed, so that a pusher may outlive the static objects.
Registry& GetRegistry() {
  static auto* const registry = new Registry;
  return *registry;
}

ExternalPlayer::Factory FindFactory(std::string_view name) {
  Registry& registry = GetRegistry();
  const std::lock_guard lock(registry.mutex);
  const auto entry = registry.factories.find(std::string(name));
  return entry == registry.factories.end() ? nullptr : entry->second;
}

}  // namespace

void ExternalPlayer::Register(std::string_view name, Factory factory) {
  Registry& registry = GetRegistry();
  const std::lock_guard lock(registry.mutex);
  // A second registration under a name replaces the first.
  registry.factories[std::string(name)] = std::move(factory);
}

std::unique_ptr<ExternalPlayer> ExternalPlayer::Create(std::string_view name) {
  // A copy, called after the lock is released, so a factory may itself call `Register` or `Create`
  // without a deadlock.
  const Factory factory = FindFactory(name);
  return factory ? factory() : nullptr;
}

}  // namespace audio
