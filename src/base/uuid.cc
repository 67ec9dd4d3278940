#include "base/uuid.h"

#include <random>

namespace rtc {

std::string CreateUuid() {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::random_device random;
  std::string uuid = "xxxxxxxx-xxxx-4xxx-vxxx-xxxxxxxxxxxx";  // Version 4; v is the variant.
  for (char& character : uuid) {
    if (character == 'x') character = kDigits[random() % 16];
    if (character == 'v') character = kDigits[8 + random() % 4];
  }
  return uuid;
}

}  // namespace rtc
