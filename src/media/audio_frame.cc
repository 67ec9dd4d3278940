/*
 * Builds a frame on fresh storage or on storage that the caller hands over, the first constructor
 * delegating to the second.
 */
#include "media/audio_frame.h"

#include <utility>

namespace avbase {

AudioFrame::AudioFrame(size_t size, const Info& info)
    : AudioFrame(AllocateBytes(size), size, info) {}

AudioFrame::AudioFrame(MallocBytes storage, size_t size, const Info& info)
    : info_(info), buffer_(Buffer::Adopt(std::move(storage), size)) {}

}  // namespace avbase
