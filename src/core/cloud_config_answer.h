// The answer of the remote configuration service, which is also the format of the cache file:
//
//   {"code": 0, "msg": "…", "config": {"device_config": {"audioMode": 3}, …}}

#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace avcore {

// Values of other JSON types are left out.
using CloudConfigModule = std::map<std::string, std::variant<bool, int>, std::less<>>;
using CloudConfigModules = std::map<std::string, CloudConfigModule, std::less<>>;

// The known modules of a successful answer. Otherwise logs what is wrong and returns nothing.
std::optional<CloudConfigModules> ParseCloudConfigAnswer(const std::string& text);

bool IsValidUtf8(std::string_view text);

}  // namespace avcore
