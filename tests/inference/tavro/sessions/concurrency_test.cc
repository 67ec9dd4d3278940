// Sessions on several threads at once: two sessions of one interpreter while a third is made and
// released, and a session while other interpreters load, plan and run. Each thread's outputs must
// equal what its session gave alone; the thread sanitizer judges the rest. Threads start together
// at a latch, so that they overlap as far as the machine allows, but no verdict depends on how far
// that is.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "inference/tavro/sessions/session_nets.h"
#include "inference/tavro/sessions/session_support.h"

namespace Tavro::test {
namespace {

constexpr int kHeight = 40;
constexpr int kWidth = 64;
constexpr int kRuns = 10;
constexpr int kThreads = 4;

std::vector<float> picture(uint32_t seed) {
  return seededValues(size_t(3) * kHeight * kWidth, seed, 0.0f, 1.0f);
}

// One run of a session on a picture. The input is written before every run: planning lets later
// tensors reuse its memory once it has been read.
std::vector<float> runOnce(Interpreter* interpreter, Session* session,
                           const std::vector<float>& image) {
  fillInput(interpreter, session, "image", image);
  if (interpreter->runSession(session) != kNoError) return {};
  return readOutput(interpreter, session, "mask");
}

// Counts the runs of one thread whose outputs differ from the expected ones.
struct Tally {
  std::atomic<int> runs{0};
  std::atomic<int> mismatches{0};
  void count(const std::vector<float>& actual, const std::vector<float>& expected) {
    runs.fetch_add(1);
    if (actual.empty() || actual != expected) mismatches.fetch_add(1);
  }
};

// Both ways of taking the constants: each session's own copy, or the model bytes that the
// sessions share.
void runTwoSessionsAtOnce(Interpreter::InputMode mode) {
  const EncoderDecoderNet net = EncoderDecoderNet::make(kHeight, kWidth);
  InterpreterPtr interpreter = loadModel(net.model);
  ASSERT_NE(interpreter, nullptr);
  interpreter->setInputMode(mode);
  Session* sessions[2] = {openSession(interpreter.get(), kThreads),
                          openSession(interpreter.get(), kThreads)};
  const std::vector<float> images[2] = {picture(1), picture(2)};
  std::vector<float> alone[2];
  for (int k = 0; k < 2; ++k) {
    ASSERT_NE(sessions[k], nullptr);
    alone[k] = runOnce(interpreter.get(), sessions[k], images[k]);
    ASSERT_FALSE(alone[k].empty());
  }
  ASSERT_NE(alone[0], alone[1]);

  // Beside them, a third thread makes, runs and releases sessions of the same interpreter.
  Tally tallies[3];
  std::latch start(3);
  std::vector<std::thread> threads;
  for (int k = 0; k < 2; ++k) {
    threads.emplace_back([&, k] {
      start.arrive_and_wait();
      for (int run = 0; run < kRuns; ++run) {
        tallies[k].count(runOnce(interpreter.get(), sessions[k], images[k]), alone[k]);
      }
    });
  }
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int run = 0; run < kRuns / 2; ++run) {
      Session* session = openSession(interpreter.get(), kThreads);
      if (session == nullptr) continue;
      tallies[2].count(runOnce(interpreter.get(), session, images[1]), alone[1]);
      interpreter->releaseSession(session);
    }
  });
  for (std::thread& thread : threads) thread.join();
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(tallies[k].runs.load(), k < 2 ? kRuns : kRuns / 2) << "thread " << k;
    EXPECT_EQ(tallies[k].mismatches.load(), 0) << "thread " << k;
  }
}

TEST(SessionConcurrency, TwoSessionsOfOneInterpreterRunAtOnce) {
  for (const auto mode : {Interpreter::kInputCopyConstants, Interpreter::kInputReferenceModel}) {
    SCOPED_TRACE(testing::Message() << "input mode " << mode);
    runTwoSessionsAtOnce(mode);
  }
}

TEST(SessionConcurrency, ASessionRunsWhileOtherInterpretersLoad) {
  const EncoderDecoderNet net = EncoderDecoderNet::make(kHeight, kWidth);
  const ProductNet product = ProductNet::make();
  InterpreterPtr interpreter = loadModel(net.model);
  ASSERT_NE(interpreter, nullptr);
  Session* running = openSession(interpreter.get(), kThreads);
  ASSERT_NE(running, nullptr);
  const std::vector<float> image = picture(3);
  const std::vector<float> alone = runOnce(interpreter.get(), running, image);
  ASSERT_FALSE(alone.empty());

  // The loading thread builds, plans and runs interpreters of both nets; its own results are
  // held to fresh runs made here first.
  const std::vector<float> loadedImage = picture(4);
  const std::vector<float> loadedAlone = [&] {
    InterpreterPtr other = loadModel(net.model);
    return runOnce(other.get(), openSession(other.get(), kThreads), loadedImage);
  }();
  ASSERT_FALSE(loadedAlone.empty());

  Tally runner, loader;
  std::atomic<int> loadFailures{0};
  std::latch start(2);
  std::thread runThread([&] {
    start.arrive_and_wait();
    for (int run = 0; run < kRuns; ++run)
      runner.count(runOnce(interpreter.get(), running, image), alone);
  });
  std::thread loadThread([&] {
    start.arrive_and_wait();
    for (int load = 0; load < kRuns / 2; ++load) {
      InterpreterPtr other = loadModel(net.model);
      InterpreterPtr products = loadModel(product.model);
      Session* session = other ? openSession(other.get(), kThreads) : nullptr;
      Session* productSession = products ? openSession(products.get(), kThreads) : nullptr;
      if (session == nullptr || productSession == nullptr) {
        loadFailures.fetch_add(1);
        continue;
      }
      loader.count(runOnce(other.get(), session, loadedImage), loadedAlone);
      fillInput(products.get(), productSession, "x", ProductNet::images(1, 5));
      fillInput(products.get(), productSession, "ids", ProductNet::ids(1, 5));
      if (products->runSession(productSession) != kNoError) loadFailures.fetch_add(1);
    }
  });
  runThread.join();
  loadThread.join();
  EXPECT_EQ(loadFailures.load(), 0);
  EXPECT_EQ(runner.runs.load(), kRuns);
  EXPECT_EQ(runner.mismatches.load(), 0);
  EXPECT_EQ(loader.runs.load(), kRuns / 2);
  EXPECT_EQ(loader.mismatches.load(), 0);
}

}  // namespace
}  // namespace Tavro::test
