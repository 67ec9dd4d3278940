// Further raw media that travels along plugin links; see also media/pipeline_video_frame.h.

#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "base/memory.h"
#include "media/audio_frame.h"
#include "media/image_format.h"
#include "media/plugin_data.h"
#include "media/video_frame.h"
#include "platform/pixel_buffer.h"

namespace wend {

// One block of PCM between two audio plugins.
struct WENDAudioFrame : avcore::PluginData {
  explicit WENDAudioFrame(std::shared_ptr<avbase::AudioFrame> frame, int source_plugin_id = 0)
      : PluginData(avcore::PluginDataType::kAudioFrame),
        frame(std::move(frame)),
        source_plugin_id(source_plugin_id) {}

  std::shared_ptr<avbase::AudioFrame> frame;
  int source_plugin_id;
};

// A picture in the form the video encoder takes, with what it keeps of a `wend::VideoFrame`.
struct WENDVideoFrame : avcore::PluginData {
  WENDVideoFrame() : PluginData(avcore::PluginDataType::kVideoFrame) {}

  std::shared_ptr<avbase::VideoFrame> frame;
  int frame_tag = 1;
  int source_id = 0;
  bool is_plugin_texture = false;
};

// A picture from the application, for the custom-input plugin. It owns its pixels until that
// plugin moves them out, so a frame that is dropped on the way leaks nothing.
struct CustomVideoFrame : avcore::PluginData {
  CustomVideoFrame() : PluginData(avcore::PluginDataType::kVideoFrame) {}

  // The picture is in one of these three.
  avbase::MallocBytes data;
  platform::PixelBufferRef pixel_buffer;
  int texture_id = 0;  // 1 or more names a texture.

  int size = 0;                             // Bytes at `data`.
  int stride = 0;                           // Bytes in a row of `data`.
  avcore::PlaneStrides plane_strides = {};  // Of `pixel_buffer`.
  int width = 0;
  int height = 0;
  int rotation = 0;  // Degrees.
  int64_t pts = 0;   // Microseconds.
  // When the application handed the picture in, on the pipeline's clock; 0 for when it reaches the
  // input plugin. Its time stamp is read against this, not against how long a queue held it.
  int64_t handed_in_us = 0;
  int source_id = 0;  // 0 for the main stream, else the view of a mixed-in stream.
  // Take the width and height that the source was registered with, not those above.
  bool use_registered_size = false;
  // Nothing behind the plugin turns or scales, so it must bring the picture to that size itself.
  bool fit_to_registered_size = false;
};

}  // namespace wend
