// A media player from outside the library, which can play the background music in place of the
// built-in one. It is found at run time, so the library links and runs without it.

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/sound/pcm_format.h"

namespace audio {

// The player decodes at its own pace, and leaves the audio session to the audio device. Commands
// come from one thread.
class ExternalPlayer {
 public:
  struct Frame {
    enum class Type { kVideo = 1, kAudio = 2 };

    Type type = Type::kAudio;
    std::span<const std::span<const std::byte>> planes;  // Interleaved sound has one.
    platform::PcmFormat format;
  };

  struct ErrorModel {
    int code = 0;
    std::string message;
    std::string request_id;
  };

  // May be called on any thread, even after the player's owner has gone.
  class Delegate {
   public:
    virtual ~Delegate() = default;

    // Returns whether the frame was taken.
    virtual bool onRenderingFrame(const Frame& frame) = 0;
    // 3 playing, 4 paused, 5 stopped, 6 completed; other statuses are the player's own.
    virtual void onPlayerStatusChanged(int old_status, int new_status) = 0;
    virtual void onCurrentPositionUpdate(int64_t position_ms, int64_t duration_ms) = 0;
    virtual void onError(const ErrorModel& error) = 0;
  };

  using Factory = std::function<std::unique_ptr<ExternalPlayer>()>;

  // The name under which the player of background music is looked for.
  static constexpr std::string_view kMusicPlayerName = "ZorvPlayer";

  // Any thread. An empty `factory` withdraws the name.
  static void Register(std::string_view name, Factory factory);
  // Null if nothing is registered under `name`.
  static std::unique_ptr<ExternalPlayer> Create(std::string_view name);

  virtual ~ExternalPlayer() = default;

  // Frames are to be interleaved 16-bit samples in this format.
  virtual void forceAudioRendingFormat(platform::PcmFormat format) = 0;
  virtual void setDelegate(std::shared_ptr<Delegate> delegate) = 0;
  virtual void setAutoPlay(bool auto_play) = 0;
  virtual void setUrlSource(const std::string& url) = 0;
  virtual void setLoop(bool loop) = 0;
  // Silences the player's own output, not the frames that it renders.
  virtual void setMuted(bool muted) = 0;
  virtual void prepare() = 0;
  virtual void start() = 0;
  virtual void pause() = 0;
  virtual void stop() = 0;
};

}  // namespace audio
