#include "effects/materials/bellis_file_downloader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "effects/base/platform_utils.h"
#include "platform/http_client.h"
#include "support/files.h"
#include "support/http_server.h"

namespace bellis {
namespace {

namespace fs = std::filesystem;
using nexo::test::HttpServer;
using nexo::test::ReadText;
using nexo::test::TempDir;
using nexo::test::WriteText;
using namespace std::chrono_literals;

struct Outcome {
  bool success = false;
  std::optional<BellisDownloadError> error;
  int64_t response_type = -1;
};

// Runs the operation on the downloader's queue and waits for its completion.
Outcome RunToEnd(const std::shared_ptr<BellisDownloadOperation>& operation) {
  std::promise<Outcome> done;
  operation->completion = [&](bool success, BellisDownloadOperation& self, const auto& error) {
    done.set_value({success, error, self.responseType()});
  };
  BellisFileDownloader::sharedInstance().operationQueue().addOperation(operation);
  Outcome outcome = done.get_future().get();
  operation->waitUntilFinished();
  return outcome;
}

std::shared_ptr<BellisDownloadOperation> Operation(const std::string& url, const std::string& path,
                                                   int64_t cache) {
  auto operation = BellisDownloadOperation::operationWithURL(url, path, {});
  operation->cacheType = cache;
  return operation;
}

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

class FileDownload : public testing::Test {
 protected:
  FileDownload() { platform::SetHttpCaFile(server_.CaFile()); }
  ~FileDownload() override { platform::SetHttpCaFile(""); }

  // The local server is asked for over plain http; the operation goes over https.
  std::string Url(const std::string& path) { return "http://" + server_.Host() + path; }

  TempDir dir_;
  std::string last_modified_;
  int status_ = 200;
  HttpServer server_{[this](const HttpServer::Request& request) {
                       HttpServer::Reply reply{.status = status_,
                                               .body = "body of " + request.path};
                       if (!last_modified_.empty())
                         reply.headers = {{"Last-Modified", last_modified_}};
                       return reply;
                     },
                     HttpServer::Scheme::kHttps};
};

TEST_F(FileDownload, FetchesOverHttpsAndReportsProgress) {
  const auto operation = Operation(Url("/a.png"), dir_.File("sub/a.png"), 0);
  std::atomic<int64_t> received = 0;
  operation->progressBlock = [&](int64_t got, int64_t) { received = got; };
  const Outcome outcome = RunToEnd(operation);
  EXPECT_TRUE(outcome.success);
  EXPECT_EQ(outcome.response_type, BellisDownloadOperation::kFinished);
  EXPECT_EQ(ReadText(dir_.File("sub/a.png")), "body of /a.png");
  EXPECT_EQ(received, 14);
  EXPECT_EQ(operation->responseString(), "body of /a.png");
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(FileDownload, TimeCacheKeepsAFileForTwoDays) {
  const std::string file = dir_.File("c.png");
  for (const auto& [age, requests] : {std::pair{47h, 0u}, std::pair{49h, 1u}}) {
    SCOPED_TRACE(age.count());
    WriteText(file, "old");
    fs::last_write_time(file, fs::file_time_type::clock::now() - age);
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

  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(entry.path().string().ends_with(".temp")) << entry.path();
  }
}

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

}  // namespace
}  // namespace bellis
