/*
 * Keeps kernel factories by name behind one mutex and makes a new kernel per lookup; the factory
 * is copied under the lock but run after its release, so it may itself use the registry without
 * deadlock.
 */
#include "inference/tavro/shape/plugin_shape.h"

#include <map>
#include <mutex>

#include "base/logging.h"

namespace Tavro::plugin {
namespace {

struct Factories {
  std::mutex lock;
  std::map<std::string, ShapeKernelFactory> byName;
};

Factories& factories() {
  // Allocated once and not deleted, so it stays usable while other static objects are destroyed.
  static Factories* all = new Factories();
  return *all;
}

}  // namespace

bool ShapeKernelRegistry::add(const std::string& name, ShapeKernelFactory factory) {
  Factories& all = factories();
  std::lock_guard<std::mutex> guard(all.lock);
  return all.byName.emplace(name, std::move(factory)).second;
}

std::unique_ptr<ShapeKernel> ShapeKernelRegistry::get(const std::string& name) {
  ShapeKernelFactory factory;
  {
    Factories& all = factories();
    std::lock_guard<std::mutex> guard(all.lock);
    const auto found = all.byName.find(name);
    if (found != all.byName.end()) factory = found->second;
  }
  if (!factory) {
    NEXO_LOGF(LS_ERROR, "Tavro", "Factory has not been registered for name %s.", name.c_str());
    return nullptr;
  }
  return factory();
}

}  // namespace Tavro::plugin
