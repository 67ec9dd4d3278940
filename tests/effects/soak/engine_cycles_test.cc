// The engine's lifecycle under load: engines made and destroyed over and over on two threads at
// once while their packages change and new ones are downloaded, settings from many threads in
// random order while frames run, and destruction or exit in the middle of a frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "effects/base/image.h"
#include "effects/drover/drover_manager.h"
#include "effects/drover/drover_unzip.h"
#include "effects/drover/zip_writer.h"
#include "effects/media/beauty_media_engine.h"
#include "effects/rhi/gl_object_count.h"
#include "nexo/effects/bellis_engine.h"
#include "platform/main_queue.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/wait.h"
#include "vision/detectors/alg_aai_facedetect.h"
#include "vision/framework/alg_biz_base.h"
#include "vision/framework/alg_biz_func.h"

namespace bellis {
namespace {

using nexo::test::HttpServer;
using nexo::test::ReadText;
using nexo::test::TempDir;
using nexo::test::WaitUntil;

// OpenCV's worker threads race inside their threading library under the thread sanitizer; the
// image operations here run on the calling thread.
const bool kSerialOpenCv = [] {
  // With 0, OpenCV runs its parallel regions one after another on the caller. As the initializer
  // of a namespace-scope constant, this takes effect before main() and so before a test starts a
  // thread.
  cv::setNumThreads(0);
  return true;
}();

// Both sizes are even because Running also asks for NV12 output, which halves its chroma in each
// direction: 64x48 of luma goes with 32x24 of chroma.
constexpr int kWidth = 64;
constexpr int kHeight = 48;
// The image is named relative to the package, so hat.png has to lie beside material.json wherever
// this text is written.
constexpr char kSticker[] =
    R"({"type":"sticker","modules":[{"module":"Sticker","id":"hat","images":["hat.png"]}]})";

// Each call builds a new object, so a caller such as Running can change fields without touching
// another engine's settings.
std::shared_ptr<BellisEngineConfigInfo> Config() {
  auto config = std::make_shared<BellisEngineConfigInfo>();
  config->resRootPath = std::filesystem::path(NEXO_EFFECTS_RESOURCE_DIR).parent_path().string();
  config->enableStats = false;
  return config;
}

void DrainMainQueue() {
  std::atomic<bool> done = false;
  // The posted task is a marker. If the queue runs its tasks in order, whatever was posted before
  // it has finished once `done` turns true.
  platform::PostToMainQueue([&] { done = true; });
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
}

// The encoder writes to a path, so the picture takes a detour through a temporary folder that is
// gone when this returns. All four channels are 200, alpha included.
std::string PngBytes() {
  TempDir dir;
  std::vector<uint8_t> rgba(16 * 16 * 4, 200);
  EXPECT_TRUE(WritePng(dir.File("hat.png"), rgba.data(), 16, 16));
  return ReadText(dir.File("hat.png"));
}

// A face detector that reports a face each time it runs, from whatever thread runs it, as a
// real one does: its results race the engine's destruction.
class ChattyDetector : public algorithm::AlgBizBase {
 public:
  using AlgBizBase::AlgBizBase;
  uint8_t GetInputFormat() override { return 4; }
  // DoRun() ignores its input, so no image has to be prepared for it.
  bool IsNeedImageData() override { return false; }
  bool IsSupportFuncType(algorithm::AlgFuncType type) override {
    return type == algorithm::AlgFaceDetectFunc::kFuncType;
  }
  int GetBizType() override { return algorithm::kAlgBizFaceDetect; }
  void DoRun(const SharedRef<algorithm::AlgInputData>&, int) override {
    auto face = algorithm::FaceDetectData::Create(nullptr);
    face->face_count = 1;
    face->face_rects = {Rect{1, 2, 3, 4}};
    // The same result is delivered three times per run, which raises the chance that one is still
    // on its way when the engine is destroyed.
    for (int i = 0; i < 3; ++i) {
      Deliver<algorithm::AlgFaceDetectFunc>(algorithm::AlgFaceDetectFunc::kFuncType, face);
    }
  }
};

// Counts the calls it gets, and those that come after its engine was destroyed.
class WatchingDelegate : public BellisEngineDelegate {
 public:
  using BellisEngineDelegate::bellisEngine;
  // Results may arrive on another thread than the one that sets `destroyed`, so the flag and both
  // counters are atomic. A call still running when the flag is set can count as late too.
  void bellisEngine(BellisEngine&, const BXFaceInfoData&) override {
    ++calls;
    if (destroyed) ++late_calls;
  }
  std::atomic<bool> destroyed = false;
  std::atomic<int> calls = 0;
  std::atomic<int> late_calls = 0;
};

// Sticker packages, zipped, by path; each cycle asks for a path of its own.
struct PackageServer {
  // The server's handler uses the picture, the folder and the mutex, so `server` is declared after
  // them: it starts when they exist and is destroyed before they are.
  std::string png = PngBytes();
  TempDir dir;
  std::mutex mutex;
  HttpServer server{[this](const HttpServer::Request&) {
    // Both workers download at once and every request rewrites the same p.zip. Without the lock,
    // one reply could read an archive that the other is still writing.
    const std::lock_guard lock(mutex);
    const std::string file = dir.File("p.zip");
    std::filesystem::remove(file);
    drover::test::WriteZip(file, {{"material.json", kSticker}, {"hat.png", png}});
    return HttpServer::Reply{.status = 200, .body = ReadText(file), .headers = {}};
  }};
};

// Downloads the package at `url` into `dir` and unpacks it there; the folder, or empty.
std::string Download(const std::string& url, const std::string& dir) {
  // The callback holds references to these three locals, which is why the function waits for a
  // final status before it goes on.
  std::mutex mutex;
  std::optional<drover::DroverDownloadTaskStatus> end;
  std::string name;
  drover::DroverManager::GetInstance().DownloadUrl(
      url, dir, "",
      [&](const auto& task, drover::DroverDownloadTaskStatus status, uint32_t, uint32_t,
          const std::string&) {
        // Progress reports come through the same callback; only the two final statuses may end the
        // wait.
        if (status != drover::DroverDownloadTaskStatus::Completed &&
            status != drover::DroverDownloadTaskStatus::Failed) {
          return;
        }
        const std::lock_guard lock(mutex);
        // The name is stored under the same lock as the status, so whoever sees `end` set also
        // sees the name.
        name = task->taskTargetFileName;
        end = status;
      },
      drover::DownloadType{0}, "");
  const bool ended = WaitUntil([&] {
    const std::lock_guard lock(mutex);
    return end.has_value();
  });
  const std::lock_guard lock(mutex);
  // A timeout and a failed download both give an empty string, which the caller counts as one
  // failure.
  if (!ended || end != drover::DroverDownloadTaskStatus::Completed) return {};
  const std::string folder = drover::UnzipDownloadedPackage(dir, name, name + "_unpacked");
  // The unpacker returns a name relative to `dir`. An empty one is passed on as it is, since
  // joining it would give "dir/", which no longer looks like a failure.
  return folder.empty() ? folder : dir + "/" + folder;
}

int64_t Frame(BellisEngine& engine, BXPixelBufferData& frame) {
  return engine.processPixelBuffer(&frame);
}

TEST(EngineCycles, TwoThreadsMakeUseAndDestroyEnginesWithoutLateDelegateCalls) {
  constexpr int kCyclesPerThread = 100;
  TempDir root;
  // The manager is a singleton that both workers share, so it is set up once, before either thread
  // starts.
  drover::DroverManager::GetInstance().Init({.rootDir = root.File("drover")});
  PackageServer packages;
  TempDir local;
  nexo::test::WriteText(local.File("local/material.json"), kSticker);
  nexo::test::WriteText(local.File("local/hat.png"), packages.png);

  // Taken before the first engine exists, this is the level that the live object counts must
  // return to after both threads are joined.
  const GLObjectCounts before = LiveGLObjects();
  std::atomic<int> late_calls = 0;
  std::atomic<int> calls = 0;
  std::atomic<int> failures = 0;
  auto cycles = [&](int worker) {
    // One pair of buffers serves all the cycles of a worker, so each new engine works on buffers
    // that an earlier, destroyed engine has already used.
    BXPixelBufferData frame;
    frame.bufferIn = BellisEngine::createPixelBuffer(BXPixelFormatBGRA, kWidth, kHeight);
    frame.bufferOut = BellisEngine::createPixelBuffer(BXPixelFormatBGRA, kWidth, kHeight);
    for (int cycle = 0; cycle < kCyclesPerThread; ++cycle) {
      // Worker 1 in cycle 7 gets "1_7" and asks for /p1_7.zip. No two cycles share a URL, so each
      // one downloads a package of its own.
      const std::string tag = std::to_string(worker) + "_" + std::to_string(cycle);
      auto engine = BellisEngine::initWithConfigInfo(Config());
      auto delegate = std::make_shared<WatchingDelegate>();
      engine->setDelegate(delegate);
      // The factory is installed before face detection is switched on and before the first frame,
      // so that the frames below find this detector.
      engine->beautyMediaEngine()->GetAlgEngine()->SetFactory(
          algorithm::kAlgBizFaceDetect, [](algorithm::AlgEngine* algorithms) {
            return std::make_shared<ChattyDetector>(algorithms);
          });
      engine->setBellisBeautyType(BellisBeautyTypeFaceDetect, true);
      engine->setBellisBeautyType(BellisBeautyTypeWhitening, true);
      engine->setBellisBeautyParams(BellisBeautyParamWhitening, 0.5f);
      engine->addMaterialWithPath(local.File("local"));
      // Problems are counted instead of ending the cycle, so the worker still destroys its engine,
      // and the sum is checked after the join.
      if (Frame(*engine, frame) != BellisProcessRendered) ++failures;

      // A package fetched while the engine runs replaces the one it has.
      const std::string fetched =
          Download(packages.server.Url("/p" + tag + ".zip"), root.File("packages"));
      if (fetched.empty()) ++failures;
      engine->removeMaterialWithPath(local.File("local"));
      engine->addMaterialWithPath(fetched);
      if (Frame(*engine, frame) != BellisProcessRendered) ++failures;
      // Asked after a frame has run with the new package, and followed by one more frame, so the
      // package must both be listed and keep rendering.
      if (!engine->hasMaterialWithPath(fetched)) ++failures;
      if (Frame(*engine, frame) != BellisProcessRendered) ++failures;

      // A weak reference shows later whether the engine object itself was freed, without keeping
      // it alive.
      std::weak_ptr<BellisEngine> weak = engine;
      engine->destroyEngine();
      // Set only once destroyEngine() has returned. Setting it earlier would count results that
      // are still allowed to arrive.
      delegate->destroyed = true;
      engine.reset();
      // Tasks on the main queue may still hold the engine or a result. They must have run before
      // the weak reference and the late calls are looked at, or the first check could fail and the
      // second miss a call.
      DrainMainQueue();
      if (!weak.expired()) ++failures;
      late_calls += delegate->late_calls;
      calls += delegate->calls;
    }
  };
  std::thread first(cycles, 0);
  std::thread second(cycles, 1);
  first.join();
  second.join();
  // Six checks per cycle feed this sum, over 200 cycles in the two threads together.
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(late_calls, 0);
  // The results did reach the delegates while their engines lived.
  EXPECT_GT(calls, 0);
  // Every texture, framebuffer, program and buffer the engines made went with them.
  EXPECT_EQ(LiveGLObjects(), before);
}

// A setter with random arguments, from a table that covers every kind of setting.
using Setter = std::function<void(BellisEngine&, std::mt19937&)>;

// The lambdas capture by value, so the table keeps its own copies of both paths. They hold no
// random state: the caller passes its generator in, which lets several threads share one constant
// table.
std::vector<Setter> Setters(const std::string& package, const std::string& picture) {
  auto unit = [](std::mt19937& random) {
    // Values reach half a unit beyond 0 to 1 on either side, so setters also meet negative amounts
    // and amounts above one.
    return std::uniform_real_distribution<float>(-0.5f, 1.5f)(random);
  };
  auto pick = [](std::mt19937& random, int n) {
    // Both bounds are inclusive, hence n - 1: pick(random, 3) gives 0, 1 or 2. `n` must be at
    // least 1. With 2, the result serves as a coin toss or a bool.
    return std::uniform_int_distribution<int>(0, n - 1)(random);
  };
  // The language leaves open the order in which the arguments of one call are evaluated, so the
  // same seed can give other arguments under another compiler.
  return {
      [=](BellisEngine& e, std::mt19937& r) { e.setBellisBeautyType(pick(r, 17), pick(r, 2)); },
      [=](BellisEngine& e, std::mt19937& r) { e.setBellisBeautyParams(pick(r, 20), unit(r)); },
      [=](BellisEngine& e, std::mt19937& r) {
        // About half the draws clear the picture with nullopt, so setting and clearing alternate
        // while frames run.
        e.setLutImagePath(pick(r, 2) ? std::optional<std::string>(picture) : std::nullopt);
      },
      [=](BellisEngine& e, std::mt19937& r) { e.setFaceShape(pick(r, 30), unit(r)); },
      [=](BellisEngine& e, std::mt19937& r) { e.setBodyShape(pick(r, 10), unit(r)); },
      [=](BellisEngine& e, std::mt19937& r) {
        // Nothing tracks whether the package is present, so adding it twice and removing it when
        // it is absent both come up.
        if (pick(r, 2)) {
          e.addMaterialWithPath(package);
        } else {
          e.removeMaterialWithPath(package);
        }
      },
      [=](BellisEngine& e, std::mt19937& r) {
        e.setGreenScreen(pick(r, 2) ? std::optional<std::string>(picture) : std::nullopt,
                         pick(r, 2), unit(r), pick(r, 2), pick(r, 3));
      },
      [=](BellisEngine& e, std::mt19937& r) {
        e.setPureColorToBackground(picture, pick(r, 6), unit(r));
      },
      [=](BellisEngine& e, std::mt19937& r) {
        e.setSegmentBackground(pick(r, 2) ? std::optional<std::string>(picture) : std::nullopt,
                               pick(r, 2), pick(r, 2));
      },
      [=](BellisEngine& e, std::mt19937& r) {
        e.setMakeupWithType(pick(r, 8), std::vector<std::string>{picture}, pick(r, 3));
      },
      [=](BellisEngine& e, std::mt19937& r) {
        e.setMakeupAlphaWithType(pick(r, 8), pick(r, 2), unit(r));
      },
      [=](BellisEngine& e, std::mt19937&) { e.resetAllMakeupType(); },
      [=](BellisEngine& e, std::mt19937& r) { e.setInputFlip(pick(r, 4)); },
      [=](BellisEngine& e, std::mt19937& r) { e.setHairColorWithRed(unit(r), unit(r), unit(r)); },
      [=](BellisEngine& e, std::mt19937& r) {
        // Zero comes up for the last two values, and so do values above the 64 by 48 frame, up to
        // 79 and 59.
        e.setScreenViewportWithOriginX(pick(r, 8), pick(r, 8), pick(r, 80), pick(r, 60));
      },
      [=](BellisEngine& e, std::mt19937& r) {
        e.setOutputRectWithOriginX(pick(r, 8), pick(r, 8), pick(r, 80), pick(r, 60));
      },
      [=](BellisEngine& e, std::mt19937& r) { e.setFaceRenderFlipY(pick(r, 2), pick(r, 2)); },
      [=](BellisEngine& e, std::mt19937& r) { e.showFaceDetectPoint(pick(r, 2)); },
      [=](BellisEngine& e, std::mt19937& r) { e.showMakeupLine(pick(r, 2)); },
      [=](BellisEngine& e, std::mt19937& r) { e.setSegmentBackgroundProcessType(pick(r, 3)); },
      [=](BellisEngine& e, std::mt19937& r) { e.setAISegmentForegroundPadding(pick(r, 20) - 5); },
      [=](BellisEngine& e, std::mt19937& r) { e.powerSavingEnabled(pick(r, 2)); },
      [=](BellisEngine& e, std::mt19937& r) { e.setARWriting(pick(r, 2), pick(r, 3)); },
      [=](BellisEngine& e, std::mt19937& r) { e.setBodyDetectSportType(pick(r, 5)); },
      [=](BellisEngine& e, std::mt19937&) { e.clearBodySportCount(); },
  };
}

// An engine whose frames run on its pixel-process thread, fed from a frame thread that destroys
// it at the end, with a sticker package and a picture to point settings at.
struct Running {
  TempDir dir;
  std::string package = dir.File("hat");
  // The picture lies inside the package folder, so the sticker and the settings that take a
  // picture read the same file.
  std::string picture = dir.File("hat/hat.png");
  std::shared_ptr<BellisEngine> engine;
  std::atomic<bool> stop = false;
  // Counts calls that have returned, whatever their result. A rise shows that a call finished,
  // though the first one to finish may have begun before the count was read.
  std::atomic<int> frames = 0;
  std::thread frame_thread;

  Running() {
    // This comes before WritePng because the picture goes into the same folder.
    nexo::test::WriteText(package + "/material.json", kSticker);
    std::vector<uint8_t> rgba(512 * 512 * 4, 128);
    EXPECT_TRUE(WritePng(picture, rgba.data(), 512, 512));
    auto config = Config();
    config->runOnCustomThread = false;
    config->createContextSync = true;
    engine = BellisEngine::initWithConfigInfo(config);
    // The thread is started last, since it uses the engine at once.
    frame_thread = std::thread([this] {
      BXPixelBufferData frame;
      frame.bufferIn = BellisEngine::createPixelBuffer(BXPixelFormatBGRA, kWidth, kHeight);
      // The output format differs from the BGRA input, so each rendered frame also has to be
      // converted.
      frame.bufferOut = BellisEngine::createPixelBuffer(BXPixelFormatNV12, kWidth, kHeight);
      while (!stop) {
        engine->processPixelBuffer(&frame);
        ++frames;
      }
      // Once the pixel-process thread is gone, frames make their media engine here, and it is
      // released where it was made.
      engine->destroyEngine();
    });
  }
  ~Running() {
    // The flag must be set before the join, which would otherwise never return. The engine and the
    // folder are members, so they outlive the thread.
    stop = true;
    frame_thread.join();
  }
};

TEST(EngineUnderLoad, SettingsFromManyThreadsInRandomOrderWhileFramesRun) {
  Running running;
  const std::vector<Setter> setters = Setters(running.package, running.picture);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Fixed seeds, 1000 to 1003, give each thread its own sequence of settings that repeats from
      // run to run; only the interleaving with the frames varies.
      std::mt19937 random(1000 + t);
      for (int i = 0; i < 400; ++i) {
        setters[std::uniform_int_distribution<size_t>(0, setters.size() - 1)(random)](
            *running.engine, random);
        // At i = 0, 50, up to 350, the thread waits for a frame to finish. Without these pauses
        // all 1600 calls could land between two or three frames.
        if (i % 50 == 0) {
          const int seen = running.frames;
          EXPECT_TRUE(WaitUntil([&] { return running.frames > seen; }));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const int seen = running.frames;
  // With the setters done, three more frames must finish, which shows that no mix of settings has
  // left the engine stuck.
  ASSERT_TRUE(WaitUntil([&] { return running.frames > seen + 2; }));
}

TEST(EngineUnderLoad, DestroyedInTheMiddleOfFrames) {
  for (int round = 0; round < 5; ++round) {
    Running running;
    running.engine->setBellisBeautyType(BellisBeautyTypeWhitening, true);
    running.engine->addMaterialWithPath(running.package);
    const int seen = running.frames;
    // The threshold grows with the round, from at least one further frame to at least five, so
    // destruction comes at a different moment each time.
    ASSERT_TRUE(WaitUntil([&] { return running.frames > seen + round; }));
    // While the frame thread keeps sending frames: they run on the caller's thread from here.
    running.engine->destroyEngine();
    // The frame thread calls destroyEngine() again when `running` goes out of scope, so this test
    // also needs a second call to be harmless.
    EXPECT_FALSE(running.engine->pixelProcessThreadActived());
    const int after = running.frames;
    ASSERT_TRUE(WaitUntil([&] { return running.frames > after + 2; }));
  }
}

TEST(EngineUnderLoadDeathTest, ExitsInTheMiddleOfFrames) {
  // In this style the child process starts the test binary afresh instead of continuing from a
  // fork, so it does not inherit a half-copied set of threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 only after more than three frames, and with 3 if they never come, so a
  // stuck engine cannot pass as a clean exit. std::exit runs static destructors while the frame
  // thread is still working.
  EXPECT_EXIT(
      {
        Running* running = new Running;  // Never destroyed: the process ends under it.
        running->engine->setBellisBeautyType(BellisBeautyTypeSkinBuffing, true);
        running->engine->addMaterialWithPath(running->package);
        const bool ran = WaitUntil([&] { return running->frames > 3; });
        std::exit(ran ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace bellis
