#pragma once

#include <memory>

#include "audio/music/bgm_player.h"
#include "platform/sound/pcm_format.h"

namespace avcore {

// Background music that needs no pulling: through the registered `audio::ExternalPlayer`, or,
// without one, through the built-in player, which a timer then pulls in `fallback_format`.
std::unique_ptr<IBGMPlayer> CreateExternalBGMPlayer(std::shared_ptr<BGMPlayerListener> listener,
                                                    platform::PcmFormat fallback_format);

}  // namespace avcore
