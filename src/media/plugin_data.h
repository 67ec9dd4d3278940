#pragma once

#include <cstdint>

namespace avcore {

enum class PluginDataType : int32_t {
  kAudioPacket = 1,
  kAudioFrame = 2,
  kVideoPacket = 10,
  kVideoFrame = 11,
};

// Base of everything that travels along a link between two plugins. An item is filled by its
// producer and held by shared pointer afterwards. Several classes share `kVideoFrame`, so a
// consumer tells them apart with `std::dynamic_pointer_cast`.
class PluginData {
 public:
  explicit PluginData(PluginDataType type) : type_(type) {}
  virtual ~PluginData() = default;

  PluginData(const PluginData&) = delete;
  PluginData& operator=(const PluginData&) = delete;

  PluginDataType type() const { return type_; }

 private:
  const PluginDataType type_;
};

}  // namespace avcore
