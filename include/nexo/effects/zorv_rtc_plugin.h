// The native interfaces of the real-time communication host's video plugins, as the host calls
// them: by position in their tables of virtual operations, so the order of the declarations
// below is the contract and must not change. The host obtains a plugin object, drives it from
// one thread at a time (reference counting from any), and gives it its plugin manager to report
// to and to log through.

#pragma once

#include <cstddef>
#include <cstdint>

#include "nexo/export.h"

namespace ZorvRTCPlugin {

class PluginInterface;

// Data types of a frame and of GetDataTypeCode.
inline constexpr int32_t kDataTypeRaw = 1;
inline constexpr int32_t kDataTypePixelBuffer = 7;

// One video frame as the host hands it to Process. Only the pixel buffer, the size and the data
// type are read by plugins; the other fields are the host's.
struct VideoFrame {
  int64_t timestamp_us = 0;
  // For kDataTypePixelBuffer: the host's bellis::BXPixelBuffer, alive for the call.
  void* pixel_buffer = nullptr;
  int32_t rotation = 0;
  int32_t reserved = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t data_type = 0;
  int32_t flags = 0;
};
static_assert(offsetof(VideoFrame, pixel_buffer) == 8);
static_assert(offsetof(VideoFrame, width) == 24);
static_assert(offsetof(VideoFrame, height) == 28);
static_assert(offsetof(VideoFrame, data_type) == 32);

// The host's side, handed to every plugin it creates.
class NEXO_EXPORT PluginManagerInterface {
 public:
  // Codes of Report.
  static constexpr int32_t kReportPluginLoaded = 0x2002;
  // Levels of Log.
  static constexpr int32_t kLogInfo = 2;

  virtual ~PluginManagerInterface() = default;                            // Slots 0 and 1.
  virtual int32_t AddRef() = 0;                                           // Slot 2.
  virtual int32_t Release() = 0;                                          // Slot 3.
  virtual int32_t Report(int32_t code, const char* value) = 0;            // Slot 4.
  virtual const char* GetHostVersion() = 0;                               // Slot 5.
  virtual int32_t GetPluginCount() = 0;                                   // Slot 6.
  virtual PluginInterface* FindPlugin(const char* name) = 0;              // Slot 7.
  virtual int32_t RemovePlugin(PluginInterface* plugin) = 0;              // Slot 8.
  virtual void Log(int32_t level, const char* text, int32_t length) = 0;  // Slot 9.
};

// A video plugin object. It starts with one reference, which its creator owns.
class NEXO_EXPORT PluginInterface {
 public:
  virtual ~PluginInterface() = default;  // Slots 0 and 1.
  virtual int32_t AddRef() = 0;          // Slot 2.
  // Deletes the object when the count falls to 0; returns the new count.
  virtual int32_t Release() = 0;                                  // Slot 3.
  virtual const char* GetVersion() = 0;                           // Slot 4.
  virtual const char* GetName() = 0;                              // Slot 5.
  virtual const char* GetInstanceName() = 0;                      // Slot 6.
  virtual uint16_t GetPluginType() = 0;                           // Slot 7.
  virtual uint16_t GetSubType() = 0;                              // Slot 8.
  virtual int32_t GetDataTypeCode() = 0;                          // Slot 9.
  virtual int32_t GetModeCode() = 0;                              // Slot 10.
  virtual int32_t SetOption(int32_t key, const char* value) = 0;  // Slot 11.
  virtual int32_t GetEngine(int32_t kind, void** engine) = 0;     // Slot 12.
  virtual int32_t Init(void* host_context) = 0;                   // Slot 13.
  virtual int32_t Uninit() = 0;                                   // Slot 14.
  virtual int32_t Process(VideoFrame* frame) = 0;                 // Slot 15.
};

}  // namespace ZorvRTCPlugin
