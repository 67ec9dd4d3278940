#pragma once

#include <string>

namespace rtc {

// A random UUID: 36 characters, upper-case hexadecimal with dashes. Any thread.
std::string CreateUuid();

}  // namespace rtc
