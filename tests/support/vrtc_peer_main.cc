// nexo-vrtc-peer: a server for vrtc:// pushes on this machine. It writes what it receives to
// DIR/video.h264 and DIR/audio.aac, until its time is up or it gets SIGINT or SIGTERM. A raw
// H.264 stream has no time stamps: the peer writes the frame rate that the RTP time stamps of the
// first pictures give into every sequence parameter set, so that a player reads the pictures'
// times from it. At its end it gives an account of the pictures: each that came was written, or
// lacked a packet, or waited behind such a one for a key frame.

#include <signal.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "common/command_line.h"
#include "common/file_kind.h"
#include "support/sps_timing.h"
#include "support/vrtc_server.h"

namespace {

using nexo::test::VrtcServer;

constexpr double kMaxDurationSeconds = 1e9;
// The pictures whose time stamps set the frame rate of the file, held back until they are in.
constexpr size_t kTimedPictures = 30;

constexpr const char* kDescription =
    "Receives a vrtc:// push on 127.0.0.1 and writes its picture and sound to files:\n"
    "  DIR/video.h264  the pictures as they arrived, as a raw H.264 stream (Annex B), with the\n"
    "                  frame rate of their RTP time stamps in each sequence parameter set\n"
    "  DIR/audio.aac   the sound as it arrived, as ADTS AAC\n"
    "Each publish follows the one before. Both files hold whole frames only, also while they\n"
    "grow.";

struct Settings {
  uint16_t port = 0;
  std::string directory;
  double loss_percent = 0;
  int delay_ms = 0;
  std::optional<uint16_t> refusal;
  std::optional<double> duration_seconds;
};

void DeclareOptions(CLI::App& app, Settings& settings) {
  app.add_option("--port", settings.port, "UDP port on 127.0.0.1; 0 takes a free one")->required();
  app.add_option("--out", settings.directory,
                 "Directory for video.h264 and audio.aac; made if missing")
      ->required();
  app.add_option("--loss", settings.loss_percent, "Percentage of RTP packets to drop")
      ->check(command_line::Within(0, 100));
  app.add_option("--delay", settings.delay_ms, "Milliseconds to hold what arrives")
      ->check(CLI::Range(0, 60'000));
  app.add_option("--refuse", settings.refusal, "Answer every publish with this code");
  app.add_option("--duration", settings.duration_seconds, "Seconds to run")
      ->check(command_line::Within(0, kMaxDurationSeconds));
}

// Holds whole frames at all times, so it can be read while it grows.
class FrameFile {
 public:
  explicit FrameFile(std::filesystem::path path) : path_(std::move(path)) {
    errno = 0;
    file_.open(path_, std::ios::binary);
    if (!file_) error_ = errno;
    ThrowIfFailed();
  }

  void Write(const VrtcServer::Frame& frame) {
    errno = 0;
    file_.write(reinterpret_cast<const char*>(frame.data.data()), std::ssize(frame.data)).flush();
    if (!file_ && error_ == 0) error_ = errno;
    ++frame_count_;
  }

  // With the system's reason, where it gave one, as the first failure met.
  void ThrowIfFailed() const {
    if (file_) return;
    throw std::runtime_error("cannot write " + path_.string() +
                             (error_ != 0 ? ": " + std::string(std::strerror(error_)) : ""));
  }

  size_t frame_count() const { return frame_count_; }

 private:
  const std::filesystem::path path_;
  std::ofstream file_;
  int error_ = 0;
  size_t frame_count_ = 0;
};

// The pictures, with the frame rate of the first ones in each sequence parameter set.
class VideoFile {
 public:
  explicit VideoFile(std::filesystem::path path) : file_(std::move(path)) {}

  void Write(VrtcServer::Frame frame) {
    if (rate_) return file_.Write(Stamped(std::move(frame)));
    held_.push_back(std::move(frame));
    if (held_.size() >= kTimedPictures) Release();
  }

  // Writes the pictures that are held back, timed by those there are.
  void Release() {
    if (rate_) return;
    std::vector<uint32_t> timestamps;
    for (const VrtcServer::Frame& frame : held_) timestamps.push_back(frame.timestamp);
    rate_ = nexo::test::ReceivedFrameRate(timestamps);
    for (VrtcServer::Frame& frame : held_) file_.Write(Stamped(std::move(frame)));
    held_.clear();
  }

  void ThrowIfFailed() const { file_.ThrowIfFailed(); }
  size_t frame_count() const { return file_.frame_count() + held_.size(); }

 private:
  VrtcServer::Frame Stamped(VrtcServer::Frame frame) const {
    if (frame.key && rate_->pictures != 0) {
      frame.data = nexo::test::StampFrameTiming(frame.data, *rate_);
    }
    return frame;
  }

  FrameFile file_;
  std::vector<VrtcServer::Frame> held_;
  std::optional<nexo::test::FrameRate> rate_;
};

// Threads started later inherit the mask, which leaves the signals to WaitForEnd().
sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

void WaitForEnd(const sigset_t& signals, double seconds) {
  const auto whole = static_cast<time_t>(seconds);
  const timespec limit{whole, static_cast<long>((seconds - static_cast<double>(whole)) * 1e9)};
  while (sigtimedwait(&signals, nullptr, &limit) < 0 && errno == EINTR) continue;
}

void Serve(const Settings& settings) {
  const sigset_t stop_signals = BlockStopSignals();
  const std::filesystem::path directory = settings.directory;
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) throw std::runtime_error("--out: " + settings.directory + ": " + error.message());
  VideoFile video(directory / "video.h264");
  FrameFile audio(directory / "audio.aac");

  VrtcServer server({.port = settings.port,
                     .started = false,
                     .on_video = [&](auto frame) { video.Write(std::move(frame)); },
                     .on_audio = [&](const auto& frame) { audio.Write(frame); }});
  server.SetLoss(settings.loss_percent);
  server.SetDelay(settings.delay_ms);
  if (settings.refusal) server.Refuse(*settings.refusal);
  server.Start();
  std::printf("listening for %s\n", server.Url().c_str());
  std::fflush(stdout);

  WaitForEnd(stop_signals, settings.duration_seconds.value_or(kMaxDurationSeconds));
  server.Stop();
  video.Release();
  video.ThrowIfFailed();
  audio.ThrowIfFailed();
  std::printf("publishes: %d, video frames: %zu, audio frames: %zu\n", server.publish_count(),
              video.frame_count(), audio.frame_count());
  const VrtcServer::PictureAccount pictures = server.pictures();
  std::printf(
      "pictures: %lld received, %lld written, %lld with a packet missing, %lld whole but left out "
      "until a key frame\n",
      static_cast<long long>(pictures.received), static_cast<long long>(pictures.written),
      static_cast<long long>(pictures.incomplete), static_cast<long long>(pictures.behind_a_loss));
  const nexo::test::RtpReceiverPeer::Stats media = server.media_stats();
  std::printf(
      "last publish: %lld RTP packets, %lld of nothing but padding, %lld duplicates, %lld "
      "malformed; "
      "%lld missing packets NACKed, %lld recovered, the longest after %.1f ms, %lld given up; "
      "a round trip of %.1f ms seen; %lld key frame requests\n",
      static_cast<long long>(media.rtp_packets), static_cast<long long>(media.padding_packets),
      static_cast<long long>(media.duplicates), static_cast<long long>(media.malformed),
      static_cast<long long>(media.nacked_packets), static_cast<long long>(media.recovered_packets),
      media.longest_recovery_us / 1000.0, static_cast<long long>(media.abandoned_packets),
      media.round_trip_us / 1000.0, static_cast<long long>(media.plis));
}

int ParseAndServe(CLI::App& app, const Settings& settings, int argc, char** argv) {
  if (const std::optional<int> exit_code = command_line::ParseCommandLine(app, argc, argv)) {
    return *exit_code;
  }
  // A name that can be no folder is refused as an argument; a folder that cannot be made or
  // written is a failure, with the system's reason.
  if (settings.directory.empty())
    return command_line::ReportUsageError(app, "--out: no folder named");
  if (const command_line::FileKind kind = command_line::KindOf(settings.directory);
      kind.Exists() && !kind.Folder()) {
    return command_line::ReportUsageError(app, "--out: " + settings.directory + " is not a folder");
  }
  try {
    Serve(settings);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "nexo-vrtc-peer: %s\n", error.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  CLI::App app(kDescription, "nexo-vrtc-peer");
  DeclareOptions(app, settings);
  return command_line::ExitCodeOnceOutputIsWritten(app, ParseAndServe(app, settings, argc, argv));
}
