/*
 * Walks the FLV tags from where the previous call stopped and keeps an entry for each AVC picture,
 * stamped with the time it was noticed. The position moves only past a tag that lies whole in the
 * file, so a half-written one is read again by a later call.
 */
#include "received_video.h"

#include <array>
#include <cstdint>

namespace nexo::bench {
namespace {

constexpr int kTagHeaderSize = 11;
constexpr int kTagTrailerSize = 4;
constexpr uint8_t kVideoTag = 9;
constexpr uint8_t kAvcKeyFrame = 0x17;
constexpr uint8_t kAvcPicture = 1;

int Uint24(const uint8_t* bytes) { return bytes[0] << 16 | bytes[1] << 8 | bytes[2]; }

}  // namespace

const std::vector<ReceivedPicture>& ReceivedVideo::Poll() {
  // A read that ran off the end leaves the stream failed, and seeks would then do nothing.
  file_.clear();
  const std::streamoff file_size = file_.seekg(0, std::ios::end).tellg();
  std::array<uint8_t, kTagHeaderSize + 2> tag;
  while (file_.seekg(next_tag_).read(reinterpret_cast<char*>(tag.data()), tag.size())) {
    const std::streamoff end = next_tag_ + kTagHeaderSize + Uint24(&tag[1]) + kTagTrailerSize;
    if (end > file_size) break;
    next_tag_ = end;
    if (tag[0] != kVideoTag || tag[kTagHeaderSize + 1] != kAvcPicture) continue;
    pictures_.push_back({.pts_ms = Uint24(&tag[4]),
                         .key_frame = tag[kTagHeaderSize] == kAvcKeyFrame,
                         .seen = std::chrono::steady_clock::now()});
  }
  return pictures_;
}

}  // namespace nexo::bench
