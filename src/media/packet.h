// Encoded access units on their way from an encoder plugin to a pusher plugin.

#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "media/plugin_data.h"

namespace avcore {

// A set of bits: 1 video, 2 audio, 4 key, 8 configuration.
enum class FrameKind : int32_t {
  kVideo = 1,
  kAudio = 2,
  kVideoKey = 5,
  kAacFrame = 6,
  kParameterSets = 9,
  kAudioSpecificConfig = 10,
};

constexpr bool IsVideo(FrameKind kind) { return (static_cast<int32_t>(kind) & 1) != 0; }
constexpr bool IsAudio(FrameKind kind) { return (static_cast<int32_t>(kind) & 2) != 0; }
constexpr bool IsKey(FrameKind kind) { return (static_cast<int32_t>(kind) & 4) != 0; }
constexpr bool IsConfiguration(FrameKind kind) { return (static_cast<int32_t>(kind) & 8) != 0; }

struct Packet : PluginData {
  Packet(PluginDataType type, std::span<const uint8_t> bytes)
      : PluginData(type), data(bytes.begin(), bytes.end()) {}

  int size() const { return static_cast<int>(data.size()); }

  // Wall-clock microseconds as the packet leaves its encoder. A pusher plugin rebases
  // `timestamp` to the start of its stream.
  int64_t timestamp = 0;
  int64_t dts = 0;
  int64_t composition_offset_ms = 0;

  std::vector<uint8_t> data;
  FrameKind kind = FrameKind::kAudio;
  bool parameter_sets_changed = false;
};

enum class VideoPacketCodec : int32_t { kH264 = 1, kH265 = 2 };

// One picture as NAL units, each behind a 4-byte big-endian length. A key frame starts with its
// parameter sets.
struct VideoPacket : Packet {
  explicit VideoPacket(std::span<const uint8_t> bytes = {})
      : Packet(PluginDataType::kVideoPacket, bytes) {
    kind = FrameKind::kVideo;
  }

  // When the picture entered the pipeline, for the delay statistics.
  int64_t CaptureTimeMs() const {
    return capture_time_ms != 0 ? capture_time_ms : fallback_capture_time_ms;
  }

  int width = 0;
  int height = 0;
  VideoPacketCodec codec = VideoPacketCodec::kH264;

  // Wall-clock milliseconds; 0 when unknown.
  int64_t capture_time_ms = 0;
  int64_t fallback_capture_time_ms = 0;
  int64_t encode_begin_ms = 0;
  int64_t encode_end_ms = 0;
  int64_t encode_cost_ms = 0;

  int source_plugin_id = 0;
  int frame_tag = 1;
};

enum class AudioPacketCodec : int32_t { kAac = 1001 };

// One raw AAC frame, or the AudioSpecificConfig.
struct AudioPacket : Packet {
  explicit AudioPacket(std::span<const uint8_t> bytes = {})
      : Packet(PluginDataType::kAudioPacket, bytes) {}

  int channels = 0;
  int sample_rate = 0;
  int tag = -1;
  AudioPacketCodec codec = AudioPacketCodec::kAac;
};

}  // namespace avcore
