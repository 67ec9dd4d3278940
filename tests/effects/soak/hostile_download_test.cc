// The downloader against servers that misbehave: they stall, cut, lie about lengths and
// checksums, answer a range with the whole file, and send archives that inflate past the cap.
// Each transfer must end as a failure or a whole, verified file, within the time limits, with
// its disk use bounded and nothing written outside its two folders.

#include <gtest/gtest.h>
#include <malloc.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "effects/drover/drover_download_manager.h"
#include "effects/drover/drover_download_task_runnable.h"
#include "effects/drover/drover_manager.h"
#include "effects/drover/drover_unzip.h"
#include "effects/drover/drover_utils.h"
#include "effects/drover/network_connector.h"
#include "effects/drover/raw_http_server.h"
#include "support/files.h"
#include "support/tcp_socket.h"
#include "support/wait.h"

namespace drover {
namespace {

namespace fs = std::filesystem;
using nexo::test::Blob;
using nexo::test::RawHead;
using nexo::test::RawServer;
using nexo::test::ReadText;
using Answer = nexo::test::RawAnswer;
using Request = nexo::test::RawRequest;
using nexo::test::TempDir;
using nexo::test::WaitUntil;
using Status = DroverDownloadTaskStatus;

// Seconds without a byte before a test's transfer gives up: short where a server falls silent on
// purpose, and where none does, long enough that only a hang meets it on a loaded machine.
constexpr unsigned kStallSeconds = 1;
constexpr unsigned kPatientStallSeconds = 60;

// An object store that tells the truth, for the answers a script does not spoil.
struct Object {
  std::string data = Blob(200'000);
  // The header carries the checksum as decimal text. `data` has to be declared first, because this
  // initializer reads it.
  std::string crc = std::to_string(DroverCrc64(0, data.data(), data.size()));

  Answer Honest(const Request& request) const {
    const size_t from = request.range_from.value_or(0);
    // substr() throws when the start lies beyond the end, so the start is clamped: a range from
    // 200,000 or later gets an empty body.
    const std::string body = data.substr(std::min(from, data.size()));
    std::vector<std::pair<std::string, std::string>> headers = {
        {"ETag", "\"v1\""},
        {"x-cbs-hash-crc64ecma", crc},
        {"Content-Length", std::to_string(body.size())}};
    // Without a range the whole object goes out as a plain 200, and the lines below apply to
    // resumed transfers only.
    if (!request.range_from) return {RawHead(200, headers) + body};
    // A range from 100,000 is answered with "bytes 100000-199999/200000" and a Content-Length of
    // 100,000. The checksum header still covers the whole object.
    headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                              std::to_string(data.size() - 1) + "/" +
                                              std::to_string(data.size()));
    return {RawHead(206, headers) + body};
  }
  // The whole object announced, half of it sent.
  Answer Half(bool hold) const {
    // 200,000 bytes are announced and 100,000 sent. With `hold` the connection then stays open and
    // silent; without it the answer is cut there.
    return {RawHead(200, {{"ETag", "\"v1\""},
                          {"x-cbs-hash-crc64ecma", crc},
                          {"Content-Length", std::to_string(data.size())}}) +
                data.substr(0, data.size() / 2),
            hold};
  }
};

// Retry waits pass at once; every transfer gives up after `stall_seconds` without a byte.
class Harness {
 public:
  explicit Harness(unsigned stall_seconds) {
    // Sleeping only moves this clock forward, so a retry wait returns at once and the time read
    // afterwards agrees with it. Both functions point into this object, which must therefore
    // outlive the transfers.
    SetDroverClock(
        {.now_ms = [this] { return now_.load(); }, .sleep_ms = [this](int64_t ms) { now_ += ms; }});
    // The factory applies to the whole process, so every connector made while this object lives
    // gets the limit, including those made for retries.
    DroverDownloadTaskRunnable::SetConnectorFactory([stall_seconds](const std::string& url) {
      auto connector = std::make_shared<NetworkConnectorApple>(url);
      connector->SetReadTimeout(stall_seconds);
      return connector;
    });
  }
  // Empty values take the two hooks out again, so nothing keeps pointing at this object. Tests
  // declare the harness before the manager so that it is destroyed after it.
  ~Harness() {
    DroverDownloadTaskRunnable::SetConnectorFactory({});
    SetDroverClock({});
  }

 private:
  // Atomic because transfers read and advance it from their own threads.
  std::atomic<int64_t> now_ = 1'796'924'568'000;
};

struct Outcome {
  std::mutex mutex;
  std::optional<Status> status;
  std::string message;

  DroverStatusCallback Callback() {
    // The callback points at this object, so an Outcome must outlive the manager's last report.
    return [this](const auto&, Status reported, uint32_t, uint32_t, const std::string& text) {
      // Progress reports are dropped; only a final status is stored, together with its text.
      if (reported != Status::Completed && reported != Status::Failed) return;
      const std::lock_guard lock(mutex);
      status = reported;
      message = text;
    };
  }
  bool Ended() {
    // Safe to poll while the transfer reports. The tests read the fields without the lock only
    // after the manager has gone idle as well.
    const std::lock_guard lock(mutex);
    return status.has_value();
  }
};

// Every file below `root` with its size.
std::vector<std::pair<std::string, uintmax_t>> Files(const fs::path& root) {
  std::vector<std::pair<std::string, uintmax_t>> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files.emplace_back(fs::relative(entry.path(), root).string(), entry.file_size());
    }
  }
  // A directory is walked in no particular order, so the list is sorted to be the same each time.
  std::ranges::sort(files);
  return files;
}

TEST(HostileServer, EveryTransferEndsBoundedAndInItsFolders) {
  const Object object;
  const size_t size = object.data.size();
  const std::string crc = object.crc;
  // After a first answer cut in half, a range is asked for.
  auto after_half = [&](std::function<Answer(const Request&)> ranged) {
    return [&object, ranged](int index, const Request& request) {
      // This answer stops after 100,000 bytes, which leaves the downloader with a part it can
      // resume from.
      if (index == 0) return object.Half(false);
      // If the downloader starts over instead of resuming, it gets the honest object, so the
      // spoiled answer is given to ranges only.
      return request.range_from ? ranged(request) : object.Honest(request);
    };
  };
  const struct Case {
    const char* what;
    RawServer::Script script;
    Status status;
    const char* message;   // Null: any text of the transport's.
    size_t announced = 0;  // When it announces less than the object: the most the disk may hold.
    bool falls_silent = false;  // Some answer stalls, which only the stall limit ends.
    int requests = 0;           // When set: the most requests it may take.
  } cases[] = {
      {"stalls before answering, every time",
       [](int, const Request&) {
         // No bytes at all and a connection held open: only the stall limit can end the attempt.
         return Answer{"", true};
       },
       Status::Failed, nullptr, 0, true},
      {"stalls before answering, once",
       [&](int index, const Request& request) {
         return index == 0 ? Answer{"", true} : object.Honest(request);
       },
       Status::Completed, "", 0, true},
      {"answers, then sends nothing, every time",
       [&](int, const Request&) {
         return Answer{RawHead(200, {{"Content-Length", std::to_string(size)}}), true};
       },
       Status::Failed, nullptr, 0, true},
      {"drips two bytes a second for ever",
       [&](int, const Request&) {
         // One byte every 500 ms never leaves a full second of silence, so a limit that waits for
         // silence alone would not end this. The expected timeout needs such a trickle to count as
         // a stall too.
         return Answer{.bytes = RawHead(200, {{"Content-Length", std::to_string(size)}}),
                       .drip = std::chrono::milliseconds(500)};
       },
       Status::Failed, "Timeout was reached", 0, true},
      {"stalls in the body once, then resumes",
       [&](int index, const Request& request) {
         return index == 0 ? object.Half(true) : object.Honest(request);
       },
       Status::Completed, "", 0, true},
      {"cuts every answer", [&](int, const Request&) { return object.Half(false); }, Status::Failed,
       "Transferred a partial file"},
      {"resets every answer in the body",
       [&](int, const Request&) {
         Answer half = object.Half(false);
         // The same half body, but the connection is reset instead of closed. The error text is
         // then the transport's own, so the case does not name one.
         half.reset = true;
         return half;
       },
       Status::Failed, nullptr},
      {"breaks a body of no announced length before its first byte",
       [](int, const Request&) {
         // A chunk must open with its size in hexadecimal, and "zz" is none, so the transfer
         // breaks before any content arrives.
         return Answer{RawHead(200, {{"Transfer-Encoding", "chunked"}}) + "zz\r\n"};
       },
       Status::Failed, nullptr},
      {"cuts once, then resumes",
       after_half([&](const Request& request) { return object.Honest(request); }),
       Status::Completed, ""},
      {"announces less than it sends",
       [&](int, const Request&) {
         // The client reads only the announced 199,900 bytes, whose checksum cannot match that of
         // all 200,000. The same figure is the most that may reach the disk.
         return Answer{RawHead(200, {{"x-cbs-hash-crc64ecma", crc},
                                     {"Content-Length", std::to_string(size - 100)}}) +
                       object.data};
       },
       Status::Failed, "drover checksum error", size - 100},
      {"sends a body without a length",
       [&](int, const Request&) {
         std::string chunked = RawHead(200, {{"Transfer-Encoding", "chunked"}});
         char length[16];
         // A chunk's size is written in hexadecimal: 200,000 becomes "30d40".
         std::snprintf(length, sizeof length, "%zx\r\n", size);
         // The chunked body is complete and well formed, yet the case expects a failure, because
         // the downloader does not accept a body whose size was never announced.
         return Answer{chunked + length + object.data + "\r\n0\r\n\r\n"};
       },
       Status::Failed, "drover unknown error"},
      {"lies about the checksum",
       [&](int, const Request&) {
         // Length and content are right and only the checksum header is wrong, so nothing but the
         // comparison of checksums can catch it.
         return Answer{RawHead(200, {{"x-cbs-hash-crc64ecma", "12345"},
                                     {"Content-Length", std::to_string(size)}}) +
                       object.data};
       },
       Status::Failed, "drover checksum error"},
      {"lies about the checksum once",
       [&](int index, const Request& request) {
         // From the second request on the answers are true, so a mismatch must lead to a retry and
         // not to an immediate failure.
         if (index > 0) return object.Honest(request);
         return Answer{RawHead(200, {{"x-cbs-hash-crc64ecma", "12345"},
                                     {"Content-Length", std::to_string(size)}}) +
                       object.data};
       },
       Status::Completed, ""},
      {"answers 200 to a range",
       after_half([&](const Request&) { return object.Honest(Request{}); }), Status::Completed, "",
       0, false, 2},
      {"answers a range with more than is left", after_half([&](const Request& request) {
         // After the half answer, the range header promises the last 100,000 bytes, but the length
         // and the body are those of the whole object. Appending them would give a file of 300,000
         // bytes.
         return Answer{RawHead(206, {{"Content-Range",
                                      "bytes " + std::to_string(*request.range_from) + "-" +
                                          std::to_string(size - 1) + "/" + std::to_string(size)},
                                     {"Content-Length", std::to_string(size)}}) +
                       object.data};
       }),
       Status::Failed, "drover unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases without a silent answer get the long limit, so a slow machine does not turn them into
    // timeouts with the wrong message.
    Harness harness(c.falls_silent ? kStallSeconds : kPatientStallSeconds);
    // A fresh folder for each case keeps one case's record or partial file from being resumed by
    // the next.
    TempDir root;
    RawServer server(c.script);
    Outcome outcome;
    {
      // The inner scope ends the manager before the folder is inspected, and before the outcome,
      // the server and the harness that it uses go away.
      DroverDownloadManager manager;
      manager.Init(root.File("record"), root.File("resource"));
      manager.Download({.url = server.Url("/pack.bin")}, outcome.Callback());
      ASSERT_TRUE(WaitUntil([&] { return outcome.Ended(); }));
      // The requester can hear of the end before the transfer has finished its own work, so the
      // manager must be idle too before its files are judged.
      ASSERT_TRUE(WaitUntil([&] { return manager.Idle(); }));
    }
    EXPECT_EQ(outcome.status, c.status) << outcome.message;
    if (c.message != nullptr) {
      EXPECT_EQ(outcome.message, c.message);
    } else {
      EXPECT_FALSE(outcome.message.empty());
      // A case without a fixed text still has to report a specific cause, so the catch-all message
      // is ruled out.
      EXPECT_NE(outcome.message, "drover unknown error");
    }
    // One first try and at most five retries.
    EXPECT_LE(server.Requests(), c.requests != 0 ? c.requests : 6);
    // The record, and at most one file that never outgrows the object.
    for (const auto& [path, bytes] : Files(root.path())) {
      SCOPED_TRACE(path);
      EXPECT_TRUE(path.starts_with("record/") || path == "resource/pack.bin");
      if (path == "resource/pack.bin") {
        // The bound holds for failed cases as well: whatever a spoiled transfer leaves behind may
        // not exceed the object, or the smaller announced size.
        EXPECT_LE(bytes, c.announced != 0 ? c.announced : size);
      }
    }
    if (c.status == Status::Completed) {
      EXPECT_EQ(ReadText(root.File("resource/pack.bin")), object.data);
    }
  }
}

// A server that takes the connection and never says a word; over https its handshake never
// completes. Every attempt ends within the time limit, and the requester hears once they are spent.
TEST(HostileServer, ASilentServerFailsOnceTheRetriesAreSpent) {
  // Nothing ever accepts from this socket. The system still completes the TCP connection from the
  // listen backlog, so the client connects and then waits for bytes that do not come.
  const nexo::test::TcpSocket listener = nexo::test::TcpSocket::Listen();
  for (const std::string scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    Harness harness(kStallSeconds);
    TempDir root;
    Outcome outcome;
    DroverDownloadManager manager;
    manager.Init(root.File("record"), root.File("resource"));
    manager.Download(
        {.url = scheme + "://127.0.0.1:" + std::to_string(listener.port()) + "/pack.bin"},
        outcome.Callback());
    ASSERT_TRUE(WaitUntil([&] { return outcome.Ended(); }));
    // Waiting for idle keeps the callback from running after `outcome`, and reading its fields
    // below needs no lock from here on.
    ASSERT_TRUE(WaitUntil([&] { return manager.Idle(); }));
    EXPECT_EQ(outcome.status, Status::Failed);
    EXPECT_FALSE(outcome.message.empty());
  }
}

// Heap in use as the allocator counts it (a sanitizer's allocator counts elsewhere).
size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  // Large blocks are mapped directly and counted in hblkhd, not in uordblks. Without the second
  // term, a buffer holding the whole body could go unnoticed.
  return info.uordblks + info.hblkhd;
}

TEST(HostileServer, ALargeBodyGoesToDiskWithoutBeingHeldInMemory) {
  constexpr size_t kBlock = size_t{1} << 20;
  constexpr size_t kBlocks = 64;
  constexpr size_t kSize = kBlock * kBlocks;
  // The server runs in this process, so its memory counts too. It sends one shared mebibyte 64
  // times instead of holding a 64 MiB body that would hide the downloader's own use.
  const auto block = std::make_shared<const std::string>(Blob(kBlock));
  uint64_t crc = 0;
  // Each round continues from the previous result, which gives the checksum of the 64 blocks in a
  // row without joining them.
  for (size_t i = 0; i < kBlocks; ++i) crc = DroverCrc64(crc, block->data(), kBlock);
  RawServer server([&](int, const Request&) {
    return Answer{.bytes = RawHead(200, {{"x-cbs-hash-crc64ecma", std::to_string(crc)},
                                         {"Content-Length", std::to_string(kSize)}}),
                  .repeat = block,
                  .repeats = kBlocks};
  });
  Harness harness(kPatientStallSeconds);
  TempDir root;
  Outcome outcome;
  // Measured after the block and the server exist, so that neither counts as growth.
  const size_t baseline = HeapInUse();
  // Starting at the baseline means the peak never lies below it, and the unsigned subtraction
  // further down cannot wrap.
  std::atomic<size_t> peak = baseline;
  std::atomic<int> reports = 0;
  {
    DroverDownloadManager manager;
    manager.Init(root.File("record"), root.File("resource"));
    const DroverStatusCallback ended = outcome.Callback();
    manager.Download(
        {.url = server.Url("/large.bin")},
        [&](const auto& task, Status status, uint32_t a, uint32_t b, const std::string& text) {
          if (status == Status::Downloading) {
            ++reports;
            size_t seen = peak;
            const size_t now = HeapInUse();
            // A failed exchange loads the current peak into `seen`. The loop therefore stops once
            // this sample is stored or another thread has stored one at least as high.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
          }
          // Every status is passed on, so the outcome still sees the final one.
          ended(task, status, a, b, text);
        });
    ASSERT_TRUE(WaitUntil([&] { return outcome.Ended(); }));
    ASSERT_TRUE(WaitUntil([&] { return manager.Idle(); }));
  }
  EXPECT_EQ(outcome.status, Status::Completed) << outcome.message;
  EXPECT_EQ(fs::file_size(root.File("resource/large.bin")), kSize);
  // The heap is sampled only in progress reports, so without several of them the limit below would
  // prove nothing.
  EXPECT_GT(reports, 1);
  const size_t growth = peak - baseline;
  RecordProperty("peak_heap_growth_bytes", std::to_string(growth));
  std::printf("peak heap growth during a %zu-byte download: %zu bytes\n", kSize, growth);
  // The limit is 8 MiB for a 64 MiB body: room for buffers, but not for the body itself.
  EXPECT_LT(growth, kSize / 8);
}

// A deflated archive of zero-filled entries of the given sizes, written a mebibyte at a time.
void WriteZeros(const std::string& path,
                const std::vector<std::pair<std::string, size_t>>& entries) {
  zipFile archive = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(archive, nullptr);
  const std::string piece(1 << 20, '\0');
  for (const auto& [name, bytes] : entries) {
    zip_fileinfo info{};
    // The final 1 asks for the zip64 form, which lets an entry grow past 4 GiB.
    ASSERT_EQ(zipOpenNewFileInZip64(archive, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                    Z_DEFLATED, Z_BEST_SPEED, 1),
              ZIP_OK);
    // An entry of 4 MiB plus one byte takes four full pieces and then a single byte. An entry of
    // size zero writes nothing.
    for (size_t left = bytes; left > 0;) {
      const size_t n = std::min(left, piece.size());
      ASSERT_EQ(zipWriteInFileInZip(archive, piece.data(), static_cast<unsigned>(n)), ZIP_OK);
      left -= n;
    }
    ASSERT_EQ(zipCloseFileInZip(archive), ZIP_OK);
  }
  ASSERT_EQ(zipClose(archive, nullptr), ZIP_OK);
}

TEST(HostileArchive, InflatingPastTheCapFailsWholeAndLeavesNothing) {
  TempDir dir;
  constexpr uint64_t kCap = 4 << 20;
  const struct {
    const char* what;
    std::vector<std::pair<std::string, size_t>> entries;
    bool fits;
  } cases[] = {
      {"one entry at the cap", {{"a", kCap}}, true},
      {"one entry past the cap", {{"a", kCap + 1}}, false},
      {"many entries that add up past it", {{"a", kCap / 2}, {"b/c", kCap / 2}, {"d", 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared first, so that a folder found afterwards can only come from this case.
    fs::remove_all(dir.File("out"));
    WriteZeros(dir.File("bomb.zip"), c.entries);
    // The cap is inclusive and covers the sum of the entries: 2 MiB + 2 MiB + 1 byte fails
    // although no single entry is too large.
    EXPECT_EQ(UnzipFile(dir.File("bomb.zip"), dir.File("out"), kCap), c.fits);
    // In the case with many entries, the first two fit and only the third goes over, so a failure
    // must also take away what was already unpacked.
    EXPECT_EQ(fs::exists(dir.File("out")), c.fits);
    fs::remove(dir.File("bomb.zip"));
  }
}

// The facade's callback: what it finishes with.
struct Finishes : DroverCallback {
  std::mutex mutex;
  std::vector<std::vector<std::string>> names;
  int failures = 0;
  void OnDownloadFinish(int, const std::string&, const std::string&, const std::string&,
                        const std::vector<std::string>& finished) override {
    const std::lock_guard lock(mutex);
    // An empty list is stored as well, so a finish without a folder can be told from no finish at
    // all.
    names.push_back(finished);
  }
  void OnDownloadFail(int, const std::string&, const std::string&, const std::string&,
                      const std::string&) override {
    const std::lock_guard lock(mutex);
    ++failures;
  }
  size_t Ends() {
    const std::lock_guard lock(mutex);
    // Finishes and failures both count, so a wait on this ends either way and the test can then
    // tell which one it was.
    return names.size() + static_cast<size_t>(failures);
  }
};

TEST(HostileArchive, ADownloadedBombFinishesWithoutAFolder) {
  TempDir source;
  // One byte over the facade's own limit, since the facade offers no parameter here for a smaller
  // cap.
  WriteZeros(source.File("bomb.zip"), {{"m/weights.bin", kMaxUnpackedBytes + 1}});
  const std::string archive = ReadText(source.File("bomb.zip"));
  // Small on the wire.
  ASSERT_LT(archive.size(), kMaxUnpackedBytes / 100);
  RawServer server([&](int, const Request&) {
    // No checksum header is sent here, and the download is still expected to succeed, which leaves
    // the unpacking as the only step that can go wrong.
    return Answer{RawHead(200, {{"Content-Length", std::to_string(archive.size())}}) + archive};
  });
  TempDir root;
  DroverManager& facade = DroverManager::GetInstance();
  facade.Init({.rootDir = root.path()});
  Finishes finishes;
  // The facade keeps a pointer to this local object, so it is taken back below before the object
  // goes out of scope.
  facade.SetCallback(&finishes);
  facade.DownloadResourceByUrl(server.Url("/bomb.zip"), true, "", "");
  ASSERT_TRUE(WaitUntil([&] { return finishes.Ends() == 1; }));
  // The finish can be reported before the manager has settled, and the files are listed only after
  // that.
  ASSERT_TRUE(WaitUntil([&] { return DroverDownloadManager::Get().Idle(); }));
  facade.SetCallback(nullptr);

  // The download succeeded even though the unpacking did not, so it is reported as a finish with
  // an empty list, not as a failure.
  EXPECT_EQ(finishes.failures, 0);
  ASSERT_EQ(finishes.names.size(), 1u);
  EXPECT_TRUE(finishes.names[0].empty());
  for (const auto& [path, bytes] : Files(root.path())) {
    SCOPED_TRACE(path);
    // Only the record and the archive may remain. A partly written m/weights.bin, or a folder
    // around it, would show up here.
    EXPECT_TRUE(path.starts_with("record/") || path == "resource/bomb.zip");
  }
  // The archive itself stays in place, byte for byte as it was served.
  EXPECT_EQ(ReadText(root.File("resource/bomb.zip")), archive);
}

}  // namespace
}  // namespace drover
