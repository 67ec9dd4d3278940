#include "render/drawing_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace avcore {
namespace {

// A run of seconds at 25 pictures a second, each picture finding `waiting` others behind it.
struct Seconds {
  int count;
  int64_t waiting;
};

// Drives the budget through the runs on a clock of its own; the level at the end of each second.
std::vector<int> LevelsOver(DrawingBudget& budget, const std::vector<Seconds>& runs,
                            int64_t& now_ms) {
  constexpr int kPictures = 25;
  std::vector<int> levels;
  for (const Seconds& run : runs) {
    for (int second = 0; second < run.count; ++second) {
      int level = 0;
      for (int i = 0; i < kPictures; ++i) {
        level = budget.OnPicture(now_ms, run.waiting);
        now_ms += DrawingBudget::kWindowMs / kPictures;
      }
      levels.push_back(level);
    }
  }
  return levels;
}

TEST(DrawingBudget, ShedsWhilePicturesWaitAndGivesBackAfterCalm) {
  const struct {
    const char* name;
    std::vector<Seconds> runs;
    std::vector<int> levels;
  } cases[] = {
      {"a push that keeps up sheds nothing", {{4, 0}}, {0, 0, 0, 0}},
      {"one level a second, up to the most", {{4, 3}}, {0, 1, 2, 2}},
      {"far behind, all at once", {{2, 10}}, {0, 2}},
      // Each level is given back after kFirstCalmMs of calm.
      {"back down after calm", {{3, 4}, {7, 1}}, {0, 1, 2, 2, 2, 2, 1, 1, 1, 0}},
      // A short queue that does not grow is no shortage.
      {"a picture or two waiting", {{4, 2}}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DrawingBudget budget;
    int64_t now_ms = 5000;
    EXPECT_EQ(LevelsOver(budget, c.runs, now_ms), c.levels);
  }
}

// Pictures that are sometimes waiting keep the calm from counting: a level comes back only after a
// calm of whole seconds.
TEST(DrawingBudget, OnlyAnUnbrokenCalmGivesALevelBack) {
  DrawingBudget budget;
  int64_t now_ms = 0;
  LevelsOver(budget, {{3, 5}}, now_ms);
  ASSERT_EQ(budget.level(), DrawingBudget::kMostShed);
  // A picture waiting on average, two at most: neither behind nor calm.
  for (int second = 0; second < 6; ++second) {
    for (int i = 0; i < 25; ++i) {
      EXPECT_EQ(budget.OnPicture(now_ms, i % 3), DrawingBudget::kMostShed);
      now_ms += 40;
    }
  }
}

// A level given back that the renderer cannot keep up with comes back soon: each such relapse
// doubles the calm needed before the next try, up to kLongestCalmMs, so that the look does not
// change every few seconds; a long calm with nothing shed forgets it.
TEST(DrawingBudget, GivingBackTooEarlyWaitsLongerNextTime) {
  DrawingBudget budget;
  int64_t now_ms = 0;
  LevelsOver(budget, {{3, 4}}, now_ms);
  ASSERT_EQ(budget.level(), DrawingBudget::kMostShed);
  std::vector<int64_t> needed;
  for (int relapse = 0; relapse < 5; ++relapse) {
    // Calm until a level comes back, then behind again at once.
    while (budget.level() == DrawingBudget::kMostShed) LevelsOver(budget, {{1, 0}}, now_ms);
    LevelsOver(budget, {{2, 4}}, now_ms);
    ASSERT_EQ(budget.level(), DrawingBudget::kMostShed);
    needed.push_back(budget.calm_needed_ms());
  }
  EXPECT_EQ(needed, (std::vector<int64_t>{6000, 12000, 24000, 48000, 48000}));

  while (budget.level() > 0) LevelsOver(budget, {{1, 0}}, now_ms);
  EXPECT_EQ(budget.calm_needed_ms(), DrawingBudget::kLongestCalmMs);
  LevelsOver(budget, {{DrawingBudget::kForgetMs / 1000 + 1, 0}}, now_ms);
  EXPECT_EQ(budget.calm_needed_ms(), DrawingBudget::kFirstCalmMs);
}

}  // namespace
}  // namespace avcore
