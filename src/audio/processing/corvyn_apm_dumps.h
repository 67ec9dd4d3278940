#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

namespace corvyn_apm {

enum class ApmDump { kNear, kOut, kAecOut, kAnsOut, kDigitalGain, kMeta, kCount };

// What the meta dump records besides parameter ids, each followed by its arguments.
enum ApmMetaTag { kMetaInit = 2, kMetaDestroy = 3, kMetaProcess = 5 };

// The development dumps of one module. They do nothing until they are switched on.
class ApmDumps {
 public:
  ApmDumps();
  ~ApmDumps();
  ApmDumps(const ApmDumps&) = delete;
  ApmDumps& operator=(const ApmDumps&) = delete;

  bool enabled() const { return enabled_; }
  // Switching off closes the files, so the next run starts them anew.
  void SetEnabled(bool enabled);

  void Write(ApmDump dump, std::span<const int16_t> samples) const;
  // The low 16 bits of each value.
  void WriteMeta(std::initializer_list<int> values) const;

 private:
  bool enabled_ = false;
  std::array<std::string, static_cast<size_t>(ApmDump::kCount)> paths_;
};

}  // namespace corvyn_apm
