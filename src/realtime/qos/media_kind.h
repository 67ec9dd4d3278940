#pragma once

namespace rtqos {

// Which streams an RTCP packet is for.
enum class MediaKind { kAny = 0, kAudio = 1, kVideo = 2 };

}  // namespace rtqos
