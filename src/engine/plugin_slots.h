#pragma once

#include <memory>
#include <vector>

#include "audio/device/audio_device_plugin.h"
#include "audio/encode/audio_encoder_plugin.h"
#include "audio/mixing/audio_process_plugin2.h"
#include "audio/music/live_player_plugin.h"
#include "engine/pusher.h"
#include "render/video_canvas_plugin.h"
#include "render/video_render_plugin.h"
#include "video/capture/capture_video_plugin.h"
#include "video/capture/video_detect_plugin.h"
#include "video/encode/video_encoder_plugin.h"
#include "video/input/custom_video_plugin.h"
#include "video/input/video_sharp_process_plugin.h"

namespace engine {

// The plugins of one engine. A slot is filled when its plugin is first needed, and stays filled.
struct PluginSlots {
  // Those that exist, in the order in which they are shut down and reported.
  std::vector<std::shared_ptr<avcore::PluginInterface>> All() const {
    const auto plugin_of = [](const auto& pusher) { return pusher ? pusher->plugin() : nullptr; };
    std::vector<std::shared_ptr<avcore::PluginInterface>> all = {
        audio_device,    audio_process, live_player, audio_encoder,       capture,
        video_encoder,   render,        canvas,      plugin_of(realtime), custom_video,
        plugin_of(rtmp), detect,        sharpen};
    std::erase(all, nullptr);
    return all;
  }
  // Those that exist of the ones a picture of the push may pass, in the order it passes them,
  // the pusher's last.
  std::vector<std::shared_ptr<avcore::PluginInterface>> VideoRoad() const {
    std::vector<std::shared_ptr<avcore::PluginInterface>> road = {
        custom_video, capture, detect,        render,
        canvas,       sharpen, video_encoder, pusher ? pusher->plugin() : nullptr};
    std::erase(road, nullptr);
    return road;
  }

  std::shared_ptr<avcore::AudioDevicePlugin> audio_device;
  std::shared_ptr<avcore::AudioProcessPlugin2> audio_process;
  std::shared_ptr<avcore::LivePlayerPlugin> live_player;
  std::shared_ptr<avcore::AudioEncoderPlugin> audio_encoder;

  std::shared_ptr<avcore::CaptureVideoPlugin> capture;
  std::shared_ptr<avcore::VideoDetectPlugin> detect;
  std::shared_ptr<avcore::CustomVideoPlugin> custom_video;
  std::shared_ptr<avcore::VideoRenderPlugin> render;
  std::shared_ptr<avcore::VideoCanvasPlugin> canvas;
  std::shared_ptr<avcore::VideoSharpProcessPlugin> sharpen;
  std::shared_ptr<avcore::VideoEncoderPlugin> video_encoder;

  std::shared_ptr<Pusher> rtmp;
  std::shared_ptr<Pusher> realtime;
  // Whichever of the two carries the push, or carried the last one.
  std::shared_ptr<Pusher> pusher;
};

// Drops the data that waits for `plugin`, and its counts with it.
inline void ClearAndReset(const avcore::PluginInterface& plugin) {
  plugin.GetTaskQueue()->ClearDataTasks();
  plugin.monitor().Reset();
}

}  // namespace engine
