// What the resource downloader reads back: the zip archives it fetched and the task records it
// left on disk, which a crash mid-write or another program may have damaged.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "effects/drover/drover_download_task_manager.h"
#include "effects/drover/drover_unzip.h"
#include "fuzz/fuzz_targets.h"
#include "support/files.h"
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

}  // namespace

std::vector<FuzzTarget> DownloadFuzzTargets() {
  return {
      {"zip", Unzip, ZipSeeds},
      {"task-record", ReadTaskRecord, TaskRecordSeeds},
  };
}

}  // namespace nexo::test
