#include "options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "media_sources.h"
#include "png_file.h"

namespace push_app {
namespace {

constexpr int kMaxFps = 60;

// What the command line says of the video; the rest comes from the file or the defaults.
struct VideoArguments {
  std::string size;
  std::optional<int> fps;
  std::optional<int> bitrate_kbps;
};

void DeclareOptions(CLI::App& app, Options& options, VideoArguments& video) {
  nexo::NexoLivePushConfig& config = options.config;
  app.add_option("URL", options.url, "rtmp://host/app/stream or vrtc://host/app/stream")
      ->required();
  app.add_option("--video", config.frontCamera, "pattern, FILE.y4m or /dev/videoN")
      ->default_val("pattern");
  app.add_option("--audio", config.microphone, "tone, FILE.wav or alsa:NAME")->default_val("tone");
  app.add_option("--size", video.size, "WxH of the pushed picture");
  app.add_option("--fps", video.fps, "Pictures a second");
  app.add_option("--bitrate", video.bitrate_kbps, "Video kbit/s to start with, and at most");
  app.add_option("--duration", options.duration_s, "Seconds to push; otherwise until Ctrl-C")
      ->check(CLI::PositiveNumber);
  app.add_flag("--external", config.externMainStream, "Feed the media as an application would");
  CLI::Option* const audio_only = app.add_flag("--audio-only", config.audioOnly);
  app.add_flag("--video-only", config.videoOnly)->excludes(audio_only);
  app.add_option("--watermark", options.watermark, "A PNG file for the top right corner")
      ->excludes(audio_only);
  app.add_option("--music", options.music, "A WAV, MP3 or AAC file to mix in");
  app.add_option("--sei", options.sei, "A text to put into the video once a second")
      ->excludes(audio_only);
  app.add_option("--fallback", options.fallback_url, "The RTMP URL for when a vrtc push fails");
  app.add_flag("--preview", options.preview, "Show the picture in a window")->excludes(audio_only);
  app.add_option("--snapshot", options.snapshot, "Save one picture as this PNG file")
      ->excludes(audio_only);
  app.add_option("--log-dir", options.log_dir, "Keep the library's log in this directory");
  app.add_flag("--json", options.json, "Print one JSON object a line");
}

void ApplyVideoArguments(const VideoArguments& video, nexo::NexoLivePushConfig& config) {
  const bool from_file = !config.audioOnly && IsY4m(config.frontCamera);
  if (from_file) {
    const VideoFormat format = OpenVideoSource(config.frontCamera, {})->format();
    config.width = format.width;
    config.height = format.height;
    config.fps = static_cast<int>(std::clamp<double>(std::round(format.fps), 1, kMaxFps));
  }
  if (char rest = 0;
      !video.size.empty() &&
      std::sscanf(video.size.c_str(), "%5dx%5d%c", &config.width, &config.height, &rest) != 2) {
    throw BadInput("--size must look like 1280x720");
  }
  config.fps = video.fps.value_or(config.fps);
  config.minFps = std::min(config.minFps, config.fps);
  config.targetVideoBitrate = video.bitrate_kbps.value_or(config.targetVideoBitrate);
  config.minVideoBitrate = std::min(config.minVideoBitrate, config.targetVideoBitrate);

  const bool chosen = from_file || !video.size.empty() || video.fps || video.bitrate_kbps;
  if (!chosen) config.qualityMode = nexo::NexoQualityMode::kResolutionFirst;
}

}  // namespace

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  VideoArguments video;
  CLI::App app("Pushes live video and sound to a streaming server.", "nexo-push");
  DeclareOptions(app, options, video);
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& help) {
    app.exit(help);
    return std::nullopt;
  } catch (const CLI::ParseError& error) {
    throw BadInput(error.what());
  }

  ApplyVideoArguments(video, options.config);
  // Sharpening suits screens, and these sources are not.
  options.config.enableNarrowbandAndHDForScreenPusher = false;
  // The speaker paces the music, so with music the library has to read the sound itself.
  options.config.audioFromExternal =
      !options.config.microphone.starts_with("alsa:") && options.music.empty();
  if (!options.watermark.empty()) CheckPng(options.watermark);
  return options;
}

}  // namespace push_app
