#include <gtest/gtest.h>
#include <lz4.h>
#include <rapidjson/document.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "effects/stats/biz_stat_helper_apple.h"
#include "support/http_server.h"
#include "support/manual_clock.h"
#include "support/tcp_socket.h"
#include "support/wait.h"

namespace bellis {
namespace {

using nexo::test::HttpServer;
using nexo::test::WaitUntil;

// What one request carried, decompressed and parsed.
struct Upload {
  std::string json;
  rapidjson::Document document;
  size_t records() const { return document["__logs__"].Size(); }
};

Upload Decode(const HttpServer::Request& request) {
  Upload upload;
  const size_t raw = std::stoul(request.headers.at("x-log-bodyrawsize"));
  upload.json.resize(raw);
  const int size =
      LZ4_decompress_safe(request.body.data(), upload.json.data(),
                          static_cast<int>(request.body.size()), static_cast<int>(raw));
  EXPECT_EQ(size, static_cast<int>(raw));
  upload.document.Parse(upload.json.c_str());
  EXPECT_FALSE(upload.document.HasParseError()) << upload.json;
  return upload;
}

class StatsUploadTest : public testing::Test {
 protected:
  // The uploader lives as long as the process: each test starts from an empty cache.
  void SetUp() override {
    uploader_.SetHost("");
    uploader_.logsCache().removeAllObjects();
  }
  void TearDown() override { uploader_.SetHost(""); }

  // Waits until no cached record is in flight.
  bool Settled() {
    return WaitUntil([this] {
      for (const auto& [key, item] : uploader_.logsCache().getDictionary()) {
        if (item->uploadStatus == BellisStatItem::kUploading) return false;
      }
      return true;
    });
  }
  // An address where connections are refused, held for the test.
  std::string DeadHost() {
    dead_port_ = nexo::test::TcpSocket::ReservePort();
    return "http://127.0.0.1:" + std::to_string(dead_port_.port());
  }

  BizStatHelperAppleClass& uploader_ = BizStatHelperAppleClass::shared();
  nexo::test::TcpSocket dead_port_;
};

TEST_F(StatsUploadTest, SendsNothingWithoutAHost) {
  HttpServer server([](const HttpServer::Request&) { return HttpServer::Reply{}; });
  BizStatHelperApple helper;
  helper.stat("20002", std::map<std::string, std::string>{{"dur", "1"}});
  uploader_.statWithEvent("20001", "dur=1", false);
  EXPECT_EQ(uploader_.logsCache().count(), 0u);
  uploader_.SetHost(server.Url());
  uploader_.statWithEvent("20001", "", false);  // Empty arguments are ignored.
  uploader_.statWithEvent("", "dur=1", false);
  EXPECT_EQ(uploader_.logsCache().count(), 0u);
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(StatsUploadTest, UploadsNameTheLibrarysVersion) {
  HttpServer server([](const HttpServer::Request&) { return HttpServer::Reply{}; });
  uploader_.SetHost(server.Url());
  uploader_.statWithEvent("20002", "dur=3", false);
  ASSERT_TRUE(WaitUntil([&] { return server.Requests().size() == 1; }));
  const Upload upload = Decode(server.Requests()[0]);
  EXPECT_STREQ(upload.document["__tags__"]["sdkv"].GetString(), kBellisVersion);
}

TEST_F(StatsUploadTest, PostsOneCompressedDocumentPerEvent) {
  HttpServer server([](const HttpServer::Request&) { return HttpServer::Reply{}; });
  uploader_.SetHost(server.Url());
  uploader_.SetSdkVersion("9.8.7");
  // Later tests find the library's version again.
  const struct Restore {
    ~Restore() { BizStatHelperAppleClass::shared().SetSdkVersion(kBellisVersion); }
  } restore;
  BizStatHelperApple helper;
  helper.OnLutPathChanged("a&b=c.png");
  ASSERT_TRUE(WaitUntil([&] { return server.Requests().size() == 1; }));
  const auto request = server.Requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/logstores/https_log/track");
  EXPECT_EQ(request.headers.at("x-log-apiversion"), "0.6.0");
  EXPECT_EQ(request.headers.at("x-log-compresstype"), "lz4");
  const Upload upload = Decode(request);
  const auto& doc = upload.document;
  EXPECT_STREQ(doc["__topic__"].GetString(), "topic");
  EXPECT_STREQ(doc["__source__"].GetString(), "source");
  ASSERT_EQ(upload.records(), 1u);
  const auto& record = doc["__logs__"][0];
  EXPECT_EQ(record.MemberCount(), 3u);
  EXPECT_STREQ(record["event"].GetString(), "20004");
  EXPECT_STREQ(record["args"].GetString(),
               R"(fu_name=kBTLUT&para={"useNewMaterial":1}&re=succ&type=lut&bizsrc=)");
  EXPECT_GT(std::stoll(record["stm"].GetString()), 1'600'000'000'000);
  const auto& tags = doc["__tags__"];
  EXPECT_EQ(tags.MemberCount(), 11u);
  EXPECT_STREQ(tags["logv"].GetString(), "v1.0");
  EXPECT_STREQ(tags["per"].GetString(), "1");
  EXPECT_STREQ(tags["sdkv"].GetString(), "9.8.7");
  EXPECT_EQ(tags["sid"].GetString(), uploader_.sessionID());
  EXPECT_EQ(std::string(tags["uid"].GetString()).size(), 32u);
  EXPECT_EQ(tags["uid"].GetString(), BizStatHelperAppleClass::getUUID());

  uploader_.statWithEvent("20002", "dur=3", /*debug_env=*/true);
  ASSERT_TRUE(WaitUntil([&] { return server.Requests().size() == 2; }));
  EXPECT_EQ(server.Requests()[1].target, "/logstores/testing_https_log/track");
  // The first record was delivered and is not sent again.
  EXPECT_EQ(Decode(server.Requests()[1]).records(), 1u);
}

TEST_F(StatsUploadTest, FailedRecordsTravelWithTheNextEvent) {
  uploader_.SetHost(DeadHost());
  for (int i = 0; i < 3; ++i) {
    uploader_.statWithEvent("20004", "n=" + std::to_string(i), false);
    ASSERT_TRUE(Settled());
  }
  EXPECT_EQ(uploader_.logsCache().count(), 3u);

  int status = 500;  // Any answer counts as delivered.
  HttpServer server([&](const HttpServer::Request&) { return HttpServer::Reply{status, ""}; });
  uploader_.SetHost(server.Url());
  uploader_.statWithEvent("20004", "n=3", false);
  ASSERT_TRUE(WaitUntil([&] { return server.Requests().size() == 1; }));
  EXPECT_EQ(Decode(server.Requests()[0]).records(), 4u);
  ASSERT_TRUE(Settled());
  uploader_.statWithEvent("20004", "n=4", false);
  ASSERT_TRUE(WaitUntil([&] { return server.Requests().size() == 2; }));
  const Upload last = Decode(server.Requests()[1]);
  ASSERT_EQ(last.records(), 1u);
  EXPECT_STREQ(last.document["__logs__"][0]["args"].GetString(), "n=4");
}

TEST_F(StatsUploadTest, OpenRequestsAreNotRepeated) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  HttpServer server([&](const HttpServer::Request& request) {
    if (request.body.empty()) return HttpServer::Reply{};
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return release; });
    return HttpServer::Reply{};
  });
  uploader_.SetHost(server.Url());
  uploader_.statWithEvent("20004", "first", false);
  uploader_.statWithEvent("20004", "second", false);
  ASSERT_TRUE(WaitUntil([&] { return server.Requests().size() == 2; }));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  for (const auto& request : server.Requests()) EXPECT_EQ(Decode(request).records(), 1u);
}

TEST_F(StatsUploadTest, EventsOfOneMillisecondAreAllKept) {
  nexo::test::ManualClock clock;  // Time stands still: every event has the same stamp.
  uploader_.SetHost(DeadHost());
  for (int i = 0; i < 3; ++i) {
    uploader_.statWithEvent("20004", "same=" + std::to_string(i), false);
    ASSERT_TRUE(Settled());
  }
  EXPECT_EQ(uploader_.logsCache().count(), 3u);
}

TEST_F(StatsUploadTest, OfflineCacheStopsAtItsCap) {
  uploader_.SetHost(DeadHost());
  const size_t events = BizStatHelperAppleClass::kCacheCap + 20;
  for (size_t i = 0; i < events; ++i) {
    uploader_.statWithEvent("20004", "n=" + std::to_string(i), false);
    ASSERT_TRUE(Settled());
    ASSERT_LE(uploader_.logsCache().count(), BizStatHelperAppleClass::kCacheCap);
  }
  // The newest records are the ones kept.
  HttpServer server([](const HttpServer::Request&) { return HttpServer::Reply{}; });
  uploader_.SetHost(server.Url());
  uploader_.statWithEvent("20004", "last", false);
  ASSERT_TRUE(WaitUntil([&] { return server.Requests().size() == 1; }));
  const Upload upload = Decode(server.Requests()[0]);
  EXPECT_EQ(upload.records(), BizStatHelperAppleClass::kCacheCap);
  bool has_oldest = false;
  bool has_newest = false;
  for (const auto& record : upload.document["__logs__"].GetArray()) {
    const std::string args = record["args"].GetString();
    has_oldest |= args == "n=0";
    has_newest |= args == "n=" + std::to_string(events - 1);
  }
  EXPECT_FALSE(has_oldest);
  EXPECT_TRUE(has_newest);
}

TEST(StatsCompression, RoundTripsAndRefusesEmptyInput) {
  EXPECT_FALSE(BizStatHelperAppleClass::getLz4CompressDataWithSrcData(""));
  // Incompressible bytes need more room than their own length.
  std::string noise(4096, '\0');
  uint32_t state = 12345;
  for (char& c : noise) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  for (const std::string& input : {std::string(1000, 'a'), noise, std::string("x")}) {
    const auto packed = BizStatHelperAppleClass::getLz4CompressDataWithSrcData(input);
    ASSERT_TRUE(packed);
    std::string back(input.size(), '\0');
    EXPECT_EQ(LZ4_decompress_safe(packed->data(), back.data(), static_cast<int>(packed->size()),
                                  static_cast<int>(back.size())),
              static_cast<int>(input.size()));
    EXPECT_EQ(back, input);
  }
}

}  // namespace
}  // namespace bellis
