/*
 * Runs the configuration client against a local HTTPS server and a cache file in a temporary
 * directory. The fixture hands the server a reply, starts a fetch and then reads audioMode, whose
 * value shows whether the answer, the cache or the caller's default was used. The server's handler
 * and the tests share the reply under a mutex, and holding that mutex makes the service slow. Log
 * lines tell a test when a fetch has ended.
 */
#include "core/cloud_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <mutex>
#include <string>

#include "core/biz_event.h"
#include "platform/http_client.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/probe_plugin.h"
#include "support/wait.h"

namespace avcore {
namespace {

using nexo::test::HttpServer;

constexpr auto kProduction = CloudConfig::Environment::kProduction;
// Differs from the modes in the answers and cache files, so a 3 can only be the fallback.
constexpr int kDefaultMode = 3;

// The value is inserted as raw JSON, so a test can also pass a string, a boolean or damaged bytes.
std::string AnswerWithMode(const std::string& value) {
  return "{\"code\": 0, \"msg\": \"ok\",\n \"config\": {\"device_config\": {\"audioMode\": " +
         value + "}, \"sdk_config\": {\"crash_sdk_enabled\": true}, \"other\": {\"on\": true}}}";
}

class CloudConfigTest : public testing::Test {
 protected:
  // The client must accept the test server's certificate before a fetch can succeed.
  CloudConfigTest() { platform::SetHttpCaFile(server_.CaFile()); }

  void Prepare(CloudConfig& config) {
    config.SetServiceHost(kProduction, server_.Host());
    // The fixture does not create this directory, so the first test also shows that saving an
    // answer creates it.
    config.SetCacheDir(kProduction, directory_.File("new/cache/"));
  }

  void Answer(HttpServer::Reply reply) {
    const std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }

  // Returns when the fetch has been dealt with.
  void Fetch(CloudConfig& config, HttpServer::Reply reply) {
    Answer(std::move(reply));
    // Removes the line that an earlier fetch left, which would end the wait below at once.
    log_.Clear();
    config.StartFetch({}, 0);
    ASSERT_TRUE(nexo::test::WaitUntil([&] { return log_.Contains("fetch config takes"); }));
  }

  static int Mode(const CloudConfig& config) {
    return config.GetInt(kDeviceConfigModule, "audioMode", kDefaultMode);
  }

  nexo::test::LogCapture log_;
  const nexo::test::TempDir directory_;
  const std::string cache_file_ = directory_.File("new/cache/cloud_config_cache_v2.dat");
  std::mutex mutex_;  // While a test holds it, the server does not answer.
  HttpServer::Reply reply_;
  // Declared last and so destroyed first: the handler uses the mutex and the reply, which must
  // outlive it.
  HttpServer server_{[this](const HttpServer::Request&) {
                       const std::lock_guard lock(mutex_);
                       return reply_;
                     },
                     HttpServer::Scheme::kHttps};
};

TEST_F(CloudConfigTest, FetchesOnceWaitsForTheAnswerAndCachesIt) {
  MicroCoreHandler core;
  const nexo::test::EventRecorder events(core);
  SetCurrentMicroCore(core);
  CloudConfig config;
  Prepare(config);
  Answer({.body = AnswerWithMode("1.9")});
  CloudConfigRequest request;
  request.sdk_version = "4.4.8";
  config.StartFetch(request, 600'000);
  // The repeated call adds no request; the server sees exactly one below.
  config.StartFetch(request, 600'000);
  ClearCurrentMicroCore(core);

  // StartFetch has waited for the answer, so it can be read at once. 1.9 is cut to 1.
  EXPECT_EQ(Mode(config), 1);
  EXPECT_TRUE(config.GetBool(kSdkConfigModule, "crash_sdk_enabled", false));
  // The answer says true, but values of this module are not taken over.
  EXPECT_FALSE(config.GetBool("other", "on", false));
  // The file holds the answer as received, line break included, not a rewritten form.
  EXPECT_EQ(nexo::test::ReadText(cache_file_), AnswerWithMode("1.9"));
  ASSERT_EQ(events.Messages<ExEventMsg>().size(), 1u);
  EXPECT_EQ(events.Messages<ExEventMsg>()[0]->params.text1, "cloudConfig");

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/configservice/v2/getLivePushConfig");
  EXPECT_THAT(requests[0].body,
              testing::MatchesRegex(
                  R"(\{"host":"","client_appid":"","device_id":"","session":"[0-9a-f]{40}",)"
                  R"("sdk_version":"4.4.8","os_name":"linux","url":"","os_version":".+",)"
                  R"("device_name":".+","brand_name":"[^"A-Z]*"\})"));
}

TEST_F(CloudConfigTest, ABadAnswerLeavesTheCachedConfigurationAndItsFile) {
  // Most of these spoil one thing: the status, the JSON syntax, the type of a field, the code or
  // the text encoding. The million brackets would exhaust the stack of a parser that recurses
  // without a limit. The last is valid JSON followed by 10 MiB of blanks, so its size alone rules
  // it out.
  const HttpServer::Reply replies[] = {
      {.status = 500, .body = AnswerWithMode("2")},
      {.body = "{\"code\":0,"},
      {.body = "[]"},
      {.body = std::string(1'000'000, '[')},
      {.body = R"({"code":0,"config":{}})"},
      {.body = R"({"code":"7","msg":"","config":{}})"},
      {.body = R"({"code":7,"msg":null,"config":{}})"},
      {.body = R"({"code":0,"msg":"","config":[]})"},
      {.body = AnswerWithMode("\"\xff\"")},
      {.body = AnswerWithMode("2") + std::string(10 << 20, ' ')},
  };
  nexo::test::WriteText(cache_file_, AnswerWithMode("5"));
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.body.substr(0, 80));
    // A new object for each reply has to read the file again, so a 5 shows that the earlier
    // replies left it intact.
    CloudConfig config;
    Prepare(config);
    Fetch(config, reply);
    EXPECT_FALSE(log_.Contains("wait for fetch"));
    EXPECT_EQ(Mode(config), 5);
    EXPECT_EQ(nexo::test::ReadText(cache_file_), AnswerWithMode("5"));
  }
}

TEST_F(CloudConfigTest, ASlowServiceDelaysTheStartOnlyBrieflyAndStillTakesEffect) {
  // An unreadable cache counts as none, which leaves the default until the answer comes.
  nexo::test::WriteText(cache_file_, "damaged");
  CloudConfig config;
  Prepare(config);
  Answer({.body = AnswerWithMode("2")});
  {
    // Keeps the server from answering, so the 20 ms wait runs out and StartFetch returns without a
    // configuration.
    const std::lock_guard stall(mutex_);
    config.StartFetch({}, 20);
    EXPECT_TRUE(log_.Contains("wait for fetch config result: 1"));
    EXPECT_EQ(Mode(config), kDefaultMode);
  }
  // The lock is free again, and the late answer takes effect without another call to StartFetch.
  EXPECT_TRUE(nexo::test::WaitUntil([&] { return Mode(config) == 2; }));
}

TEST(CloudConfig, WithoutAHostServesTheCacheAndChecksTypes) {
  const struct {
    const char* json;
    // Fractions are cut towards zero and numbers too large for an int stop at its maximum. A
    // string or a boolean is not converted: the default is returned and the mismatch logged.
    int mode;
  } cases[] = {{"-2.7", -2}, {"1e30", INT_MAX}, {"\"1\"", kDefaultMode}, {"true", kDefaultMode}};
  const nexo::test::TempDir directory;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const nexo::test::LogCapture log;
    nexo::test::WriteText(directory.File("cloud_config_cache_v2.dat"), AnswerWithMode(c.json));
    CloudConfig config;
    config.SetCacheDir(kProduction, directory.path());
    // With no host set there is nothing to wait for, so the long limit does not hold up the test.
    config.StartFetch({}, 600'000);
    EXPECT_EQ(config.GetInt(kDeviceConfigModule, "audioMode", kDefaultMode), c.mode);
    EXPECT_EQ(log.Contains("invalid data type for module[device_config] key[audioMode]"),
              c.mode == kDefaultMode);
    EXPECT_FALSE(log.Contains("cloud config request"));
  }
}

}  // namespace
}  // namespace avcore
