// The effects engine as a video plugin of the real-time communication host: the plugin object
// owns a BellisEngine and runs every pixel-buffer frame through it in place. The host reaches the
// effects engine through GetEngine to configure it and set its effects; until then frames pass
// unchanged. Reference counting from any thread; everything else from one host thread at a time.

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "nexo/effects/zorv_rtc_plugin.h"
#include "nexo/export.h"

namespace bellis {
class BellisEngine;
}  // namespace bellis

namespace ZorvRTCPlugin {

class NEXO_EXPORT Bellis4RTCPluginImp : public PluginInterface {
 public:
  // The plugin category of the high 16 bits of a type, and the sub-types of the low 16.
  static constexpr uint16_t kPluginTypeVideo = 1;
  static constexpr uint16_t kSubTypePixelBuffer = 1;
  static constexpr uint16_t kSubTypeRaw = 2;
  // Option keys.
  static constexpr int32_t kOptionMode = 1;
  static constexpr int32_t kOptionDelay = 3;
  // Every name the factory accepts begins with this.
  static constexpr const char* kNamePrefix = "Bellis4RTCPluginImp";
  static constexpr size_t kNameCapacity = 128;
  static constexpr size_t kLogCapacity = 248;

  // Null unless the type is a video type of sub-type 1 or 2, the name begins with kNamePrefix
  // and there is a plugin manager (all log lines go there). A name of 128 bytes or more is cut
  // to 127.
  static Bellis4RTCPluginImp* Create(const char* name, int32_t type,
                                     PluginManagerInterface* helper);

  int32_t AddRef() override;
  int32_t Release() override;
  const char* GetVersion() override;
  const char* GetName() override { return name_; }
  const char* GetInstanceName() override { return name_; }
  uint16_t GetPluginType() override { return static_cast<uint16_t>(type_ >> 16); }
  uint16_t GetSubType() override { return static_cast<uint16_t>(type_ & 0xFFFF); }
  int32_t GetDataTypeCode() override;
  int32_t GetModeCode() override;
  // Key 3: the pause before each frame, in milliseconds. Key 1: a mode 0 to 3 (accepted, not
  // kept). Other keys and values: -1.
  int32_t SetOption(int32_t key, const char* value) override;
  // The BellisEngine (not retained for the caller), or null and -1 before Init.
  int32_t GetEngine(int32_t kind, void** engine) override;
  int32_t Init(void* host_context) override;
  int32_t Uninit() override;
  // A pixel-buffer frame goes through the engine in place; -1 when the engine finds it bad.
  int32_t Process(VideoFrame* frame) override;

  // Frames processed since Init.
  int32_t GetFrameCount() const { return frame_count_; }
  int32_t GetDelay() const { return delay_ms_; }
  // Replaces the pause before each frame (tests drive time with it).
  void SetSleepForTesting(std::function<void(std::chrono::microseconds)> sleep) {
    sleep_ = std::move(sleep);
  }

 protected:
  ~Bellis4RTCPluginImp() override;

 private:
  Bellis4RTCPluginImp(const char* name, int32_t type, PluginManagerInterface* helper);
  void Log(const char* text);
  template <class... Args>
  void LogFormat(const char* format, Args... args);

  std::atomic<int32_t> ref_count_{1};
  const int32_t type_;
  char name_[kNameCapacity] = {};
  bool first_frame_logged_ = false;
  int32_t frame_count_ = 0;
  int32_t delay_ms_ = 0;
  PluginManagerInterface* const helper_;
  std::shared_ptr<bellis::BellisEngine> engine_;
  std::function<void(std::chrono::microseconds)> sleep_;
};

}  // namespace ZorvRTCPlugin

// The host's entry point, looked up by name: hands out plugin objects.
class NEXO_EXPORT Bellis4RTCPluginImp {
 public:
  // A new plugin object for (name, type) reporting to `plugin_manager`, or null; the caller owns
  // its one reference. The object made last is remembered, not retained.
  ZorvRTCPlugin::PluginInterface* GetZorvRTCPluginInterface(
      const std::string& name, int32_t type, ZorvRTCPlugin::PluginManagerInterface* plugin_manager);

  ZorvRTCPlugin::PluginInterface* pluginInterface() const { return pluginInterface_; }

 private:
  ZorvRTCPlugin::PluginInterface* pluginInterface_ = nullptr;
};
