/*
 * Loads pictures by path into a map of textures under a byte budget. A lookup returns the known
 * entry, refused ones included; otherwise it decodes the file, makes room by dropping unused
 * textures, and uploads. Bytes are counted only once a texture exists.
 */
#include "effects/components/package_pictures.h"

#include <algorithm>

#include "base/string_format.h"
#include "effects/base/image.h"
#include "effects/base/log.h"
#include "effects/components/image_component.h"
#include "effects/scene/engine.h"

namespace bellis {
namespace {

// "256 MiB", or the bytes of a limit that is no whole number of MiB.
std::string Amount(uint64_t bytes) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB"
                           : std::to_string(bytes) + " bytes";
}

}  // namespace

SharedRef<RHITexture2D> PackagePictures::Get(const std::string& path) {
  if (const auto found = entries_.find(path); found != entries_.end()) {
    return found->second.texture;
  }
  Engine* engine = GetEngine();
  // Leaves no entry, so a call made before the device is there can be repeated later.
  if (engine == nullptr || !engine->GetDevice() || path.empty()) return nullptr;
  // Stays valid through MakeRoom: std::map does not move its nodes, and this entry, still without
  // a texture, is not erased.
  Entry& entry = entries_[path];
  Image image(path);
  if (!image.Load()) {
    Refuse(path, entry, "cannot be read: " + image.GetProblem());
    return nullptr;
  }
  const uint64_t bytes = image.GetByteSize();
  if (!MakeRoom(bytes)) {
    Refuse(path, entry,
           "would take the package's pictures past their limit of " + Amount(max_bytes_));
    BELLIS_LOGW("PackagePictures %s: %s", path.c_str(), entry.problem.c_str());
    return nullptr;
  }
  entry.texture = TextureOfImage(engine, image);
  if (!entry.texture) {
    Refuse(path, entry, "cannot be made a texture");
    return nullptr;
  }
  entry.bytes = bytes;
  bytes_ += bytes;
  return entry.texture;
}

void PackagePictures::Refuse(const std::string& path, Entry& entry, std::string problem) {
  if (first_refusal_.empty())
    first_refusal_ = "the picture " + rtc::ShownText(path) + " " + problem;
  entry.problem = std::move(problem);
}

bool PackagePictures::MakeRoom(uint64_t wanted) {
  // Keeps a picture that can never fit from emptying the cache.
  if (wanted > max_bytes_) return false;
  // Goes in path order, not by age. With a limit of 256 MiB, 250 held and 10 wanted, it stops once
  // 246 or less remain.
  for (auto it = entries_.begin(); it != entries_.end() && bytes_ + wanted > max_bytes_;) {
    // Held by nobody but this: no sprite shows it now.
    if (it->second.texture && it->second.texture->GetRefCount() == 1) {
      bytes_ -= it->second.bytes;
      // The path is forgotten with its texture, so asking again decodes the file again.
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return bytes_ + wanted <= max_bytes_;
}

std::string PackagePictures::GetProblem(const std::string& path) const {
  const auto found = entries_.find(path);
  return found != entries_.end() ? found->second.problem : std::string();
}

size_t PackagePictures::GetTextureCount() const {
  // Refused entries stay in the map without a texture and are not counted.
  return static_cast<size_t>(std::ranges::count_if(
      entries_, [](const auto& entry) { return bool(entry.second.texture); }));
}

}  // namespace bellis
