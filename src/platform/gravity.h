// Where gravity points relative to the device, for working out which way up the camera is held.
// Linux machines seldom have a motion sensor, so the source is injected: the application (or a
// test) installs one; without it there is no reading and callers keep the angle they have. Any
// thread.

#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {

// In units of g, x to the right of the screen and y to its top: (0, -1) held upright.
struct Gravity {
  double x = 0;
  double y = 0;
  double z = 0;
};

class GravitySource {
 public:
  virtual ~GravitySource() = default;
  // The latest reading, or none when the source has none yet.
  virtual std::optional<Gravity> Read() = 0;
};

// Always gives the same reading.
class FixedGravitySource : public GravitySource {
 public:
  explicit FixedGravitySource(Gravity gravity) : gravity_(gravity) {}
  std::optional<Gravity> Read() override { return gravity_; }

 private:
  const Gravity gravity_;
};

// Gives its readings one per Read, then repeats the last; none when empty.
class ScriptedGravitySource : public GravitySource {
 public:
  explicit ScriptedGravitySource(std::vector<Gravity> readings) : readings_(std::move(readings)) {}
  std::optional<Gravity> Read() override;

 private:
  std::mutex mutex_;
  std::vector<Gravity> readings_;
  size_t next_ = 0;
};

// Replaces the process-wide source; null removes it.
void SetGravitySource(std::shared_ptr<GravitySource> source);
// The installed source's reading; none without a source.
std::optional<Gravity> ReadGravity();

}  // namespace platform
