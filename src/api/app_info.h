// Who the application says it is. Any thread may call.

#pragma once

#include <string>

namespace nexo::api {

void SetAppInfo(const std::string& name, const std::string& version);

// Hands the application's identity and the cache directory to the layers below.
void PublishCommonParams();

}  // namespace nexo::api
