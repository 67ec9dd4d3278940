#include "push_observer.h"

#include <cstdio>

#include "options.h"
#include "png_file.h"

namespace push_app {
namespace {

using nexo::NexoErrorCode;

// As docs/interface.md lists them: the few negative ones in decimal, the rest in hexadecimal.
std::string CodeText(NexoErrorCode code) {
  const int value = static_cast<int>(code);
  if (value < 0) return std::to_string(value);
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
  return text;
}

}  // namespace

Failure Failure::From(const nexo::NexoLivePushError& error) {
  switch (error.code) {
    case NexoErrorCode::kInvalidArgument:
    case NexoErrorCode::kUrlMalformed:
    case NexoErrorCode::kCameraOpenFailed:
    case NexoErrorCode::kMicrophoneOpenFailed:
    case NexoErrorCode::kSpeakerOpenFailed:
    case NexoErrorCode::kMusicOpenFailed:
      return {kExitBadInput, error.description};
    default:
      return {kExitPushFailed, error.description};
  }
}

std::optional<Failure> PushObserver::failure() const {
  const std::lock_guard lock(mutex_);
  return failure_;
}

void PushObserver::onSDKError(const Error& error) {
  if (error.code == NexoErrorCode::kRealtimeFailed) return Fail("sdkError", error);
  Report("sdkError", error);
}

void PushObserver::onSnapshot(const nexo::NexoImage& image) {
  if (const std::string why = WritePng(snapshot_path_, image); !why.empty()) {
    return Fail("snapshotFailed",
                {NexoErrorCode::kInvalidArgument, "cannot write " + snapshot_path_ + ": " + why});
  }
  snapshot_saved_ = true;
  console_.Event("snapshot", {{"file", snapshot_path_}});
}

void PushObserver::onPushStopped() {
  SetLive("pushStopped", false);
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  stopped_changed_.notify_all();
}

bool PushObserver::WaitUntilStopped(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return stopped_changed_.wait_for(lock, limit, [this] { return stopped_; });
}

void PushObserver::SetLive(const char* event, bool live) {
  // Before the event is shown, so that whoever acts on the event (a user's Ctrl-C just after
  // "connectionLost") finds the push in the state it tells of; and with the lines ordered, so that
  // no line of the state before (a waiting line) follows the event.
  console_.EventAfter(event, [&] {
    live_ = live;
    if (live) went_live_ = true;
  });
}

void PushObserver::Report(const char* event, const Error& error) {
  console_.Event(event, {{"code", CodeText(error.code)}, {"reason", error.description}});
}

void PushObserver::Fail(const char* event, const Error& error) {
  Report(event, error);
  const std::lock_guard lock(mutex_);
  if (!failure_) failure_ = Failure::From(error);
}

}  // namespace push_app
