/*
 * Plays one piece of music on demand: `NeedMorePlayData` reads a block and hands it to the
 * delegate, while a tick on the main queue reports progress each second. A local file is opened at
 * once and a remote one is first downloaded whole, and both continue in `Open`. Public entry
 * points and posted tasks take `mutex_`, which the private helpers expect to be held, and the
 * delegate is called under it. Generation counters turn ticks and downloads that come too late
 * into nothing.
 */
#include "audio/music/audio_music_player.h"

#include <chrono>
#include <sstream>
#include <utility>

#include "base/logging.h"
#include "base/url_mask.h"
#include "os/files.h"
#include "platform/main_queue.h"

namespace audio {
namespace {

using avcore::BGMPlayerState;

constexpr char kTag[] = "AudioMusicPlayer";
constexpr std::chrono::seconds kProgressInterval{1};
constexpr std::chrono::seconds kReactivationDelay{1};
constexpr std::chrono::seconds kDownloadTimeout{120};
// The body is held in memory as a whole, so this 128 MiB limit also bounds the memory it takes.
constexpr size_t kMaxDownloadBytes = 128 << 20;
constexpr int kHttpOk = 200;

bool IsRemote(const std::string& url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

// Null for anything but a regular file: opening a pipe, say, could block for ever.
std::unique_ptr<std::istream> OpenFile(const std::string& path) {
  return os::OpenRegularStream(path, os::StreamMode::kRead);
}

}  // namespace

// Text without a scheme is taken for a local path and returned unchanged.
std::string MaskMusicUrl(const std::string& url) {
  return url.find("://") == url.npos ? url : rtc::MaskPushUrl(url);
}

// The player must be owned by a `shared_ptr`: otherwise `weak_from_this` is empty, and ticks and
// downloads find no player to act on.
AudioMusicPlayer::AudioMusicPlayer(AudioMusicPlayerDelegate& delegate) : delegate_(&delegate) {
  platform::AudioSession::Shared().AddObserver(this);
}

AudioMusicPlayer::~AudioMusicPlayer() {
  platform::AudioSession::Shared().RemoveObserver(this);
  platform::WithdrawFromMainQueue(pending_tick_);
}

void AudioMusicPlayer::setUrl(std::string url) {
  const std::lock_guard lock(mutex_);
  url_ = std::move(url);
}

void AudioMusicPlayer::setLoop(bool loop) {
  const std::lock_guard lock(mutex_);
  loop_ = loop;
}

void AudioMusicPlayer::startPlay(platform::PcmFormat format) {
  const std::lock_guard lock(mutex_);
  // Leaves whatever is playing as it is, since the old playback is ended only below.
  if (url_.empty()) return NEXO_LOGF(LS_ERROR, kTag, "file url is null");
  // Ends the previous playback, its pause and any download still under way before the new one
  // begins.
  onPlayEnd();
  format_ = format;
  if (IsRemote(url_)) {
    Download();
  } else {
    Open(OpenFile(url_));
  }
}

void AudioMusicPlayer::pausePlay() {
  const std::lock_guard lock(mutex_);
  stopTimer();
  // The reader is kept, so the music goes on from the same place. During a download there is no
  // reader yet, and the flag tells `BeginReading` to hold back.
  paused_ = true;
  Report(BGMPlayerState::kPaused);
}

void AudioMusicPlayer::resumePlay() {
  const std::lock_guard lock(mutex_);
  paused_ = false;
  // With a download still running it is enough to clear the flag: `BeginReading` reports the start
  // when the data is there.
  if (!reader_) return;
  Report(BGMPlayerState::kPlaying);
  startTimer();
}

void AudioMusicPlayer::stopPlay() {
  const std::lock_guard lock(mutex_);
  onPlayEnd();
  Report(BGMPlayerState::kStopped);
}

void AudioMusicPlayer::uninitPlay() {
  const std::lock_guard lock(mutex_);
  // Each report tests the delegate under the mutex, so clearing it first keeps `onPlayEnd` and
  // everything later from reaching it.
  delegate_ = nullptr;
  onPlayEnd();
}

void AudioMusicPlayer::NeedMorePlayData(platform::PcmFormat format, int size_bytes) {
  const std::lock_guard lock(mutex_);
  if (!reader_ || paused_ || size_bytes <= 0) return;
  if (format != format_) {
    NEXO_LOGF(LS_DEBUG, kTag,
              "origin channel %zu, samplerate %d, current channel %zu current samplerate %d , "
              "restart play",
              format_.channels, format_.sample_rate, format.channels, format.sample_rate);
    // Must be set before the rewind, which restarts the reader in `format_`. This request gets no
    // samples; the next one reads from the beginning.
    format_ = format;
    // Reading starts again, but for the listener the music has been playing all along.
    if (!RewindReader()) return;
    ReportProgress();
    return startTimer();
  }

  // Rounds down to whole frames, so that channels stay in step: 4098 bytes of stereo are 2049
  // samples, of which 2048 are asked for.
  block_.resize(size_bytes / sizeof(int16_t) / format_.channels * format_.channels);
  const MusicDecoder::Status status = reader_->Read(block_);
  if (status == MusicDecoder::Status::kOk) {
    if (delegate_) delegate_->onPcmFrame(block_, format_);
    return;
  }
  // After the error, corrupt data takes the same way as a normal end: `kCompleted` is reported
  // too, and with looping on the music starts again.
  if (status == MusicDecoder::Status::kCorrupt) {
    NEXO_LOGF(LS_ERROR, kTag, "music data is corrupt: %s", MaskMusicUrl(url_).c_str());
    if (delegate_) delegate_->onPlayError(MusicError::kCorruptData, "music data is corrupt");
  }
  OnEndOfData();
}

void AudioMusicPlayer::Download() {
  platform::HttpRequest request;
  request.url = url_;
  request.timeout = kDownloadTimeout;
  request.max_response_bytes = kMaxDownloadBytes;
  request.follow_redirects = true;
  platform::SendHttpAsync(
      std::move(request),
      [self = weak_from_this(), generation = download_generation_](platform::HttpResponse answer) {
        // The shared pointer lets the body be moved out of a lambda whose captures are const, and
        // copies of the lambda share one body.
        const auto response = std::make_shared<platform::HttpResponse>(std::move(answer));
        PostLocked(self, [generation, response](AudioMusicPlayer& player) {
          // `onPlayEnd` raises the generation, so an answer to a request from before a stop or a
          // newer start is thrown away.
          if (generation == player.download_generation_) player.OnDownloaded(std::move(*response));
        });
      });
}

void AudioMusicPlayer::OnDownloaded(platform::HttpResponse response) {
  if (response.status == kHttpOk) {
    return Open(std::make_unique<std::istringstream>(std::move(response.body)));
  }
  NEXO_LOGF(LS_ERROR, kTag, "music download failed: status %d %s", response.status,
            response.error_text.c_str());
  // A null stream makes `Open` report the same error as for a local file that can't be opened.
  Open(nullptr);
}

void AudioMusicPlayer::Open(std::unique_ptr<std::istream> stream) {
  auto decoder = stream ? MusicDecoder::Open(std::move(stream)) : nullptr;
  if (!decoder) {
    NEXO_LOGF(LS_ERROR, kTag, "Music File audioTrack not found");
    NEXO_LOGF(LS_ERROR, kTag, "Error initPlayer at URL: %s", MaskMusicUrl(url_).c_str());
    return Fail(MusicError::kOpenFailed, "music file open failed");
  }
  reader_ = std::make_unique<MusicReader>(std::move(decoder));
  BeginReading();
}

// If paused, the reader is left ready at the start, and `resumePlay` reports the playing state and
// starts the timer.
void AudioMusicPlayer::BeginReading() {
  // A pause may have come during the download.
  if (!RewindReader() || paused_) return;
  Report(BGMPlayerState::kPlaying);
  ReportProgress();
  startTimer();
}

// Needs a reader. `Fail` destroys it by way of `onPlayEnd`, so whether it still exists at the end
// tells success from failure, and callers must not touch it after false.
bool AudioMusicPlayer::RewindReader() {
  seconds_played_ = 0;
  if (!format_.IsValid()) {
    NEXO_LOGF(LS_ERROR, kTag, "can not add output: %d Hz, %zu channels", format_.sample_rate,
              format_.channels);
    Fail(MusicError::kBadOutputFormat, "music reader can not add output");
  } else if (!reader_->Restart(format_)) {
    NEXO_LOGF(LS_ERROR, kTag, "Error reading from file at URL: %s", MaskMusicUrl(url_).c_str());
    Fail(MusicError::kCannotStartReading, "music reader can not start");
  }
  return reader_ != nullptr;
}

void AudioMusicPlayer::OnEndOfData() {
  NEXO_LOGF(LS_DEBUG, kTag, "Music Play Complete");
  // Comes at the end of each round, so a looping piece reports `kCompleted` and then `kPlaying`
  // every time.
  Report(BGMPlayerState::kCompleted);
  if (!loop_) return onPlayEnd();
  if (!RewindReader()) return;
  Report(BGMPlayerState::kPlaying);
  startTimer();
}

void AudioMusicPlayer::onPlayEnd() {
  stopTimer();
  // The counter is raised even if no download is running, which does no harm, as only equality
  // with a captured value counts.
  ++download_generation_;
  reader_.reset();
  paused_ = false;
}

void AudioMusicPlayer::Fail(MusicError error, const char* message) {
  // Playback is already torn down when the delegate hears of the error.
  onPlayEnd();
  if (delegate_) delegate_->onPlayError(error, message);
}

void AudioMusicPlayer::Report(BGMPlayerState state) {
  if (delegate_) delegate_->onPlayStateChange(state);
}

void AudioMusicPlayer::ReportProgress() {
  // Needs a reader for the duration. The position is a count of ticks, not of samples read, given
  // in milliseconds.
  if (delegate_) delegate_->onPlayProgress(seconds_played_ * 1000, reader_->duration_ms());
}

// A stopped player's tick would do nothing when it came, but waiting it would keep the main
// queue's thread waiting for its time, after the player and the clock it was set under are gone.
void AudioMusicPlayer::stopTimer() {
  // Withdrawing alone is not enough: a tick may already have begun and be waiting for the mutex.
  // The new generation makes it return without effect.
  ++timer_generation_;
  platform::WithdrawFromMainQueue(std::exchange(pending_tick_, 0));
}

// The first tick comes at once.
void AudioMusicPlayer::startTimer() {
  stopTimer();
  ScheduleTick(os::Now());
}

void AudioMusicPlayer::ScheduleTick(os::TimePoint due) {
  const auto tick = [due, generation = timer_generation_](AudioMusicPlayer& player) {
    if (generation != player.timer_generation_) return;
    // The next tick is set from the time this one was due, not from now, so delays don't add up:
    // one due at 5.000 s that runs at 5.030 s is followed by one at 6.000 s, 970 ms later.
    player.ScheduleTick(due + kProgressInterval);
    ++player.seconds_played_;
    player.ReportProgress();
  };
  pending_tick_ = PostLocked(weak_from_this(), tick, due - os::Now());
}

// Posts a task that runs with the player locked, or not at all if the player is gone by then; the
// weak pointer keeps a waiting task from prolonging its life. The delay is rounded up to whole
// milliseconds so that a task isn't posted for a time before it is due.
uint64_t AudioMusicPlayer::PostLocked(std::weak_ptr<AudioMusicPlayer> player, Task task,
                                      os::Duration delay) {
  return platform::PostWithdrawableToMainQueue(
      [player = std::move(player), task = std::move(task)] {
        const auto self = player.lock();
        if (!self) return;
        // Declared after `self`, so the mutex is released before what may be the last reference to
        // the player goes.
        const std::lock_guard lock(self->mutex_);
        task(*self);
      },
      std::chrono::ceil<std::chrono::milliseconds>(delay));
}

void AudioMusicPlayer::OnInterruption(bool began, bool /*should_resume*/) {
  const std::lock_guard lock(mutex_);
  if (!began) return EndInterruption();
  if (!reader_) return;
  // Only the progress stops here; the reader keeps its place, and no state is reported.
  stopTimer();
  interrupted_ = true;
}

// The system does not announce the end of every interruption.
void AudioMusicPlayer::OnAppEvent(platform::AppEvent event) {
  const std::lock_guard lock(mutex_);
  if (event == platform::AppEvent::kDidBecomeActive && interrupted_) {
    // The second's wait leaves room for an announced end to come first, after which this task
    // finds the flag cleared.
    PostLocked(weak_from_this(), &AudioMusicPlayer::EndInterruption, kReactivationDelay);
  }
}

void AudioMusicPlayer::EndInterruption() {
  // Clearing the flag as it is tested lets only the first of two ends start the timer. A second
  // start would tick at once and count a second too many.
  if (reader_ && !paused_ && std::exchange(interrupted_, false)) startTimer();
}

}  // namespace audio
