#pragma once

#include <string>

namespace nexo::api {

// `host` if it is one, as "host" or "host:port" are, else empty. A URL given where a host belongs
// would make every request fail without a word, so it is refused with an error in the log that
// names the `service`.
std::string HostOrNothing(const char* service, const std::string& host);

}  // namespace nexo::api
