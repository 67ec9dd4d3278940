// nexo-push: a sample application that uses nothing of the library but its public headers.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/command_line.h"
#include "common/shown_text.h"
#include "console.h"
#include "effects.h"
#include "external_feed.h"
#include "nexo/nexo.h"
#include "options.h"
#include "preview_window.h"
#include "push_observer.h"

namespace push_app {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr nexo::NexoRect kWatermarkPlace = {.x = 0.78f, .y = 0.03f, .width = 0.2f};
constexpr double kShortestRateSeconds = 0.5;
// How long a push that has stopped may take to say so, past which its closing line comes anyway.
constexpr auto kStoppedEventWait = 5s;

// The status line's fields for each network of the effects that runs beside the pictures: its
// results in the last second, and how late the newest reached a picture, in milliseconds.
struct StepFields {
  std::string_view step;
  const char* steps;
  const char* late;
};
constexpr StepFields kStepFields[] = {
    {"face", "faceSteps", "faceLateMs"},
    {"body", "bodySteps", "bodyLateMs"},
    {"hands", "handSteps", "handLateMs"},
};

// Takes SIGINT and SIGTERM from every thread that is started after it. Threads that libraries
// start as they load, before main, do not block them: there a handler notes the signal.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    struct sigaction action = {};
    action.sa_handler = [](int) { caught_ = true; };
    action.sa_mask = signals_;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }

  // Sleeps for a moment, and returns whether one came.
  bool Poll() const {
    constexpr timespec kMoment = {.tv_nsec = 50'000'000};
    return sigtimedwait(&signals_, nullptr, &kMoment) > 0 || caught_.exchange(false);
  }

 private:
  static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler may set it");
  static inline std::atomic<bool> caught_ = false;
  sigset_t signals_;
};

class Push {
 public:
  Push(const Options& options, const StopSignals& signals)
      : options_(options), signals_(signals), console_(options.json) {
    pusher_.setErrorDelegate(observer_);
    pusher_.setInfoDelegate(observer_);
    pusher_.setNetworkDelegate(observer_);
    pusher_.setBGMDelegate(observer_);
    pusher_.setSnapshotDelegate(observer_);
    if (options.effects) {
      effects_ =
          std::make_shared<EffectsFilter>(*options.effects, options.effects_resources,
                                          PictureSize{options.config.width, options.config.height});
      effects_->SetGestureListener([this](int64_t gesture, int64_t action) {
        console_.Event("gesture", {{"gesture", gesture}, {"action", action}});
      });
      pusher_.setCustomFilterDelegate(effects_);
      // A network that is missing leaves the effects that follow it undrawn, and only the
      // engine's log says so. With a log directory, the engine's lines of the log's level go to
      // its file there too.
      if (!options.log_dir.empty()) {
        effects_log_.open(options.log_dir + "/" + kEffectsLogName, std::ios::app);
      }
      const int32_t least =
          effects_log_.is_open() ? EffectsLogLevel(options.log_level) : kEffectsWarning;
      bellis::BellisEngine::setLogCallback(
          [this](int32_t level, const std::string& line) {
            if (effects_log_.is_open()) {
              const std::lock_guard lock(effects_warnings_mutex_);
              effects_log_ << line << '\n' << std::flush;
            }
            if (level >= kEffectsWarning) TellEffectsWarning(line);
          },
          least);
      // Effects that a missing network keeps from drawing are said once, as the push goes on.
      effects_->SetNoticeListener([this](const std::string& notice) {
        std::cerr << "nexo-push: warning: " << command_line::ShownText(notice) << '\n';
        if (effects_log_.is_open()) {
          const std::lock_guard lock(effects_warnings_mutex_);
          effects_log_ << "W nexo-push " << notice << '\n' << std::flush;
        }
        console_.Event("effects", {{"warning", notice}});
      });
    }
  }

  ~Push() {
    if (effects_) bellis::BellisEngine::setLogCallback({});
  }
  Push(const Push&) = delete;
  Push& operator=(const Push&) = delete;

  std::optional<Failure> Run() {
    if (const auto error = Start()) {
      if (stopped_while_connecting_) return Failure{kExitPushFailed, "stopped while connecting"};
      if (ran_out_while_connecting_) return Failure{kExitPushFailed, RanOutReason()};
      // The event of a refusal has the server's words. It comes on the pusher's thread, before
      // that thread's next call returns.
      pusher_.stopPreview();
      return observer_->failure().value_or(Failure::From(error));
    }
    std::optional<Failure> failure = Watch();
    // The line that closes the push counts every picture up to its end, those that it left on
    // their way among the drops; it follows "pushStopped", which the library tells on a thread
    // of its own, maybe after stopPush has returned. A push that was live and is then lost for
    // good (the library has given up, or the push ends while it reconnects) closes with it too,
    // for the pictures that the bad network cost are among those drops.
    if (!failure || observer_->went_live()) {
      if (!pusher_.stopPush()) observer_->WaitUntilStopped(kStoppedEventWait);
      if (observer_->went_live()) ShowStatus(Clock::now());
    }
    feed_.reset();
    pusher_.stopPreview();
    return failure;
  }

 private:
  nexo::NexoLivePushError Start() {
    const nexo::NexoLivePushConfig& config = options_.config;
    if (auto error = pusher_.initWithConfig(config)) return error;
    if (config.externMainStream) feed_.emplace(pusher_, config);
    if (options_.preview) window_.emplace(config.width, config.height);

    // The application's own pictures are rendered, and so filtered, only if there is a preview.
    if (window_ || effects_ || !options_.watermark.empty() || !options_.snapshot.empty()) {
      const auto view =
          window_ ? nexo::NexoPreviewView::forWindow(window_->id()) : nexo::NexoPreviewView();
      if (auto error = pusher_.startPreview(view)) return error;
    }
    if (!options_.watermark.empty()) {
      if (auto error = pusher_.addWatermark(options_.watermark, kWatermarkPlace)) return error;
    }
    if (auto error = ConnectUnlessStopped()) return error;
    if (feed_) feed_->Start();
    if (!options_.snapshot.empty()) {
      if (auto error = pusher_.snapshot()) return error;
    }
    return options_.music.empty() ? nexo::NexoLivePushError()
                                  : pusher_.startBGMAsync(options_.music);
  }

  // A Ctrl-C while the server is slow to answer stops the push, which ends the connect.
  nexo::NexoLivePushError ConnectUnlessStopped() {
    if (options_.fallback_server.empty()) {
      console_.Event("connecting", {{"to", options_.server}});
    } else {
      console_.Event("connecting",
                     {{"to", options_.server}, {"fallback", options_.fallback_server}});
    }
    connect_began_ = Clock::now();
    std::jthread watcher([this](std::stop_token connected) {
      Clock::time_point next_status = *connect_began_ + 1s;
      while (!connected.stop_requested()) {
        const Clock::time_point now = Clock::now();
        if (RanOutConnecting(now)) {
          ran_out_while_connecting_ = true;
          pusher_.stopPush();
          return;
        }
        if (now >= next_status) {
          next_status += 1s;
          ShowWaiting();
        }
        if (!signals_.Poll()) continue;
        stopped_while_connecting_ = true;
        pusher_.stopPush();
        return;
      }
    });
    nexo::NexoLivePushError error = pusher_.startPush(options_.url, options_.fallback_url);
    watcher.request_stop();
    watcher.join();
    if (stopped_while_connecting_ && !error) {
      return {nexo::NexoErrorCode::kWrongState, "stopped while connecting"};
    }
    if (ran_out_while_connecting_ && !error) {
      return {nexo::NexoErrorCode::kWrongState, RanOutReason()};
    }
    return error;
  }

  // Until the time is up, the user stops it, or the push is lost for good.
  std::optional<Failure> Watch() {
    std::optional<Clock::time_point> live_since;
    // A real-time push has not connected yet when the call to connect returns.
    Clock::time_point next_status = *connect_began_ + 1s;
    while (!signals_.Poll() && !(window_ && window_->CloseRequested())) {
      if (auto failure = observer_->failure()) return failure;
      if (auto reason = effects_ ? effects_->failure() : std::nullopt) {
        return Failure{kExitPushFailed, *reason};
      }
      const Clock::time_point now = Clock::now();
      // A push may be live and lost again between two turns.
      if (!live_since && observer_->went_live()) {
        live_since = next_status = now;
        last_sent_ = SentSince(now);
      }
      if (live_since && !observer_->live() && !lost_at_) lost_at_ = now;
      if (observer_->live()) lost_at_.reset();
      if (!live_since) {
        if (RanOutConnecting(now)) return Failure{kExitPushFailed, RanOutReason()};
        if (now >= next_status) {
          next_status = std::max(next_status + 1s, now);
          ShowWaiting();
        }
        continue;
      }

      // The line that closes the push stands for the status line that falls due as the time
      // is up, so that the push's last moment is told once.
      if (TimeIsUp(now - *live_since)) break;
      if (now >= next_status) {
        next_status += 1s;
        if (!observer_->live()) {
          ShowWaiting();
        } else if (now > *live_since) {
          ShowStatus(now);
        }
        if (const auto error = SendSei(); error.code == nexo::NexoErrorCode::kInvalidArgument) {
          return Failure::From(error);
        }
      }
    }
    if (!observer_->live()) {
      if (!live_since) return Failure{kExitPushFailed, "stopped while connecting"};
      return Failure{kExitPushFailed, LostReason(Clock::now())};
    }
    return std::nullopt;
  }

  // A push that ends while it is sought again: the library says why reconnecting failed only
  // once it gives up, so what is said is what the push met before the loss, and for how long
  // the tries since have not found the server.
  std::string LostReason(Clock::time_point now) const {
    std::string reason = "the connection was lost";
    if (silence_before_loss_s_ > 0) {
      reason += " after the server had answered nothing for " +
                std::to_string(silence_before_loss_s_) + " s";
    }
    if (observer_->reconnecting()) {
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(now - lost_at_.value_or(now));
      reason += ", and the push ended while reconnecting, " + std::to_string(seconds.count()) +
                " s later";
    }
    return reason;
  }

  // What the push waits for, once a second, where the rates would be: the fallback server once
  // the push has fallen back to it. The library tells of the fall back only when the connect to
  // the fallback has ended, so until then, with a fallback given, both servers are named.
  void ShowWaiting() {
    const char* state = observer_->reconnecting() ? "reconnecting" : "connecting";
    // The push may go live while this line is made: then it is not shown after "pushStarted".
    const auto waiting = [this] { return !observer_->live(); };
    if (observer_->fell_back()) {
      console_.StatusIf({{"state", state}, {"to", options_.fallback_server}}, waiting);
    } else if (!options_.fallback_server.empty()) {
      console_.StatusIf(
          {{"state", state}, {"to", options_.server}, {"fallback", options_.fallback_server}},
          waiting);
    } else {
      console_.StatusIf({{"state", state}, {"to", options_.server}}, waiting);
    }
  }

  // The --duration counts the seconds of a live push; a push that is not live that long after it
  // began to connect (a server that takes the connection and never answers, one that is
  // unreachable while the library tries again) ends then, whatever the connection is doing.
  bool RanOutConnecting(Clock::time_point now) const {
    return options_.duration_s && connect_began_ &&
           std::chrono::duration<double>(now - *connect_began_).count() >= *options_.duration_s;
  }
  std::string RanOutReason() const {
    std::ostringstream reason;
    reason << "the push was still connecting to "
           << (observer_->fell_back() ? options_.fallback_server : options_.server)
           << " when its --duration of " << *options_.duration_s << " s ran out";
    return reason.str();
  }

  bool TimeIsUp(std::chrono::duration<double> elapsed) const {
    const bool snapshot_due = !options_.snapshot.empty() && !observer_->snapshot_saved();
    return options_.duration_s && elapsed.count() >= *options_.duration_s && !snapshot_due;
  }

  nexo::NexoLivePushError SendSei() {
    if (options_.sei.empty()) return {};
    const auto* text = reinterpret_cast<const uint8_t*>(options_.sei.data());
    return pusher_.sendSeiMessage({text, options_.sei.size()});
  }

  // What the push has handed on, counted as it goes.
  struct Sent {
    Clock::time_point at;
    int64_t pictures = 0;
    int64_t bytes = 0;
  };

  Sent SentSince(Clock::time_point now) {
    const auto stats = pusher_.getLivePushStatusInfo();
    if (!stats) return {now};
    return {now, stats->totalFramesOfUploadedVideo, stats->totalSizeOfUploadedPackets};
  }

  // The rates are those of the pictures and bytes sent since the last line, from the running
  // counts: a real-time push's own rates come from its network report, which arrives every four
  // seconds and reads 0 until the first pictures have been counted in one.
  void ShowStatus(Clock::time_point now) {
    const auto stats = pusher_.getLivePushStatusInfo();
    if (!stats) return;
    const Sent sent{now, stats->totalFramesOfUploadedVideo, stats->totalSizeOfUploadedPackets};
    const double seconds = std::chrono::duration<double>(now - last_sent_.at).count();
    const auto per_second = [&](int64_t count, int64_t last) {
      return count < last || seconds <= 0 ? 0 : std::llround((count - last) / seconds);
    };
    // The line that closes a push may follow the last by a moment, over which a few pictures make
    // no rate: it repeats the rates of the last.
    if (seconds >= kShortestRateSeconds) {
      rates_ = {per_second(sent.pictures, last_sent_.pictures),
                per_second(sent.bytes * 8, last_sent_.bytes * 8) / 1000};
      last_sent_ = sent;
    }
    const auto [fps, kbps] = rates_;
    // Without pictures there is no frame rate nor video bitrate to show: the queue and the drops
    // are those of the sound.
    std::vector<Console::Field> fields;
    if (options_.config.audioOnly) {
      fields = {{"kbps", kbps},
                {"queue", stats->audioPacketsInUploadBuffer},
                {"drops", stats->totalDurationOfDropingAudioFrames}};
    } else {
      fields = {{"fps", fps},
                {"kbps", kbps},
                {"targetKbps", stats->videoEncodeParam},
                {"queue", stats->videoPacketsInUploadBuffer},
                {"drops", stats->totalDurationOfDropingVideoFrames}};
    }
    // What is sent may reach nobody: a real-time server that stops answering is given up only
    // after seconds of silence.
    const int64_t silent_s = stats->durationWithoutFeedback / 1000;
    if (silent_s > 0) fields.push_back({"unacknowledgedSeconds", silent_s});
    silence_before_loss_s_ = silent_s;
    // How often each network of the effects ran in the last second, and how late its newest
    // result reached a picture.
    // How much of the effects' work the push has them give up to keep its pictures.
    if (effects_ && effects_->shedding() > 0) fields.push_back({"shed", effects_->shedding()});
    const std::vector<bellis::BellisStepRate> rates =
        effects_ ? effects_->StepRates() : std::vector<bellis::BellisStepRate>();
    for (const bellis::BellisStepRate& rate : rates) {
      for (const StepFields& named : kStepFields) {
        if (std::string_view(rate.step) != named.step) continue;
        fields.push_back({named.steps, int64_t{rate.stepsInLastSecond}});
        fields.push_back({named.late, rate.lateMs});
      }
    }
    console_.Status(fields);
  }

  // Each warning or error of the effects engine once, without the place in its code ("W file.cc:12
  // text"). Any thread.
  void TellEffectsWarning(const std::string& line) {
    const size_t place_end = line.find(' ', line.find(' ') + 1);
    const std::string text = place_end == std::string::npos ? line : line.substr(place_end + 1);
    {
      const std::lock_guard lock(effects_warnings_mutex_);
      if (!effects_warnings_.insert(text).second) return;
    }
    console_.Event("effects", {{"warning", text}});
  }

  // The effects engine's log levels (warning 5; verbose 2 to fatal 7), against the library's.
  static constexpr int32_t kEffectsWarning = 5;
  static constexpr const char* kEffectsLogName = "effects.log";
  static int32_t EffectsLogLevel(nexo::NexoLogLevel level) {
    constexpr int32_t kLevelsApart = 1;
    return static_cast<int32_t>(level) + kLevelsApart;
  }

  std::mutex effects_warnings_mutex_;  // Over the two members below.
  std::set<std::string> effects_warnings_;
  std::ofstream effects_log_;
  // In this order, so that the pusher goes before its window and its filter, and after its feed.
  const Options& options_;
  const StopSignals& signals_;
  Console console_;
  const std::shared_ptr<PushObserver> observer_ =
      std::make_shared<PushObserver>(console_, options_.snapshot, options_.music);
  std::atomic<bool> stopped_while_connecting_ = false;
  std::atomic<bool> ran_out_while_connecting_ = false;
  std::optional<Clock::time_point> connect_began_;
  Sent last_sent_;
  std::pair<int64_t, int64_t> rates_;  // Pictures a second and kbit/s, as the last line gave them.
  // Since when the push that was live has been lost, and the server's silence the last status
  // line showed while it was live.
  std::optional<Clock::time_point> lost_at_;
  int64_t silence_before_loss_s_ = 0;
  std::optional<PreviewWindow> window_;
  std::shared_ptr<EffectsFilter> effects_;
  nexo::NexoLivePusher pusher_;
  std::optional<ExternalFeed> feed_;
};

std::optional<Failure> Main(int argc, char** argv) try {
  const std::optional<Options> options = ParseOptions(argc, argv);
  if (!options) return std::nullopt;
  const StopSignals signals;
  if (!options->log_dir.empty()) nexo::NexoLiveBase::setLogLevel(options->log_level);
  if (!options->log_dir.empty() && !nexo::NexoLiveBase::setLogPath(options->log_dir)) {
    throw BadInput("cannot write to " + options->log_dir);
  }
  return Push(*options, signals).Run();
} catch (const BadInput& error) {
  return Failure{kExitBadInput, error.what()};
}

}  // namespace
}  // namespace push_app

int main(int argc, char** argv) {
  const auto failure = push_app::Main(argc, argv);
  if (failure) {
    // The reason may quote the URL or a file's header.
    const std::string reason = command_line::ShownText(failure->reason);
    std::cerr << "nexo-push: " << reason << '\n';
    if (std::find(argv + 1, argv + argc, std::string_view("--json")) != argv + argc) {
      push_app::Console(true).Event("failed",
                                    {{"exitCode", failure->exit_code}, {"reason", reason}});
    }
  }
  // A push that ended well, whose lines standard output did not take, says so and exits with 3.
  const bool written = command_line::OutputIsWritten("nexo-push");
  if (failure) return failure->exit_code;
  return written ? 0 : push_app::kExitOutputLost;
}
