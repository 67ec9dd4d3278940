#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "audio/device/audio_device_impl.h"
#include "audio/device/fake_transport.h"
#include "audio/device/session/rt_audio_session.h"
#include "audio/session_restorer.h"
#include "base/thread.h"
#include "support/files.h"
#include "support/manual_clock.h"

namespace nexo::test {

using Adm = rtmedia::AudioDeviceModule;
using Notice = rtmedia::AudioDeviceEventMessage;

// Stands where the audio device plugin does: it owns a module and its thread, and hears both.
class ModuleOwner : public FakeTransport, private rtmedia::AudioDeviceListenerInterface {
 public:
  ModuleOwner() {
    thread_.Start();
    thread_.Invoke(NEXO_FROM_HERE, [this] {
      adm_ = rtmedia::AudioDeviceModuleImpl::Create(0, 0, &thread_, false);
      adm_->RegisterAudioCallback(this);
      adm_->SetAudioDeviceEventListener(this);
    });
  }
  ~ModuleOwner() override { Destroy(); }

  void Destroy() {
    thread_.Invoke(NEXO_FROM_HERE, [this] { adm_.reset(); });
  }

  // Runs an operation on the module's thread, behind whatever has been posted there.
  template <typename Operation, typename... Arguments>
  auto Call(Operation operation, Arguments... arguments) {
    return thread_.Invoke(NEXO_FROM_HERE,
                          [&] { return std::invoke(operation, *adm_, arguments...); });
  }
  void Settle() { Call(&Adm::LastError); }

  void Init() {
    ASSERT_EQ(Call(&Adm::SetConfig, config), 0);
    ASSERT_EQ(Call(&Adm::Init), 0);
  }
  void Record() {
    ASSERT_EQ(Call(&Adm::InitRecording), 0);
    ASSERT_EQ(Call(&Adm::StartRecording), 0);
  }
  void Play() {
    ASSERT_EQ(Call(&Adm::InitPlayout), 0);
    ASSERT_EQ(Call(&Adm::StartPlayout), 0);
  }
  void InitAndStartBoth() {
    Init();
    Record();
    Play();
  }

  std::vector<Notice> Notices(Notice::Type type) {
    std::lock_guard lock(mutex_);
    std::vector<Notice> found = notices_;
    std::erase_if(found, [type](const Notice& notice) { return notice.event_type != type; });
    return found;
  }

  rtmedia::AudioDeviceConfig config{.devices = {"tone", "null"}};
  std::atomic<int> resets = 0;
  std::vector<bool> interruptions;  // These two are of the module's thread.
  std::vector<int32_t> routes;

 private:
  void OnCollectAudioDeviceEvent(const Notice& notice) override {
    std::lock_guard lock(mutex_);
    notices_.push_back(notice);
  }
  void OnAudioDeviceInterruptedEvent(bool interrupted) override {
    interruptions.push_back(interrupted);
  }
  void OnAudioDeviceChangedEvent(int32_t route) override { routes.push_back(route); }
  void OnAudioDeviceResetEvent() override { ++resets; }
  void OnAudioSourceChangedEvent() override {}

  std::mutex mutex_;
  std::vector<Notice> notices_;
  rtc::Thread thread_;
  rtc::RefPtr<Adm> adm_;
};

class ModuleFixture : public testing::Test {
 protected:
  using Request = platform::AudioSession::Request;

  // Lets `ms` pass, once and until `timers` threads are waiting for the clock. A running module has
  // two: its I/O unit and its statistics.
  void Run(int ms, int timers = 2) {
    ASSERT_TRUE(clock_.WaitForSleepers(timers));
    clock_.AdvanceMs(ms);
    ASSERT_TRUE(clock_.WaitForSleepers(timers));
    owner_.Settle();
  }

  // The blocks that a tenth of a second records and plays.
  std::pair<int, int> Flow(int timers = 2) {
    const int recorded = owner_.recorded_blocks;
    const int played = owner_.played_blocks;
    Run(100, timers);
    return {owner_.recorded_blocks - recorded, owner_.played_blocks - played};
  }

  // A machine with one processor would otherwise choose 16 kHz and longer buffers.
  void SetUp() override {
    script_.Edit([](auto& environment) {
      environment.forced_sample_rate = 48000;
      environment.forced_io_buffer_duration = 0.02;
    });
  }

  ManualClock clock_;
  TempDir dir_;
  platform::AudioSession& session_ = platform::AudioSession::Shared();
  platform::AudioSession::Script script_ = session_.script();
  SessionRestorer restorer_;
  ModuleOwner owner_;
};

}  // namespace nexo::test
