#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace nexo::bench {

struct ReceivedPicture {
  int pts_ms = 0;
  bool key_frame = false;
  std::chrono::steady_clock::time_point seen;
};

// Follows an FLV file while the server records it. For one thread at a time.
class ReceivedVideo {
 public:
  explicit ReceivedVideo(const std::string& path) : file_(path, std::ios::binary) {}

  // Takes in the pictures that have been written whole since the last call, and returns all so far.
  const std::vector<ReceivedPicture>& Poll();

 private:
  static constexpr std::streamoff kFileHeaderSize = 13;

  std::ifstream file_;
  std::streamoff next_tag_ = kFileHeaderSize;
  std::vector<ReceivedPicture> pictures_;
};

}  // namespace nexo::bench
