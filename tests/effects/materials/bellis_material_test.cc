#include "nexo/effects/bellis_material.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "effects/base/log.h"
#include "effects/drover/drover_download_manager.h"
#include "effects/drover/drover_download_task_runnable.h"
#include "effects/drover/drover_utils.h"
#include "effects/drover/network_connector.h"
#include "effects/drover/raw_http_server.h"
#include "effects/drover/zip_writer.h"
#include "platform/settings.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/wait.h"

namespace nexo {
namespace {

namespace fs = std::filesystem;
using nexo::test::HttpServer;
using nexo::test::ReadText;
using nexo::test::TempDir;
using nexo::test::WaitUntil;

struct Messages : BellisMaterialDelegate {
  std::mutex mutex;
  std::vector<std::string> seen;

  void bellisMaterialOnReady(uint64_t type) override { Add("ready " + std::to_string(type)); }
  void bellisMaterialOnError(uint64_t type) override { Add("error " + std::to_string(type)); }
  void bellisMaterialOnProgress(uint64_t type, uint64_t, uint64_t, float) override {
    Add("progress " + std::to_string(type));
  }
  void Add(std::string text) {
    const std::lock_guard lock(mutex);
    seen.push_back(std::move(text));
  }
  // The messages other than progress.
  std::vector<std::string> Outcomes() {
    const std::lock_guard lock(mutex);
    std::vector<std::string> outcomes;
    for (const auto& text : seen) {
      if (!text.starts_with("progress")) outcomes.push_back(text);
    }
    return outcomes;
  }
};

// Serves zip archives made from entries, by path.
struct PackageServer {
  std::map<std::string, std::vector<drover::test::ZipEntry>> packages;
  TempDir dir;
  HttpServer server{[this](const HttpServer::Request& request) {
    const auto found = packages.find(request.path);
    if (found == packages.end()) return HttpServer::Reply{.status = 404};
    const std::string file = dir.File("p.zip");
    fs::remove(file);
    drover::test::WriteZip(file, found->second);
    return HttpServer::Reply{.status = 200, .body = ReadText(file)};
  }};
  size_t Count(const std::string& path) {
    size_t count = 0;
    for (const auto& request : server.Requests()) count += request.path == path;
    return count;
  }
};

// The shared instance outlives each test, as it outlives each use of it in an application, and its
// records outlive the process. Each test starts as a user finds the packages who has none yet: the
// downloads of the test before have ended, and no package is recorded or unpacked. The URLs that
// tests set stay in the instance's table, which keeps every entry once made: each test sets those
// of the types it requests.
class BellisMaterialTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WaitUntil([] { return drover::DroverDownloadManager::Get().Idle(); }));
    BellisMaterial::setContentServer("");
    for (uint64_t type = BellisMaterialTypeModel; type <= BellisMaterialTypeBackground; ++type) {
      ASSERT_TRUE(platform::WriteUserDefault(BellisMaterial::materialTypeStr(type), ""));
    }
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator(BellisMaterial::downloadRecordPath() + "/resource", error)) {
      fs::remove_all(entry.path());
    }
  }
};

// A process's first use of the shared instance: no type has a URL without a content server, and
// each has its default location below the server once one is set. The instance's table keeps each
// entry once made, and the other tests set theirs: this one runs in a process of its own.
TEST_F(BellisMaterialTest, NamesTypesAndHasNoDefaultsWithoutAServer) {
  EXPECT_EQ(BellisMaterial::materialType("BellisMaterialTypeLUT"), 2u);
  EXPECT_EQ(BellisMaterial::materialType("nope"), kBellisMaterialNoType);
  EXPECT_EQ(BellisMaterial::materialTypeStr(4), "BellisMaterialTypeBackground");
  EXPECT_EQ(BellisMaterial::materialTypeStr(7), "BellisMaterialTypeDefault");

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto first_use = [] {
    auto& materials = BellisMaterial::sharedInstance();
    EXPECT_EQ(materials.getMaterialURL(7), std::nullopt);
    EXPECT_EQ(materials.getMaterialURL(BellisMaterialTypeMakeup), std::nullopt);
    EXPECT_FALSE(materials.requestMaterial(BellisMaterialTypeMakeup));
    EXPECT_TRUE(materials.materialDict().empty());

    BellisMaterial::setContentServer("https://content.invalid/base");
    EXPECT_EQ(materials.getMaterialURL(BellisMaterialTypeMakeup),
              "https://content.invalid/base/resource/makeup.zip");
    EXPECT_EQ(materials.getMaterialType("https://content.invalid/base/resource/makeup.zip"),
              BellisMaterialTypeMakeup);
    EXPECT_EQ(materials.getMaterialURL(7), std::nullopt);
    std::exit(testing::Test::HasFailure() ? 1 : 0);
  };
  EXPECT_EXIT(first_use(), testing::ExitedWithCode(0), "");
}

TEST_F(BellisMaterialTest, FetchesUnpacksAndRecordsAPackageOnce) {
  PackageServer origin;
  origin.packages["/sticker.zip"] = {{"s/", ""}, {"s/material.json", "{}"}};
  auto& materials = BellisMaterial::sharedInstance();
  const auto messages = std::make_shared<Messages>();
  materials.setDelegate(messages);
  materials.setMaterialURL(BellisMaterialTypeSticker, origin.server.Url("/sticker.zip"));

  EXPECT_TRUE(materials.requestMaterial(BellisMaterialTypeSticker));
  EXPECT_TRUE(materials.requestMaterial(BellisMaterialTypeSticker));
  ASSERT_TRUE(WaitUntil([&] { return !messages->Outcomes().empty(); }));
  EXPECT_EQ(messages->Outcomes(), std::vector<std::string>{"ready 1"});
  EXPECT_EQ(origin.Count("/sticker.zip"), 1u);
  EXPECT_TRUE(materials.downloadingUrls().empty());
  EXPECT_TRUE(materials.hasRequest());

  const std::string path = materials.getMaterialPath(BellisMaterialTypeSticker);
  ASSERT_TRUE(path.starts_with(BellisMaterial::downloadRecordPath() + "/resource/sticker_"));
  EXPECT_TRUE(BellisMaterial::downloadRecordPath().ends_with("/bellis_material"));
  EXPECT_EQ(path.find("//"), std::string::npos) << path;
  EXPECT_EQ(ReadText(path + "/s/material.json"), "{}");

  // Recorded: never fetched again, even when its files are gone.
  fs::remove_all(path);
  EXPECT_FALSE(materials.requestMaterial(BellisMaterialTypeSticker));
  EXPECT_EQ(origin.Count("/sticker.zip"), 1u);
}

TEST_F(BellisMaterialTest, ABadPackageIsAnErrorAndNotRecorded) {
  drover::SetDroverClock({.sleep_ms = [](int64_t) {}});  // Retries without waiting.
  PackageServer origin;
  origin.packages["/lut.zip"] = {{"ok.png", "1"}, {"../../escape.png", "2"}};
  auto& materials = BellisMaterial::sharedInstance();
  const auto messages = std::make_shared<Messages>();
  materials.setDelegate(messages);
  const std::string record = BellisMaterial::downloadRecordPath();

  const struct {
    uint64_t type;
    const char* path;
  } cases[] = {{BellisMaterialTypeLUT, "/lut.zip"}, {BellisMaterialTypeBackground, "/none.zip"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    materials.setMaterialURL(c.type, origin.server.Url(c.path));
    ASSERT_TRUE(materials.requestMaterial(c.type));
    ASSERT_TRUE(WaitUntil([&] { return messages->Outcomes().size() == 1; }));
    EXPECT_EQ(messages->Outcomes(), std::vector<std::string>{"error " + std::to_string(c.type)});
    EXPECT_EQ(materials.getMaterialPath(c.type), "");
    EXPECT_TRUE(materials.downloadingUrls().empty());
    EXPECT_FALSE(materials.getMaterialError(c.type).empty());
    {
      const std::lock_guard lock(messages->mutex);
      messages->seen.clear();
    }
  }
  EXPECT_FALSE(fs::exists(record + "/escape.png"));
  EXPECT_FALSE(fs::exists(fs::path(record).parent_path() / "escape.png"));
  for (const auto& entry : fs::directory_iterator(record + "/resource")) {
    EXPECT_TRUE(entry.is_regular_file()) << entry.path();  // No half-unpacked folder.
  }
  // A later request fetches the package again.
  ASSERT_TRUE(materials.requestMaterial(BellisMaterialTypeLUT));
  ASSERT_TRUE(WaitUntil([&] { return messages->Outcomes().size() == 1; }));
  EXPECT_EQ(origin.Count("/lut.zip"), 2u);
  EXPECT_EQ(materials.getMaterialError(BellisMaterialTypeLUT),
            "the downloaded archive could not be unpacked");
  ASSERT_TRUE(WaitUntil([] { return drover::DroverDownloadManager::Get().Idle(); }));
  drover::SetDroverClock({});
}

// Why a transfer failed reaches the application, which the delegate's type alone does not tell:
// it can ask for it until the next request of the type starts, and the engine's log says it. A
// redirect to ftp:// is followed by no one.
TEST_F(BellisMaterialTest, ADownloadsFailureSaysWhy) {
  drover::SetDroverClock({.sleep_ms = [](int64_t) {}});  // Retries without waiting.
  HttpServer origin([](const HttpServer::Request&) {
    return HttpServer::Reply{.status = 302, .headers = {{"Location", "ftp://127.0.0.1:9/s.zip"}}};
  });
  std::mutex mutex;
  std::vector<std::string> logged;
  bellis::SetLogSink([&](bellis::LogLevel, const std::string& line) {
    const std::lock_guard lock(mutex);
    logged.push_back(line);
  });
  auto& materials = BellisMaterial::sharedInstance();
  const auto messages = std::make_shared<Messages>();
  materials.setDelegate(messages);
  materials.setMaterialURL(BellisMaterialTypeBackground, origin.Url("/background.zip"));
  std::string why;
  for (size_t request = 0; request < 2; ++request) {
    SCOPED_TRACE(request);
    ASSERT_TRUE(materials.requestMaterial(BellisMaterialTypeBackground));
    EXPECT_EQ(materials.getMaterialError(BellisMaterialTypeBackground), "");
    ASSERT_TRUE(WaitUntil([&] { return messages->Outcomes().size() == request + 1; }));
    EXPECT_EQ(messages->Outcomes().back(), "error 4");
    why = materials.getMaterialError(BellisMaterialTypeBackground);
    EXPECT_NE(why.find("Unsupported protocol"), std::string::npos) << why;
    ASSERT_TRUE(WaitUntil([&] { return materials.downloadingUrls().empty(); }));
  }
  ASSERT_TRUE(WaitUntil([] { return drover::DroverDownloadManager::Get().Idle(); }));
  bellis::SetLogSink(nullptr);
  const std::lock_guard lock(mutex);
  EXPECT_EQ(std::ranges::count_if(logged,
                                  [&](const std::string& line) {
                                    return line.find("BellisMaterialTypeBackground") != line.npos &&
                                           line.find(why) != line.npos;
                                  }),
            2)
      << "each failure is logged once, with its reason";
  drover::SetDroverClock({});
}

// Every attempt against a server that refuses, cuts or goes silent ends within the time limit,
// and the delegate hears of the failure once the retries are spent, after their waits and no more.
TEST_F(BellisMaterialTest, AFailingServerIsAnErrorOnceTheRetriesAreSpent) {
  using nexo::test::RawAnswer;
  using nexo::test::RawHead;
  using nexo::test::RawRequest;
  std::mutex mutex;
  std::vector<int64_t> waits;
  drover::SetDroverClock({.now_ms = [] { return int64_t{1'796'924'568'000}; },
                          .sleep_ms =
                              [&](int64_t ms) {
                                const std::lock_guard lock(mutex);
                                waits.push_back(ms);
                              }});
  drover::DroverDownloadTaskRunnable::SetConnectorFactory([](const std::string& url) {
    auto connector = std::make_shared<drover::NetworkConnectorApple>(url);
    connector->SetReadTimeout(1);
    return connector;
  });
  auto& materials = BellisMaterial::sharedInstance();
  const auto messages = std::make_shared<Messages>();
  materials.setDelegate(messages);

  const struct {
    const char* what;
    RawAnswer answer;
  } cases[] = {
      {"refuses", {"HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"}},
      {"cuts the body", {RawHead(200, {{"Content-Length", "100"}}) + "PK"}},
      {"answers, then says nothing", {RawHead(200, {{"Content-Length", "100"}}), true}},
      {"says nothing", {"", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nexo::test::RawServer server([&](int, const RawRequest&) { return c.answer; });
    {
      const std::lock_guard lock(mutex);
      waits.clear();
    }
    materials.setMaterialURL(BellisMaterialTypeMakeup,
                             server.Url("/makeup" + std::to_string(&c - cases) + ".zip"));
    ASSERT_TRUE(materials.requestMaterial(BellisMaterialTypeMakeup));
    ASSERT_TRUE(WaitUntil([&] { return !messages->Outcomes().empty(); }));
    EXPECT_EQ(messages->Outcomes(), std::vector<std::string>{"error 3"});
    EXPECT_EQ(server.Requests(), 6);
    {
      const std::lock_guard lock(mutex);
      EXPECT_EQ(waits, (std::vector<int64_t>{5'000, 5'000, 10'000, 10'000, 30'000}));
    }
    EXPECT_EQ(materials.getMaterialPath(BellisMaterialTypeMakeup), "");
    ASSERT_TRUE(WaitUntil([] { return drover::DroverDownloadManager::Get().Idle(); }));
    const std::lock_guard lock(messages->mutex);
    messages->seen.clear();
  }
  drover::DroverDownloadTaskRunnable::SetConnectorFactory({});
  drover::SetDroverClock({});
}

// A server may answer a range with the whole package (200), which is plain HTTP: after a cut, the
// next try takes that body afresh and the package is ready. A server that goes on cutting says so
// through the road's error, not as a fault of the downloader's own.
TEST_F(BellisMaterialTest, ARangeAnsweredWithTheWholePackageIsTakenAfresh) {
  using nexo::test::RawAnswer;
  using nexo::test::RawHead;
  using nexo::test::RawRequest;
  drover::SetDroverClock({.sleep_ms = [](int64_t) {}});  // Retries without waiting.
  drover::DroverDownloadTaskRunnable::SetConnectorFactory([](const std::string& url) {
    auto connector = std::make_shared<drover::NetworkConnectorApple>(url);
    connector->SetReadTimeout(60);
    return connector;
  });
  TempDir dir;
  drover::test::WriteZip(dir.File("p.zip"), {{"s/", ""}, {"s/material.json", "{}"}});
  const std::string package = ReadText(dir.File("p.zip"));
  const std::string whole =
      RawHead(200, {{"ETag", "\"v1\""}, {"Content-Length", std::to_string(package.size())}}) +
      package;
  const std::string half =
      RawHead(200, {{"ETag", "\"v1\""}, {"Content-Length", std::to_string(package.size())}}) +
      package.substr(0, package.size() / 2);
  auto& materials = BellisMaterial::sharedInstance();
  const auto messages = std::make_shared<Messages>();
  materials.setDelegate(messages);
  std::mutex mutex;
  std::vector<std::optional<size_t>> ranges;
  const struct {
    const char* what;
    uint64_t type;
    bool cuts_every_answer;
    const char* outcome;
  } cases[] = {{"cuts once", BellisMaterialTypeLUT, false, "ready 2"},
               {"cuts every answer", BellisMaterialTypeBackground, true, "error 4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      const std::lock_guard lock(mutex);
      ranges.clear();
    }
    nexo::test::RawServer server([&](int index, const RawRequest& request) {
      {
        const std::lock_guard lock(mutex);
        ranges.push_back(request.range_from);
      }
      return RawAnswer{index == 0 || c.cuts_every_answer ? half : whole};
    });
    materials.setMaterialURL(c.type, server.Url("/package" + std::to_string(&c - cases) + ".zip"));
    ASSERT_TRUE(materials.requestMaterial(c.type));
    ASSERT_TRUE(WaitUntil([&] { return !messages->Outcomes().empty(); }));
    EXPECT_EQ(messages->Outcomes(), std::vector<std::string>{c.outcome});
    const std::string why = materials.getMaterialError(c.type);
    {
      const std::lock_guard lock(mutex);
      ASSERT_GE(ranges.size(), 2u);
      EXPECT_EQ(ranges[1], package.size() / 2) << "the second try resumes";
      if (!c.cuts_every_answer) {
        EXPECT_EQ(ranges.size(), 2u) << "and takes the whole body";
      }
    }
    if (c.cuts_every_answer) {
      // Each try asked a range, took the whole body and was cut: that is what it says.
      EXPECT_EQ(why, "Transferred a partial file");
    } else {
      EXPECT_EQ(why, "");
      EXPECT_EQ(ReadText(materials.getMaterialPath(c.type) + "/s/material.json"), "{}");
    }
    ASSERT_TRUE(WaitUntil([] { return drover::DroverDownloadManager::Get().Idle(); }));
    const std::lock_guard lock(messages->mutex);
    messages->seen.clear();
  }
  drover::DroverDownloadTaskRunnable::SetConnectorFactory({});
  drover::SetDroverClock({});
}

TEST_F(BellisMaterialTest, RegistersOnlyModelFoldersThatExist) {
  auto& materials = BellisMaterial::sharedInstance();
  std::vector<std::pair<int, std::string>> registered;
  const auto record = [&](int type, const std::string& path) {
    registered.emplace_back(type, path);
  };
  materials.setAlgModelPath(record);
  EXPECT_TRUE(registered.empty());  // No package: nothing hides the bundled folders.

  PackageServer origin;
  origin.packages["/models.zip"] = {{"aai/", ""}, {"aai/m.bin", "1"}, {"pose/p.bin", "2"}};
  const auto messages = std::make_shared<Messages>();
  materials.setDelegate(messages);
  materials.setMaterialURL(BellisMaterialTypeModel, origin.server.Url("/models.zip"));
  ASSERT_TRUE(materials.requestMaterial(BellisMaterialTypeModel));
  ASSERT_TRUE(WaitUntil([&] { return !messages->Outcomes().empty(); }));
  ASSERT_EQ(messages->Outcomes(), std::vector<std::string>{"ready 0"});

  materials.setAlgModelPath(record);
  const std::string root = materials.getMaterialPath(BellisMaterialTypeModel);
  EXPECT_EQ(registered,
            (std::vector<std::pair<int, std::string>>{{0, root + "/aai"}, {13, root + "/pose"}}));
}

}  // namespace
}  // namespace nexo
