/*
 * Exercises state that separate callers share: stored properties, the device name table, installed
 * field trials, undo actions and signals. Callbacks append to a string, so one comparison shows
 * which of them ran and in what order. Field trials are set through free functions, so their test
 * ends by clearing what it installed.
 */
#include <gtest/gtest.h>

#include <memory>

#include "base/callback_list.h"
#include "base/device_model.h"
#include "base/field_trial.h"
#include "base/property_database.h"
#include "base/signals.h"

namespace rtc {
namespace {

TEST(PropertyDatabase, ConvertsThroughTextAndKeepsItsScopesApart) {
  PropertyDatabase database;
  EXPECT_EQ(database.ReadDeviceState(), DeviceState());
  database.SetString(true, "a", " 12abc");
  database.SetInt(true, "zero", 0);
  database.SetBool(true, "video.bEnable", false);
  database.SetBool(true, "app.bBackground", true);
  // The value goes through text: the leading blank is skipped and reading stops after 12. The
  // other scope lacks the key and gives the default.
  EXPECT_EQ(database.GetInt(true, "a", -1), 12);
  EXPECT_EQ(database.GetInt(false, "a", -1), -1);
  EXPECT_EQ(database.GetInt(true, "app.bBackground", -1), 0);
  EXPECT_TRUE(database.GetBool(true, "zero", false));
  EXPECT_EQ(database.ReadDeviceState(),
            (DeviceState{.video_disabled = true, .in_background = true}));
}

TEST(DeviceModel, NamesOnlyTheTypesInItsTable) {
  for (const auto& [machine, name] : {std::pair("x86_64", "x86_64 Simulator"),
                                      {"iPhone8,2", "iPhone 6S Plus"},
                                      {"iPad6,11", "Unknown"},
                                      {"iPad4,3", "Unknown"}}) {
    EXPECT_EQ(RTCDevice::stringForDeviceType(RTCDevice::DeviceTypeForMachine(machine)), name);
  }
  EXPECT_GT(RTCDevice::currentDeviceSystemVersion(), 0);
}

TEST(FieldTrial, FindsGroupsByWholeName) {
  using namespace rtmedia::field_trial;
  // B is A's group before it is a name itself, so the search has to step by pairs. C's group lacks
  // its closing slash and does not count.
  Install("A/B/B/Enabled-5/C/unterminated");
  EXPECT_EQ(FindFullName("B"), "Enabled-5");
  EXPECT_EQ(FindFullName("C"), "");
  Install("");
  EXPECT_EQ(FindFullName("B"), "");
}

TEST(CallbackList, UndoesInOrderWhatWasNotCleared) {
  std::string calls;
  {
    avbase::CallbackList undo;
    undo.Add([&] { calls += 'x'; });
    // Drops 'x' without running it; what is added afterwards runs when the list is destroyed.
    undo.Clear();
    for (const char step : {'a', 'b'}) undo.Add([&, step] { calls += step; });
  }
  EXPECT_EQ(calls, "ab");
}

struct Receiver : signals::has_slots<> {
  explicit Receiver(std::function<void()> on_signal) : action(std::move(on_signal)) {}
  void OnSignal() { action(); }
  std::function<void()> action;
};

TEST(Signal, SkipsReceiversOnceEitherSideIsGone) {
  std::string calls;
  auto signal = std::make_unique<signals::Signal<>>();
  auto destroyed = std::make_unique<Receiver>([&] { calls += "destroyed "; });
  Receiver disconnected([&] { calls += "disconnected "; });
  Receiver late([&] { calls += "late "; });
  Receiver first([&] {
    calls += "first ";
    destroyed.reset();
  });
  // Destroys the signal in the middle of its own emission, which must then end without reaching
  // `late`.
  Receiver last([&] {
    calls += "last ";
    signal.reset();
  });
  for (Receiver* receiver : {&first, destroyed.get(), &disconnected, &last, &late}) {
    signal->connect(receiver, &Receiver::OnSignal);
  }
  signal->disconnect(&disconnected);
  (*signal)();
  EXPECT_EQ(calls, "first last ");
}

}  // namespace
}  // namespace rtc
