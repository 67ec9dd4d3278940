#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace avcore {

using JsonMembers = std::vector<std::pair<std::string_view, std::string_view>>;

// A compact JSON object with one string member for each pair, in the order of the container.
std::string ToJsonObject(const JsonMembers& members);
std::string ToJsonObject(const std::map<std::string, std::string>& members);

}  // namespace avcore
