#include "fuzz/fuzz_targets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>

#include "support/files.h"

namespace nexo::test {
namespace {

// No substitute for `make fuzz`, but it runs with every build and under the sanitizers. One test
// for each target, so that the targets run side by side.
class EachFuzzTarget : public testing::TestWithParam<FuzzTarget> {};

TEST_P(EachFuzzTarget, SurvivesItsSeedsCutAndDamaged) {
  const FuzzTarget& target = GetParam();
  std::mt19937 random(1);
  for (const Bytes& seed : target.seeds()) {
    target.run(seed);
    for (int round = 0; round < 100; ++round) {
      Bytes input(seed.begin(), seed.end() - (round % 2 == 0 ? 0 : random() % seed.size()));
      input[random() % input.size()] = static_cast<uint8_t>(random());
      target.run(input);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FuzzTargets, EachFuzzTarget, testing::ValuesIn(AllFuzzTargets()),
                         [](const testing::TestParamInfo<FuzzTarget>& info) {
                           std::string name(info.param.name);
                           std::ranges::replace(name, '-', '_');
                           return name;
                         });

// What the fuzzer once found, each in the folder of its target's name: every one must now pass
// quickly and cleanly.
TEST(FuzzTargets, SurviveTheirFindings) {
  const std::filesystem::path findings = NEXO_FUZZ_FINDINGS_DIR;
  int count = 0;
  for (const FuzzTarget& target : AllFuzzTargets()) {
    if (!std::filesystem::is_directory(findings / target.name)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(findings / target.name)) {
      SCOPED_TRACE(entry.path().string());
      target.run(ReadBytes(entry.path()));
      ++count;
    }
  }
  EXPECT_GT(count, 0);
}

// Findings too large to keep as files.
TEST(FuzzTargets, SurviveTheirLargeFindings) {
  const struct {
    std::string_view target;
    Bytes input;
  } findings[] = {
      {"task-record", Bytes(1 << 20, '[')},
  };
  for (const auto& finding : findings) {
    SCOPED_TRACE(finding.target);
    const auto all = AllFuzzTargets();
    const auto target = std::ranges::find(all, finding.target, &FuzzTarget::name);
    ASSERT_NE(target, all.end());
    target->run(finding.input);
  }
}

}  // namespace
}  // namespace nexo::test
