// The downloader against servers that misbehave: they stall, cut, lie about lengths and
// checksums, answer a range with the whole file, and send archives that inflate past the cap.
// Each transfer must end as a failure or a whole, verified file, within the time limits, with
// its disk use bounded and nothing written outside its two folders.

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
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
#include "support/files.h"
#include "support/tcp_socket.h"
#include "support/wait.h"

namespace drover {
namespace {

namespace fs = std::filesystem;
using nexo::test::ReadText;
using nexo::test::TcpSocket;
using nexo::test::TempDir;
using nexo::test::WaitUntil;
using Status = DroverDownloadTaskStatus;

// Seconds without a byte before a test's transfer gives up.
constexpr unsigned kStallSeconds = 1;

std::string Blob(size_t size) {
  std::string data(size, '\0');
  uint32_t state = 12345;
  for (auto& byte : data) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return data;
}

// One request as it arrived: the offset of its range, if it had one.
struct Request {
  std::optional<size_t> range_from;
};

// What the server sends for one request, and whether it then holds the connection open.
struct Answer {
  std::string bytes;
  bool hold = false;
};

// A loopback HTTP server that answers each request with the raw bytes its script gives, so that
// it can say what an honest server never would.
class RawServer {
 public:
  using Script = std::function<Answer(int index, const Request&)>;

  explicit RawServer(Script script) : script_(std::move(script)), listener_(TcpSocket::Listen()) {
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~RawServer() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
      for (const TcpSocket* connection : open_) connection->Shutdown();
    }
    stopped_.notify_all();
    listener_.Shutdown();
    acceptor_.join();
    for (std::thread& handler : handlers_) handler.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + path;
  }
  int Requests() const { return requests_.load(); }

 private:
  void AcceptLoop() {
    while (true) {
      TcpSocket connection = listener_.Accept();
      if (!connection.valid()) return;
      const std::lock_guard lock(mutex_);
      if (stopping_) return;
      handlers_.emplace_back(
          [this, socket = std::move(connection)]() mutable { Serve(std::move(socket)); });
    }
  }

  void Serve(TcpSocket socket) {
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) return;
      open_.push_back(&socket);
    }
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      const std::vector<uint8_t> some = socket.ReceiveSome(4096);
      if (some.empty()) break;
      head.append(some.begin(), some.end());
    }
    Request request;
    const size_t range = head.find("Range: bytes=");
    if (range != std::string::npos) request.range_from = std::stoul(head.substr(range + 13));
    const Answer answer = script_(requests_++, request);
    socket.Send({reinterpret_cast<const uint8_t*>(answer.bytes.data()), answer.bytes.size()});
    std::unique_lock lock(mutex_);
    if (answer.hold) stopped_.wait(lock, [&] { return stopping_; });
    std::erase(open_, &socket);
  }

  const Script script_;
  TcpSocket listener_;
  std::thread acceptor_;
  std::atomic<int> requests_ = 0;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<const TcpSocket*> open_;
  std::vector<std::thread> handlers_;
};

// The head of an answer; every answer closes its connection.
std::string Head(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) +
                     (status == 206 ? " Partial Content" : " OK") + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  return head + "\r\n";
}

// An object store that tells the truth, for the answers a script does not spoil.
struct Object {
  std::string data = Blob(200'000);
  std::string crc = std::to_string(DroverCrc64(0, data.data(), data.size()));

  Answer Honest(const Request& request) const {
    const size_t from = request.range_from.value_or(0);
    const std::string body = data.substr(std::min(from, data.size()));
    std::vector<std::pair<std::string, std::string>> headers = {
        {"ETag", "\"v1\""},
        {"x-cbs-hash-crc64ecma", crc},
        {"Content-Length", std::to_string(body.size())}};
    if (!request.range_from) return {Head(200, headers) + body};
    headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                              std::to_string(data.size() - 1) + "/" +
                                              std::to_string(data.size()));
    return {Head(206, headers) + body};
  }
  // The whole object announced, half of it sent.
  Answer Half(bool hold) const {
    return {Head(200, {{"ETag", "\"v1\""},
                       {"x-cbs-hash-crc64ecma", crc},
                       {"Content-Length", std::to_string(data.size())}}) +
                data.substr(0, data.size() / 2),
            hold};
  }
};

// Retry waits pass at once; every transfer gives up after kStallSeconds without a byte.
class Harness {
 public:
  Harness() {
    SetDroverClock(
        {.now_ms = [this] { return now_.load(); }, .sleep_ms = [this](int64_t ms) { now_ += ms; }});
    DroverDownloadTaskRunnable::SetConnectorFactory([](const std::string& url) {
      auto connector = std::make_shared<NetworkConnectorApple>(url);
      connector->SetReadTimeout(kStallSeconds);
      return connector;
    });
  }
  ~Harness() {
    DroverDownloadTaskRunnable::SetConnectorFactory({});
    SetDroverClock({});
  }

 private:
  std::atomic<int64_t> now_ = 1'796'924'568'000;
};

struct Outcome {
  std::mutex mutex;
  std::optional<Status> status;
  std::string message;

  DroverStatusCallback Callback() {
    return [this](const auto&, Status reported, uint32_t, uint32_t, const std::string& text) {
      if (reported != Status::Completed && reported != Status::Failed) return;
      const std::lock_guard lock(mutex);
      status = reported;
      message = text;
    };
  }
  bool Ended() {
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
      if (index == 0) return object.Half(false);
      return request.range_from ? ranged(request) : object.Honest(request);
    };
  };
  const struct Case {
    const char* what;
    RawServer::Script script;
    Status status;
    const char* message;  // Null: any text of the transport's.
  } cases[] = {
      {"stalls before answering, every time",
       [](int, const Request&) {
         return Answer{"", true};
       },
       Status::Failed, nullptr},
      {"stalls before answering, once",
       [&](int index, const Request& request) {
         return index == 0 ? Answer{"", true} : object.Honest(request);
       },
       Status::Completed, ""},
      {"stalls in the body once, then resumes",
       [&](int index, const Request& request) {
         return index == 0 ? object.Half(true) : object.Honest(request);
       },
       Status::Completed, ""},
      {"cuts every answer", [&](int, const Request&) { return object.Half(false); }, Status::Failed,
       "drover unknown error"},
      {"cuts once, then resumes",
       after_half([&](const Request& request) { return object.Honest(request); }),
       Status::Completed, ""},
      {"announces less than it sends",
       [&](int, const Request&) {
         return Answer{Head(200, {{"x-cbs-hash-crc64ecma", crc},
                                  {"Content-Length", std::to_string(size - 100)}}) +
                       object.data};
       },
       Status::Failed, "drover checksum error"},
      {"sends a body without a length",
       [&](int, const Request&) {
         std::string chunked = Head(200, {{"Transfer-Encoding", "chunked"}});
         char length[16];
         std::snprintf(length, sizeof length, "%zx\r\n", size);
         return Answer{chunked + length + object.data + "\r\n0\r\n\r\n"};
       },
       Status::Failed, "drover unknown error"},
      {"lies about the checksum",
       [&](int, const Request&) {
         return Answer{Head(200, {{"x-cbs-hash-crc64ecma", "12345"},
                                  {"Content-Length", std::to_string(size)}}) +
                       object.data};
       },
       Status::Failed, "drover checksum error"},
      {"lies about the checksum once",
       [&](int index, const Request& request) {
         if (index > 0) return object.Honest(request);
         return Answer{Head(200, {{"x-cbs-hash-crc64ecma", "12345"},
                                  {"Content-Length", std::to_string(size)}}) +
                       object.data};
       },
       Status::Completed, ""},
      {"answers 200 to a range",
       after_half([&](const Request&) { return object.Honest(Request{}); }), Status::Completed, ""},
      {"answers a range with more than is left", after_half([&](const Request& request) {
         return Answer{Head(206, {{"Content-Range", "bytes " + std::to_string(*request.range_from) +
                                                        "-" + std::to_string(size - 1) + "/" +
                                                        std::to_string(size)},
                                  {"Content-Length", std::to_string(size)}}) +
                       object.data};
       }),
       Status::Failed, "drover unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness harness;
    TempDir root;
    RawServer server(c.script);
    Outcome outcome;
    {
      DroverDownloadManager manager;
      manager.Init(root.File("record"), root.File("resource"));
      manager.Download({.url = server.Url("/pack.bin")}, outcome.Callback());
      ASSERT_TRUE(WaitUntil([&] { return outcome.Ended(); }));
      ASSERT_TRUE(WaitUntil([&] { return manager.Idle(); }));
    }
    EXPECT_EQ(outcome.status, c.status) << outcome.message;
    if (c.message != nullptr) {
      EXPECT_EQ(outcome.message, c.message);
    } else {
      EXPECT_FALSE(outcome.message.empty());
      EXPECT_NE(outcome.message, "drover unknown error");
    }
    // One first try and at most five retries.
    EXPECT_LE(server.Requests(), 6);
    // The record, and at most one file that never outgrows the object.
    for (const auto& [path, bytes] : Files(root.path())) {
      SCOPED_TRACE(path);
      EXPECT_TRUE(path.starts_with("record/") || path == "resource/pack.bin");
      if (path == "resource/pack.bin") {
        EXPECT_LE(bytes, size);
      }
    }
    if (c.status == Status::Completed) {
      EXPECT_EQ(ReadText(root.File("resource/pack.bin")), object.data);
    }
  }
}

// A deflated archive of zero-filled entries of the given sizes, written a mebibyte at a time.
void WriteZeros(const std::string& path,
                const std::vector<std::pair<std::string, size_t>>& entries) {
  zipFile archive = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(archive, nullptr);
  const std::string piece(1 << 20, '\0');
  for (const auto& [name, bytes] : entries) {
    zip_fileinfo info{};
    ASSERT_EQ(zipOpenNewFileInZip64(archive, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                    Z_DEFLATED, Z_BEST_SPEED, 1),
              ZIP_OK);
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
    fs::remove_all(dir.File("out"));
    WriteZeros(dir.File("bomb.zip"), c.entries);
    EXPECT_EQ(UnzipFile(dir.File("bomb.zip"), dir.File("out"), kCap), c.fits);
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
    names.push_back(finished);
  }
  void OnDownloadFail(int, const std::string&, const std::string&, const std::string&,
                      const std::string&) override {
    const std::lock_guard lock(mutex);
    ++failures;
  }
  size_t Ends() {
    const std::lock_guard lock(mutex);
    return names.size() + static_cast<size_t>(failures);
  }
};

TEST(HostileArchive, ADownloadedBombFinishesWithoutAFolder) {
  TempDir source;
  WriteZeros(source.File("bomb.zip"), {{"m/weights.bin", kMaxUnpackedBytes + 1}});
  const std::string archive = ReadText(source.File("bomb.zip"));
  // Small on the wire.
  ASSERT_LT(archive.size(), kMaxUnpackedBytes / 100);
  RawServer server([&](int, const Request&) {
    return Answer{Head(200, {{"Content-Length", std::to_string(archive.size())}}) + archive};
  });
  TempDir root;
  DroverManager& facade = DroverManager::GetInstance();
  facade.Init({.rootDir = root.path()});
  Finishes finishes;
  facade.SetCallback(&finishes);
  facade.DownloadResourceByUrl(server.Url("/bomb.zip"), true, "", "");
  ASSERT_TRUE(WaitUntil([&] { return finishes.Ends() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return DroverDownloadManager::Get().Idle(); }));
  facade.SetCallback(nullptr);

  EXPECT_EQ(finishes.failures, 0);
  ASSERT_EQ(finishes.names.size(), 1u);
  EXPECT_TRUE(finishes.names[0].empty());
  for (const auto& [path, bytes] : Files(root.path())) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(path.starts_with("record/") || path == "resource/bomb.zip");
  }
  EXPECT_EQ(ReadText(root.File("resource/bomb.zip")), archive);
}

}  // namespace
}  // namespace drover
