/*
 * Keeps one shared session object between the library and the platform's audio session, and guards
 * what is changed there. Callers fetch it with `sharedInstance`, take the configuration lock and
 * then call the setters, which refuse to work without it. Activations are counted, so that the
 * platform is told only when the count makes a difference. Two mutexes are kept apart from that
 * lock: one for the shared pointer, one for the delegate list and the last announced play state.
 * Both are released before outside code is called back, since a callback may come straight back in
 * here.
 */
#include "audio/device/session/rt_audio_session.h"

#include <cinttypes>
#include <utility>

#include "audio/device/device_log.h"
#include "audio/device/device_properties.h"
#include "platform/app_lifecycle.h"

namespace rtmedia {
namespace {

using Status = RtAudioSession::Status;

struct SharedInstance {
  std::mutex mutex;
  std::shared_ptr<RtAudioSession> session;
};

SharedInstance& Shared() {
  // Never destroyed, so the mutex and pointer stay usable for threads and observers that run while
  // the program exits.
  static auto* const shared = new SharedInstance;
  return *shared;
}

}  // namespace

std::shared_ptr<RtAudioSession> RtAudioSession::sharedInstance() {
  // Called before the mutex is taken. The observer is made on the first call only, as a static
  // local.
  observeApplication();
  std::lock_guard lock(Shared().mutex);
  // The constructor is private, which rules out `make_shared`.
  if (!Shared().session) Shared().session.reset(new RtAudioSession);
  return Shared().session;
}

void RtAudioSession::freeInstance() {
  std::unique_lock lock(Shared().mutex);
  // Moving leaves the shared pointer empty, so the next `sharedInstance` builds a new object. This
  // local copy keeps the old one alive through `removeObserver`; other holders may keep it longer,
  // but it gets no more platform events.
  const std::shared_ptr<RtAudioSession> session = std::move(Shared().session);
  // The removal waits for an event under way, whose delegates may ask for the shared instance.
  lock.unlock();
  if (session) session->removeObserver();
  DEVICE_LOGF(LS_INFO, "RtAudioSession: freeInstance.");
}

// One observer serves every instance. Removing it would wait for the application's event under way,
// and that event may be the very one that is stopping the audio device.
void RtAudioSession::observeApplication() {
  [[maybe_unused]] static const auto* const observer =
      new platform::AppEventObserver([](platform::AppEvent event) {
        if (event != platform::AppEvent::kDidBecomeActive) return;
        std::unique_lock lock(Shared().mutex);
        const std::shared_ptr<RtAudioSession> session = Shared().session;
        // The handler runs without the mutex, which is not recursive, so it may call
        // `sharedInstance`. The copied pointer keeps the session alive meanwhile.
        lock.unlock();
        if (session) session->handleApplicationDidBecomeActive();
      });
}

RtAudioSession::RtAudioSession() {
  DEVICE_LOGF(LS_INFO, "RtAudioSession (%p): init begin", static_cast<void*>(&session_));
  // The platform gets a bare pointer. The shared pointer keeps the object alive until
  // `freeInstance`, which calls `removeObserver` before letting go of it; the destructor does not
  // unregister.
  session_.AddObserver(this);
  DEVICE_LOGF(LS_INFO, "RtAudioSession (%p): init.", static_cast<void*>(this));
}

RtAudioSession::~RtAudioSession() {
  DEVICE_LOGF(LS_INFO, "RtAudioSession (%p): dealloc end.", static_cast<void*>(this));
}

void RtAudioSession::removeObserver() {
  DEVICE_LOGF(LS_INFO, "RtAudioSession removeObserver");
  session_.RemoveObserver(this);
}

std::string RtAudioSession::description() const {
  // Each value is read separately, so a change under way can show old and new values side by side.
  // The arguments must keep the order and types of the format.
  return rtc::StringPrintf(
      "RtAudioSession: {\n"
      "  category: %s\n"
      "  categoryOptions: %" PRIu64
      "\n"
      "  mode: %s\n"
      "  isActive: %d\n"
      "  sampleRate: %.2f\n"
      "  IOBufferDuration: %f\n"
      "  outputNumberOfChannels: %" PRId64
      "\n"
      "  inputNumberOfChannels: %" PRId64
      "\n"
      "  outputLatency: %f\n"
      "  inputLatency: %f\n"
      "  outputVolume: %f\n"
      "}",
      ToString(category()), categoryOptions(), ToString(mode()), isActive(), sampleRate(),
      IOBufferDuration(), outputNumberOfChannels(), inputNumberOfChannels(), outputLatency(),
      inputLatency(), outputVolume());
}

void RtAudioSession::lockForConfiguration() {
  configuration_lock_.Lock();
  // Counted only once the lock is held, so the count is the owner's depth of recursion.
  ++lock_recursion_count_;
}

void RtAudioSession::unlockForConfiguration() {
  // A probe for ownership: it fails while another thread holds the lock, and succeeds for the
  // owner or when the lock is free.
  if (!configuration_lock_.TryLock()) return;
  // A count above zero now means that this thread is the owner. At depth 2 the probe makes it 3,
  // the count goes from 2 to 1, and the two unlocks leave depth 1. With a count of zero only the
  // probe is undone.
  if (isLocked()) {
    --lock_recursion_count_;
    configuration_lock_.Unlock();
  }
  configuration_lock_.Unlock();
}

Status RtAudioSession::lockError() {
  return {kErrorLockRequired, "Must call lockForConfiguration before calling this method."};
}

Status RtAudioSession::configurationErrorWithDescription(std::string description) {
  return {kErrorConfiguration, std::move(description)};
}

Status RtAudioSession::setActive(bool active) {
  if (!isLocked()) return lockError();
  const int32_t count = activationCount();
  if (!active && count == 0) {
    DEVICE_LOGF(LS_WARNING, "Attempting to deactivate without prior activation.");
  }
  // Two users in turn: the first activation reaches the platform and the second only counts, 1 to
  // 2. The first deactivation finds 2 and only counts down; the second finds 1 and reaches the
  // platform.
  const bool tell_platform = active ? !isActive() : isActive() && count == 1;
  if (tell_platform && !active && isRestricted(kRestrictDeactivateSession | kRestrictAll)) {
    DEVICE_LOGF(LS_WARNING, "Attempting to deactivate without auth");
    // Reported as success, with the session still active and the count still 1. A later user then
    // takes it to 2 and back to 1 without involving the platform.
    return {};
  }

  const Status status = tell_platform ? setPlatformActive(active) : Status();
  if (!active) {
    decrementActivationCount();  // Even a failed deactivation balances its activation.
  } else if (status.ok()) {
    // A failed activation is not counted, so its caller has nothing to balance.
    incrementActivationCount();
  }
  DEVICE_LOGF(LS_INFO, "Number of current activations: %d", activationCount());
  return status;
}

Status RtAudioSession::setPlatformActive(bool active) {
  // The active flag follows the platform's answer: on failure it keeps its old value. Counting is
  // left to `setActive`.
  const Status status = session_.SetActive(active);
  if (status.ok()) {
    setIsActive(active);
    return status;
  }
  // These two failures mean that something else occupies the audio, which is also published as an
  // interrupted microphone.
  if (status.code == Status::kAssistantIsRecording ||
      status.code == Status::kInsufficientPriority) {
    kMicInterrupted.Set(true);
    DEVICE_LOGF(LS_ERROR, "Failed to setActive: Audio Occupied");
  }
  DEVICE_LOGF(LS_ERROR, "Failed to setActive:%d. Error: %s", active, status.description.c_str());
  return status;
}

int32_t RtAudioSession::incrementActivationCount() {
  DEVICE_LOGF(LS_INFO, "Incrementing activation count.");
  return ++activation_count_;
}

int32_t RtAudioSession::decrementActivationCount() {
  DEVICE_LOGF(LS_INFO, "Decrementing activation count.");
  return --activation_count_;
}

void RtAudioSession::audioSessionDidActivate(const platform::AudioSession& session) {
  if (&session != &session_) {
    DEVICE_LOGF(LS_ERROR, "audioSessionDidActivate called on different AVAudioSession");
  }
  // The application has already activated the platform, so only the books are kept here, without
  // the configuration lock. If the library then activates and deactivates, the count goes 1, 2, 1
  // and the platform is left alone. A different session object is logged but still counted.
  incrementActivationCount();
  setIsActive(true);
}

void RtAudioSession::audioSessionDidDeactivate(const platform::AudioSession& session) {
  if (&session != &session_) {
    DEVICE_LOGF(LS_ERROR, "audioSessionDidDeactivate called on different AVAudioSession");
  }
  setIsActive(false);
  decrementActivationCount();
}

Status RtAudioSession::beginMediaSession() {
  if (!isLocked()) return lockError();
  // Counted before the notice, so a delegate that asks sees the new number. Delegates are called
  // here with the configuration lock held.
  ++media_session_count_;
  notify(&RtAudioSessionDelegate::audioSessionDidStartPlayOrRecord);
  return {};
}

Status RtAudioSession::endMediaSession() {
  if (!isLocked()) return lockError();
  --media_session_count_;
  notify(&RtAudioSessionDelegate::audioSessionDidStopPlayOrRecord);
  return {};
}

void RtAudioSession::setUseManualAudio(bool manual) {
  // `exchange` stores and compares in one step, so setting the same value again causes no further
  // work.
  if (use_manual_audio_.exchange(manual) != manual) updateCanPlayOrRecord();
}

void RtAudioSession::setIsAudioEnabled(bool enabled) {
  if (is_audio_enabled_.exchange(enabled) != enabled) updateCanPlayOrRecord();
}

void RtAudioSession::updateCanPlayOrRecord() {
  std::unique_lock lock(mutex_);
  const bool can = canPlayOrRecord();
  // Only a change of the combined answer is announced. If true was announced last and manual audio
  // is off, switching `is_audio_enabled_` leaves the answer true and the delegates hear nothing.
  if (std::exchange(announced_can_play_or_record_, can) == can) return;
  // `notify` copies the delegate list under this same mutex, so keeping it locked here would
  // deadlock.
  lock.unlock();
  notify(&RtAudioSessionDelegate::audioSessionDidChangeCanPlayOrRecord, can);
}

int32_t RtAudioSession::setAudioSessionOperationRestriction(int32_t restriction) {
  // Replaces the whole set of bits rather than adding to it: 4 followed by 1 leaves only 1.
  setAudioSessionRestriction(restriction);
  return 0;
}

void RtAudioSession::addDelegate(const std::shared_ptr<RtAudioSessionDelegate>& delegate) {
  DEVICE_LOGF(LS_INFO, "Adding delegate: (%p)", static_cast<void*>(delegate.get()));
  if (!delegate) return;
  std::lock_guard lock(mutex_);
  // Appended without looking for an earlier entry: a delegate added twice is called twice, until
  // `removeDelegate` drops both entries.
  delegates_.push_back(delegate);
  removeZeroedDelegates();
}

void RtAudioSession::pushDelegate(const std::shared_ptr<RtAudioSessionDelegate>& delegate) {
  DEVICE_LOGF(LS_INFO, "push Delegate: (%p)", static_cast<void*>(delegate.get()));
  if (!delegate) return;
  std::lock_guard lock(mutex_);
  // Erased first, so that a delegate already in the list moves to the front instead of appearing
  // twice.
  eraseDelegate(delegate);
  delegates_.insert(delegates_.begin(), delegate);
  DEVICE_LOGF(LS_INFO, "after push Delegate, current size is: %zu", delegates_.size());
}

void RtAudioSession::removeDelegate(const std::shared_ptr<RtAudioSessionDelegate>& delegate) {
  DEVICE_LOGF(LS_INFO, "Removing delegate: (%p)", static_cast<void*>(delegate.get()));
  if (!delegate) return;
  std::lock_guard lock(mutex_);
  eraseDelegate(delegate);
}

void RtAudioSession::eraseDelegate(const std::shared_ptr<RtAudioSessionDelegate>& delegate) {
  // The caller holds `mutex_` and passes a non-null delegate. An expired entry locks to null and
  // so never matches; it goes in the sweep that follows.
  std::erase_if(delegates_, [&](const auto& entry) { return entry.lock() == delegate; });
  removeZeroedDelegates();
}

void RtAudioSession::removeZeroedDelegates() {
  std::erase_if(delegates_, [](const auto& entry) { return entry.expired(); });
}

std::vector<std::weak_ptr<RtAudioSessionDelegate>> RtAudioSession::delegates() const {
  std::lock_guard lock(mutex_);
  // A copy, so `notify` can walk it without the mutex while delegates add or remove entries. Such
  // changes count from the next event on.
  return delegates_;
}

void RtAudioSession::notifyDidDetectPlayoutGlitch(int64_t total_glitches) {
  notify(&RtAudioSessionDelegate::audioSessionDidDetectPlayoutGlitch, total_glitches);
}

// Like the setters below, this hands back the platform's own status, and without the lock the
// platform is not called. The application's restriction is not consulted here.
Status RtAudioSession::setCategory(platform::AudioCategory category, uint64_t options) {
  return isLocked() ? session_.SetCategory(category, options) : lockError();
}

Status RtAudioSession::setMode(platform::AudioMode mode) {
  return isLocked() ? session_.SetMode(mode) : lockError();
}

Status RtAudioSession::setInputGain(float gain) {
  return isLocked() ? session_.SetInputGain(gain) : lockError();
}

// Only a preference: `preferredSampleRate` reads back the setting, `sampleRate` the rate in use,
// and the two may differ.
Status RtAudioSession::setPreferredSampleRate(double sample_rate) {
  return isLocked() ? session_.SetPreferredSampleRate(sample_rate) : lockError();
}

Status RtAudioSession::setPreferredIOBufferDuration(double seconds) {
  return isLocked() ? session_.SetPreferredIoBufferDuration(seconds) : lockError();
}

Status RtAudioSession::setPreferredInputNumberOfChannels(int64_t channels) {
  return isLocked() ? session_.SetPreferredInputChannels(channels) : lockError();
}

Status RtAudioSession::setPreferredOutputNumberOfChannels(int64_t channels) {
  return isLocked() ? session_.SetPreferredOutputChannels(channels) : lockError();
}

Status RtAudioSession::overrideOutputAudioPort(platform::PortOverride port_override) {
  return isLocked() ? session_.OverrideOutputPort(port_override) : lockError();
}

Status RtAudioSession::setPreferredInput(const platform::AudioPort& port) {
  return isLocked() ? session_.SetPreferredInput(port) : lockError();
}

Status RtAudioSession::setInputDataSource(const std::string& source) {
  return isLocked() ? session_.SetInputDataSource(source) : lockError();
}

Status RtAudioSession::setOutputDataSource(const std::string& source) {
  return isLocked() ? session_.SetOutputDataSource(source) : lockError();
}

}  // namespace rtmedia
