#pragma once

#include <memory>
#include <string>

#include "platform/sound/sound_port.h"

namespace platform {

// Ports on the ALSA device of this name, such as "default" or "plughw:1,0".
std::unique_ptr<SoundSource> MakeAlsaSource(std::string name);
std::unique_ptr<SoundSink> MakeAlsaSink(std::string name);

}  // namespace platform
