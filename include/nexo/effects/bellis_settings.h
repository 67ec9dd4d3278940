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

// Numbers are read as the action needs them, whatever kind they were stored as; a value of
// another kind reads as 0, false or empty.
using BellisSettingValue =
    std::variant<int32_t, int64_t, bool, float, double, std::string, std::vector<std::string>>;
using BellisSettings = std::map<std::string, BellisSettingValue>;

}  // namespace bellis
