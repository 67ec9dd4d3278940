/*
 * Downloads from local servers through the shared downloader and checks what is left behind: the
 * reported outcome, the destination file, the progress and the requests the server saw. A test
 * builds an operation with Operation(), hands it to RunToEnd(), which queues it and blocks until
 * its completion, and then compares the returned Outcome. The local servers speak https, so a test
 * starts the server, sets its CA file for the HTTP client, and only then runs the operation. That
 * CA file is a setting outside any one test, so each test or fixture that sets it also clears it.
 * The later tests use a raw server or a bare socket to stall, cut or drip an answer.
 */
#include "effects/materials/bellis_file_downloader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>

#include "effects/base/platform_utils.h"
#include "effects/drover/raw_http_server.h"
#include "platform/http_client.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/tcp_socket.h"
#include "support/wait.h"

namespace bellis {
namespace {

namespace fs = std::filesystem;
using nexo::test::HttpServer;
using nexo::test::ReadText;
using nexo::test::TempDir;
using nexo::test::WriteText;
using namespace std::chrono_literals;

// What the completion reported, copied so that it can be read after the callback has returned.
// RunToEnd() returns the default values, with response_type -1, when no completion came.
struct Outcome {
  bool success = false;
  std::optional<BellisDownloadError> error;
  int64_t response_type = -1;
};

// Runs the operation on the downloader's queue and waits for its completion; fails the test, and
// gives up waiting, when it has not come after nexo::test::kPatience.
Outcome RunToEnd(const std::shared_ptr<BellisDownloadOperation>& operation) {
  // The completion holds its own reference to the promise, so one that arrives after the wait was
  // given up still has something to write to. A second completion would make set_value throw, as a
  // promise takes one value.
  const auto done = std::make_shared<std::promise<Outcome>>();
  operation->completion = [done](bool success, BellisDownloadOperation& self, const auto& error) {
    done->set_value({success, error, self.responseType()});
  };
  std::future<Outcome> outcome = done->get_future();
  BellisFileDownloader::sharedInstance().operationQueue().addOperation(operation);
  if (outcome.wait_for(nexo::test::kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "no completion";
    operation->cancelTask();
    return {};
  }
  // The completion is called from within the operation, so its arrival does not yet mean that the
  // operation has ended. Waiting here lets callers look at the folder and at their progress
  // counters once it has.
  operation->waitUntilFinished();
  return outcome.get();
}

// Tests pass 0 as the cache type when a file already on disk must not spare the request.
std::shared_ptr<BellisDownloadOperation> Operation(const std::string& url, const std::string& path,
                                                   int64_t cache) {
  auto operation = BellisDownloadOperation::operationWithURL(url, path, {});
  operation->cacheType = cache;
  return operation;
}

// Formats a file time as an HTTP date in GMT. The file clock may have another epoch and tick than
// the system clock, hence the conversion and the cast before to_time_t. Fractions of a second are
// lost, so tests compare times that lie minutes apart.
std::string HttpDate(fs::file_time_type time) {
  const auto seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          fs::file_time_type::clock::to_sys(time)));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

TEST(BellisDownloadOperation, RewritesPlainUrlsToHttps) {
  const struct {
    const char* url;
    const char* rewritten;
  } cases[] = {
      {"http://a.example/x?next=http://b.example/y",
       "https://a.example/x?next=https://b.example/y"},
      {"HTTP://a.example/x", "https://a.example/x"},
      {"Http://a.example/x?next=http://b.example/y",
       "https://a.example/x?next=https://b.example/y"},
      {"//cdn.example/i.png", "https://cdn.example/i.png"},
      {"https://a.example/http://", "https://a.example/http://"},
      {"ftp://a.example/f", "ftp://a.example/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    BellisDownloadOperation operation;
    operation.setDownloadUrl(c.url);
    EXPECT_EQ(operation.downloadUrl(), c.rewritten);
  }
  // Without a path, the file is cached under the MD5 of the URL as given.
  const std::string cached =
      BellisDownloadOperation::operationWithURL("http://a/b", {}, {})->filePath;
  EXPECT_TRUE(cached.ends_with("/BellisCache/FileDownloadCache/" +
                               BellisUtilsApple::MD5String("http://a/b")))
      << cached;
}

// Serves every path over https with the body "body of " and the path. The handler reads status_
// and last_modified_ at each request, so a test changes the next answer by setting them between
// downloads.
class FileDownload : public testing::Test {
 protected:
  // Runs after the members are built, so the server already has its CA file to give.
  FileDownload() { platform::SetHttpCaFile(server_.CaFile()); }
  ~FileDownload() override { platform::SetHttpCaFile(""); }

  // The local server is asked for over plain http; the operation goes over https.
  std::string Url(const std::string& path) { return "http://" + server_.Host() + path; }

  TempDir dir_;
  std::string last_modified_;
  int status_ = 200;
  // Declared last because its handler reads the members above: it is destroyed first, before the
  // strings it uses.
  HttpServer server_{[this](const HttpServer::Request& request) {
                       HttpServer::Reply reply{.status = status_,
                                               .body = "body of " + request.path};
                       // Without a date set by the test, the reply carries no Last-Modified header
                       // at all.
                       if (!last_modified_.empty())
                         reply.headers = {{"Last-Modified", last_modified_}};
                       return reply;
                     },
                     HttpServer::Scheme::kHttps};
};

// A redirect from https to plain http is refused, and the completion says so.
TEST(FileDownloadRedirect, ARefusedRedirectSaysWhy) {
  HttpServer plain([](const HttpServer::Request&) { return HttpServer::Reply{200, "plain"}; });
  const std::string plain_url = plain.Url("/f.bin");
  HttpServer secure(
      [&](const HttpServer::Request&) {
        return HttpServer::Reply{.status = 302, .headers = {{"Location", plain_url}}};
      },
      HttpServer::Scheme::kHttps);
  platform::SetHttpCaFile(secure.CaFile());
  TempDir dir;
  WriteText(dir.File("f.bin"), "old");
  const Outcome outcome =
      RunToEnd(Operation("http://" + secure.Host() + "/f.bin", dir.File("f.bin"), 0));
  // Cleared before the first ASSERT, which would leave the function and let the setting reach the
  // next test.
  platform::SetHttpCaFile("");
  EXPECT_FALSE(outcome.success);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, BellisDownloadError::kTransport);
  EXPECT_EQ(outcome.error->text, "refused a redirect from https to another scheme");
  EXPECT_EQ(ReadText(dir.File("f.bin")), "old");
  // The target records its requests, so an empty list shows that the redirect was refused before
  // anything was sent to it.
  EXPECT_TRUE(plain.Requests().empty());
}

TEST_F(FileDownload, FetchesOverHttpsAndReportsProgress) {
  // The folder sub does not exist yet; the operation has to create it.
  const auto operation = Operation(Url("/a.png"), dir_.File("sub/a.png"), 0);
  std::atomic<int64_t> received = 0;
  operation->progressBlock = [&](int64_t got, int64_t) { received = got; };
  const Outcome outcome = RunToEnd(operation);
  EXPECT_TRUE(outcome.success);
  EXPECT_EQ(outcome.response_type, BellisDownloadOperation::kFinished);
  EXPECT_EQ(ReadText(dir_.File("sub/a.png")), "body of /a.png");
  // "body of " is 8 characters and "/a.png" is 6, which makes 14.
  EXPECT_EQ(received, 14);
  EXPECT_EQ(operation->responseString(), "body of /a.png");
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(FileDownload, TimeCacheKeepsAFileForTwoDays) {
  const std::string file = dir_.File("c.png");
  // The two ages lie an hour on either side of the 48-hour limit: at 47 hours the file is used
  // without a request, at 49 it is fetched once.
  for (const auto& [age, requests] : {std::pair{47h, 0u}, std::pair{49h, 1u}}) {
    SCOPED_TRACE(age.count());
    WriteText(file, "old");
    // Must follow WriteText, which would otherwise leave the file with the current time.
    fs::last_write_time(file, fs::file_time_type::clock::now() - age);
    // The server's list grows over both rounds, so only the difference belongs to this one.
    const size_t before = server_.Requests().size();
    EXPECT_TRUE(
        RunToEnd(Operation(Url("/c.png"), file, BellisDownloadOperation::kCacheTime)).success);
    EXPECT_EQ(server_.Requests().size() - before, requests);
  }
  EXPECT_EQ(ReadText(file), "body of /c.png");
}

TEST_F(FileDownload, LastModifiedKeepsACurrentFile) {
  const std::string file = dir_.File("m.png");
  WriteText(file, "local");
  const auto local_time = fs::file_time_type::clock::now() - 1h;
  fs::last_write_time(file, local_time);

  // If now is 12:00, the local file dates from 11:00 and the server's from 10:00, so the local one
  // is current. Further down the server's date becomes 11:30, which is newer, and the file is
  // replaced.
  last_modified_ = HttpDate(local_time - 1h);
  Outcome outcome =
      RunToEnd(Operation(Url("/m.png"), file, BellisDownloadOperation::kCacheLastModified));
  EXPECT_TRUE(outcome.success);
  EXPECT_EQ(outcome.response_type, BellisDownloadOperation::kNotModified);
  EXPECT_EQ(ReadText(file), "local");

  last_modified_ = HttpDate(local_time + 30min);
  outcome = RunToEnd(Operation(Url("/m.png"), file, BellisDownloadOperation::kCacheLastModified));
  EXPECT_TRUE(outcome.success);
  EXPECT_EQ(outcome.response_type, BellisDownloadOperation::kFinished);
  EXPECT_EQ(ReadText(file), "body of /m.png");
}

TEST_F(FileDownload, FailuresKeepTheOldFileAndAreReported) {
  const std::string file = dir_.File("f.png");
  WriteText(file, "good");
  status_ = 404;
  Outcome outcome = RunToEnd(Operation(Url("/f.png"), file, 0));
  EXPECT_FALSE(outcome.success);
  // A 404 is an answer, not a failed transfer: the download is unsuccessful but carries no error.
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(ReadText(file), "good");

  // A save that cannot happen: the destination's folder is a file.
  status_ = 200;
  WriteText(dir_.File("blocker"), "x");
  outcome = RunToEnd(Operation(Url("/f.png"), dir_.File("blocker/f.png"), 0));
  EXPECT_FALSE(outcome.success);

  outcome = RunToEnd(Operation("", file, 0));
  EXPECT_FALSE(outcome.success);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, BellisDownloadError::kNotSent);
  EXPECT_EQ(outcome.error->domain, "BellisDownloadError");

  // None of the three failures may leave its temporary file behind.
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(entry.path().string().ends_with(".temp")) << entry.path();
  }
}

// Two downloads of one file at once each write a temporary file of their own: one whose number
// another already holds is passed over, where it was written into and moved into place.
TEST_F(FileDownload, ATemporaryFileThatIsTakenIsPassedOver) {
  const std::string file = dir_.File("t.png");
  for (int number = 0; number < 1000; ++number) {
    // With 999 of the 1000 numbers taken, 617 is the one result possible, whichever number the
    // operation tries first.
    if (number != 617) WriteText(dir_.File("t." + std::to_string(number) + ".temp"), "other");
  }
  const auto operation = Operation(Url("/t.png"), file, 0);
  EXPECT_TRUE(RunToEnd(operation).success);
  EXPECT_EQ(ReadText(file), "body of /t.png");
  EXPECT_EQ(operation->tempFilePath(), dir_.File("t.617.temp"));
  for (int number = 0; number < 1000; ++number) {
    const std::string temp = dir_.File("t." + std::to_string(number) + ".temp");
    if (number == 617) {
      EXPECT_FALSE(fs::exists(temp));
    } else {
      // An ASSERT, so that a broken run stops at the first overwritten file instead of reporting
      // hundreds.
      ASSERT_EQ(ReadText(temp), "other") << temp;
    }
  }
}

// Calls start() directly, because RunToEnd() would wait for a completion that must not come and
// then fail the test.
TEST_F(FileDownload, CancelledBeforeStartNeverReports) {
  const auto operation = Operation(Url("/x.png"), dir_.File("x.png"), 0);
  bool called = false;
  operation->completion = [&](bool, BellisDownloadOperation&, const auto&) { called = true; };
  operation->cancelTask();
  operation->start();
  EXPECT_TRUE(operation->isFinished());
  EXPECT_FALSE(called);
  EXPECT_TRUE(server_.Requests().empty());
}

// Against a server that misbehaves, an operation ends once, within its time limit, with at most
// the announced bytes on disk and nothing but its file in the folder; a failure keeps the file
// that was there.
TEST(HostileFileServer, EachMisbehaviourEndsAsItShould) {
  using nexo::test::Blob;
  using nexo::test::RawAnswer;
  using nexo::test::RawHead;
  using nexo::test::RawRequest;
  using nexo::test::RawServer;
  const std::string data = Blob(300'000);
  const std::string length = std::to_string(data.size());
  // Builds a script that gives the same 200 answer to every request. It captures by value, since
  // the script outlives this call. With hold set the connection stays open after the bytes, which
  // is a stall; without it the connection closes, which is a cut if bytes are still owed.
  const auto whole = [&](std::vector<std::pair<std::string, std::string>> headers, std::string body,
                         bool hold) {
    return [=](int, const RawRequest&) { return RawAnswer{RawHead(200, headers) + body, hold}; };
  };
  constexpr int64_t kFailed = BellisDownloadOperation::kFailed;
  // One misbehaviour and what must come of it. Silence before the head counts as a time-out, while
  // silence after it is a transport error. In the chunked row 3e8 is hexadecimal for 1000, so two
  // chunks make a file of 2000 bytes.
  const struct Case {
    const char* what;
    RawServer::Script script;
    bool success;
    int64_t response_type;
    std::optional<int> error;         // The error's code, when there is one.
    std::optional<std::string> file;  // The destination afterwards; none: the old file.
    int64_t taken;                    // Body bytes the progress reports reached.
  } cases[] = {
      {"stalls before answering",
       [](int, const RawRequest&) {
         return RawAnswer{"", true};
       },
       false,
       BellisDownloadOperation::kTimedOutType,
       BellisDownloadError::kTimedOut,
       {},
       0},
      {"answers and sends nothing",
       whole({{"Content-Length", length}}, "", true),
       false,
       kFailed,
       BellisDownloadError::kTransport,
       {},
       0},
      {"stalls in the body",
       whole({{"Content-Length", length}}, data.substr(0, 1000), true),
       false,
       kFailed,
       BellisDownloadError::kTransport,
       {},
       1000},
      {"cuts the body",
       whole({{"Content-Length", length}}, data.substr(0, 1000), false),
       false,
       kFailed,
       BellisDownloadError::kTransport,
       {},
       1000},
      {"sends more than it announces",
       whole({{"Content-Length", "1000"}}, data, false),
       true,
       BellisDownloadOperation::kFinished,
       {},
       data.substr(0, 1000),
       1000},
      {"answers with an empty body",
       whole({{"Content-Length", "0"}}, "", false),
       true,
       BellisDownloadOperation::kFinished,
       {},
       "",
       0},
      {"announces no length and closes",
       whole({}, data, false),
       true,
       BellisDownloadOperation::kFinished,
       {},
       data,
       static_cast<int64_t>(data.size())},
      {"sends chunks of no announced length",
       whole({{"Transfer-Encoding", "chunked"}},
             "3e8\r\n" + data.substr(0, 1000) + "\r\n3e8\r\n" + data.substr(1000, 1000) +
                 "\r\n0\r\n\r\n",
             false),
       true,
       BellisDownloadOperation::kFinished,
       {},
       data.substr(0, 2000),
       2000},
      {"refuses with a body",
       [&](int, const RawRequest&) {
         // The body of a refusal is neither saved nor reported as progress, so the old file stays
         // and the count is 0.
         return RawAnswer{"HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: " +
                          length + "\r\n\r\n" + data};
       },
       false,
       BellisDownloadOperation::kReceiving,
       {},
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawServer server(c.script, RawServer::Scheme::kHttps);
    platform::SetHttpCaFile(server.CaFile());
    TempDir dir;
    const std::string file = dir.File("cache/f.bin");
    WriteText(file, "old");
    const auto operation = Operation(server.Url("/f.bin"), file, 0);
    // Long enough for a handshake on a loaded machine, which would otherwise meet the watchdog.
    operation->timeOut = 5;
    // Progress may be reported from another thread, hence the atomics.
    std::atomic<int64_t> most = 0;
    std::atomic<int64_t> expected = 0;
    operation->progressBlock = [&](int64_t received, int64_t announced) {
      most = std::max<int64_t>(most, received);
      expected = announced;
    };
    const Outcome outcome = RunToEnd(operation);
    platform::SetHttpCaFile("");
    EXPECT_EQ(outcome.success, c.success);
    EXPECT_EQ(outcome.response_type, c.response_type);
    EXPECT_EQ(outcome.error.has_value(), c.error.has_value());
    if (outcome.error && c.error) {
      EXPECT_EQ(outcome.error->code, *c.error);
    }
    // An expected empty file is a value too, so value_or keeps it as "" and only a case without
    // one expects "old".
    EXPECT_EQ(ReadText(file), c.file.value_or("old"));
    EXPECT_EQ(most, c.taken);
    if (c.taken > 0) {
      // Compared with the operation's own length because some cases announce none.
      EXPECT_EQ(expected, operation->contentLength());
    }
    // The operation does not try again by itself after a failure.
    EXPECT_EQ(server.Requests(), 1);
    // Searches the subfolder as well, where a leftover temporary file would lie beside the
    // destination.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      EXPECT_TRUE(entry.path() == file || entry.is_directory()) << entry.path();
    }
  }
}

// A server that takes the connection and never says a word: over https, where every http address
// is upgraded, its handshake never completes. The time-out bounds the whole of it.
TEST(HostileFileServer, ASilentServerTimesOutInTime) {
  const nexo::test::TcpSocket listener = nexo::test::TcpSocket::Listen();
  TempDir dir;
  // No CA file is needed, as the handshake never gets as far as a certificate.
  const auto operation = Operation("http://127.0.0.1:" + std::to_string(listener.port()) + "/f.bin",
                                   dir.File("f.bin"), 0);
  // One second is enough here, since no handshake has to succeed within it.
  operation->timeOut = 1;
  const Outcome outcome = RunToEnd(operation);
  EXPECT_FALSE(outcome.success);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, BellisDownloadError::kTimedOut);
  EXPECT_EQ(outcome.response_type, BellisDownloadOperation::kTimedOutType);
}

// A server that answers and then sends its body a byte at a time, two a second, for ever: each
// stretch of that is too slow to count as the body arriving, so the time-out ends it too.
TEST(HostileFileServer, ABodyThatDripsForEverFailsInTime) {
  using nexo::test::RawAnswer;
  using nexo::test::RawServer;
  RawServer server(
      [](int, const nexo::test::RawRequest&) {
        // At two bytes a second the announced million would take 500,000 seconds, nearly six days,
        // so only the time limit can end this.
        return RawAnswer{.bytes = nexo::test::RawHead(200, {{"Content-Length", "1000000"}}),
                         .drip = 500ms};
      },
      RawServer::Scheme::kHttps);
  platform::SetHttpCaFile(server.CaFile());
  TempDir dir;
  const std::string file = dir.File("f.bin");
  const auto operation = Operation(server.Url("/f.bin"), file, 0);
  // Long enough for a handshake on a loaded machine.
  operation->timeOut = 5;
  const Outcome outcome = RunToEnd(operation);
  platform::SetHttpCaFile("");
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.response_type, BellisDownloadOperation::kFailed);
  ASSERT_TRUE(outcome.error);
  // The head had arrived, so this is a transport error and not kTimedOut as with the silent
  // server.
  EXPECT_EQ(outcome.error->code, BellisDownloadError::kTransport);
  // There was no file before, and the few bytes received must not become one.
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace bellis
