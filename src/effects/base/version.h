// The effects library's version, as BellisEngine::getVersion gives it and the usage statistics
// report it.

#pragma once

namespace bellis {

inline constexpr const char* kBellisVersion = "2.4.0.nexo";

}  // namespace bellis
