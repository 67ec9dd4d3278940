#pragma once

#include <string>
#include <string_view>

// Named experiments that override defaults of the real-time stack. The library itself installs
// none, so every lookup is empty unless a test has. Any thread.
namespace rtmedia::field_trial {

// Takes names and groups, each followed by a slash: "Pacing/Enabled/Probing/Disabled/".
void Install(std::string trials);

// The trial's group, or an empty string.
std::string FindFullName(std::string_view name);

inline bool IsEnabled(std::string_view name) { return FindFullName(name).starts_with("Enabled"); }

}  // namespace rtmedia::field_trial
