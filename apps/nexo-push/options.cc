#include "options.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/command_line.h"
#include "common/file_kind.h"
#include "common/regular_file.h"
#include "common/shown_text.h"
#include "media_sources.h"
#include "nexo/live_pusher.h"
#include "png_file.h"

namespace push_app {
namespace {

// The library's own bounds, checked here so that a refusal names the flag.
constexpr int kMaxFps = 60;
constexpr int kMinKbps = 10;
constexpr int kMaxKbps = 100'000;
constexpr int kMinSide = 16;
constexpr int kMaxSide = 4096;
constexpr int kMaxMacroblocks = 36'864;  // 3072 x 3072: the largest picture the encoder takes.
constexpr size_t kMaxUrlLength = 1023;
constexpr size_t kMaxHostLength = 255;  // The longest server name that the library looks up.
constexpr size_t kMaxSeiBytes = 4000;   // What one SEI message carries.

constexpr int kMaxPort = 65535;
constexpr std::string_view kRtmpPort = "1935";
constexpr std::string_view kRealtimePort = "1106";

constexpr const char* kExitCodes =
    "Exit codes:\n"
    "  0  the push ran its --duration, or Ctrl-C, SIGTERM or the preview window ended it;\n"
    "     also --help and --version\n"
    "  1  the push failed: no server answered, the server refused it, or the connection was\n"
    "     lost for good (or Ctrl-C came, or the --duration ran out, while it connected)\n"
    "  2  an argument, a URL, a file or a device cannot be used\n"
    "  3  as 0, but standard output could not take what was printed (a full disk, a closed\n"
    "     file)";

// A URL as a refusal shows it: what follows the application (the stream name and query, which
// are the publisher's key on most services) and a user name or password before the host are
// given as "***", as the library's log gives them, and the rest shown as outside text is. A text
// without "://" is read the same way.
std::string Shown(std::string_view url) {
  constexpr std::string_view kSchemeEnd = "://";
  constexpr std::string_view kMasked = "***";
  const size_t scheme_end = url.find(kSchemeEnd);
  const size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + kSchemeEnd.size();
  std::string shown(url.substr(0, start));
  const std::string_view rest = url.substr(start);
  const std::string_view location = rest.substr(0, rest.find_first_of("?# "));
  std::string_view host = location.substr(0, location.find('/'));
  const std::string_view path = location.substr(host.size());
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) {
    shown += kMasked;
    host.remove_prefix(at);
  }
  shown += host;
  if (host.data() + host.size() == rest.data() + rest.size()) return command_line::ShownText(shown);
  // A path of one segment has no application: that segment may be the key.
  const size_t application_end = path.find('/', 1);
  shown += application_end == std::string_view::npos ? "/" : path.substr(0, application_end + 1);
  return command_line::ShownText(shown += kMasked);
}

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

// A server would record a publish to "rtmp://host/live" as the stream "". (Options after a blank
// may name the stream; the library judges those.)
void CheckStreamNamed(std::string_view url, std::string_view what) {
  if (!url.starts_with("rtmp://") || url.find(' ') != std::string_view::npos) return;
  const std::string_view path = url.substr(0, url.find('?')).substr(std::strlen("rtmp://"));
  const size_t app = path.find('/');
  const size_t stream = app == std::string_view::npos ? app : path.find('/', app + 1);
  if (stream != std::string_view::npos && !path.ends_with('/')) return;
  throw BadInput(std::string(what) + " names no stream after its application: it must look like " +
                 "rtmp://host/app/stream, not \"" + Shown(url) + "\"");
}

// The library reads a server as a name of at most kMaxHostLength characters or an IPv6 address in
// brackets, then a colon and a port. Past that length it looks up no name at all, and it would
// look up "[" for an address whose bracket is not closed, and connect to the first port of two.
void CheckServerNamed(std::string_view server, std::string_view url, std::string_view what) {
  const bool bracketed = server.starts_with('[');
  const size_t host_end = bracketed ? server.find(']') : server.find(':');
  if (bracketed && host_end == std::string_view::npos) {
    throw BadInput(std::string(what) + " does not close the bracket of its server's address: \"" +
                   Shown(url) + "\"");
  }
  const std::string_view after_host =
      host_end == std::string_view::npos ? std::string_view() : server.substr(host_end + bracketed);
  if (!after_host.empty() &&
      (after_host.front() != ':' || after_host.find(':', 1) != std::string_view::npos)) {
    throw BadInput(std::string(what) + " must give its server as HOST, HOST:PORT or [IPv6]:PORT," +
                   " not \"" + Shown(url) + "\"");
  }
  const size_t host_length = std::min(host_end, server.size()) - bracketed;
  if (host_length == 0) {
    throw BadInput(std::string(what) + " names no server: \"" + Shown(url) + "\"");
  }
  // A vrtc:// URL's own server is reached at the network's port, but the library refuses a port
  // there that is none, as it does in an RTMP URL, whatever the query names.
  if (!after_host.empty()) ParsePort(after_host.substr(1));
  if (host_length > kMaxHostLength) {
    throw BadInput(std::string(what) + "'s server name is " + std::to_string(host_length) +
                   " characters long; a name has at most " + std::to_string(kMaxHostLength));
  }
}

// What the library would refuse only as it connects, or only once the program has said that it
// connects: the scheme, a server, the length and, for RTMP, a stream name.
void CheckUrl(std::string_view url, bool realtime_allowed, std::string_view what) {
  const bool rtmp = url.starts_with("rtmp://");
  if (!rtmp && !(realtime_allowed && url.starts_with("vrtc://"))) {
    throw BadInput(std::string(what) + " must start with rtmp://" +
                   (realtime_allowed ? " or vrtc://" : "") + ", not \"" + Shown(url) + "\"");
  }
  const std::string_view authority = url.substr(7, url.find_first_of("/?", 7) - 7);
  if (authority.empty() || authority.starts_with(':')) {
    throw BadInput(std::string(what) + " names no server: \"" + Shown(url) + "\"");
  }
  // The library would take the user name for the host, and this program would show the password
  // as the server it connects to.
  if (rtmp && authority.find('@') != std::string_view::npos) {
    throw BadInput(std::string(what) + " names a user before its server, which RTMP does not " +
                   "take: \"" + Shown(url) + "\"");
  }
  // Nor does a vrtc:// URL: the library takes what follows its first '@' for private
  // parameters, and would publish the stream as what comes before it and look that up as the
  // server.
  if (authority.find('@') != std::string_view::npos) {
    throw BadInput(std::string(what) + " holds an '@' before its stream (a vrtc:// URL names no " +
                   "user; private parameters follow an '@' after the stream): \"" + Shown(url) +
                   "\"");
  }
  CheckServerNamed(authority, url, what);
  if (url.size() > kMaxUrlLength) {
    throw BadInput(std::string(what) + " is " + std::to_string(url.size()) +
                   " characters long; the library takes at most " + std::to_string(kMaxUrlLength));
  }
  CheckStreamNamed(url, what);
}

// The value of `name` in the URL's query, if it is there, as the library reads it.
std::optional<std::string_view> QueryValue(std::string_view url, std::string_view name) {
  const size_t query = url.find('?');
  if (query == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(query + 1);
  while (!rest.empty()) {
    const std::string_view pair = rest.substr(0, rest.find('&'));
    rest.remove_prefix(std::min(pair.size() + 1, rest.size()));
    const size_t equals = pair.find('=');
    if (pair.substr(0, equals) == name) {
      return equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    }
  }
  return std::nullopt;
}

// The library takes a load balancer's address as HOST:PORT, an IPv6 host in brackets, the host an
// IP address (never a name to look up), and refuses any other only once the push connects: after
// the devices are open and the program has said that it connects. Refused here in its words.
void CheckLoadBalancer(std::string_view field, std::string_view address) {
  const size_t bracket = address.starts_with('[') ? address.find("]:") : std::string_view::npos;
  const size_t colon = bracket == std::string_view::npos ? address.find(':')
                       : bracket > 1                     ? bracket + 1
                                                         : 0;
  const std::string_view port_text =
      colon == std::string_view::npos ? std::string_view() : address.substr(colon + 1);
  int port = 0;
  const auto [end, error] = std::from_chars(port_text.begin(), port_text.end(), port);
  if (colon == 0 || colon == std::string_view::npos || error != std::errc() ||
      end != port_text.end() || port < 1 || port > kMaxPort) {
    throw BadInput("url's " + std::string(field) + " \"" + std::string(address) +
                   "\", but must be HOST:PORT with a port from 1 to 65535 ([HOST]:PORT for an "
                   "IPv6 address).");
  }
  const std::string host(bracket != std::string_view::npos ? address.substr(1, bracket - 1)
                                                           : address.substr(0, colon));
  unsigned char bytes[sizeof(in6_addr)];
  if (inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
      inet_pton(AF_INET6, host.c_str(), bytes) == 1) {
    return;
  }
  throw BadInput("url's " + std::string(field) + " \"" + std::string(address) +
                 "\", but its host must be an IP address: the address there is not looked up.");
}

// The media server that a vrtc:// URL names after its first '@', "sfu_ip=HOST&sfu_port=PORT", as
// HOST:PORT ([HOST]:PORT for an IPv6 address), as the library takes it: of the fields between '&'
// the first of each name with a value counts, and the port is the number that its value begins
// with, from 1 to 65535. Nothing where the URL names none, as after a user's '@': the load
// balancers are then used.
std::optional<std::string> MediaServerOf(std::string_view url) {
  const size_t at = url.find('@');
  if (!url.starts_with("vrtc://") || at == std::string_view::npos) return std::nullopt;
  std::optional<std::string_view> host, port;
  for (std::string_view rest = url.substr(at + 1); !rest.empty();) {
    const std::string_view pair = rest.substr(0, rest.find('&'));
    rest.remove_prefix(std::min(pair.size() + 1, rest.size()));
    const size_t equals = pair.find('=');
    if (equals == 0 || equals == std::string_view::npos || equals + 1 == pair.size()) continue;
    const std::string_view name = pair.substr(0, equals), value = pair.substr(equals + 1);
    if (name == "sfu_ip" && !host) host = value;
    if (name == "sfu_port" && !port) port = value;
  }
  if (!host || !port) return std::nullopt;
  const long long number = std::strtoll(std::string(*port).c_str(), nullptr, 10);
  if (number < 1 || number > kMaxPort) return std::nullopt;
  const bool six = host->find(':') != std::string_view::npos;
  return (six ? "[" + std::string(*host) + "]" : std::string(*host)) + ":" + std::to_string(number);
}

// The media server's port after a vrtc:// URL's first '@', the first "sfu_port" with a value, is
// a port as any other: the library refuses "80x" (which the network would read as 80) and a port
// out of range, with or without load balancers.
void CheckMediaServerPort(std::string_view url) {
  const size_t at = url.find('@');
  if (!url.starts_with("vrtc://") || at == std::string_view::npos) return;
  for (std::string_view rest = url.substr(at + 1); !rest.empty();) {
    const std::string_view pair = rest.substr(0, rest.find('&'));
    rest.remove_prefix(std::min(pair.size() + 1, rest.size()));
    const size_t equals = pair.find('=');
    if (equals == std::string_view::npos || equals + 1 == pair.size() ||
        pair.substr(0, equals) != "sfu_port") {
      continue;
    }
    // A query may follow: "@sfu_ip=HOST&sfu_port=PORT?slb_ip=...".
    const std::string_view value = pair.substr(equals + 1);
    const std::string_view port = value.substr(0, value.find('?'));
    int number = 0;
    const auto [end, error] = std::from_chars(port.begin(), port.end(), number);
    if (error == std::errc() && end == port.end() && number >= 1 && number <= kMaxPort) return;
    throw BadInput("url's sfu_port is \"" + std::string(port) +
                   "\", but must be a port from 1 to 65535.");
  }
}

// The addresses of a vrtc:// URL's load balancers: slb_ip one, slb_i_multi several between '|'
// (empty ones skipped). A URL that names a media server of its own after an '@' uses neither.
void CheckLoadBalancers(std::string_view url) {
  if (!url.starts_with("vrtc://")) return;
  if (MediaServerOf(url)) return CheckMediaServerPort(url);
  if (const std::optional<std::string_view> address = QueryValue(url, "slb_ip")) {
    CheckLoadBalancer("slb_ip is", *address);
  }
  const std::optional<std::string_view> list = QueryValue(url, "slb_i_multi");
  for (std::string_view rest = list.value_or(std::string_view()); !rest.empty();) {
    const std::string_view address = rest.substr(0, rest.find('|'));
    rest.remove_prefix(std::min(address.size() + 1, rest.size()));
    if (!address.empty()) CheckLoadBalancer("slb_i_multi holds", address);
  }
  CheckMediaServerPort(url);
}

// HOST:PORT of the server that the URL names: for vrtc:// the media server after an '@', or else
// the first load balancer, as the library tries them: slb_ip, then slb_i_multi's first.
std::string ServerOf(std::string_view url) {
  const bool realtime = url.starts_with("vrtc://");
  if (std::optional<std::string> media = MediaServerOf(url)) return *std::move(media);
  const size_t begin = url.find("://");
  if (begin == std::string_view::npos) return std::string(url);
  std::string_view authority = url.substr(begin + 3);
  authority = authority.substr(0, authority.find_first_of("/?"));
  if (const std::optional<std::string_view> address = QueryValue(url, "slb_ip");
      realtime && address) {
    return std::string(*address);
  }
  const std::optional<std::string_view> list = QueryValue(url, "slb_i_multi");
  for (std::string_view rest = realtime ? list.value_or(std::string_view()) : std::string_view();
       !rest.empty();) {
    const std::string_view address = rest.substr(0, rest.find('|'));
    rest.remove_prefix(std::min(address.size() + 1, rest.size()));
    if (!address.empty()) return std::string(address);
  }
  // The server follows any '@' (the URL's check refuses one there); the colons of an IPv6 address
  // in brackets are none of the port's.
  const size_t host_start = authority.rfind('@') + 1;
  const size_t host_end =
      authority.substr(host_start).starts_with('[') ? authority.find(']', host_start) : host_start;
  if (const size_t colon =
          authority.find(':', host_end == std::string_view::npos ? host_start : host_end);
      colon != std::string_view::npos) {
    ParsePort(authority.substr(colon + 1));
    // The network reaches a vrtc:// URL's own server at its own port, whatever port follows it.
    if (!realtime) return std::string(authority);
    return std::string(authority.substr(0, colon)) + ":" + std::string(kRealtimePort);
  }
  return std::string(authority) + ":" + std::string(realtime ? kRealtimePort : kRtmpPort);
}

// Names the file and the reason, before the library finds only that it failed.
void CheckReadable(const std::string& path, const char* what) {
  const command_line::FileKind kind = command_line::KindOf(path);
  if (!kind.Known()) throw BadInput("the " + std::string(what) + " " + path + ": " + kind.why);
  // A folder opens, and fails only on its first read.
  if (kind.Folder()) {
    throw BadInput("the " + std::string(what) + " " + path + " is a folder, not a file");
  }
  // Opening a FIFO would wait for a writer for ever; what is opened is judged again, for the path
  // may name another file by then.
  const std::string not_regular =
      "the " + std::string(what) + " " + path + " is not a regular file";
  if (kind.Exists() && !kind.Regular()) throw BadInput(not_regular);
  const command_line::RegularStream file(path);
  if (file.opening().folder) {
    throw BadInput("the " + std::string(what) + " " + path + " is a folder, not a file");
  }
  if (file.opening().not_regular) throw BadInput(not_regular);
  if (file.opening().ok()) return;
  throw BadInput("cannot open the " + std::string(what) + " " + path + ": " +
                 std::strerror(file.opening().error));
}

// A file to be written once the push runs: its folder must take it, and a folder cannot be it.
void CheckWritable(const std::string& path, const char* flag) {
  const command_line::FileKind kind = command_line::KindOf(path);
  if (!kind.Known()) throw BadInput(std::string(flag) + ": " + path + ": " + kind.why);
  if (kind.Folder()) throw BadInput(std::string(flag) + ": " + path + " is a folder, not a file");
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  const std::string where = folder.empty() ? "." : folder.string();
  if (access(where.c_str(), W_OK | X_OK) != 0) {
    throw BadInput(std::string(flag) + ": cannot write " + path + ": " + std::strerror(errno));
  }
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
        // from_chars reads "inf" too: a length that never ends is no number of seconds.
        if (error == std::errc() && end == text.data() + text.size() && std::isfinite(value) &&
            value > least) {
          return {};
        }
        char bound[32];
        std::snprintf(bound, sizeof bound, "%g", least);
        return "must be a number of " + std::string(unit) + " above " + bound + ", not " + text;
      },
      "POSITIVE");
}

// A whole number from `least` to `most`.
CLI::Validator Between(int least, int most, const char* unit) {
  return CLI::Validator(
      [=](const std::string& text) -> std::string {
        int value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc() && end == text.data() + text.size() && value >= least &&
            value <= most) {
          return {};
        }
        return "must be a whole number of " + std::string(unit) + " from " + std::to_string(least) +
               " to " + std::to_string(most) + ", not " + text;
      },
      "INT in [" + std::to_string(least) + ", " + std::to_string(most) + "]");
}

// What a file holds, from its first bytes, so that a refusal can say what was given.
std::string KindOf(const std::string& path) {
  char head[12] = {};
  command_line::RegularStream(path).read(head, sizeof head);
  const std::string_view bytes(head, sizeof head);
  if (bytes.starts_with("YUV4MPEG2 ")) return "Y4M video";
  if (bytes.starts_with("RIFF") && bytes.substr(8) == "WAVE") return "WAV sound";
  if (bytes.starts_with("\x89PNG")) return "a PNG picture";
  if (bytes.starts_with("\xff\xd8\xff")) return "a JPEG picture";
  if (bytes.starts_with("ID3") || bytes.starts_with("\xff\xfb")) return "MP3 sound";
  if (bytes.substr(4).starts_with("ftyp")) return "an MP4 file";
  if (bytes.starts_with("FLV")) return "an FLV file";
  return "neither Y4M video nor WAV sound";
}

bool EndsInWav(const std::string& path) {
  std::string lower = path;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.ends_with(".wav");
}

// The library picks a file's reader by the file's ending (".y4m"; ".wav" in any case): the file
// must hold what it names.
void CheckKind(const std::string& path, const char* flag, std::string_view kind, bool named_so,
               const char* ending, const char* takes) {
  const std::string found = KindOf(path);
  if (found != kind) {
    throw BadInput(std::string(flag) + " takes " + takes + "; " + path + " is " + found);
  }
  if (!named_so) {
    throw BadInput(std::string(flag) + " reads " + std::string(kind) + " from a file whose name " +
                   "ends in " + ending + ", not " + path);
  }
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
  app.add_option("--video", config.frontCamera,
                 "pattern, FILE.y4m or /dev/videoN. With NEXO_FILE_CAMERA_NV12=1 in the "
                 "environment the Y4M file's pictures come as an NV12 camera's do")
      ->default_val("pattern");
  app.add_option("--audio", config.microphone, "tone, FILE.wav or alsa:NAME")->default_val("tone");
  app.add_option("--size", video.size, "WxH of the pushed picture")
      ->default_str(std::to_string(config.width) + "x" + std::to_string(config.height) +
                    ", or that of the Y4M file");
  app.add_option("--fps", video.fps, "Pictures a second")
      ->default_str(std::to_string(config.fps) + ", or that of the Y4M file")
      ->check(Between(1, kMaxFps, "pictures a second"));
  // Without a choice of the video, the library's table for the size chooses the rates.
  app.add_option("--bitrate", video.bitrate_kbps,
                 "Video kbit/s to start with, and at most; " +
                     std::to_string(config.targetVideoBitrate) +
                     " with --size, --fps or a Y4M file. Without any of them, the 1280x720 push "
                     "adapts within 600 to 2000, from 1500 over RTMP and 2000 over vrtc")
      ->check(Between(kMinKbps, kMaxKbps, "kbit/s"));
  app.add_option("--duration", options.duration_s,
                 "Seconds to push, from the moment the push is live; otherwise until Ctrl-C. A "
                 "push not yet live that many seconds after it began to connect ends then, as "
                 "a failure")
      ->check(Above(0, "seconds"));
  app.add_flag("--external", config.externMainStream, "Feed the media as an application would");
  CLI::Option* const audio_only =
      app.add_flag("--audio-only", config.audioOnly, "Push the sound alone, without pictures");
  CLI::Option* const video_only =
      app.add_flag("--video-only", config.videoOnly, "Push the pictures alone, without sound")
          ->excludes(audio_only);
  app.add_option("--watermark", options.watermark, "A PNG file for the top right corner")
      ->excludes(audio_only);
  // A push without sound has none to mix the music into.
  app.add_option("--music", options.music, "A WAV, MP3 or AAC file to mix in")
      ->excludes(video_only);
  app.add_option("--sei", options.sei,
                 "A text of 1 to 4000 bytes to put into the video once a second")
      ->excludes(audio_only);
  app.add_option("--fallback", options.fallback_url, "The RTMP URL for when a vrtc push fails");
  app.add_flag("--preview", options.preview, "Show the picture in a window")->excludes(audio_only);
  app.add_option("--snapshot", options.snapshot, "Save one picture as this PNG file")
      ->excludes(audio_only);
  CLI::Option* const log_dir =
      app.add_option("--log-dir", options.log_dir, "Keep the library's log in this directory");
  const std::map<std::string, nexo::NexoLogLevel> levels = {
      {"verbose", nexo::NexoLogLevel::kVerbose}, {"debug", nexo::NexoLogLevel::kDebug},
      {"info", nexo::NexoLogLevel::kInfo},       {"warning", nexo::NexoLogLevel::kWarning},
      {"error", nexo::NexoLogLevel::kError},     {"none", nexo::NexoLogLevel::kNone}};
  app.add_option("--log-level", options.log_level, "The least grave lines that the log keeps")
      ->transform(CLI::CheckedTransformer(levels, CLI::ignore_case))
      ->default_str("info")
      ->needs(log_dir);
  CLI::Option* const effects =
      app.add_option(
             "--effects", video.effects,
             "Beauty effects from 0 to 1 and a 512x512 lookup PNG, such as "
             "smooth=0.6,white=0.3,lut=FILE.png,sharpen=0.2; over the faces lipstick, blush, "
             "big_eyes and thin_face; body shaping by part from -1 to 1 (body, legs, head, "
             "thin_legs, neck, waist, chest, arms), such as waist=0.5,legs=0.3; gestures=on prints "
             "the hands' gestures")
          ->excludes(audio_only);
  app.add_option("--effects-resources", options.effects_resources,
                 "The folder that holds the effects engine's bellis_res")
      ->needs(effects);
  app.add_flag("--json", options.json, "Print one JSON object a line");
}

// The library would refuse the text only once the push is live, a second in, without naming
// the flag; and an empty one it would never send.
void CheckSei(const CLI::App& app, const std::string& sei) {
  if (app.count("--sei") == 0 || (!sei.empty() && sei.size() <= kMaxSeiBytes)) return;
  throw BadInput("--sei takes a text of 1 to " + std::to_string(kMaxSeiBytes) + " bytes, not " +
                 std::to_string(sei.size()));
}

// The snapshot is written while the push reads its files: over one of them, it would put a PNG
// picture in place of the clip or sound being pushed, or of the picture it was given.
void CheckNotRead(const Options& options) {
  const nexo::NexoLivePushConfig& config = options.config;
  const struct {
    bool read;
    const std::string& path;
    const char* flag;
  } inputs[] = {
      {!config.audioOnly && IsFile(config.frontCamera), config.frontCamera, "--video"},
      {!config.videoOnly && IsFile(config.microphone), config.microphone, "--audio"},
      {!options.music.empty(), options.music, "--music"},
      {!options.watermark.empty(), options.watermark, "--watermark"},
      {options.effects && !options.effects->lut.empty(),
       options.effects ? options.effects->lut : options.snapshot, "--effects' lut"},
  };
  for (const auto& input : inputs) {
    if (std::error_code ignored;
        input.read && std::filesystem::equivalent(options.snapshot, input.path, ignored)) {
      throw BadInput("--snapshot: " + options.snapshot + " is the file of " + input.flag +
                     ", which the push reads");
    }
  }
}

void CheckFiles(const Options& options) {
  const nexo::NexoLivePushConfig& config = options.config;
  if (!config.audioOnly && IsFile(config.frontCamera)) {
    CheckReadable(config.frontCamera, "video");
    CheckKind(config.frontCamera, "--video", "Y4M video", IsY4m(config.frontCamera), ".y4m",
              "pattern, a Y4M file or /dev/videoN");
  }
  if (!config.videoOnly && IsFile(config.microphone)) {
    CheckReadable(config.microphone, "sound");
    CheckKind(config.microphone, "--audio", "WAV sound", EndsInWav(config.microphone), ".wav",
              "tone, a WAV file or alsa:NAME");
  }
  if (!options.music.empty()) CheckReadable(options.music, "music");
  if (!options.watermark.empty()) CheckReadable(options.watermark, "picture");
  if (!options.snapshot.empty()) CheckWritable(options.snapshot, "--snapshot");
}

// WxH as the encoder takes it; `given` says where the size came from.
void CheckSize(int width, int height, const std::string& given) {
  if (std::min(width, height) < kMinSide || std::max(width, height) > kMaxSide) {
    throw BadInput(given + ": each side must be from " + std::to_string(kMinSide) + " to " +
                   std::to_string(kMaxSide) + " pixels");
  }
  if ((width | height) % 2 != 0) throw BadInput(given + ": both sides must be even");
  const auto blocks = [](int side) { return (side + 15) / 16; };
  if (blocks(width) * blocks(height) > kMaxMacroblocks) {
    throw BadInput(given +
                   ": the encoder takes at most 3072x3072 pixels, or as many in another "
                   "shape");
  }
}

// "1280x720" into its two numbers.
bool ParseSize(std::string_view text, int& width, int& height) {
  const size_t x = text.find('x');
  if (x == std::string_view::npos) return false;
  const auto number = [](std::string_view digits, int& value) {
    const auto [end, error] = std::from_chars(digits.begin(), digits.end(), value);
    return !digits.empty() && error == std::errc() && end == digits.end();
  };
  return number(text.substr(0, x), width) && number(text.substr(x + 1), height);
}

void ApplyVideoArguments(const VideoArguments& video, nexo::NexoLivePushConfig& config) {
  const bool from_file = !config.audioOnly && IsY4m(config.frontCamera);
  if (from_file) {
    const std::unique_ptr<VideoSource> source = OpenVideoSource(config.frontCamera, {});
    if (const std::string warning = source->warning(); !warning.empty()) {
      std::cerr << "nexo-push: warning: " << command_line::ShownText(warning) << '\n';
    }
    const VideoFormat format = source->format();
    config.width = format.width;
    config.height = format.height;
    config.fps = static_cast<int>(std::clamp<double>(std::round(format.fps), 1, kMaxFps));
  }
  if (!video.size.empty()) {
    if (!ParseSize(video.size, config.width, config.height)) {
      throw BadInput("--size must be WIDTHxHEIGHT, such as 1280x720, not \"" + video.size + "\"");
    }
    CheckSize(config.width, config.height, "--size " + video.size);
  } else if (from_file) {
    CheckSize(config.width, config.height,
              "the video " + config.frontCamera + " is " + std::to_string(config.width) + "x" +
                  std::to_string(config.height));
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
  app.footer(kExitCodes);
  app.set_version_flag("--version", "nexo-push " + nexo::NexoLivePusher::getSDKVersion());
  DeclareOptions(app, options, video);
  try {
    command_line::ParseOrThrow(app, argc, argv);
  } catch (const CLI::Success& help) {
    app.exit(help);
    return std::nullopt;
  } catch (const CLI::ParseError& error) {
    // A URL too many is shown as a refused URL is: it holds the publisher's key.
    std::vector<std::string> extras = command_line::Unknown(app);
    for (std::string& extra : extras) {
      if (extra.find("://") != std::string::npos) extra = Shown(extra);
    }
    const std::string why =
        extras.empty() ? command_line::WhyRefused(app, error) : CLI::ExtrasError(extras).what();
    throw BadInput(command_line::UsageErrorReason(app, why));
  }

  CheckSei(app, options.sei);
  CheckUrl(options.url, true, "the URL");
  CheckLoadBalancers(options.url);
  if (!options.fallback_url.empty()) {
    CheckUrl(options.fallback_url, false, "--fallback");
    // An RTMP push would say that it had one, and never fall back to it.
    if (!options.url.starts_with("vrtc://")) {
      throw BadInput("--fallback is for a vrtc:// push, not for \"" + Shown(options.url) + "\"");
    }
  }
  // Shown, never connected to: the library reads the URL itself.
  options.server = command_line::ShownText(ServerOf(options.url));
  if (!options.fallback_url.empty()) {
    options.fallback_server = command_line::ShownText(ServerOf(options.fallback_url));
  }
  CheckFiles(options);
  ApplyEffectArguments(video, options);
  if (!options.snapshot.empty()) CheckNotRead(options);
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
