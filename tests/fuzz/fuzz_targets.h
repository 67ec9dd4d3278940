// Everything that parses bytes from outside, each behind a function that must survive any input.

#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace nexo::test {

using Bytes = std::vector<uint8_t>;

// A refused input simply returns from run; a broken promise has to end the process, as the
// inference targets do with std::abort.
struct FuzzTarget {
  // Also the findings folder's name and, with '-' turned into '_', part of a test's name, so it
  // must be unique.
  std::string_view name;
  void (*run)(std::span<const uint8_t> input);
  // No seed may be empty: the seed test takes remainders by its size.
  std::vector<Bytes> (*seeds)();  // Valid inputs, for the fuzzer to start from.
};

// A new group must also be joined in AllFuzzTargets, or neither the tests nor the fuzzer program
// reach it.
std::vector<FuzzTarget> FileFuzzTargets();
std::vector<FuzzTarget> NetworkFuzzTargets();
std::vector<FuzzTarget> RealtimeFuzzTargets();
std::vector<FuzzTarget> InferenceFuzzTargets();
std::vector<FuzzTarget> FusedPassFuzzTargets();
std::vector<FuzzTarget> EffectsFuzzTargets();
std::vector<FuzzTarget> DownloadFuzzTargets();
std::vector<FuzzTarget> MakeupFuzzTargets();
std::vector<FuzzTarget> ProgramFuzzTargets();

inline std::vector<FuzzTarget> AllFuzzTargets() {
  std::vector<FuzzTarget> all = FileFuzzTargets();
  for (const FuzzTarget& target : NetworkFuzzTargets()) all.push_back(target);
  for (const FuzzTarget& target : RealtimeFuzzTargets()) all.push_back(target);
  for (const FuzzTarget& target : InferenceFuzzTargets()) all.push_back(target);
  for (const FuzzTarget& target : FusedPassFuzzTargets()) all.push_back(target);
  for (const FuzzTarget& target : EffectsFuzzTargets()) all.push_back(target);
  for (const FuzzTarget& target : DownloadFuzzTargets()) all.push_back(target);
  for (const FuzzTarget& target : MakeupFuzzTargets()) all.push_back(target);
  for (const FuzzTarget& target : ProgramFuzzTargets()) all.push_back(target);
  return all;
}

// Adds no terminating zero: "abc" gives three bytes.
inline Bytes ToBytes(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace nexo::test
