#include "options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "media_sources.h"
#include "png_file.h"

namespace push_app {
namespace {

constexpr int kMaxFps = 60;
constexpr int kMaxPort = 65535;
constexpr std::string_view kRtmpPort = "1935";
constexpr std::string_view kRealtimePort = "1106";

// The library would log a bad port and use 1935 instead.
int ParsePort(std::string_view text) {
  int port = 0;
  const auto [end, error] = std::from_chars(text.begin(), text.end(), port);
  if (text.empty() || error != std::errc() || end != text.end() || port < 1 || port > kMaxPort) {
    throw BadInput("the port in the URL must be a number from 1 to 65535, not \"" +
                   std::string(text) + "\"");
  }
  return port;
}

// HOST:PORT of the server that the URL names: for vrtc:// the address in slb_ip, if any.
std::string ServerOf(std::string_view url) {
  const bool realtime = url.starts_with("vrtc://");
  const size_t begin = url.find("://");
  if (begin == std::string_view::npos) return std::string(url);
  std::string_view authority = url.substr(begin + 3);
  authority = authority.substr(0, authority.find_first_of("/?"));
  if (const size_t query = url.find("?slb_ip="); realtime && query != std::string_view::npos) {
    const std::string_view address = url.substr(query + 8);
    return std::string(address.substr(0, address.find('&')));
  }
  if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    ParsePort(authority.substr(colon + 1));
    return std::string(authority);
  }
  return std::string(authority) + ":" + std::string(realtime ? kRealtimePort : kRtmpPort);
}

// The library refuses an RTMP URL without a stream name too, but only once the program has said
// that it connects. (Options after a blank may name the stream; the library judges those.)
void CheckStreamNamed(std::string_view url, std::string_view what) {
  if (!url.starts_with("rtmp://") || url.find(' ') != std::string_view::npos) return;
  const std::string_view path = url.substr(0, url.find('?')).substr(std::strlen("rtmp://"));
  const size_t app = path.find('/');
  const size_t stream = app == std::string_view::npos ? app : path.find('/', app + 1);
  if (stream != std::string_view::npos && !path.ends_with('/')) return;
  throw BadInput(std::string(what) + " names no stream after its application: it must look like " +
                 "rtmp://host/app/stream, not \"" + std::string(url) + "\"");
}

// Names the file and the reason, before the library finds only that it failed.
void CheckReadable(const std::string& path, const char* what) {
  if (std::ifstream(path, std::ios::binary)) return;
  throw BadInput("cannot open the " + std::string(what) + " " + path + ": " + std::strerror(errno));
}

bool IsFile(const std::string& source) {
  return source != "pattern" && source != "tone" && !source.starts_with("alsa:") &&
         !source.starts_with("/dev/");
}

// A range check that names its bound as people write it.
CLI::Validator Above(double least, const char* unit) {
  return CLI::Validator(
      [=](const std::string& text) -> std::string {
        double value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc() && end == text.data() + text.size() && value > least) return {};
        char bound[32];
        std::snprintf(bound, sizeof bound, "%g", least);
        return "must be a number of " + std::string(unit) + " above " + bound + ", not " + text;
      },
      "POSITIVE");
}

// What the command line says of the video; the rest comes from the file or the defaults.
struct VideoArguments {
  std::string size;
  std::optional<int> fps;
  std::optional<int> bitrate_kbps;
  std::optional<std::string> effects;
};

// The build tree keeps the effects engine's resources beside the programs' folder; an installed
// engine finds its own.
std::string EffectsResourcesBesideProgram() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  const std::filesystem::path root = program.parent_path().parent_path();
  return std::filesystem::is_directory(root / "bellis_res", error) ? root.string() : std::string();
}

void ApplyEffectArguments(const VideoArguments& video, Options& options) {
  if (!video.effects) return;
  options.effects = ParseEffects(*video.effects);
  std::string& root = options.effects_resources;
  if (root.empty()) {
    root = EffectsResourcesBesideProgram();
  } else if (std::error_code error; !std::filesystem::is_directory(root + "/bellis_res", error)) {
    throw BadInput("--effects-resources: " + root + " holds no bellis_res folder");
  }
}

void DeclareOptions(CLI::App& app, Options& options, VideoArguments& video) {
  nexo::NexoLivePushConfig& config = options.config;
  app.add_option("URL", options.url, "rtmp://host/app/stream or vrtc://host/app/stream")
      ->required();
  app.add_option("--video", config.frontCamera, "pattern, FILE.y4m or /dev/videoN")
      ->default_val("pattern");
  app.add_option("--audio", config.microphone, "tone, FILE.wav or alsa:NAME")->default_val("tone");
  app.add_option("--size", video.size, "WxH of the pushed picture")
      ->default_str(std::to_string(config.width) + "x" + std::to_string(config.height) +
                    ", or that of the Y4M file");
  app.add_option("--fps", video.fps, "Pictures a second")
      ->default_str(std::to_string(config.fps) + ", or that of the Y4M file");
  // Without a choice of the video, the library's table for the size chooses the rates.
  app.add_option("--bitrate", video.bitrate_kbps,
                 "Video kbit/s to start with, and at most; " +
                     std::to_string(config.targetVideoBitrate) +
                     " with --size, --fps or a Y4M file. Without any of them, the 1280x720 push "
                     "adapts within 600 to 2000, from 1500 over RTMP and 2000 over vrtc");
  app.add_option("--duration", options.duration_s, "Seconds to push; otherwise until Ctrl-C")
      ->check(Above(0, "seconds"));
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
  CLI::Option* const effects =
      app.add_option("--effects", video.effects,
                     "Beauty effects from 0 to 1 and a 512x512 lookup PNG, such as "
                     "smooth=0.6,white=0.3,lut=FILE.png,sharpen=0.2")
          ->excludes(audio_only);
  app.add_option("--effects-resources", options.effects_resources,
                 "The folder that holds the effects engine's bellis_res")
      ->needs(effects);
  app.add_flag("--json", options.json, "Print one JSON object a line");
}

void CheckFiles(const Options& options) {
  const nexo::NexoLivePushConfig& config = options.config;
  if (!config.audioOnly && IsFile(config.frontCamera)) CheckReadable(config.frontCamera, "video");
  if (!config.videoOnly && IsFile(config.microphone)) CheckReadable(config.microphone, "sound");
  if (!options.music.empty()) CheckReadable(options.music, "music");
  if (!options.watermark.empty()) CheckReadable(options.watermark, "picture");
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

  options.server = ServerOf(options.url);
  CheckStreamNamed(options.url, "the URL");
  CheckStreamNamed(options.fallback_url, "--fallback");
  CheckFiles(options);
  ApplyEffectArguments(video, options);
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
