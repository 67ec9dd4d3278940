#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "audio/music/bgm_player.h"
#include "audio/music/music_reader.h"
#include "os/clock.h"
#include "platform/app_lifecycle.h"
#include "platform/http_client.h"
#include "platform/sound/audio_session.h"

namespace audio {

enum class MusicError {
  kOpenFailed = 0x11000003,  // Missing, unreachable, or not in a known format.
  kBadOutputFormat = 0x11000006,
  kCannotStartReading = 0x11000007,
  kCorruptData = 0x11000008,
};

// Called with the player's lock held, so it must not call the player: progress and the outcome of
// a download on the main queue, everything else on the thread that caused it.
class AudioMusicPlayerDelegate {
 public:
  virtual void onPcmFrame(std::span<const int16_t> samples, platform::PcmFormat format) = 0;
  virtual void onPlayStateChange(avcore::BGMPlayerState state) = 0;
  virtual void onPlayProgress(int64_t progress_ms, int64_t duration_ms) = 0;
  virtual void onPlayError(MusicError error, const char* message) = 0;

 protected:
  virtual ~AudioMusicPlayerDelegate() = default;
};

// A form of a path or URL that is safe to log.
std::string MaskMusicUrl(const std::string& url);

// The built-in player. It decodes a file, or a download held in memory, into the format it is asked
// for, and advances only when it is pulled. Progress counts the seconds of a clock, which stands
// still during a pause and an interruption of the audio session.
//
// Make it with `std::make_shared`. Any thread may call.
class AudioMusicPlayer : public std::enable_shared_from_this<AudioMusicPlayer>,
                         private platform::AudioSession::Observer {
 public:
  // `delegate` must live until `uninitPlay`.
  explicit AudioMusicPlayer(AudioMusicPlayerDelegate& delegate);
  ~AudioMusicPlayer() override;

  void setUrl(std::string url);
  void setLoop(bool loop);

  // Starts from the beginning and reports either that or an error. For a URL it returns at once,
  // and the report follows the download.
  void startPlay(platform::PcmFormat format);
  void pausePlay();
  void resumePlay();
  void stopPlay();
  // Stops without a report. When it returns the delegate is not called any more.
  void uninitPlay();

  // Delivers the next `size_bytes`, unless the music ends within them. Another `format` than the
  // last one starts the music again instead.
  void NeedMorePlayData(platform::PcmFormat format, int size_bytes);

 private:
  using Task = std::function<void(AudioMusicPlayer&)>;

  // Returns what withdraws the task while it waits (platform::WithdrawFromMainQueue).
  static uint64_t PostLocked(std::weak_ptr<AudioMusicPlayer> player, Task task,
                             os::Duration delay = {});

  void OnInterruption(bool began, bool should_resume) override;
  void OnAppEvent(platform::AppEvent event);

  // The rest run with `mutex_` held.
  void Download();
  void OnDownloaded(platform::HttpResponse response);
  void Open(std::unique_ptr<std::istream> stream);
  void BeginReading();
  bool RewindReader();
  void OnEndOfData();
  void onPlayEnd();
  void Fail(MusicError error, const char* message);
  void Report(avcore::BGMPlayerState state);
  void ReportProgress();

  void startTimer();
  // Voids the tick that waits and takes it off the main queue.
  void stopTimer();
  void ScheduleTick(os::TimePoint due);
  void EndInterruption();

  std::mutex mutex_;
  AudioMusicPlayerDelegate* delegate_;  // Null after `uninitPlay`.
  std::string url_;
  bool loop_ = false;
  platform::PcmFormat format_;

  std::unique_ptr<MusicReader> reader_;  // Null unless music is open.
  std::vector<int16_t> block_;
  bool paused_ = false;
  bool interrupted_ = false;
  int64_t seconds_played_ = 0;
  // A task on the main queue is void once the count that it was posted under has moved on.
  uint64_t timer_generation_ = 0;
  uint64_t pending_tick_ = 0;  // The next progress tick while it waits on the main queue.
  uint64_t download_generation_ = 0;

  // Last, so that it ends first.
  platform::AppEventObserver app_observer_{[this](platform::AppEvent event) { OnAppEvent(event); }};
};

}  // namespace audio
