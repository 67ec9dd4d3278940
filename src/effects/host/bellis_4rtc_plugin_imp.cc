/*
 * Adapts the effects engine to a video host's plugin interface, so that the host's frames are
 * changed in place. Create checks the type, the name and the helper, and the helper then receives
 * the log lines. Init makes the engine, Process lends it one pixel buffer per call, and Uninit
 * stops it and lets it go. Without an engine, Process passes frames through untouched. The
 * sub-type fixed at creation decides which data type and mode the plugin announces, and the
 * reference count decides when it is deleted.
 */
#include "nexo/effects/bellis_4rtc_plugin_imp.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "nexo/effects/bellis_engine.h"

namespace ZorvRTCPlugin {
namespace {

// Modes of GetModeCode for the two sub-types.
constexpr int32_t kModePixelBuffer = 4;
constexpr int32_t kModeRaw = 5;
// Engine answers that mean the frame is bad.
constexpr int64_t kEngineFailure = 1;
constexpr int64_t kEngineInvalidInput = 2;
// A plugin type is its category in the high 16 bits and its sub-type in the low 16.
constexpr int kCategoryShift = 16;
constexpr uint32_t kSubTypeMask = 0xFFFF;

// The leading decimal integer of a text, as a host's option values are read; 0 without one.
int32_t LeadingInt(const char* text) {
  if (text == nullptr) return 0;
  std::string_view view(text);
  while (!view.empty() && (view.front() == ' ' || view.front() == '\t')) view.remove_prefix(1);
  if (!view.empty() && view.front() == '+') view.remove_prefix(1);
  int32_t value = 0;
  // from_chars takes a minus sign but no plus, hence the step above. It stops at the first
  // character that is no digit, so " +42ms" gives 42, while "3000000000" does not fit 32 bits and
  // gives 0.
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  (void)end;
  return error == std::errc() ? value : 0;
}

}  // namespace

Bellis4RTCPluginImp* Bellis4RTCPluginImp::Create(const char* name, int32_t type,
                                                 PluginManagerInterface* helper) {
  // Type 0x00020003, for example, splits into category 2 and sub-type 3. A plugin made here has
  // one of two sub-types, which lets GetDataTypeCode and GetModeCode treat whatever is not a pixel
  // buffer as raw.
  const auto category = static_cast<uint16_t>(static_cast<uint32_t>(type) >> kCategoryShift);
  const auto sub_type = static_cast<uint16_t>(static_cast<uint32_t>(type) & kSubTypeMask);
  if (category != kPluginTypeVideo || (sub_type != kSubTypePixelBuffer && sub_type != kSubTypeRaw))
    return nullptr;
  if (name == nullptr || std::strncmp(name, kNamePrefix, std::strlen(kNamePrefix)) != 0)
    return nullptr;
  // Log and LogFormat use helper_ untested, so no plugin is made here without one. The destructor
  // logs too, so the helper must outlive the plugin.
  if (helper == nullptr) return nullptr;
  auto* plugin = new Bellis4RTCPluginImp(name, type, helper);
  plugin->LogFormat("[%p] create %s %d %p", static_cast<void*>(plugin), plugin->name_, type,
                    static_cast<void*>(helper));
  helper->Report(PluginManagerInterface::kReportPluginLoaded, "1");
  return plugin;
}

Bellis4RTCPluginImp::Bellis4RTCPluginImp(const char* name, int32_t type,
                                         PluginManagerInterface* helper)
    : type_(type),
      helper_(helper),
      sleep_([](std::chrono::microseconds pause) { std::this_thread::sleep_for(pause); }) {
  // The buffer always ends with a zero, however long the name.
  std::strncpy(name_, name, kNameCapacity - 1);
}

Bellis4RTCPluginImp::~Bellis4RTCPluginImp() {
  LogFormat("[%p] destroy %d %p", static_cast<void*>(this), type_, static_cast<void*>(helper_));
  // A host that releases without Uninit still gets the engine's threads stopped.
  if (engine_) engine_->destroyEngine();
}

void Bellis4RTCPluginImp::Log(const char* text) {
  helper_->Log(PluginManagerInterface::kLogInfo, text, static_cast<int32_t>(std::strlen(text)));
}

template <class... Args>
void Bellis4RTCPluginImp::LogFormat(const char* format, Args... args) {
  char line[kLogCapacity];
  // snprintf returns the length the whole line would have had, not what it stored, so the value
  // must be clamped before it is used as a size.
  const int length = std::snprintf(line, sizeof(line), format, args...);
  if (length < 0) return;
  // A cut line hands over what the buffer holds, without its terminating zero.
  const int kept = std::min(length, static_cast<int>(sizeof(line)) - 1);
  helper_->Log(PluginManagerInterface::kLogInfo, line, kept);
}

int32_t Bellis4RTCPluginImp::AddRef() { return ref_count_.fetch_add(1) + 1; }

int32_t Bellis4RTCPluginImp::Release() {
  // Copied before the delete, because the member is gone afterwards. Whoever gets 0 must not touch
  // the plugin again.
  const int32_t count = ref_count_.fetch_sub(1) - 1;
  if (count <= 0) delete this;
  return count;
}

const char* Bellis4RTCPluginImp::GetVersion() {
  // Held in a static so that the returned pointer stays valid after the call.
  static const std::string version = bellis::BellisEngine::getVersion();
  return version.c_str();
}

int32_t Bellis4RTCPluginImp::GetDataTypeCode() {
  return GetSubType() == kSubTypePixelBuffer ? kDataTypePixelBuffer : kDataTypeRaw;
}

int32_t Bellis4RTCPluginImp::GetModeCode() {
  return GetSubType() == kSubTypePixelBuffer ? kModePixelBuffer : kModeRaw;
}

int32_t Bellis4RTCPluginImp::SetOption(int32_t key, const char* value) {
  switch (key) {
    case kOptionDelay:
      // Text without a number sets 0, which turns the delay off; Process ignores a negative value
      // as well.
      delay_ms_ = LeadingInt(value);
      return 0;
    case kOptionMode: {
      const int32_t mode = LeadingInt(value);
      return mode >= 0 && mode <= 3 ? 0 : -1;
    }
    default:
      return -1;
  }
}

int32_t Bellis4RTCPluginImp::GetEngine(int32_t /*kind*/, void** engine) {
  // The caller only borrows the pointer: Uninit and the plugin's deletion end its validity. Before
  // Init it is null and the answer is -1.
  if (engine != nullptr) *engine = engine_.get();
  return engine_ ? 0 : -1;
}

int32_t Bellis4RTCPluginImp::Init(void* /*host_context*/) {
  Log("plugin Imp init");
  first_frame_logged_ = false;
  frame_count_ = 0;
  // A second Init without Uninit keeps the running engine and restarts only the frame count and
  // the first-frame log.
  if (!engine_) engine_ = bellis::BellisEngine::initWithConfigInfo(nullptr);
  return 0;
}

int32_t Bellis4RTCPluginImp::Uninit() {
  if (engine_) {
    engine_->destroyEngine();
    // Dropping the pointer keeps the destructor from stopping the engine a second time and lets a
    // later Init make a new one.
    engine_.reset();
  }
  return 0;
}

int32_t Bellis4RTCPluginImp::Process(VideoFrame* frame) {
  // Sleeps on the caller's thread, so each call is held up by the full delay.
  if (delay_ms_ > 0) sleep_(std::chrono::milliseconds(delay_ms_));
  if (frame == nullptr) return -1;
  if (!first_frame_logged_) {
    first_frame_logged_ = true;
    LogFormat("data type:%d width:%d height:%d", frame->data_type, frame->width, frame->height);
  }
  // Frames of another data type, without a buffer or without an engine stay as they are, yet are
  // counted and answered with 0.
  if (frame->data_type == kDataTypePixelBuffer && frame->pixel_buffer != nullptr && engine_) {
    // The host keeps the buffer for the call; the engine keeps nothing beyond it.
    const bellis::BXPixelBufferRef buffer(std::shared_ptr<bellis::BXPixelBuffer>(),
                                          static_cast<bellis::BXPixelBuffer*>(frame->pixel_buffer));
    bellis::BXPixelBufferData data;
    // One buffer serves as input and output, so the result lands in the host's own memory. The
    // reference has an empty owner, so letting it go frees nothing.
    data.bufferIn = buffer;
    data.bufferOut = buffer;
    data.inputAngle = 0;
    data.outputAngle = 0;
    const int64_t result = engine_->processPixelBuffer(&data);
    // Only these two answers reject the frame, which then is not counted; other results pass as
    // success.
    if (result == kEngineFailure || result == kEngineInvalidInput) return -1;
  }
  ++frame_count_;
  return 0;
}

}  // namespace ZorvRTCPlugin

ZorvRTCPlugin::PluginInterface* Bellis4RTCPluginImp::GetZorvRTCPluginInterface(
    const std::string& name, int32_t type, ZorvRTCPlugin::PluginManagerInterface* plugin_manager) {
  pluginInterface_ = ZorvRTCPlugin::Bellis4RTCPluginImp::Create(name.c_str(), type, plugin_manager);
  return pluginInterface_;
}
