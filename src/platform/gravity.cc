/*
 * Holds one replaceable gravity source for the process, and steps a scripted source through its
 * readings.
 */
#include "platform/gravity.h"

#include <algorithm>

namespace platform {
namespace {

std::mutex& SourceMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<GravitySource>& Source() {
  static std::shared_ptr<GravitySource> source;
  return source;
}

}  // namespace

std::optional<Gravity> ScriptedGravitySource::Read() {
  std::lock_guard lock(mutex_);
  if (readings_.empty()) return std::nullopt;
  // With 2 readings `next_` runs 0, 1, 2 and stays there, and the index min(2, 1) repeats the
  // second.
  const Gravity reading = readings_[std::min(next_, readings_.size() - 1)];
  if (next_ < readings_.size()) ++next_;
  return reading;
}

void SetGravitySource(std::shared_ptr<GravitySource> source) {
  std::lock_guard lock(SourceMutex());
  Source() = std::move(source);
}

std::optional<Gravity> ReadGravity() {
  std::shared_ptr<GravitySource> source;
  {
    std::lock_guard lock(SourceMutex());
    // The copy keeps a source alive through Read even if it is replaced meanwhile.
    source = Source();
  }
  return source ? source->Read() : std::nullopt;
}

}  // namespace platform
