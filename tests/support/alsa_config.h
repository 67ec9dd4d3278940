// For tests that give ALSA devices of their own. Include only where ALSA is linked.

#pragma once

#include <alsa/asoundlib.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "support/files.h"

namespace nexo::test {

// Writes the user's ALSA configuration in the test's HOME. ALSA reads its configuration once per
// process, so an earlier test that opened a device would otherwise keep this one from being seen.
inline void WriteAlsaConfig(std::string_view text) {
  WriteText(std::filesystem::path(std::getenv("HOME")) / ".asoundrc", text);
  snd_config_update_free_global();
}

}  // namespace nexo::test
