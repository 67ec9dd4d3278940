// What the resource downloader reads: a server's answers, the zip archives it fetched and the
// task records it left on disk, which a crash mid-write or another program may have damaged.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "effects/drover/drover_download_manager.h"
#include "effects/drover/drover_download_task_manager.h"
#include "effects/drover/drover_download_task_runnable.h"
#include "effects/drover/drover_unzip.h"
#include "effects/drover/drover_utils.h"
#include "effects/drover/network_connector.h"
#include "fuzz/fuzz_targets.h"
#include "raw_http_server.h"
#include "support/files.h"
#include "support/wait.h"
#include "zip_writer.h"

namespace nexo::test {
namespace {

namespace fs = std::filesystem;

const TempDir& ScratchDir() {
  static const TempDir dir;
  return dir;
}

// Unpacks an archive; nothing may appear beside it but the unpacked folder.
void Unzip(std::span<const uint8_t> input) {
  const fs::path root = ScratchDir().File("unzip");
  fs::remove_all(root);
  WriteBytes(root / "pack.zip", input);
  drover::UnzipFile((root / "pack.zip").string(), (root / "out").string());
  for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name != "pack.zip" && name != "out") std::abort();
  }
}

std::vector<Bytes> ZipSeeds() {
  const std::string path = ScratchDir().File("seed.zip");
  std::vector<Bytes> seeds;
  for (const bool stored : {false, true}) {
    fs::remove(path);
    drover::test::WriteZip(path,
                           {{"material.json", R"({"type":"sticker","modules":[]})"},
                            {"images/", ""},
                            {"images/a.png", std::string(300, 'a')},
                            {"deep/er/b.txt", "bee"}},
                           stored);
    seeds.push_back(ReadBytes(path));
  }
  // A link (for the archivers that honour the attribute), then a file through it; a name twice.
  fs::remove(path);
  drover::test::WriteZip(path, {{"link", "/", static_cast<unsigned long>(S_IFLNK | 0777) << 16},
                                {"link/through.txt", "evil"},
                                {"same.txt", "first"},
                                {"same.txt", "second"}});
  seeds.push_back(ReadBytes(path));
  return seeds;
}

// A record read at start-up through the task store; what it yields must survive being written
// and read again unchanged.
void ReadTaskRecord(std::span<const uint8_t> input) {
  const std::string text(reinterpret_cast<const char*>(input.data()), input.size());
  const auto task = drover::ParseTaskRecord(text);
  if (task) {
    const auto again = drover::ParseTaskRecord(drover::SerializeTaskRecord(*task));
    if (!again || drover::SerializeTaskRecord(*again) != drover::SerializeTaskRecord(*task)) {
      std::abort();
    }
  }
  const fs::path records = ScratchDir().File("records");
  fs::remove_all(records);
  WriteBytes(records / ".progress_re" / "0123456789abcdef0123456789abcdef", input);
  drover::DroverDownloadTaskManager store(records.string());
  for (const auto& found : store.GetTasks(0)) {
    store.FindTask(found->taskUrl, found->downloadType, found->downloadKey);
    found->dirty = true;
    store.SaveRecord(found);
  }
}

std::vector<Bytes> TaskRecordSeeds() {
  drover::DroverDownloadTaskBean task;
  task.taskUrl = "https://example.com/packs/crown.zip";
  task.taskTargetPath = "res/packs";
  task.taskTargetFileName = "crown.zip";
  task.taskStatus = drover::DroverDownloadTaskStatus::Downloading;
  task.downloadSize = 4096;
  task.totalSize = 81920;
  task.ETag = "\"5d41402abc4b2a76\"";
  task.crc64 = "1234567890123456789";
  task.errorMsg = "timed out";
  task.retryTimes = 2;
  task.downloadKey = "crown";
  Bytes downloading = ToBytes(drover::SerializeTaskRecord(task));
  task.taskStatus = drover::DroverDownloadTaskStatus::Completed;
  task.errorMsg.clear();
  return {downloading, ToBytes(drover::SerializeTaskRecord(task))};
}

// A download of one file from a loopback server whose answers are the input: the first two bytes
// (little-endian) give the length of the first answer, which the first request gets; every later
// request, a resume or a retry, gets the rest. Each answer closes its connection. The transfer
// must end, as a failure or as a file, with nothing written beside its record and that file, and
// the file no longer than what the server sent in all its answers.
void DownloadFromServer(std::span<const uint8_t> input) {
  using drover::DroverDownloadTaskStatus;
  if (input.size() < 2) return;
  const size_t first = std::min<size_t>(input[0] | input[1] << 8, input.size() - 2);
  const std::string one(input.begin() + 2, input.begin() + 2 + static_cast<ptrdiff_t>(first));
  const std::string rest(input.begin() + 2 + static_cast<ptrdiff_t>(first), input.end());
  // Retry waits pass at once; a transfer that hears nothing for a second gives up.
  std::atomic<int64_t> now = 1'796'924'568'000;
  drover::SetDroverClock(
      {.now_ms = [&now] { return now.load(); }, .sleep_ms = [&now](int64_t ms) { now += ms; }});
  drover::DroverDownloadTaskRunnable::SetConnectorFactory([](const std::string& url) {
    auto connector = std::make_shared<drover::NetworkConnectorApple>(url);
    connector->SetReadTimeout(1);
    return connector;
  });
  const fs::path root = ScratchDir().File("download");
  fs::remove_all(root);
  std::mutex mutex;
  std::optional<DroverDownloadTaskStatus> ended;
  {
    RawServer server(
        [&](int index, const RawRequest&) { return RawAnswer{index == 0 ? one : rest}; });
    drover::DroverDownloadManager manager;
    manager.Init((root / "record").string(), (root / "resource").string());
    manager.Download(
        {.url = server.Url("/pack.bin")},
        [&](const auto&, DroverDownloadTaskStatus status, uint32_t, uint32_t, const std::string&) {
          if (status != DroverDownloadTaskStatus::Completed &&
              status != DroverDownloadTaskStatus::Failed) {
            return;
          }
          const std::lock_guard lock(mutex);
          ended = status;
        });
    const auto over = [&] {
      const std::lock_guard lock(mutex);
      return ended.has_value();
    };
    if (!WaitUntil(over) || !WaitUntil([&] { return manager.Idle(); })) std::abort();
    // One first try and at most five retries, each of a request and at most five redirects.
    if (server.Requests() > 6 * 6) std::abort();
  }
  drover::DroverDownloadTaskRunnable::SetConnectorFactory({});
  drover::SetDroverClock({});
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = fs::relative(entry.path(), root).string();
    if (path == "resource/pack.bin") {
      if (entry.file_size() > one.size() + 5 * rest.size()) std::abort();
    } else if (!path.starts_with("record/")) {
      std::abort();
    }
  }
  if (ended == DroverDownloadTaskStatus::Completed &&
      !fs::is_regular_file(root / "resource/pack.bin")) {
    std::abort();
  }
}

std::vector<Bytes> DownloadAnswerSeeds() {
  const std::string data = Blob(3000);
  const std::string crc = std::to_string(drover::DroverCrc64(0, data.data(), data.size()));
  const auto seed = [](const std::string& one, const std::string& rest) {
    Bytes bytes(2 + one.size() + rest.size());
    bytes[0] = static_cast<uint8_t>(one.size() & 0xff);
    bytes[1] = static_cast<uint8_t>(one.size() >> 8);
    std::ranges::copy(one, bytes.begin() + 2);
    std::ranges::copy(rest, bytes.begin() + 2 + static_cast<ptrdiff_t>(one.size()));
    return bytes;
  };
  const std::string whole = RawHead(200, {{"ETag", "\"v1\""},
                                          {"x-cbs-hash-crc64ecma", crc},
                                          {"Content-Length", std::to_string(data.size())}}) +
                            data;
  const std::string half = whole.substr(0, whole.size() - data.size() / 2);
  const std::string ranged = RawHead(206, {{"ETag", "\"v1\""},
                                           {"x-cbs-hash-crc64ecma", crc},
                                           {"Content-Range", "bytes 1500-2999/3000"},
                                           {"Content-Length", "1500"}}) +
                             data.substr(1500);
  std::string chunked = RawHead(200, {{"Transfer-Encoding", "chunked"}});
  for (size_t at = 0; at < data.size(); at += 1000) {
    const std::string piece = data.substr(at, 1000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::string to_itself = RawHead(302, {{"Location", "/pack.bin"}, {"Content-Length", "0"}});
  // A range that does not follow what the first answer left: it starts elsewhere, or belongs to
  // a file of another length.
  const auto other_range = [&](const std::string& range) {
    return RawHead(206,
                   {{"ETag", "\"v1\""}, {"Content-Range", range}, {"Content-Length", "1500"}}) +
           data.substr(0, 1500);
  };
  // A first answer cut short, then the range that is left; an answer chunked without a length;
  // a redirect and then the whole; a redirect to itself for ever; a length past the body; ranges
  // that do not follow.
  return {seed(half, ranged),
          seed(chunked, chunked),
          seed(to_itself, whole),
          seed(to_itself, to_itself),
          seed(RawHead(200, {{"Content-Length", "2147483647"}}) + data, ranged),
          seed(half, other_range("bytes 0-1499/3000")),
          seed(half, other_range("bytes 1500-2999/9000"))};
}

}  // namespace

std::vector<FuzzTarget> DownloadFuzzTargets() {
  return {
      {"zip", Unzip, ZipSeeds},
      {"task-record", ReadTaskRecord, TaskRecordSeeds},
      {"download-answer", DownloadFromServer, DownloadAnswerSeeds},
  };
}

}  // namespace nexo::test
