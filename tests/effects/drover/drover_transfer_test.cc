// Downloads against a loopback server: cuts and resumption across a restart, integrity checks,
// refused answers, retries and the limit of three transfers.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "effects/drover/drover_download_manager.h"
#include "effects/drover/drover_log.h"
#include "effects/drover/drover_manager.h"
#include "effects/drover/drover_utils.h"
#include "platform/http_client.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/wait.h"
#include "zip_writer.h"

namespace drover {
namespace {

namespace fs = std::filesystem;
using nexo::test::HttpServer;
using nexo::test::ReadText;
using nexo::test::TempDir;
using nexo::test::WaitUntil;
using Status = DroverDownloadTaskStatus;

// Repeatable noise: the same size and seed give the same bytes, so a test can rebuild or compare a
// body, and another seed gives other bytes. The arithmetic wraps at 32 bits, and the top byte is
// taken because the low bits of such a generator repeat after short periods.
std::string Blob(size_t size, int seed) {
  std::string data(size, '\0');
  uint32_t state = static_cast<uint32_t>(seed) * 2654435761u + 1;
  for (auto& byte : data) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return data;
}

// Decimal text, the form in which Origin sends its checksum header and Crc64OfFile gives its
// result.
std::string Crc64Text(const std::string& data) {
  return std::to_string(DroverCrc64(0, data.data(), data.size()));
}

// Retry waits pass at once and are recorded.
class FakeClock {
 public:
  // The clock is process-wide and both functions keep this pointer, so the object must outlive the
  // transfers that read the time or wait. Tests therefore declare it ahead of their Downloader,
  // which is then destroyed first.
  FakeClock() {
    SetDroverClock({.now_ms = [this] { return now_.load(); },
                    .sleep_ms =
                        [this](int64_t ms) {
                          // A wait moves the time forward by its own length, so code that compares
                          // times sees the wait as having passed.
                          now_ += ms;
                          const std::lock_guard lock(mutex_);
                          waits_.push_back(ms);
                        }});
  }
  ~FakeClock() { SetDroverClock({}); }
  std::vector<int64_t> waits() const {
    const std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  // 2026-12-10 17:42:48 UTC. It moves only through sleep_ms, so a test without retries sees this
  // one second throughout and can predict names that carry a time stamp.
  std::atomic<int64_t> now_ = 1'796'924'568'000;
  mutable std::mutex mutex_;
  std::vector<int64_t> waits_;
};

// The reports one requester receives.
struct Reports {
  std::mutex mutex;
  std::vector<std::pair<Status, std::string>> seen;

  DroverStatusCallback Callback() {
    // The function refers to this object and may run on another thread, hence the lock. The
    // Reports must stay at one address for as long as a transfer can still report to it.
    return [this](const auto&, Status status, uint32_t, uint32_t, const std::string& message) {
      const std::lock_guard lock(mutex);
      seen.emplace_back(status, message);
    };
  }
  int Count(Status status) {
    const std::lock_guard lock(mutex);
    return static_cast<int>(
        std::ranges::count(seen, status, &std::pair<Status, std::string>::first));
  }
  // True from the first final report on. Tests wait for this and then count, so a second final
  // report would show up as a count of 2 where 1 is expected.
  bool Ended() { return Count(Status::Completed) + Count(Status::Failed) > 0; }
  std::string LastMessage() {
    const std::lock_guard lock(mutex);
    return seen.empty() ? "" : seen.back().second;
  }
};

// A manager over root/record and root/resource, that waits for its transfers before it goes.
struct Downloader {
  explicit Downloader(const TempDir& root)
      : record(root.File("record")), resource(root.File("resource")) {
    manager.Init(record, resource);
  }
  // A transfer still running would go on using the clock, server and directory of its test.
  // Waiting here lets it end while those, declared earlier, still exist.
  ~Downloader() {
    EXPECT_TRUE(WaitUntil([&] { return manager.Idle(); }));
  }
  std::shared_ptr<DroverDownloadTaskBean> Get(const std::string& url, Reports& reports) {
    return manager.Download({.url = url}, reports.Callback());
  }

  std::string record;
  std::string resource;
  DroverDownloadManager manager;
};

// An object store: ranges guarded by the entity tag, and the CRC-64 of the whole object.
struct Origin {
  std::string data;
  std::string etag = "\"v1\"";
  std::string crc;
  std::optional<size_t> cut_first_after;  // The first whole answer is cut there.
  std::optional<int> ranged_answer;       // 412 or 200 in place of 206.
  // A 206 of this "Content-Range" and body in place of the range asked for.
  std::optional<std::pair<std::string, std::string>> other_range;
  std::atomic<int> whole_answers = 0;

  // Answers as an object store does. A request with a range gets 412 if its If-Match is not the
  // present tag, else a 206 from the asked offset to the end. With ranged_answer at 200 the range
  // is ignored and the request falls through to the whole body.
  HttpServer::Reply Serve(const HttpServer::Request& request) {
    std::vector<std::pair<std::string, std::string>> headers = {{"ETag", etag},
                                                                {"x-cbs-hash-crc64ecma", crc}};
    const auto range = request.headers.find("Range");
    if (range != request.headers.end() && ranged_answer != 200) {
      if (ranged_answer == 412 || request.headers.at("If-Match") != etag) return {.status = 412};
      // Drops the six characters "bytes=": from "bytes=400000-" stoul reads 400000 and stops at
      // the dash.
      const size_t from = std::stoul(range->second.substr(6));
      if (other_range) {
        headers.emplace_back("Content-Range", other_range->first);
        return {.status = 206, .body = other_range->second, .headers = headers};
      }
      headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                std::to_string(data.size() - 1) + "/" +
                                                std::to_string(data.size()));
      return {.status = 206, .body = data.substr(from), .headers = headers};
    }
    HttpServer::Reply reply{.status = 200, .body = data, .headers = headers};
    // Only whole answers are counted, so a refused range does not use up the cut, and the second
    // whole answer is complete.
    if (whole_answers++ == 0) reply.cut_after = cut_first_after;
    return reply;
  }
};

// A connector that gives the same answer to every request: its status, what each read returns,
// and its error text.
class CannedConnector final : public AbstractNetworkConnector {
 public:
  CannedConnector(int status, int read, std::string error)
      : status_(status), read_(read), error_(std::move(error)) {}
  void SetConnectTimeout(unsigned) override {}
  void SetReadTimeout(unsigned) override {}
  void SetHeader(const std::string&, const std::string&) override {}
  std::string GetHeader(const std::string&) override { return {}; }
  void Connect(bool) override {}
  int GetResponseCode() override { return status_; }
  // The buffer is left untouched; the fixed result is all a caller gets. Offline returns -1 for a
  // failed read and SilentRefusal 0 for an empty body.
  int Read(char*, unsigned) override { return read_; }
  std::string GetLastError() override { return error_; }
  void Release() override {}

 private:
  const int status_;
  const int read_;
  const std::string error_;
};

// Answers for a connector that cannot reach the network, as after a restart without one.
std::shared_ptr<AbstractNetworkConnector> Offline() {
  return std::make_shared<CannedConnector>(400, -1, "offline");
}

// A transfer cut at 400,000 of 1,300,000 bytes must leave enough on disk, the partial file and its
// record, for another manager over the same directories to fetch only the remaining 900,000 bytes.
TEST(DroverTransfer, ResumesACutTransferAfterARestart) {
  FakeClock clock;
  TempDir root;
  Origin origin{.data = Blob(1'300'000, 1), .cut_first_after = 400'000};
  origin.crc = Crc64Text(origin.data);
  HttpServer server([&](const auto& request) { return origin.Serve(request); });
  const std::string url = server.Url("/models/pack.bin?sig=1");

  {
    // The first run: the answer is cut, and the network goes before any retry gets through.
    std::atomic<int> made = 0;
    // The first connector is the real one and gets the cut answer; later ones never reach the
    // server. The factory is process-wide and refers to made, so the default is put back before
    // this block ends.
    DroverDownloadTaskRunnable::SetConnectorFactory(
        [&](const std::string& u) -> std::shared_ptr<AbstractNetworkConnector> {
          if (made++ == 0) return std::make_shared<NetworkConnectorApple>(u);
          return Offline();
        });
    Downloader first(root);
    Reports reports;
    first.Get(url, reports);
    ASSERT_TRUE(WaitUntil([&] { return reports.Ended(); }));
    EXPECT_EQ(reports.Count(Status::Failed), 1);
    EXPECT_EQ(reports.LastMessage(), "offline");
    DroverDownloadTaskRunnable::SetConnectorFactory({});
  }
  const std::string file = root.File("resource/pack.bin");
  EXPECT_EQ(fs::file_size(file), 400'000u);
  // The record is named by the MD5 of the full URL, query included, while the file takes its name
  // from the path alone.
  const std::string record = ReadText(root.File("record/.progress_re/" + Md5Hex(url)));
  EXPECT_NE(record.find(R"("downloadSize":400000,"totalSize":1300000)"), std::string::npos)
      << record;

  // The next run asks again and fetches only the rest.
  Downloader second(root);
  Reports reports;
  second.Get(url, reports);
  ASSERT_TRUE(WaitUntil([&] { return reports.Ended(); }));
  EXPECT_EQ(reports.Count(Status::Completed), 1) << reports.LastMessage();
  EXPECT_TRUE(ReadText(file) == origin.data);
  const auto requests = server.Requests();
  // Offline attempts leave no trace at the server, so the second request it saw is the first one
  // of the second manager.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].headers.at("Range"), "bytes=400000-");
  // The tag came with the first run's answer. Sending it back guards against joining the halves of
  // two different objects.
  EXPECT_EQ(requests[1].headers.at("If-Match"), origin.etag);
  // On completion the record under .progress_re gives way to one under .complete_re with the same
  // name.
  EXPECT_TRUE(fs::exists(root.File("record/.complete_re/" + Md5Hex(url))));
  EXPECT_FALSE(fs::exists(root.File("record/.progress_re/" + Md5Hex(url))));
}

// A 412 (the entity changed) is refused and the next try starts from the first byte; a 200 is the
// server ignoring the range, and its whole body is taken in place of the partial file at once.
TEST(DroverTransfer, RefusedResumeStartsOverFromTheFirstByte) {
  for (const int refusal : {412, 200}) {
    SCOPED_TRACE(refusal);
    const bool taken = refusal == 200;
    FakeClock clock;
    TempDir root;
    Origin origin{.data = Blob(100'000, 2), .cut_first_after = 30'000, .ranged_answer = refusal};
    origin.crc = Crc64Text(origin.data);
    HttpServer server([&](const auto& request) { return origin.Serve(request); });
    Downloader downloader(root);
    Reports reports;
    downloader.Get(server.Url("/a.bin"), reports);
    ASSERT_TRUE(WaitUntil([&] { return reports.Ended(); }));
    EXPECT_EQ(reports.Count(Status::Completed), 1) << reports.LastMessage();
    EXPECT_TRUE(ReadText(root.File("resource/a.bin")) == origin.data);
    const auto requests = server.Requests();
    // With 412 there are three requests: the whole answer cut at 30,000, the refused range, and a
    // new whole one. With 200 the second request already brings all 100,000 bytes, since only the
    // first whole answer is cut.
    ASSERT_EQ(requests.size(), taken ? 2u : 3u);
    EXPECT_FALSE(requests[0].headers.contains("Range"));
    EXPECT_EQ(requests[1].headers.at("Range"), "bytes=30000-");
    if (!taken) {
      EXPECT_FALSE(requests[2].headers.contains("Range"));
    }
  }
}

// A 206 whose "Content-Range" starts past or before the partial file's end, or belongs to a file of
// another length, holds bytes that do not follow the file: with no checksum to catch them they
// made a file that is neither. Such a resume starts over as a refused one does.
TEST(DroverTransfer, ARangeThatDoesNotFollowThePartialFileStartsOver) {
  // Each range spans 70,000 bytes, for instance 98999 - 29000 + 1, just what is lacking after
  // 30,000. The body's length therefore gives nothing away, and only the start or the total tells
  // a wrong range. A total of "*" means the length is unknown, which is no contradiction.
  const struct {
    const char* range;
    bool followed;
  } cases[] = {{"bytes 30000-99999/100000", true},
               {"bytes 30000-99999/*", true},
               {"bytes 0-69999/100000", false},
               {"bytes 29000-98999/100000", false},
               {"bytes 30000-99999/120000", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    FakeClock clock;
    TempDir root;
    Origin origin{.data = Blob(100'000, 7), .cut_first_after = 30'000};
    // No checksum: the range's own words are all there is to go by.
    origin.other_range.emplace(c.range, c.followed ? origin.data.substr(30'000) : Blob(70'000, 8));
    HttpServer server([&](const auto& request) { return origin.Serve(request); });
    Downloader downloader(root);
    Reports reports;
    downloader.Get(server.Url("/r.bin"), reports);
    ASSERT_TRUE(WaitUntil([&] { return reports.Ended(); }));
    EXPECT_EQ(reports.Count(Status::Completed), 1) << reports.LastMessage();
    EXPECT_TRUE(ReadText(root.File("resource/r.bin")) == origin.data);
    const auto requests = server.Requests();
    // A range that is accepted ends the transfer on the second request; one that is not costs a
    // third, whole request without a range.
    ASSERT_EQ(requests.size(), c.followed ? 2u : 3u);
    EXPECT_EQ(requests[1].headers.at("Range"), "bytes=30000-");
    if (!c.followed) {
      EXPECT_FALSE(requests[2].headers.contains("Range"));
    }
  }
}

TEST(DroverTransfer, WrongChecksumRetriesWholeFilesThenFails) {
  FakeClock clock;
  TempDir root;
  // The body arrives complete on each attempt, but its CRC never matches this text, so the
  // checksum is the only reason to fail.
  Origin origin{.data = Blob(10'000, 3), .crc = "12345"};
  HttpServer server([&](const auto& request) { return origin.Serve(request); });
  Downloader downloader(root);
  Reports reports;
  downloader.Get(server.Url("/c.bin"), reports);
  ASSERT_TRUE(WaitUntil([&] { return reports.Ended(); }));
  EXPECT_EQ(reports.Count(Status::Failed), 1);
  EXPECT_EQ(reports.Count(Status::Completed), 0);
  EXPECT_EQ(reports.LastMessage(), "drover checksum error");
  // The last attempt's file, which failed its checksum too, is not left where a downloaded
  // file would be.
  EXPECT_FALSE(fs::exists(root.File("resource/c.bin")));
  const auto requests = server.Requests();
  EXPECT_EQ(requests.size(), 6u);
  // A file that failed its checksum is not resumed: no offset in it can be relied on, so each
  // attempt asks for the whole body.
  for (const auto& request : requests) EXPECT_FALSE(request.headers.contains("Range"));
  // Six attempts have five waits between them, 60 seconds in all on the fake clock. Nothing is
  // waited for after the last attempt.
  EXPECT_EQ(clock.waits(), (std::vector<int64_t>{5000, 5000, 10000, 10000, 30000}));
}

// A refused answer with no text of its own.
std::shared_ptr<AbstractNetworkConnector> SilentRefusal() {
  return std::make_shared<CannedConnector>(404, 0, "");
}

// A 404 is retried like other failures, and the last error text reaches the requester. Where the
// connector has no text, a general one takes its place, so a failure report is never blank here.
TEST(DroverTransfer, RefusedAnswersFailWithTheirText) {
  for (const bool textless : {false, true}) {
    SCOPED_TRACE(textless);
    FakeClock clock;
    TempDir root;
    HttpServer server([&](const auto&) { return HttpServer::Reply{.status = 404}; });
    std::atomic<int> made = 0;
    if (textless) {
      DroverDownloadTaskRunnable::SetConnectorFactory([&](const std::string&) {
        ++made;
        return SilentRefusal();
      });
    }
    Downloader downloader(root);
    Reports reports;
    downloader.Get(server.Url("/missing.zip"), reports);
    ASSERT_TRUE(WaitUntil([&] { return reports.Ended(); }));
    EXPECT_EQ(reports.Count(Status::Failed), 1);
    EXPECT_EQ(reports.Count(Status::Completed), 0);
    EXPECT_EQ(reports.LastMessage(), textless ? "drover unknown error" : "Not Found");
    // Only one of the two terms counts in each round: the real connector reaches the server and
    // leaves made at 0, while the canned one raises made and never reaches the server. Either way
    // there are six attempts.
    EXPECT_EQ(server.Requests().size() + made, 6u);
    // The factory's function refers to made, a local of this round. The manager has to be idle
    // before the default is put back and that local goes.
    ASSERT_TRUE(WaitUntil([&] { return downloader.manager.Idle(); }));
    DroverDownloadTaskRunnable::SetConnectorFactory({});
  }
}

// A whole answer of a fixed body under a given "Content-Length", that counts the reads it serves.
class LengthConnector final : public AbstractNetworkConnector {
 public:
  LengthConnector(std::string length, std::string body, std::atomic<int>& reads)
      : length_(std::move(length)), body_(std::move(body)), reads_(reads) {}
  void SetConnectTimeout(unsigned) override {}
  void SetReadTimeout(unsigned) override {}
  void SetHeader(const std::string&, const std::string&) override {}
  // Other headers read as absent, so no checksum or tag plays a part and the length alone decides
  // the outcome.
  std::string GetHeader(const std::string& name) override {
    return name == "Content-Length" ? length_ : std::string();
  }
  void Connect(bool) override {}
  int GetResponseCode() override { return 200; }
  int Read(char* buffer, unsigned length) override {
    // At most 1000 bytes a call, so a body of 5000 takes five reads. position_ never passes the
    // end of the body, so the subtraction cannot wrap; at the end n is 0, which is not counted in
    // reads_.
    const size_t n = std::min<size_t>({length, body_.size() - position_, 1000});
    std::copy_n(body_.data() + position_, n, buffer);
    position_ += n;
    if (n > 0) ++reads_;
    return static_cast<int>(n);
  }
  std::string GetLastError() override { return {}; }
  void Release() override {}

 private:
  const std::string length_;
  const std::string body_;
  std::atomic<int>& reads_;
  size_t position_ = 0;
};

// A length that is not a number of bytes lets no byte of the body through, as a missing one does;
// only a length that holds the body completes.
TEST(DroverTransfer, ALengthThatIsNoNumberOfBytesLetsNoBodyThrough) {
  const std::string body = Blob(5000, 9);
  const struct {
    const char* length;
    bool completes;
  } cases[] = {{"5000", true}, {"-1", false},   {"-4096", false},
               {"", false},    {"many", false}, {"4294967295", false}};
  // The numeric cases cover negative values and 4294967295, the largest 32-bit value, which would
  // pass for a huge unsigned length if it were simply converted. An empty text plays the missing
  // header.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    FakeClock clock;
    TempDir root;
    std::atomic<int> reads = 0;
    DroverDownloadTaskRunnable::SetConnectorFactory([&](const std::string&) {
      // A new connector starts at the first byte, so the counter lives in the test and adds up the
      // reads over all attempts.
      return std::make_shared<LengthConnector>(c.length, body, reads);
    });
    Downloader downloader(root);
    Reports reports;
    std::mutex totals_mutex;
    std::set<uint32_t> totals;
    downloader.manager.Download(
        {.url = "http://127.0.0.1:9/length.zip"},
        [&](const auto&, Status status, uint32_t, uint32_t total, const std::string& message) {
          {
            // The lock covers only the set and is released before the call below, which takes the
            // lock of Reports. Only Connected reports are looked at, as they carry the total the
            // transfer derived from the header.
            const std::lock_guard lock(totals_mutex);
            if (status == Status::Connected) totals.insert(total);
          }
          reports.Callback()(nullptr, status, 0, total, message);
        });
    ASSERT_TRUE(WaitUntil([&] { return reports.Ended(); }));
    ASSERT_TRUE(WaitUntil([&] { return downloader.manager.Idle(); }));
    DroverDownloadTaskRunnable::SetConnectorFactory({});
    EXPECT_EQ(reports.Count(Status::Completed), c.completes ? 1 : 0);
    if (c.completes) {
      // Five pieces of 1000 bytes; the final read of 0 bytes is left out of the count.
      EXPECT_EQ(reads, 5);
      EXPECT_EQ(totals, std::set<uint32_t>{5000});
      continue;
    }
    EXPECT_EQ(reports.LastMessage(), "drover unknown error");
    // Each attempt stops at its first piece, which reaches neither the disk nor a report.
    EXPECT_EQ(reports.Count(Status::Downloading), 0);
    // One piece read for each connection made: the attempt ends on the first bytes it gets and
    // does not drain the body.
    EXPECT_EQ(reads, reports.Count(Status::Connected));
    // A length that was turned down is reported as total 0, never as a wrapped number.
    EXPECT_EQ(totals, std::set<uint32_t>{0});
  }
}

// An object served in pieces of 1000 bytes, whose resumes are answered with the range asked for.
class ResumingConnector final : public AbstractNetworkConnector {
 public:
  explicit ResumingConnector(std::string body) : body_(std::move(body)) {}
  void SetConnectTimeout(unsigned) override {}
  void SetReadTimeout(unsigned) override {}
  void SetHeader(const std::string& name, const std::string& value) override {
    // The range sets where reading starts, so it has to arrive before the status, the headers or
    // the body are asked for.
    if (name == "Range") position_ = std::stoul(value.substr(6));
  }
  std::string GetHeader(const std::string& name) override {
    // Status and headers are worked out from position_, which Read moves, so they describe the
    // answer only until the first Read. Resumed at 4096 of 5000 bytes, the length is 904 and the
    // range "bytes 4096-4999/5000".
    if (name == "Content-Length") return std::to_string(body_.size() - position_);
    if (name != "Content-Range" || position_ == 0) return {};
    return "bytes " + std::to_string(position_) + "-" + std::to_string(body_.size() - 1) + "/" +
           std::to_string(body_.size());
  }
  void Connect(bool) override {}
  int GetResponseCode() override { return position_ == 0 ? 200 : 206; }
  int Read(char* buffer, unsigned length) override {
    const size_t n = std::min<size_t>({length, body_.size() - position_, 1000});
    std::copy_n(body_.data() + position_, n, buffer);
    position_ += n;
    return static_cast<int>(n);
  }
  std::string GetLastError() override { return {}; }
  void Release() override {}

 private:
  const std::string body_;
  size_t position_ = 0;
};

// A disk that fills while the last pieces wait in the stream's buffer: the bytes that never reach
// the file fail the transfer, where a file cut short was reported complete. What did reach it
// stays, for a later resume.
TEST(DroverTransfer, AFileThatTheDiskCannotHoldFails) {
  const std::string body = Blob(5000, 4);
  FakeClock clock;
  TempDir root;
  DroverDownloadTaskRunnable::SetConnectorFactory(
      [&](const std::string&) { return std::make_shared<ResumingConnector>(body); });
  // A write past the limit fails with EFBIG (as on a full disk), once its signal is ignored.
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // The default action of SIGXFSZ ends the process, so it has to be ignored before the limit is
  // lowered. A write past the limit then returns an error instead.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old_limit;
  // Only the soft limit drops. The hard one stays, so an ordinary process may raise the soft limit
  // again afterwards.
  limit.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  // Limit and handler hold for the whole process, and an ASSERT_ leaves the test at once. A
  // destructor puts both back on each way out, so later tests can write larger files.
  struct Restore {
    rlimit limit;
    decltype(old_handler) handler;
    ~Restore() {
      setrlimit(RLIMIT_FSIZE, &limit);
      std::signal(SIGXFSZ, handler);
    }
  } restore{old_limit, old_handler};
  // Kept outside the block so that the target's path can still be asked for once the downloader is
  // gone.
  std::shared_ptr<DroverDownloadTaskBean> task;
  {
    Downloader downloader(root);
    Reports reports;
    task = downloader.Get("http://127.0.0.1:9/full.zip", reports);
    ASSERT_TRUE(WaitUntil([&] { return reports.Ended(); }));
    ASSERT_TRUE(WaitUntil([&] { return downloader.manager.Idle(); }));
    EXPECT_EQ(reports.Count(Status::Completed), 0);
    EXPECT_EQ(reports.Count(Status::Failed), 1);
    EXPECT_EQ(reports.LastMessage(), "drover write file error");
  }
  DroverDownloadTaskRunnable::SetConnectorFactory({});
  // 4096 of the 5000 bytes fit. Failed resumes neither add to that part nor remove it.
  EXPECT_EQ(ReadText(task->TargetFile()), body.substr(0, 4096));
}

// The server holds each answer back until the gate opens, so transfers pile up and their number
// can be counted while a fourth one waits.
TEST(DroverTransfer, RunsAtMostThreeAtOnce) {
  FakeClock clock;
  TempDir root;
  std::atomic<int> in_flight = 0;
  std::atomic<int> most = 0;
  std::atomic<bool> open = false;
  HttpServer server([&](const auto& request) {
    const int now = ++in_flight;
    // Raises most to now unless another thread has already stored more. A failed exchange reloads
    // seen, so the loop ends as soon as seen is no longer below now.
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    const bool opened = WaitUntil([&] { return open.load(); });
    EXPECT_TRUE(opened);
    // Counted down before the answer goes out. The fourth transfer starts after one of the first
    // three ends, so counting down later could show four at once when there were only three.
    --in_flight;
    return HttpServer::Reply{.status = 200, .body = request.path};
  });
  // Opens the gate even when an ASSERT_ leaves the test early, and does so before the server,
  // declared earlier, is destroyed.
  struct OpenAtExit {
    std::atomic<bool>& open;
    ~OpenAtExit() { open = true; }
  } open_at_exit{open};

  Downloader downloader(root);
  // Callbacks point at each Reports, so these are allocated one by one: growing the vector moves
  // the pointers but not the objects.
  std::vector<std::unique_ptr<Reports>> reports;
  std::vector<std::shared_ptr<DroverDownloadTaskBean>> tasks;
  for (int i = 0; i < 4; ++i) {
    reports.push_back(std::make_unique<Reports>());
    tasks.push_back(downloader.Get(server.Url("/f" + std::to_string(i)), *reports.back()));
  }
  ASSERT_TRUE(WaitUntil([&] { return in_flight == 3; }));
  EXPECT_EQ(downloader.manager.RunningCount(), 3u);
  // The fourth has been accepted and has its task, but stays pending until a place is free.
  EXPECT_EQ(tasks[3]->taskStatus, Status::Pending);
  open = true;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(WaitUntil([&] { return reports[i]->Ended(); }));
    EXPECT_EQ(reports[i]->Count(Status::Completed), 1);
    // Each body is the path that was asked for, so a file shows that it got its own answer and not
    // that of a neighbour.
    EXPECT_EQ(ReadText(root.File("resource/f" + std::to_string(i))), "/f" + std::to_string(i));
  }
  // Read at the end, so it also covers the moment when the fourth transfer took over a free place.
  EXPECT_EQ(most, 3);
}

TEST(DroverTransfer, ASecondRequestJoinsTheRunningTransfer) {
  FakeClock clock;
  TempDir root;
  std::atomic<bool> open = false;
  HttpServer server([&](const auto&) {
    const bool opened = WaitUntil([&] { return open.load(); });
    EXPECT_TRUE(opened);
    return HttpServer::Reply{.status = 200, .body = "shared"};
  });
  struct OpenAtExit {
    std::atomic<bool>& open;
    ~OpenAtExit() { open = true; }
  } open_at_exit{open};
  Downloader downloader(root);
  Reports first;
  Reports second;
  const auto task = downloader.Get(server.Url("/s"), first);
  // The gate is still closed, so once the request has arrived the transfer is certain to be
  // running when the second caller asks for the same URL.
  ASSERT_TRUE(WaitUntil([&] { return server.Requests().size() == 1; }));
  // The same task object comes back. Both callers then get their own Completed report from a
  // single request to the server.
  EXPECT_EQ(downloader.Get(server.Url("/s"), second), task);
  open = true;
  ASSERT_TRUE(WaitUntil([&] { return first.Ended() && second.Ended(); }));
  EXPECT_EQ(first.Count(Status::Completed), 1);
  EXPECT_EQ(second.Count(Status::Completed), 1);
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(NetworkConnector, ServesTheBodyInPiecesAndNamesRefusals) {
  HttpServer server([](const HttpServer::Request& request) {
    if (request.path == "/missing") return HttpServer::Reply{.status = 404};
    return HttpServer::Reply{.status = 206,
                             .body = std::string(1'000'000, 'z'),
                             .headers = {{"Content-Range", "bytes 0-999999/1000000"}}};
  });
  NetworkConnectorApple connector(server.Url("/body"));
  connector.SetHeader("Range", "bytes=0-");
  connector.Connect(true);
  EXPECT_EQ(connector.GetResponseCode(), 206);
  EXPECT_EQ(connector.GetLastError(), "");
  EXPECT_EQ(connector.GetHeader("Content-Range"), "bytes 0-999999/1000000");
  // Header names are matched without regard to case, as HTTP requires.
  EXPECT_EQ(connector.GetHeader("content-length"), "1000000");
  std::vector<char> buffer(DroverDownloadTaskRunnable::kReadBufferBytes);
  // A read goes on until it has a full piece or the body ends: 524,288 + 475,712 = 1,000,000.
  // After that, 0 marks the end, while -1 is kept for failure.
  EXPECT_EQ(connector.Read(buffer.data(), buffer.size()), 524'288);
  EXPECT_EQ(connector.Read(buffer.data(), buffer.size()), 475'712);
  EXPECT_EQ(connector.Read(buffer.data(), buffer.size()), 0);
  EXPECT_EQ(server.Requests().at(0).headers.at("Range"), "bytes=0-");

  NetworkConnectorApple missing(server.Url("/missing"));
  missing.Connect(true);
  EXPECT_EQ(missing.GetResponseCode(), 404);
  EXPECT_EQ(missing.GetLastError(), "Not Found");

  const struct {
    const char* url;
    const char* error;
  } refused[] = {{"", "request url is empty"},
                 {"file:///etc/passwd", "request url is invalid: file:///etc/passwd"},
                 {"http://host name/", "request url is invalid: http://host name/"}};
  // These URLs are turned down before anything is sent. The connector gives 400 as a status of its
  // own, with the reason as text, and reading from it fails.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.url);
    NetworkConnectorApple bad(c.url);
    bad.Connect(true);
    EXPECT_EQ(bad.GetResponseCode(), 400);
    EXPECT_EQ(bad.GetLastError(), c.error);
    EXPECT_EQ(bad.Read(buffer.data(), 10), -1);
  }

  // A redirect from https to plain http is refused in the client's words.
  HttpServer secure(
      [&](const HttpServer::Request&) {
        return HttpServer::Reply{.status = 302, .headers = {{"Location", server.Url("/body")}}};
      },
      HttpServer::Scheme::kHttps);
  // The client has to accept the https server's certificate, or the connection would fail before
  // any redirect was seen. The setting is not tied to one connector, so it is changed back right
  // after the call.
  platform::SetHttpCaFile(secure.CaFile());
  NetworkConnectorApple redirected(secure.Url("/down"));
  redirected.Connect(true);
  platform::SetHttpCaFile("");
  EXPECT_EQ(redirected.GetResponseCode(), 400);
  EXPECT_EQ(redirected.GetLastError(), "refused a redirect from https to another scheme");
  // The requests are /body and /missing from above. The redirect pointed at /body again, so a
  // third would mean that it had been followed.
  EXPECT_EQ(server.Requests().size(), 2u);
}

// Uses the real time, so only the shape of the stamp is checked: its length and two of its
// separators.
TEST(DroverLog, WritesWarningsAndAboveInItsFormat) {
  testing::internal::CaptureStderr();
  DroverLog({"drover_manager", 55, kDroverLogInfo}, "dropped %d", 1);
  DroverLog({"drover_manager", 55, kDroverLogError}, "DroverManager %s", "0.0.4");
  // A message of 300 characters has to come out whole, with its line end, and not be cut to a
  // fixed size.
  DroverLog({"drover_manager", 56, kDroverLogWarning}, "%s", std::string(300, 'w').c_str());
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  const size_t first = text.find(": E/DROVER [drover_manager:55] DroverManager 0.0.4\n");
  ASSERT_NE(first, std::string::npos) << text;
  // "2026-12-10 17:42:48.123" before it.
  ASSERT_EQ(first, 23u) << text;
  EXPECT_EQ(text[4], '-');
  EXPECT_EQ(text[19], '.');
  EXPECT_NE(text.find("W/DROVER [drover_manager:56] " + std::string(300, 'w') + "\n"),
            std::string::npos);
}

// What the facade hands to its callback.
struct Receiver : DroverCallback {
  std::mutex mutex;
  std::vector<std::vector<std::string>> finished;
  std::vector<std::string> failed;
  int progress = 0;

  void OnDownloadFinish(int, const std::string&, const std::string&, const std::string&,
                        const std::vector<std::string>& names) override {
    const std::lock_guard lock(mutex);
    finished.push_back(names);
  }
  void OnDownloadProgress(int, const std::string&, const std::string&, const std::string&, uint32_t,
                          uint32_t) override {
    const std::lock_guard lock(mutex);
    ++progress;
  }
  void OnDownloadFail(int, const std::string&, const std::string&, const std::string&,
                      const std::string& message) override {
    const std::lock_guard lock(mutex);
    failed.push_back(message);
  }
  // Finishes and failures together, so a wait for the next end does not hang on a download that
  // fails; which of the two it was is checked afterwards.
  size_t Ends() {
    const std::lock_guard lock(mutex);
    return finished.size() + failed.size();
  }
};

// Paths of regular files relative to root; directories show only through the files in them.
// Sorted, because directory iteration has no fixed order.
std::vector<std::string> Tree(const fs::path& root) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) paths.push_back(fs::relative(entry.path(), root).string());
  }
  std::ranges::sort(paths);
  return paths;
}

TEST(DroverManagerFacade, UnpacksFinishedArchivesAndRefusesHostileOnes) {
  FakeClock clock;
  TempDir root;
  TempDir source;
  test::WriteZip(source.File("good.zip"), {{"m/", ""}, {"m/w.bin", "weights"}});
  // Next to a harmless entry stands one that climbs out. From a directory beside the one for
  // good.zip, "../../x" would land in the root directory itself, where the listing at the end
  // would show it.
  test::WriteZip(source.File("evil.zip"), {{"ok", "1"}, {"../../x", "evil"}});
  HttpServer server([&](const auto& request) {
    return HttpServer::Reply{.status = 200, .body = ReadText(source.File(request.path.substr(1)))};
  });
  DroverManager& facade = DroverManager::GetInstance();
  facade.Init({.rootDir = root.path()});
  Receiver receiver;
  facade.SetCallback(&receiver);

  facade.DownloadResourceByUrl(server.Url("/good.zip"), true, "", "");
  // Downloads are taken one after another, so the entries of finished follow the order of the
  // calls.
  ASSERT_TRUE(WaitUntil([&] { return receiver.Ends() == 1; }));
  facade.DownloadResourceByUrl(server.Url("/evil.zip"), true, "", "");
  ASSERT_TRUE(WaitUntil([&] { return receiver.Ends() == 2; }));
  facade.DownloadResourceByUrl(server.Url("/good.zip?plain"), false, "", "plain.zip");
  ASSERT_TRUE(WaitUntil([&] { return receiver.Ends() == 3; }));
  // The facade is a single object that outlives this test, while receiver is a local. Transfers
  // have to be over before the callback is withdrawn and receiver goes.
  ASSERT_TRUE(WaitUntil([&] { return DroverDownloadManager::Get().Idle(); }));
  facade.SetCallback(nullptr);

  EXPECT_TRUE(receiver.failed.empty());
  ASSERT_EQ(receiver.finished.size(), 3u);
  // The archive's name without its extension, plus the fake clock's second, which stands still as
  // nothing is retried.
  EXPECT_EQ(receiver.finished[0], std::vector<std::string>{"good_2026_12_10T17_42_48Z"});
  // The download itself went well, so a finish is reported, but with no names, since nothing was
  // unpacked.
  EXPECT_TRUE(receiver.finished[1].empty());
  EXPECT_EQ(receiver.finished[2], std::vector<std::string>{"plain.zip"});
  EXPECT_GE(receiver.progress, 3);
  // The complete list of files: the entry "ok" of the refused archive is missing too, so it is all
  // or nothing. Both archives stay after unpacking, no progress record is left, and the two URLs
  // of good.zip have separate records because the query counts.
  std::vector<std::string> expected{"record/.complete_re/" + Md5Hex(server.Url("/evil.zip")),
                                    "record/.complete_re/" + Md5Hex(server.Url("/good.zip")),
                                    "record/.complete_re/" + Md5Hex(server.Url("/good.zip?plain")),
                                    "resource/evil.zip",
                                    "resource/good.zip",
                                    "resource/good_2026_12_10T17_42_48Z/m/w.bin",
                                    "resource/plain.zip"};
  std::ranges::sort(expected);
  EXPECT_EQ(Tree(root.path()), expected);
}

}  // namespace
}  // namespace drover
