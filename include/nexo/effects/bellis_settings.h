// A settings action of the effects engine: a dictionary with string keys whose "action" number
// (0 to 28) says what the next frame applies, the other keys its values. Every setter of
// BellisEngine builds one; BellisEngine::addSettings queues one as it stands.

#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace bellis {

// Numbers are read as the action needs them, whatever kind they were stored as, and a number
// written as text ("0.5") as the number it writes; a flag (such as "enable") may also be written
// true, false, yes or no. BellisEngine::addSettings refuses any other kind of value where the
// action reads a number, a flag, a path or a list of paths, and says which key.
using BellisSettingValue =
    std::variant<int32_t, int64_t, bool, float, double, std::string, std::vector<std::string>>;
using BellisSettings = std::map<std::string, BellisSettingValue>;

}  // namespace bellis
