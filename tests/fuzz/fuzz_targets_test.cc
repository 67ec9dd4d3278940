#include "fuzz/fuzz_targets.h"

#include <gtest/gtest.h>

#include <random>

namespace nexo::test {
namespace {

// No substitute for `make fuzz`, but it runs with every build and under the sanitizers.
TEST(FuzzTargets, SurviveTheirSeedsCutAndDamaged) {
  std::mt19937 random(1);
  for (const FuzzTarget& target : AllFuzzTargets()) {
    SCOPED_TRACE(target.name);
    for (const Bytes& seed : target.seeds()) {
      target.run(seed);
      for (int round = 0; round < 100; ++round) {
        Bytes input(seed.begin(), seed.end() - (round % 2 == 0 ? 0 : random() % seed.size()));
        input[random() % input.size()] = static_cast<uint8_t>(random());
        target.run(input);
      }
    }
  }
}

}  // namespace
}  // namespace nexo::test
