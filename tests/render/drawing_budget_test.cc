#include "render/drawing_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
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

// A renderer and its queue on a set clock: a camera gives a picture every kIntervalUs, `bunch` at
// a time, into a queue that refuses those beyond `queue_limit`; the renderer takes the next once it
// is free and spends on it what `cost_us` says for its count of pictures drawn and the level.
struct Renderer {
  static constexpr int64_t kIntervalUs = 33'333;
  std::function<int64_t(int64_t drawn, int level)> cost_us;
  int64_t bunch = 1;
  int64_t queue_limit = 1'000'000;

  // The level of the picture drawn at the start of each whole second, over `seconds`.
  std::vector<int> LevelsOver(DrawingBudget& budget, int seconds) const {
    std::vector<int> levels;
    std::deque<int64_t> queue;
    int64_t next = 0;
    int64_t now_us = 0;
    for (int64_t drawn = 0; now_us < seconds * int64_t{1'000'000}; ++drawn) {
      // Nothing leaves the queue while a picture is drawn, so those that came meanwhile are
      // refused once it is full, as they would have been one by one.
      for (; Arrival(next) <= now_us; ++next) {
        if (static_cast<int64_t>(queue.size()) < queue_limit) queue.push_back(next);
      }
      if (queue.empty()) {
        now_us = Arrival(next);
        --drawn;
        continue;
      }
      queue.pop_front();
      const int level = budget.OnPicture(now_us / 1000, static_cast<int64_t>(queue.size()));
      while (static_cast<int64_t>(levels.size()) * 1'000'000 <= now_us &&
             static_cast<int>(levels.size()) < seconds) {
        levels.push_back(level);
      }
      now_us += cost_us(drawn, level);
    }
    return levels;
  }

  int64_t Arrival(int64_t index) const { return (index / bunch + 1) * bunch * kIntervalUs; }
};

// The seconds at each level.
std::map<int, int> SecondsAt(const std::vector<int>& levels) {
  std::map<int, int> seconds;
  for (const int level : levels) ++seconds[level];
  return seconds;
}

// Pictures wait for more than a renderer short of time: one picture that stalls (a program
// compiled on its first use, at the start or later on) leaves a backlog that a renderer with time
// to spare works off over seconds, and pictures that come in bunches find others behind them. A
// renderer that keeps up keeps every effect through these; one that is short sheds, whether its
// backlog grows or the queue is full and refuses pictures.
TEST(DrawingBudget, ShedsOnlyWhileTheBacklogDoesNotShrink) {
  constexpr int64_t kMs = 1000;
  const struct {
    const char* name;
    Renderer renderer;
    std::map<int, int> seconds_at;
  } cases[] = {
      {"keeps up", {[](int64_t, int) { return 25 * kMs; }}, {{0, 20}}},
      // Some 45 pictures wait after it, and it takes four seconds to work them off.
      {"a stall of 1.5 s at the start",
       {[](int64_t drawn, int) { return drawn == 0 ? 1500 * kMs : 25 * kMs; }},
       {{0, 20}}},
      {"a stall of 600 ms later on",
       {[](int64_t drawn, int) { return drawn == 200 ? 600 * kMs : 28 * kMs; }},
       {{0, 20}}},
      {"pictures in bunches of four", {[](int64_t, int) { return 20 * kMs; }, 4}, {{0, 20}}},
      // Smoothing costs the most: it holds at level 2, trying level 1 again after a calm that
      // doubles with each try.
      {"short of time",
       {[](int64_t, int level) { return level < 2 ? 45 * kMs : 10 * kMs; }},
       {{0, 2}, {1, 3}, {2, 15}}},
      {"short of time, and a stall of 900 ms",
       {[](int64_t drawn, int level) {
         return drawn == 30 ? 900 * kMs : level < 2 ? 45 * kMs : 10 * kMs;
       }},
       {{0, 2}, {1, 2}, {2, 16}}},
      // Its queue is full within a second; the backlog holds at the queue's length from then on.
      {"short of time at every level, the queue full",
       {[](int64_t, int) { return 45 * kMs; }, 1, 10},
       {{0, 2}, {1, 1}, {2, 17}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DrawingBudget budget;
    EXPECT_EQ(SecondsAt(c.renderer.LevelsOver(budget, 20)), c.seconds_at);
  }
}

// The backlog's change in a second leaves out what waited up while its longest picture was drawn.
TEST(DrawingBudget, TellsTheBacklogsChangeBesidesTheLongestPicture) {
  const struct {
    const char* name;
    std::vector<int64_t> waiting;  // A picture every 40 ms but for the fourth, which takes 400.
    int64_t change;
  } cases[] = {
      {"growing", {0, 1, 2, 3, 13, 14, 15}, 5},
      {"worked off after the stall", {0, 0, 0, 0, 10, 6, 2}, -8},
      {"holding", {5, 5, 5, 5, 5, 5, 5}, 0},
      {"too few pictures to tell", {0, 9}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DrawingBudget budget;
    int64_t now_ms = 0;
    for (size_t i = 0; i < c.waiting.size(); ++i) {
      budget.OnPicture(now_ms, c.waiting[i]);
      now_ms += i == 3 || c.waiting.size() == 2 ? 400 : 40;
    }
    budget.OnPicture(std::max<int64_t>(now_ms, DrawingBudget::kWindowMs), 0);
    ASSERT_EQ(budget.seconds_ended(), 1);
    EXPECT_EQ(budget.last_second().backlog_change, c.change);
  }
}

}  // namespace
}  // namespace avcore
