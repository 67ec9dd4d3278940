#pragma once

#include <cstdint>

namespace platform {

// A share in the one recording that the simulated devices, which play files as if they were live,
// play together: a camera's clip and a microphone's sound file. The first share made while none is
// held fixes the moment at which the start of each file plays, so that the picture and the sound
// of one instant come together whichever device starts first; the moment is forgotten when the
// last share goes. Times are wall-clock microseconds. Any thread.
class FilePlayback {
 public:
  // `proposed_us` is the moment, if this share is the first.
  explicit FilePlayback(int64_t proposed_us);
  ~FilePlayback();

  FilePlayback(const FilePlayback&) = delete;
  FilePlayback& operator=(const FilePlayback&) = delete;

  int64_t origin_us() const { return origin_us_; }
  // The position, from 0 to `length` - 1, that a file of `length` items at `rate` a second has
  // reached at `wall_us`, looped since the origin. 0 for an empty file.
  int64_t PositionAt(int64_t wall_us, double rate, int64_t length) const;

 private:
  int64_t origin_us_;
};

}  // namespace platform
