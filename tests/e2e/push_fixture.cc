/*
 * Drives a pusher against a local server on behalf of the tests. A test fills `config_`, calls
 * Push, waits in AwaitPictures or AwaitSound while the pusher's statistics advance, and calls
 * Finish for the recording that the server wrote. Meanwhile the listener counts callbacks by name
 * under a mutex, so that they may come on a thread other than the test's.
 */
#include "e2e/push_fixture.h"

#include <algorithm>
#include <cstdlib>

namespace nexo::test {

int Listener::Count(const std::string& name) const {
  const std::lock_guard lock(mutex_);
  const auto found = counts_.find(name);
  return found == counts_.end() ? 0 : found->second;
}

void Listener::Note(const std::string& name) {
  const std::lock_guard lock(mutex_);
  ++counts_[name];
}

std::jthread Every(std::chrono::milliseconds period, std::function<void(int)> tick) {
  return std::jthread([period, tick = std::move(tick)](std::stop_token stop) {
    const auto start = std::chrono::steady_clock::now();
    for (int index = 0; !stop.stop_requested(); ++index) {
      tick(index);
      // Measured from the start and not from the last tick, so delays do not add up. After a late
      // tick the next ones follow at once until the pace is regained.
      std::this_thread::sleep_until(start + (index + 1) * period);
    }
  });
}

int Amount(const char* name, int usual) {
  const char* const text = std::getenv(name);
  return text ? std::stoi(text) : usual;
}

PushTest::PushTest() { AttachListener(); }

void PushTest::AttachListener() {
  pusher_->setErrorDelegate(listener_);
  pusher_->setInfoDelegate(listener_);
  pusher_->setNetworkDelegate(listener_);
  pusher_->setBGMDelegate(listener_);
}

bool PushTest::LogTo(const std::string& directory, int part_kib) {
  pusher_.reset();
  if (!NexoLiveBase::setLogPath(directory, part_kib)) return false;
  pusher_ = std::make_unique<NexoLivePusher>();
  AttachListener();
  return true;
}

std::string PushTest::CameraShowing(const NexoImage& image, const std::string& name) {
  const std::string path = dir_.File(name + ".y4m");
  Convert(image, {"-pix_fmt", "yuv420p"}, path);
  return path;
}

void PushTest::Push() {
  ASSERT_OK(pusher_->initWithConfig(config_));
  ASSERT_OK(pusher_->startPush(server_.Url()));
}

NexoLivePushStatsInfo PushTest::Stats() const {
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // Tests poll this.
  return pusher_->getLivePushStatusInfo().value();
}

void PushTest::AwaitPictures(int count) {
  // The margin covers the smoothing of the application's time stamps.
  const int64_t after_ms = NexoLiveBase::nowMicros() / 1000 + 50;
  ASSERT_TRUE(WaitUntil([&] { return Stats().beforeAdjustVideoPts > after_ms; }));
  const NexoLivePushStatsInfo then = Stats();
  // Pictures still in the buffer may be older than the call, so they are added to the goal: with
  // 10 sent, 3 waiting and a count of 4, it is 17.
  const int64_t goal = then.totalFramesOfUploadedVideo + then.videoPacketsInUploadBuffer + count;
  ASSERT_TRUE(WaitUntil([&] { return Stats().totalFramesOfUploadedVideo >= goal; }));
}

void PushTest::AwaitSound(std::chrono::milliseconds length) {
  constexpr int kPacketMs = 21;
  const int64_t now_ms = NexoLiveBase::nowMicros() / 1000;
  ASSERT_TRUE(WaitUntil([&] { return Stats().beforeAdjustAudioPts > now_ms; }));
  // The usual 600 ms make 600 / 21 = 28 packets.
  const int64_t goal = Stats().totalFramesOfUploadedAudio + length.count() / kPacketMs;
  ASSERT_TRUE(WaitUntil([&] { return Stats().totalFramesOfUploadedAudio >= goal; }));
}

Recording PushTest::Finish() {
  EXPECT_OK(pusher_->stopPush());
  // The server must be done with the stream before its recording is read, or the end could be
  // missing.
  EXPECT_TRUE(server_.WaitUntilIdle());
  const std::vector<std::string> paths = server_.Recordings();
  return Recording(paths.at(paths.size() - 1));
}

}  // namespace nexo::test
