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

}  // namespace
}  // namespace platform
