#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <future>

#include "support/http_server.h"
#include "support/wait.h"

namespace platform {
namespace {

using nexo::test::HttpServer;
using nexo::test::WaitUntil;
using namespace std::chrono_literals;

HttpServer::Reply Echo(const HttpServer::Request& request) { return {201, request.body}; }
HttpServer::Reply Silence(const HttpServer::Request&) { return {.silent = true}; }

TEST(HttpClient, PostsBodyAndHeadersAsGiven) {
  HttpServer server(Echo);
  const std::string body = std::string("a\0b", 3) + std::string(100'000, 'x');
  const HttpResponse response =
      SendHttp({.method = HttpMethod::kPost,
                .url = server.Url("/upload?a=b%20c"),
                .headers = {{"Content-Type", "multipart/form-data; boundary=x"}},
                .body = body});
  EXPECT_EQ(response.status, 201) << response.error_text;
  EXPECT_EQ(response.body, body);
  const HttpServer::Request seen = server.Requests().at(0);
  EXPECT_EQ(seen.query.at("a"), "b c");
  EXPECT_EQ(seen.headers.at("Content-Type"), "multipart/form-data; boundary=x");
  EXPECT_FALSE(seen.headers.contains("Expect"));
}

TEST(HttpClient, TrustsOnlyTheGivenAuthority) {
  HttpServer server(Echo, HttpServer::Scheme::kHttps);
  EXPECT_EQ(SendHttp({.url = server.Url("/")}).error, HttpError::kFailed);
  SetHttpCaFile(server.CaFile());
  EXPECT_EQ(SendHttp({.url = server.Url("/")}).status, 201);
}

TEST(HttpClient, RefusesOtherSchemesLargeAnswersAndSilence) {
  EXPECT_EQ(SendHttp({.url = "file:///etc/passwd"}).error, HttpError::kFailed);
  HttpServer echo(Echo);
  const HttpRequest large = {
      .method = HttpMethod::kPost, .url = echo.Url("/"), .body = "12345", .max_response_bytes = 4};
  EXPECT_EQ(SendHttp(large).error, HttpError::kTooLarge);
  HttpServer silent(Silence);
  EXPECT_EQ(SendHttp({.url = silent.Url("/"), .timeout = 50ms}).error, HttpError::kTimedOut);
}

TEST(HttpClient, ASilentServerHoldsUpNobodyElseAndCanBeAbandoned) {
  HttpServer silent(Silence);
  HttpServer echo(Echo);
  std::stop_source stop;
  auto stuck = std::async(std::launch::async, [&] {
    return SendHttp({.url = silent.Url("/"), .timeout = 1h}, stop.get_token());
  });
  ASSERT_TRUE(WaitUntil([&] { return !silent.Requests().empty(); }));
  EXPECT_EQ(SendHttp({.url = echo.Url("/")}).status, 201);
  stop.request_stop();
  EXPECT_EQ(stuck.get().error, HttpError::kCancelled);
}

TEST(HttpClient, HandsOverHeadersAndTheBytesBeforeACut) {
  HttpServer server([](const HttpServer::Request& request) {
    HttpServer::Reply reply{.status = 200,
                            .body = std::string(50'000, 'b'),
                            .headers = {{"ETag", "\"v1\""}, {"x-Custom", "1"}}};
    if (request.path == "/cut") reply.cut_after = 20'000;
    return reply;
  });
  const HttpResponse whole = SendHttp({.url = server.Url("/whole")});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.head_status, 200);
  EXPECT_EQ(whole.Header("etag"), "\"v1\"");
  EXPECT_EQ(whole.Header("X-CUSTOM"), "1");
  EXPECT_EQ(whole.Header("Content-Length"), "50000");
  EXPECT_EQ(whole.Header("Missing"), "");

  uint64_t reported = 0;
  const HttpResponse cut = SendHttp({.url = server.Url("/cut"),
                                     .max_response_bytes = 1 << 20,
                                     .progress = [&](uint64_t received, int64_t expected) {
                                       reported = received;
                                       EXPECT_EQ(expected, 50'000);
                                     }});
  EXPECT_EQ(cut.error, HttpError::kFailed);
  EXPECT_EQ(cut.status, 0);
  EXPECT_EQ(cut.head_status, 200);
  EXPECT_EQ(cut.body, std::string(20'000, 'b'));
  EXPECT_EQ(reported, 20'000u);
  EXPECT_EQ(cut.Header("ETag"), "\"v1\"");
}

TEST(HttpClient, StallLimitEndsASilentTransfer) {
  HttpServer silent(Silence);
  const HttpResponse response =
      SendHttp({.url = silent.Url("/"), .timeout = 0ms, .stall_timeout = 1s});
  EXPECT_EQ(response.error, HttpError::kTimedOut);
}

TEST(HttpClient, KnowsTheStatusTexts) {
  EXPECT_EQ(HttpStatusText(404), "not found");
  EXPECT_EQ(HttpStatusText(412), "precondition failed");
  EXPECT_EQ(HttpStatusText(499), "");
}

}  // namespace
}  // namespace platform
