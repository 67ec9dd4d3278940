#include "fuzz/fuzz_targets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>

#include "support/files.h"

namespace nexo::test {
namespace {

// One target's seeds, or every `shards`-th of them from `shard` on.
struct SeedShare {
  FuzzTarget target;
  size_t shard = 0;
  size_t shards = 1;
};

// A target whose seeds take long under the thread sanitizer on a busy machine (nets run on up to
// six threads) shares them out between several tests.
std::vector<SeedShare> SeedShares() {
  std::vector<SeedShare> shares;
  for (const FuzzTarget& target : AllFuzzTargets()) {
    const size_t shards = target.name == "tavro-fused" ? 6 : 1;
    for (size_t shard = 0; shard < shards; ++shard) shares.push_back({target, shard, shards});
  }
  return shares;
}

// No substitute for `make fuzz`, but it runs with every build and under the sanitizers. The
// targets run as tests of their own, side by side.
class EachFuzzTarget : public testing::TestWithParam<SeedShare> {};

TEST_P(EachFuzzTarget, SurvivesItsSeedsCutAndDamaged) {
  const SeedShare& share = GetParam();
  const std::vector<Bytes> seeds = share.target.seeds();
  std::mt19937 random(1);
  for (size_t index = share.shard; index < seeds.size(); index += share.shards) {
    const Bytes& seed = seeds[index];
    share.target.run(seed);
    for (int round = 0; round < 100; ++round) {
      Bytes input(seed.begin(), seed.end() - (round % 2 == 0 ? 0 : random() % seed.size()));
      input[random() % input.size()] = static_cast<uint8_t>(random());
      share.target.run(input);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FuzzTargets, EachFuzzTarget, testing::ValuesIn(SeedShares()),
                         [](const testing::TestParamInfo<SeedShare>& info) {
                           std::string name(info.param.target.name);
                           std::ranges::replace(name, '-', '_');
                           if (info.param.shards > 1) {
                             name += "_" + std::to_string(info.param.shard + 1) + "of" +
                                     std::to_string(info.param.shards);
                           }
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
