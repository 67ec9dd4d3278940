// The pictures of one effect package as textures, shared by all of its stickers and makeup parts.
// Each file is decoded once however many frames name it, and the package's textures together take
// at most kMaxBytes, so that a description of a few hundred bytes cannot name gigabytes of pixels.
// A texture that no sprite holds any more is given back when room is needed, so that a long
// sequence still plays through its window of frames. A picture that fails, or that would pass the
// limit, is refused once and stays refused. GL thread.

#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "effects/base/ref.h"
#include "effects/rhi/rhi_texture.h"

namespace bellis {

class PackagePictures : public Ref {
 public:
  // Four pictures of the largest size, or a hundred frames of 720 x 960: what a phone can spare.
  static constexpr uint64_t kMaxBytes = uint64_t{256} << 20;

  explicit PackagePictures(uint64_t max_bytes = kMaxBytes) : max_bytes_(max_bytes) {}

  // The texture of the picture at `path`; empty when it is refused.
  SharedRef<RHITexture2D> Get(const std::string& path);
  // Why `path` was refused ("cannot be read: REASON", "would take the package's pictures past
  // their limit of 256 MiB"); empty while it loads or was never asked for.
  std::string GetProblem(const std::string& path) const;
  // The first picture that was refused, and why ("the picture PATH would take the package's
  // pictures past their limit of 256 MiB"); empty while none was. It stays once said, also when
  // the picture is given up.
  const std::string& GetFirstRefusal() const { return first_refusal_; }
  // The bytes of the textures held now.
  uint64_t GetBytes() const { return bytes_; }
  size_t GetTextureCount() const;

 private:
  struct Entry {
    SharedRef<RHITexture2D> texture;
    uint64_t bytes = 0;
    std::string problem;
  };
  // Drops textures that only this holds until `wanted` more bytes fit; false when they do not.
  bool MakeRoom(uint64_t wanted);
  // Keeps `problem` as the entry's and, when it is the first, as the package's.
  void Refuse(const std::string& path, Entry& entry, std::string problem);

  const uint64_t max_bytes_;
  std::map<std::string, Entry> entries_;
  uint64_t bytes_ = 0;
  std::string first_refusal_;
};

}  // namespace bellis
