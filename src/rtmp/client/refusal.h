#pragma once

#include <string>

namespace rtmp {

// Why a server turned the client away: the code and description of its answer, with the stream
// key masked.
struct ServerRefusal {
  std::string code;
  std::string description;
};

}  // namespace rtmp
