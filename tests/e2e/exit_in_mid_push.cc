// An application that ends while it is pushing: exit-in-mid-push URL WAY.
//
//   exit       calls exit() with the pusher alive
//   global     returns from main, which destroys a pusher that was made before it
//   delegate   calls exit() from a delegate

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "nexo/nexo.h"

namespace {

// The real-time transport has no first-frame event.
struct Observer : nexo::NexoLivePusherInfoDelegate {
  void onPushStarted() override {
    if (exits && realtime) std::exit(EXIT_SUCCESS);
  }
  void onFirstFramePushed() override {
    if (exits) std::exit(EXIT_SUCCESS);
  }

  bool exits = false;
  bool realtime = false;
};

std::unique_ptr<nexo::NexoLivePusher> global_pusher;

// Goes after whatever was made while the program ran, and gives the pusher's threads time to trip
// over that.
const struct SlowToDestroy {
  ~SlowToDestroy() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }
} slow_to_destroy;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return EXIT_FAILURE;
  const std::string way = argv[2];
  const auto observer = std::make_shared<Observer>();
  observer->exits = way == "delegate";
  observer->realtime = std::string_view(argv[1]).starts_with("vrtc:");

  auto pusher = std::make_unique<nexo::NexoLivePusher>();
  pusher->setInfoDelegate(observer);
  auto error = pusher->initWithConfig(
      {.frontCamera = "pattern", .microphone = "tone", .width = 320, .height = 180, .fps = 60});
  if (!error) error = pusher->startPreview(nexo::NexoPreviewView::offscreen(320, 180));
  if (!error) error = pusher->startPush(argv[1]);
  if (error) {
    std::fputs(error.description.c_str(), stderr);
    return EXIT_FAILURE;
  }
  while (observer->exits) std::this_thread::sleep_for(std::chrono::hours(1));  // For the delegate.
  while (pusher->getLivePushStatusInfo().value().totalFramesOfUploadedVideo == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (way == "exit") std::exit(EXIT_SUCCESS);
  global_pusher = std::move(pusher);
  return EXIT_SUCCESS;
}
