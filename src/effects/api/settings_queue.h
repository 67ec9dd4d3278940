// The settings actions that wait for the next frame, and the one rule every action passes on its
// way in, whichever road it takes (a setter, addSettings, a driver's --action).
//
// A setter may be called far more often than frames are drawn (a slider dragged for an hour, a
// setter thread beside the frame thread), so the queue keeps only what the next frame needs: an
// action that sets a value (a beauty parameter, a shape strength, a flip, a colour) replaces the
// earlier action for the same value that still waits, unless something between them depends on
// their order (an effect switched on or off, a package added or removed, makeup images set, power
// saving, the other keyed background). Those order-bound actions are kept in their order, and an
// action that repeats the one queued just before it is dropped. The queue holds at most
// kMaxActions, so that no caller can grow it without bound. A full queue first drops what a later
// action of the same setting makes moot (an effect switched on and off again in between, the
// values a later one replaces), keeping the first and the last action of each setting in their
// order: the last value of each parameter and the last state of each switch still win. Only a
// queue full of actions of distinct settings drops its oldest, with a warning. Any thread, under
// the engine's lock.

#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "nexo/effects/bellis_engine.h"
#include "nexo/effects/bellis_settings.h"

namespace bellis {

// Whether every number of an action that is not a whole number is finite as the 32-bit float
// the action reads it as: NaN, an infinity or a value beyond a float's range refuses the whole
// action, so that the setting keeps its previous value. The log says which key was refused.
bool HoldsFiniteNumbers(const BellisSettings& settings);

// Why the engine does not take an action, in words for the caller; empty when it takes it. An
// action needs a whole "action" number from 0 to kLastAction (the frame would skip any other, and
// the caller who queued it would never learn why); the keys without which it would set 0 or
// switch off what it names (a switch's "type" and "enable", a parameter's "param" and "value", a
// shape's or a makeup part's "type" and "value", the hair's "red", "green" and "blue"); each key
// that the action reads a value of the kind it reads it as; every number that
// HoldsFiniteNumbers; a beauty parameter (action 1) a "param" that names one; a face shape
// (action 3) a "type" from 0 to 23, a body shape (action 23) one from 0 to 7, and a makeup part's
// images (action 4, but for a reset), strength (5) or blend (10) one from 0 to 10; and a
// beauty-type switch (action 0) a type that names an effect or a subscription. A number written as
// text ("0.5") is that number, and a flag (such as "enable" or "show") may also be written true,
// false, yes or no: such a value is replaced in place by the number or flag it writes. Any other
// text where a number is read, a number or a list where a path is read, or anything but a list of
// texts where the makeup's pictures are read, refuses the action, naming the key: read as 0, false
// or no path, it would undo what the caller set.
std::string RefusalOf(BellisSettings& settings);

// Brings the values of an action within the ranges the engine draws: a beauty parameter at most
// 1 (a value below 0 is kept: the mosaic reads its sign), a face-shape strength within its
// shape's range (0 to 1, or -1 to 1 for the shapes that go both ways), a makeup strength within 0
// to 1, a body-shape strength within -1 to 1. For an action that HoldsFiniteNumbers.
void CapSettings(BellisSettings& settings);

class SettingsQueue {
 public:
  static constexpr size_t kMaxActions = BellisEngine::kMaxQueuedSettings;

  // False when the queue was full of actions of distinct settings and dropped its oldest.
  bool Push(BellisSettings settings);
  // The waiting actions in the order they take effect; the queue is empty afterwards.
  std::vector<BellisSettings> Take();
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    BellisSettings settings;
    std::string setting;  // What it sets or switches; never empty.
    std::string value;    // The value it sets; empty for an order-bound action.
    std::string group;    // Values of one group but not the same value depend on their order.
  };

  // Makes room in a full queue: drops each action that is neither the first nor the last of its
  // setting and that the last one undoes.
  void DropMootActions();

  std::map<uint64_t, Entry> entries_;  // By arrival.
  std::unordered_map<std::string, uint64_t> last_of_value_;
  uint64_t last_order_bound_ = 0;  // Arrival of the last order-bound action; 0 for none.
  uint64_t next_ = 1;
  bool warned_full_ = false;
};

}  // namespace bellis
