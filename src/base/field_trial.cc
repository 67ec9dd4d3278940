#include "base/field_trial.h"

#include <mutex>
#include <utility>

namespace rtmedia::field_trial {
namespace {

std::mutex g_mutex;

std::string& Trials() {
  static auto* const trials = new std::string;
  return *trials;
}

// Takes the text up to the next slash off `rest`; empty if there is no slash.
std::string_view TakeField(std::string_view& rest) {
  const size_t slash = rest.find('/');
  if (slash == rest.npos) return rest = {};
  const std::string_view field = rest.substr(0, slash);
  rest.remove_prefix(slash + 1);
  return field;
}

}  // namespace

void Install(std::string trials) {
  const std::lock_guard lock(g_mutex);
  Trials() = std::move(trials);
}

std::string FindFullName(std::string_view name) {
  const std::lock_guard lock(g_mutex);
  for (std::string_view rest = Trials(); !rest.empty();) {
    const std::string_view trial = TakeField(rest);
    const std::string_view group = TakeField(rest);
    if (trial == name) return std::string(group);
  }
  return {};
}

}  // namespace rtmedia::field_trial
