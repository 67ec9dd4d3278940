/*
 * Checks how the download task store keeps its records on disk and finds tasks again. Unfinished
 * tasks live as JSON files in `.progress_re` and finished ones in `.complete_re`, both below the
 * folder given to the store. Each test has its own temporary folder, and some place files there
 * before the store is built, as an earlier run would have left them.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "effects/drover/drover_download_task_manager.h"
#include "effects/drover/drover_utils.h"
#include "support/files.h"

namespace drover {
namespace {

namespace fs = std::filesystem;
using nexo::test::ReadText;
using nexo::test::TempDir;
using nexo::test::WriteText;

std::shared_ptr<DroverDownloadTaskBean> Task(const std::string& url) {
  auto task = std::make_shared<DroverDownloadTaskBean>();
  task->taskUrl = url;
  return task;
}

TEST(TaskStore, WritesRecordsNamedByTheUrlDigest) {
  TempDir dir;
  DroverDownloadTaskManager store(dir.path());
  auto task = Task("abc");
  task->taskTargetPath = "/t";
  task->taskTargetFileName = "f \"q\".zip";
  task->ETag = "e";
  task->crc64 = "42";
  store.UpdateTask(task, true);
  // The file name is the MD5 of "abc" in upper-case hex.
  const std::string progress = dir.File(".progress_re/900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(ReadText(progress),
            R"({"taskUrl":"abc","taskTargetPath":"/t","taskTargetFileName":"f \"q\".zip",)"
            R"("taskStatus":0,"downloadSize":0,"totalSize":0,"ETag":"e",)"
            R"("x-cbs-hash-crc64ecma":"42","errorMsg":"","retryTimes":0,"downloadType":0,)"
            R"("downloadKey":""})");
  EXPECT_FALSE(task->dirty);

  task->taskStatus = DroverDownloadTaskStatus::Completed;
  task->dirty = true;
  store.SaveRecord(task);
  // Saving a completed task moves its record: the progress file goes, one of the same name appears
  // among the complete ones, and the task is no longer listed.
  EXPECT_FALSE(fs::exists(progress));
  EXPECT_TRUE(fs::exists(dir.File(".complete_re/900150983CD24FB0D6963F7D28E17F72")));
  EXPECT_TRUE(store.GetTasks(0).empty());
}

TEST(TaskStore, LoadsUnfinishedRecordsOfAnEarlierRun) {
  TempDir dir;
  fs::create_directories(dir.File(".progress_re"));
  auto task = Task("https://h/a.zip");
  task->downloadSize = 1000;
  task->totalSize = 5000;
  task->ETag = "abc";
  task->taskStatus = DroverDownloadTaskStatus::Downloading;
  // File names need not be digests here. This record and the next share a URL and so must load as
  // one task.
  WriteText(dir.File(".progress_re/one"), SerializeTaskRecord(*task));
  task->downloadSize = 2000;
  WriteText(dir.File(".progress_re/two"), SerializeTaskRecord(*task));
  WriteText(dir.File(".progress_re/broken"), "{not json");
  WriteText(dir.File(".progress_re/array"), "[1]");
  // Each of these values is unusable in its own way, yet the URL is good: the task must load with
  // zero sizes and the Pending status.
  WriteText(dir.File(".progress_re/negative"),
            R"({"taskUrl":"https://h/n","downloadSize":-5,"taskStatus":"x","totalSize":5e9})");

  DroverDownloadTaskManager store(dir.path());
  const auto tasks = store.GetTasks(0);
  // Five files give two tasks: the pair counts once, the odd one counts, and the broken file and
  // the array give none.
  ASSERT_EQ(tasks.size(), 2u);
  const auto loaded = store.FindTask("https://h/a.zip", kDownloadTypeResource, "");
  ASSERT_TRUE(loaded);
  // Directory order is unspecified, so either of the two records may win.
  EXPECT_TRUE(loaded->downloadSize == 1000 || loaded->downloadSize == 2000);
  EXPECT_EQ(loaded->totalSize, 5000u);
  EXPECT_EQ(loaded->ETag, "abc");
  EXPECT_EQ(loaded->taskStatus, DroverDownloadTaskStatus::Downloading);
  const auto odd = store.FindTask("https://h/n", kDownloadTypeResource, "");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->downloadSize, 0u);
  EXPECT_EQ(odd->totalSize, 0u);
  EXPECT_EQ(odd->taskStatus, DroverDownloadTaskStatus::Pending);
  EXPECT_TRUE(fs::exists(dir.File(".progress_re/broken")));
  // An argument of 1 yields one of the two tasks, where 0 yielded both.
  EXPECT_EQ(store.GetTasks(1).size(), 1u);
}

TEST(TaskStore, MatchesByUrlOrKey) {
  TempDir dir;
  DroverDownloadTaskManager store(dir.path());
  auto task = Task("https://h/u");
  task->downloadType = DownloadType{7};
  task->downloadKey = "k";
  store.UpdateTask(task, true);
  ASSERT_EQ(store.GetTasks(0).size(), 1u);  // Its record is read back on the first query.
  // The URL differs, but the key equals the task's own URL, which is enough for a match.
  const auto found = store.FindTask("https://other", kDownloadTypeResource, "https://h/u");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->taskUrl, "https://h/u");
  // With another URL, type and key must both fit: "k" under the resource type finds nothing, nor
  // does type 7 with an empty key.
  EXPECT_EQ(store.FindTask("https://other", DownloadType{7}, "k"), found);
  EXPECT_EQ(store.FindTask("https://other", kDownloadTypeResource, "k"), nullptr);
  EXPECT_EQ(store.FindTask("https://other", DownloadType{7}, ""), nullptr);
}

TEST(TaskStore, ReplacesAFileWhereItsFolderBelongs) {
  TempDir dir;
  WriteText(dir.File(".progress_re"), "in the way");
  DroverDownloadTaskManager store(dir.path());
  // Both folders must exist once the constructor returns, before any task is stored.
  EXPECT_TRUE(fs::is_directory(dir.File(".progress_re")));
  EXPECT_TRUE(fs::is_directory(dir.File(".complete_re")));
}

}  // namespace
}  // namespace drover
