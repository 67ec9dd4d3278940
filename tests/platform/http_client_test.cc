/*
 * Runs SendHttp and SendHttpAsync against servers living in the test process, which record the
 * requests they receive. HttpServer answers through a handler such as Echo or Silence; where a
 * broken or half-finished answer is needed, raw TcpSocket peers write the bytes themselves. The
 * blocking call returns an HttpResponse, while the asynchronous one reports through callbacks that
 * the tests turn into futures. Those callbacks capture locals by reference, so a test must wait
 * for the completion callback before it returns. SetHttpCaFile takes no request: what it sets
 * applies to the requests sent after it.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "support/http_server.h"
#include "support/tcp_socket.h"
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
  // The explicit length 3 keeps the NUL byte, at which a plain C string would end. The body is
  // 100,003 bytes long, so both binary content and size are put to the test.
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
  // An Expect: 100-continue header would ask the server for a go-ahead before the body is sent.
  EXPECT_FALSE(seen.headers.contains("Expect"));
}

TEST(HttpClient, TrustsOnlyTheGivenAuthority) {
  HttpServer server(Echo, HttpServer::Scheme::kHttps);
  // Must come before SetHttpCaFile: the same URL succeeds once the server's authority is set.
  EXPECT_EQ(SendHttp({.url = server.Url("/")}).error, HttpError::kFailed);
  SetHttpCaFile(server.CaFile());
  EXPECT_EQ(SendHttp({.url = server.Url("/")}).status, 201);
}

TEST(HttpClient, AnEncryptedTransferIsNeverRedirectedToPlainHttp) {
  HttpServer plain([](const HttpServer::Request&) { return HttpServer::Reply{200, "plain"}; });
  const std::string plain_url = plain.Url("/ok");
  HttpServer secure(
      [&](const HttpServer::Request& request) {
        // "/down" leads to the plain server; other paths, such as "/up", lead to "/secure", which
        // ends the chain with a 200.
        if (request.path == "/secure") return HttpServer::Reply{200, "secure"};
        const std::string to = request.path == "/down" ? plain_url : "/secure";
        return HttpServer::Reply{.status = 302, .headers = {{"Location", to}}};
      },
      HttpServer::Scheme::kHttps);
  SetHttpCaFile(secure.CaFile());
  // URL schemes ignore case, so a check that looks for a lower-case "https" would let this one
  // through.
  const std::string upper = "HTTPS://" + secure.Host() + "/down";
  for (const std::string& url : {secure.Url("/down"), upper}) {
    SCOPED_TRACE(url);
    for (const bool streamed : {false, true}) {
      // Built afresh in each pass, because SendHttp is given the request by move.
      HttpRequest request{.url = url, .follow_redirects = true};
      if (streamed) request.on_body = [](std::string_view) { return true; };
      const HttpResponse response = SendHttp(std::move(request));
      EXPECT_EQ(response.error, HttpError::kFailed);
      // kFailed alone could also mean a rejected certificate; the text shows that the redirect was
      // the cause.
      EXPECT_NE(response.error_text.find("redirect"), std::string::npos) << response.error_text;
    }
  }
  EXPECT_TRUE(plain.Requests().empty());
  // Within https, and from plain http anywhere, redirects are followed.
  EXPECT_EQ(SendHttp({.url = secure.Url("/up"), .follow_redirects = true}).body, "secure");
  HttpServer to_secure([&](const HttpServer::Request&) {
    return HttpServer::Reply{.status = 302, .headers = {{"Location", secure.Url("/secure")}}};
  });
  EXPECT_EQ(SendHttp({.url = to_secure.Url("/"), .follow_redirects = true}).body, "secure");
  SetHttpCaFile("");
}

TEST(HttpClient, RefusesOtherSchemesLargeAnswersAndSilence) {
  EXPECT_EQ(SendHttp({.url = "file:///etc/passwd"}).error, HttpError::kFailed);
  HttpServer echo(Echo);
  // Echo returns the 5 bytes it was sent, one more than the 4 allowed.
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
  // With a timeout of an hour, the stop request is what ends this transfer within the test's time.
  auto stuck = std::async(std::launch::async, [&] {
    return SendHttp({.url = silent.Url("/"), .timeout = 1h}, stop.get_token());
  });
  // The first request must have reached its server before the second is sent, or the two might not
  // overlap and the test would prove nothing.
  ASSERT_TRUE(WaitUntil([&] { return !silent.Requests().empty(); }));
  EXPECT_EQ(SendHttp({.url = echo.Url("/")}).status, 201);
  stop.request_stop();
  EXPECT_EQ(stuck.get().error, HttpError::kCancelled);
}

TEST(HttpClient, GivesStatusTextAndHeadersWithoutCase) {
  HttpServer server([](const HttpServer::Request&) { return HttpServer::Reply{412, "no"}; });
  const HttpResponse response = SendHttp({.url = server.Url("/")});
  EXPECT_EQ(response.status, 412);
  EXPECT_EQ(response.answered_status, 412);
  EXPECT_EQ(response.status_text, "Precondition Failed");
  // An ASSERT, since the next line dereferences the pointer; Header gives null for a header that
  // is absent. The body "no" makes the length 2.
  ASSERT_NE(response.Header("CONTENT-length"), nullptr);
  EXPECT_EQ(*response.Header("content-LENGTH"), "2");
  EXPECT_EQ(response.Header("x-absent"), nullptr);
}

// Answers the first request with a head that promises 100 bytes, sends `sent` of them and hangs up.
class CuttingServer {
 public:
  explicit CuttingServer(std::string sent) : listener_(nexo::test::TcpSocket::Listen()) {
    thread_ = std::thread([this, sent = std::move(sent)] {
      const nexo::test::TcpSocket peer = listener_.Accept();
      (void)peer.ReceiveSome(4096);
      // The length promised stays 100 whatever `sent` holds, so the shorter text is an answer cut
      // off in the middle.
      const std::string answer =
          "HTTP/1.1 206 Partial Content\r\nContent-Length: 100\r\nETag: \"v1\"\r\n\r\n" + sent;
      (void)peer.Send(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
      peer.Shutdown();
    });
  }
  // The thread uses listener_, so it has to end before the members go; destroying a std::thread
  // that is still joinable would also terminate the process.
  ~CuttingServer() { thread_.join(); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/f"; }

 private:
  nexo::test::TcpSocket listener_;
  std::thread thread_;
};

TEST(HttpClient, HandsOverTheBytesThatArrivedBeforeACut) {
  CuttingServer server("0123456789");
  const HttpResponse response = SendHttp({.url = server.Url()});
  EXPECT_EQ(response.error, HttpError::kFailed);
  EXPECT_EQ(response.status, 0);  // Not a whole answer.
  EXPECT_EQ(response.answered_status, 206);
  EXPECT_EQ(response.body, "0123456789");
  ASSERT_NE(response.Header("etag"), nullptr);
  EXPECT_EQ(*response.Header("etag"), "\"v1\"");
}

TEST(HttpClient, StreamsTheBodyAndStopsWhenTheReceiverSaysSo) {
  HttpServer server([](const HttpServer::Request&) {
    return HttpServer::Reply{200, std::string(300'000, 'z')};
  });
  std::string streamed;
  // The 300,000 bytes far exceed the limit of 10, yet the transfer succeeds, because a streamed
  // body is handed on and not kept in the response.
  const HttpResponse whole = SendHttp({.url = server.Url("/"),
                                       .max_response_bytes = 10,  // Only for a kept body.
                                       .on_body = [&](std::string_view chunk) {
                                         streamed += chunk;
                                         return true;
                                       }});
  EXPECT_EQ(whole.status, 200) << whole.error_text;
  EXPECT_TRUE(whole.body.empty());
  EXPECT_EQ(streamed, std::string(300'000, 'z'));
  const HttpResponse refused =
      SendHttp({.url = server.Url("/"), .on_body = [](std::string_view) { return false; }});
  EXPECT_EQ(refused.error, HttpError::kCancelled);
}

TEST(HttpClient, GivesUpOnAStalledAnswer) {
  HttpServer silent(Silence);
  // The overall limit is an hour, so a prompt kTimedOut has to come from stall_timeout.
  const HttpResponse response =
      SendHttp({.url = silent.Url("/"), .timeout = 1h, .stall_timeout = 1s});
  EXPECT_EQ(response.error, HttpError::kTimedOut);
}

TEST(HttpClient, BoundsTheHandshakeAndGivesAHeadThatNoBodyFollows) {
  // Nobody accepts the connection, so its TLS handshake never completes.
  const nexo::test::TcpSocket deaf = nexo::test::TcpSocket::Listen();
  const std::string deaf_url = "https://127.0.0.1:" + std::to_string(deaf.port()) + "/";
  // A timeout of 0ms does not end a transfer at once: the one below uses it too and lasts until it
  // is stopped. The limit that strikes here is connect_timeout, which therefore covers the TLS
  // handshake as well as the TCP connection.
  EXPECT_EQ(SendHttp({.url = deaf_url, .timeout = 0ms, .connect_timeout = 1s}).error,
            HttpError::kTimedOut);

  // The head reaches its consumer as soon as it is in, although no byte of the body comes.
  const nexo::test::TcpSocket listener = nexo::test::TcpSocket::Listen();
  std::thread peer([&] {
    const nexo::test::TcpSocket link = listener.Accept();
    link.ReceiveSome(4096);
    const std::string_view head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    link.Send(std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
    link.ReceiveSome(1);  // Until the client goes.
  });
  std::promise<int> heard;
  std::promise<HttpError> ended;
  std::stop_source stop;
  SendHttpAsync(
      {.url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/",
       .timeout = 0ms,
       .on_body = [](std::string_view) { return true; },
       .on_head = [&](const HttpResponse& head) { heard.set_value(head.answered_status); }},
      [&](HttpResponse response) { ended.set_value(response.error); }, stop.get_token());
  std::future<int> status = heard.get_future();
  // The outcome is stored and the transfer stopped before anything is checked. Even when the head
  // is late, the completion callback still comes and the peer thread can be joined.
  const bool in_time = status.wait_for(nexo::test::kPatience) == std::future_status::ready;
  stop.request_stop();
  EXPECT_TRUE(in_time);
  if (in_time) {
    EXPECT_EQ(status.get(), 200);
  }
  // Completion comes before the join, as the peer waits in its last ReceiveSome until the client
  // closes the connection.
  EXPECT_EQ(ended.get_future().get(), HttpError::kCancelled);
  peer.join();
}

TEST(HttpClient, GivesTheHeadFirstAndHoldsTheBodyBackWhileTheValveIsShut) {
  HttpServer server([](const HttpServer::Request&) {
    return HttpServer::Reply{
        .status = 200, .body = std::string(300'000, 'z'), .headers = {{"X-Mark", "m"}}};
  });
  const auto valve = std::make_shared<HttpBodyValve>();
  std::atomic<int> heads = 0;
  std::atomic<bool> body_before_head = false;
  std::atomic<bool> body_while_shut = false;
  std::atomic<size_t> streamed = 0;
  std::promise<void> first_chunk;
  std::promise<HttpResponse> done;
  SendHttpAsync({.url = server.Url("/"),
                 .on_body =
                     [&](std::string_view chunk) {
                       if (heads == 0) body_before_head = true;
                       // Read before this callback shuts the valve itself, so the first chunk does
                       // not count as one that slipped through.
                       if (valve->shut()) body_while_shut = true;
                       // fetch_add returns the earlier total, which is 0 for the first chunk. A
                       // promise can be set just once, so later chunks must not come in here.
                       if (streamed.fetch_add(chunk.size()) == 0) {
                         // Shut comes before the signal. The other way round, the test could call
                         // Open first and the valve would then stay shut, leaving the transfer
                         // waiting.
                         valve->Shut();
                         first_chunk.set_value();
                       }
                       return true;
                     },
                 .on_head =
                     [&](const HttpResponse& head) {
                       ++heads;
                       EXPECT_EQ(head.answered_status, 200);
                       ASSERT_NE(head.Header("x-mark"), nullptr);
                       EXPECT_EQ(*head.Header("x-mark"), "m");
                     },
                 .valve = valve},
                [&](HttpResponse response) { done.set_value(std::move(response)); });
  first_chunk.get_future().wait();
  valve->Open();
  const HttpResponse response = done.get_future().get();
  EXPECT_EQ(response.status, 200) << response.error_text;
  EXPECT_EQ(streamed, 300'000u);
  EXPECT_EQ(heads, 1);
  EXPECT_FALSE(body_before_head);
  EXPECT_FALSE(body_while_shut);

  // A stop ends an asynchronous transfer that nobody waits for.
  HttpServer silent(Silence);
  std::stop_source stop;
  std::promise<HttpResponse> stopped;
  SendHttpAsync(
      {.url = silent.Url("/"), .timeout = 1h},
      [&](HttpResponse outcome) { stopped.set_value(std::move(outcome)); }, stop.get_token());
  // The stop may come before the request has reached the server or after it; the outcome must be
  // kCancelled either way.
  stop.request_stop();
  EXPECT_EQ(stopped.get_future().get().error, HttpError::kCancelled);
}

}  // namespace
}  // namespace platform
