/*
 * Exercises the log files from the process-wide adapter down to the single writer: levels, line
 * format, rotation, clean-up of old files, and recovery when a file or directory cannot be used.
 * Each test writes under a temporary root, and the fallback tests also use the default folder
 * below the home directory. The manual clock fixes names and time stamps. Files are read once
 * their writer is released or destroyed, so that buffered lines have arrived.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/log_file/log_adapter.h"
#include "base/log_file/wend_log_adapter.h"
#include "os/files.h"
#include "support/files.h"
#include "support/manual_clock.h"
#include "support/time_zone.h"

namespace LogAdapter {
namespace {

namespace fs = std::filesystem;
using nexo::test::ReadText;
using nexo::test::WriteText;
using testing::MatchesRegex;

class LogFile : public testing::Test {
 protected:
  // The thread prefix and the default folder outlive a test, so both are put back here; the
  // temporary root removes itself as a member.
  ~LogFile() override {
    rtc::LogLine::SetThreadPrefix(false);
    fs::remove_all(InDefaultFolder(""));
  }

  // Must end in a separator, as names are appended to it directly.
  std::string root() const { return directory_.File(""); }
  std::string InFolder(const std::string& name) const { return root() + "Zorv_WEND_Log/" + name; }
  static std::string InDefaultFolder(const std::string& name) {
    return os::HomeDirectory() + "/.cache/nexo_log/Zorv_WEND_Log/" + name;
  }

  nexo::test::ManualClock clock_;
  nexo::test::TempDir directory_;
};

// The time of day is that of the machine's zone, as in the file's name.
TEST_F(LogFile, HoldsTheLinesOfItsLevelWithTheLocalTime) {
  // POSIX zones count westwards, so -5:30 lies ahead of UTC: 22:13:20 there becomes the 03:43:20
  // expected below, and the advance gives the .042.
  const nexo::test::ScopedTimeZone zone("<+0530>-5:30");
  clock_.AdvanceMs(42);
  WendLogAdapter::Init(root(), 3, 100);
  // A second Init while the first is in force changes neither folder nor level.
  WendLogAdapter::Init("/elsewhere", 0, 100);
  NEXO_LOG(LS_DEBUG) << "too low";
  // Level 6 stops warnings and lets errors through; 99 stops errors too.
  WendLogAdapter::SetLevel(6);
  NEXO_LOG(LS_WARNING) << "too low";
  NEXO_LOGF(LS_ERROR, "tag", "kept");
  WendLogAdapter::SetLevel(99);
  NEXO_LOG(LS_ERROR) << "switched off";
  WendLogAdapter::Release();

  const std::string stamp = "03:43:20\\.042 \\[[0-9]+:[0-9]+\\] ";
  EXPECT_THAT(ReadText(InFolder(Logger::TimestampFileName() + ".log")),
              MatchesRegex(stamp + "\\[I\\] [^\n]*: WendLogAdapter has inited.\n" + stamp +
                           "\\[E\\] [^\n]*: \\[tag\\]kept\n"));
  // Release takes the file's sink away, and with no sink left no severity is wanted.
  EXPECT_EQ(rtc::LogLine::MinSeverity(), rtc::LS_NONE);
}

TEST_F(LogFile, RotatesWholeLinesThroughFourParts) {
  auto writer = Logger::LoggerClient::Create({root(), "name", 3, 1});
  int rotations = 0;
  writer->SetRotationCallback([&](const std::string&) { ++rotations; });
  // Two lines of 400 fit a part and a third does not. Eleven letters make ab, cd, ef, gh, ij and
  // k, so five rotations; the fifth returns to part 1, where ij replaces ab.
  for (char letter = 'a'; letter <= 'k'; ++letter) writer->Write(std::string(400, letter));
  const std::vector<std::string> files = writer->GetFileList();
  writer.reset();

  EXPECT_EQ(rotations, 5);
  EXPECT_EQ(files[4], root() + "name_4.log");
  // In the order of the file list: the current file, then parts 1 to 4.
  const std::string expected[] = {"k", "ij", "cd", "ef", "gh"};
  for (size_t i = 0; i < files.size(); ++i) {
    std::string text;
    for (const char letter : expected[i]) text += std::string(400, letter);
    EXPECT_EQ(ReadText(files[i]), text) << files[i];
  }
}

TEST_F(LogFile, WriterFormatsItsOwnLinesFromItsLevelUp) {
  auto writer = Logger::LoggerClient::Create({root(), "name"});
  // Severity 2 is below the writer's default level, while 4 passes and is named WARNING.
  writer->Log("a/b.cc", 5, 2, "tag", "hidden");
  writer->Log("a/b.cc", 5, 4, "tag", "%d left", 3);
  writer.reset();
  EXPECT_THAT(ReadText(root() + "name.log"),
              MatchesRegex("\\[2023-[-0-9 :.]+\\] \\[[0-9:]+\\] \\[WARNING\\] \\(b.cc:5\\) "
                           "\\[tag\\] 3 left\n"));
}

TEST_F(LogFile, StartingRemovesOldFilesAndLongNamesThatAreNoTime) {
  const struct {
    std::string name;
    // The clock stands in mid-November 2023: October 25 is too old, November 3 is not. All these
    // files have just been written, so their age can come only from their names. A name without a
    // time goes if it is as long as the 30 x's, while a short one stays.
    bool stays;
  } cases[] = {{"2023-10-25-12-00-00000.log", false},
               {"2023-10-25-12-00-00000_2.log", false},
               {"2023-11-03-12-00-59999.log", true},
               {"notes.txt", true},
               {std::string(30, 'x'), false}};
  for (const auto& c : cases) WriteText(InFolder(c.name), "text");
  WendLogAdapter::Init(root(), 3, 100);
  WendLogAdapter::Release();
  for (const auto& c : cases) EXPECT_EQ(fs::exists(InFolder(c.name)), c.stays) << c.name;
}

TEST_F(LogFile, IsMadeAgainAfterItWasDeleted) {
  const std::string path = InFolder("name.log");
  {
    LogAdapterSerializer serializer(LogType::kWend, root(), "name", 100);
    serializer.Write("first\n");
    fs::remove(path);
    // This line meets the deletion and is lost, as "first" went with the old file. The new file
    // opens with the error message, which has no line break, so "next" follows it directly.
    serializer.Write("lost\n");
    serializer.Write("next\n");
  }
  EXPECT_EQ(ReadText(path),
            "Log message error, retry with path: " + path + ", retry time: 1next\n");
}

TEST_F(LogFile, FallsBackOnTheDefaultDirectory) {
  // A plain file where a directory is needed: the log folder cannot be made below it, so the line
  // goes to the default folder.
  WriteText(root() + "file", "not a directory");
  LogAdapterSerializer(LogType::kWend, root() + "file/logs", "a", 100).Write("line\n");
  EXPECT_EQ(ReadText(InDefaultFolder("a.log")), "line\n");

  // Here the folder is fine, but a directory has the log file's own name, so opening fails. The
  // first line is lost and the second lands in the default folder, behind the message.
  fs::create_directories(InFolder("b.log"));
  {
    LogAdapterSerializer serializer(LogType::kWend, root(), "b", 100);
    serializer.Write("lost\n");
    EXPECT_EQ(serializer.TakeStatus().message,
              "Create log file failed with code:1, path: " + InFolder("b.log"));
    serializer.Write("line\n");
  }
  EXPECT_THAT(ReadText(InDefaultFolder("b.log")), testing::EndsWith("retry time: 1line\n"));
}

TEST_F(LogFile, DropsLinesWithoutAnyDirectoryUntilItIsGivenOne) {
  const std::string home = os::HomeDirectory();
  // No directory can be made below /dev/null, so the default folder fails as well as the given
  // one.
  setenv("HOME", "/dev/null", 1);
  LogAdapterSerializer serializer(LogType::kWend, "/dev/null/logs", "name", 100);
  serializer.Write("lost\n");
  // Put back before the first check, so that later tests and the fixture's clean-up find the real
  // home directory again.
  setenv("HOME", home.c_str(), 1);

  EXPECT_FALSE(serializer.IsFileReady());
  const FileStatus status = serializer.TakeStatus();
  EXPECT_EQ(status.state, FileState::kNoDirectory);
  EXPECT_EQ(status.message, "Create log dir failed with init path: /dev/null/logs");
  EXPECT_EQ(serializer.ChangeDirectory(root()), FileState::kOpen);
  EXPECT_TRUE(fs::exists(InFolder("name.log")));
}

TEST_F(LogFile, RecoversFromAFullDiskTwentyOneTimes) {
  // A line that fitted the buffer could seem written, and the failure would show only later.
  const std::string line(64 * 1024, 'x');  // Longer than the stream's buffer.
  for (const int failures : {21, 22}) {
    const std::string name = std::to_string(failures);
    const std::string path = InFolder(name + ".log");
    fs::create_directories(InFolder(""));
    // Every write to /dev/full fails as on a full disk. Removing the link later makes room for an
    // ordinary file at the same path.
    fs::create_symlink("/dev/full", path);
    {
      LogAdapterSerializer serializer(LogType::kWend, root(), name, 10240);
      for (int i = 0; i < failures; ++i) serializer.Write(line);
      fs::remove(path);
      serializer.Write("room again\n");
    }
    // After 21 failures the next line is still written; the 22nd uses up the attempts, and nothing
    // reaches the path even with room again.
    EXPECT_EQ(ReadText(path), failures == 21 ? "room again\n" : "");
  }
}

}  // namespace
}  // namespace LogAdapter
