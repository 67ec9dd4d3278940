/*
 * Checks the crash path from the description line and the upload call up to whole processes that
 * die and are started again. The parsing, upload and naming tests call the library in this
 * process. The `CrashCapture` tests run a separate application with its cache in a temporary
 * directory, which two runs within a test share: the first leaves a report there and the second
 * finds and uploads it. They judge by how the process ends, the files left behind and the requests
 * a local server has recorded.
 */
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ranges>
#include <regex>

#include "diagnostics/crash/crash_desc_info.h"
#include "diagnostics/crash/crash_uploader.h"
#include "diagnostics/crash/report_template.h"
#include "os/clock.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/subprocess.h"
#include "support/wait.h"

namespace avbase::crash {
namespace {

using namespace nexo::test;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::SizeIs;
using testing::StartsWith;

// Taken during static initialization, before `main`, so the process must have been launched
// earlier than this.
const int64_t kTestLoadedUs = os::WallMicros();

TEST(CrashDescription, SurvivesOddFieldsAndRefusesBrokenLines) {
  DescLine line;
  FormatCrashDescLine({"a|b",
                       1700000000,
                       CrashType::kAllocation,
                       "name",
                       "/path",
                       CaptureResult::kNotWritten,
                       "device",
                       {}},
                      line);
  // No frame in the application: this run hears of it, the next one does not.
  EXPECT_FALSE(parseCrashDescContent(line.view()));
  const auto info = parseCrashDescContent(line.view(), /*from_this_run=*/true);
  ASSERT_TRUE(info);
  // An empty stack hashes as its defaults joined by commas: both indexes -1, depth 0 and three
  // empty texts.
  EXPECT_EQ(info->stackId, Md5Hex("-1,-1,0,,,").view());
  // The bar separates the fields of a line, so one inside a value comes back as a dash.
  EXPECT_EQ(info->crashModule, "a-b");
  EXPECT_EQ(info->crashTime, "1700000000");
  EXPECT_EQ(info->captureResult, 1);
  // This is the MD5 of `abc`, the fifth field: with no device to put in front, the path alone
  // makes the id.
  EXPECT_EQ(parseCrashDescContent("m|1|0|n|abc|0|")->crashId, "900150983cd24fb0d6963f7d28e17f72");

  CrashStackInfo stack = {.appFirstIndex = 3, .moduleFirstIndex = 5, .stackDeep = 40};
  stack.crashTag.Add("t");
  stack.crashMsg.Add("m");
  FormatCrashDescLine(
      {"mod", 1, CrashType::kSignal, "name", "/path", CaptureResult::kWritten, "device", stack},
      line);
  const auto full = parseCrashDescContent(line.view());
  ASSERT_TRUE(full);
  EXPECT_EQ(full->crashId, Md5Hex("device/path").view());
  EXPECT_EQ(std::tie(full->appFirstIndex, full->moduleFirstIndex, full->stackDeep, full->crashTag,
                     full->crashMsg),
            std::make_tuple(3, 5, 40, "t", "m"));
  EXPECT_EQ(full->stackId, Md5Hex("3,5,40,t,m,").view());

  // In turn: nothing at all, no closing bar, a time that is no number, a type and a result out of
  // range, an empty name, a stack part cut short, and a stack index that is no number.
  for (const char* broken : {"", "m|1|0|n|p|0", "m|x|0|n|p|0|", "m|1|5|n|p|0|", "m|1|0|n|p|2|",
                             "m|1|0||p|0|", "m|1|0|n|p|0|id|1|", "m|1|0|n|p|0|id|x|1|1|t|m|s|"}) {
    EXPECT_FALSE(parseCrashDescContent(broken)) << broken;
  }
}

TEST(CrashDescription, TheSideFileIsReadOnceAndOnlyUpToALineLength) {
  const TempDir dir;
  const std::string side_file = dir.File(kDescFileName);
  const std::string line = "m|1|0|n|abc|0|\n";
  WriteText(side_file, line);
  EXPECT_TRUE(parseCrashDescInfo(dir.path().string()));
  EXPECT_FALSE(std::filesystem::exists(side_file));
  EXPECT_FALSE(parseCrashDescInfo(dir.path().string()));

  // The file begins with the same good line, so it is the mebibyte after it that gets it refused;
  // it is removed all the same.
  WriteText(side_file, line + std::string(1 << 20, 'x'));
  EXPECT_FALSE(parseCrashDescInfo(dir.path().string()));
  EXPECT_FALSE(std::filesystem::exists(side_file));
}

// None of these reaches the network, nor blocks the uploader's thread.
TEST(CrashUpload, AReportThatCannotBeReadIsALocalFailure) {
  const TempDir dir;
  WriteText(dir.File("empty"), "");
  // Opening a pipe for reading normally blocks until a writer comes, and here none does, so it
  // must be turned down without waiting.
  ASSERT_EQ(mkfifo(dir.File("pipe").c_str(), 0600), 0);
  WriteText(dir.File("huge"), "x");
  ASSERT_EQ(truncate(dir.File("huge").c_str(), off_t{1} << 30), 0);  // Sparse.

  CrashUploader uploader;
  for (const char* name : {"missing", "empty", "pipe", "huge"}) {
    const auto response = uploader.UploadFileSync("https://127.0.0.1:1/upload", name,
                                                  dir.File(name), std::chrono::minutes(5));
    EXPECT_EQ(response.code, 400) << name;
    EXPECT_EQ(response.message, "inner error! read file failed!!") << name;
  }

  // The report is readable now, so the answer is about the URL: an empty one is a bad parameter,
  // the others have no usable scheme or host or hold a space.
  WriteText(dir.File("report"), "a report");
  for (const auto& [url, code, message] :
       std::initializer_list<std::tuple<const char*, int, const char*>>{
           {"", 400, "Param error"},
           {"not a url", 404, "Url error"},
           {"ftp://127.0.0.1/upload", 404, "Url error"},
           {"https:///upload", 404, "Url error"},
           {"https://127.0.0.1/up load", 404, "Url error"}}) {
    const auto response =
        uploader.UploadFileSync(url, "report", dir.File("report"), std::chrono::minutes(5));
    EXPECT_EQ(std::tie(response.code, response.message), std::make_tuple(code, message)) << url;
  }
}

// A refusal is no failure of the transfer, and the log says which report it kept back.
TEST(CrashUpload, AReportTheServiceRefusesIsNamedInTheLog) {
  const TempDir dir;
  WriteText(dir.File("report"), "a report");
  const HttpServer service(
      [](const HttpServer::Request&) { return HttpServer::Reply{.status = 500}; });
  const LogCapture log(rtc::LS_WARNING);
  CrashUploader uploader;
  const auto response = uploader.UploadFileSync(service.Url("/upload"), "report",
                                                dir.File("report"), std::chrono::minutes(5));
  EXPECT_EQ(std::tie(response.code, response.message), std::make_tuple(500, ""));
  EXPECT_TRUE(log.Contains("the crash report report was not taken: the service answered 500"));
}

TEST(CrashReport, NamesTheProcessByTheKernelsNameInValidUtf8) {
  // A name ends at the first byte that begins no whole UTF-8 sequence, at a NUL or after 16 bytes;
  // a leading byte order mark is dropped. In the last pair the 16-byte cut falls inside a two-byte
  // character, so 15 bytes remain. The literals are split because a hex escape would take the
  // letters a to f after it as further digits.
  const std::pair<std::string_view, std::string_view> names[] = {
      {"live_pusher", "live_pusher"},
      {"\xEF\xBB\xBF"
       "abc",
       "abc"},
      {"\xFF"
       "abc",
       ""},
      {"\x80"
       "abc",
       ""},
      {"ab\xC3\xA9"
       "cd",
       "ab\xC3\xA9"
       "cd"},
      {"ab\xF0\x9F\x8E\xA5", "ab\xF0\x9F\x8E\xA5"},
      {"ab\xC3", "ab"},
      {"ab\xE2\x82x", "ab"},
      {std::string_view("a\0b", 3), "a"},
      {"0123456789abcdefXYZ", "0123456789abcdef"},
      {"0123456789abcde\xC3\xA9", "0123456789abcde"}};
  for (const auto& [name, decoded] : names) EXPECT_EQ(DecodeProcessName(name), decoded) << name;

  const CrashProcessInfo& process = CrashProcessInfo::Get();
  EXPECT_EQ(process.pid, getpid());
  EXPECT_EQ(process.parentPid, getppid());
  EXPECT_FALSE(process.name.empty());
  // Linux keeps 15 bytes of a process name and this one has 16, so only the beginning can match.
  EXPECT_THAT("diagnostics_test", StartsWith(process.name));
  // Before this file's statics were made; the second is slack for the clocks' rounding.
  EXPECT_LE(process.launchTimeMicros, static_cast<uint64_t>(kTestLoadedUs + 1'000'000));
  EXPECT_GT(process.launchTimeMicros, static_cast<uint64_t>(kTestLoadedUs - 3'600'000'000));

  // `ppc64le` begins with `ppc` and is still unsupported, so the machine name is compared whole.
  for (const auto& [machine, type] :
       std::initializer_list<std::pair<const char*, const char*>>{{"x86_64", "X86-64"},
                                                                  {"aarch64", "ARM-64"},
                                                                  {"armv7l", "ARM"},
                                                                  {"i686", "X86"},
                                                                  {"ppc", "PPC"},
                                                                  {"ppc64le", "unSupport"},
                                                                  {"riscv64", "unSupport"}}) {
    EXPECT_EQ(GetCodeType(machine), type) << machine;
  }
}

class CrashCapture : public testing::Test {
 protected:
  // The sanitizers must neither take the signals nor mind what a dying process does.
  std::vector<std::string> App(const std::string& how, const HttpServer* service = nullptr) const {
    const std::string hands_off = "_OPTIONS=handle_segv=0:handle_sigbus=0:report_bugs=0";
    // `env` sets the variables and then becomes the application, under the same process id; the
    // application's cache thus lies in the temporary directory.
    std::vector<std::string> argv = {"env",
                                     "XDG_CACHE_HOME=" + cache_.path().string(),
                                     "ASAN" + hands_off,
                                     "TSAN" + hands_off,
                                     NEXO_CRASHING_APP,
                                     how};
    if (service != nullptr) argv.insert(argv.end(), {service->Host(), service->CaFile()});
    return argv;
  }

  std::vector<std::filesystem::path> ReportFiles() const {
    std::vector<std::filesystem::path> files;
    for (const auto& file : std::filesystem::recursive_directory_iterator(cache_.path())) {
      if (file.path().extension() == ".crash") files.push_back(file.path());
    }
    return files;
  }
  std::vector<std::string> Reports() const {
    std::vector<std::string> reports;
    for (const auto& file : ReportFiles()) reports.push_back(ReadText(file));
    return reports;
  }

  TempDir cache_;
};

// One way to die: the word passed to the application, the signal that must end it, and a text its
// report must hold.
struct Death {
  const char* how;
  int signal;
  const char* report_says;
};
class EveryDeath : public CrashCapture, public testing::WithParamInterface<Death> {};

TEST_P(EveryDeath, LeavesOneReportAndStillEndsTheProcessByItsSignal) {
  // Capture must hand the signal on: a handler that merely exited would leave an exit code here
  // and no signal.
  const ProcessResult result = RunProcess(App(GetParam().how));
  EXPECT_EQ(result.signal, GetParam().signal) << result.err;
  // One report even for `two_threads`, where two threads crash in the library at about the same
  // time.
  ASSERT_THAT(Reports(), SizeIs(1));
  EXPECT_THAT(Reports()[0], HasSubstr(GetParam().report_says));
}

// An uncaught exception and a failed allocation both end in `abort`, hence SIGABRT. The overflow
// leaves no room on the crashing stack, so the handler needs a stack of its own. The words also
// name the tests, so they must be unique and keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Crash, EveryDeath,
                         testing::Values(Death{"write", SIGSEGV, "EXC_BAD_ACCESS (SIGSEGV)"},
                                         Death{"abort", SIGABRT, "EXC_CRASH (SIGABRT)"},
                                         Death{"sent", SIGBUS, "EXC_BAD_ACCESS (SIGBUS)"},
                                         Death{"two_threads", SIGSEGV, "Crashed:"},
                                         Death{"exception", SIGABRT,
                                               "'std::runtime_error', reason: 'nobody catches"},
                                         Death{"allocation", SIGABRT, "Last Exception Backtrace:"},
                                         Death{"overflow", SIGSEGV, "EXC_BAD_ACCESS (SIGSEGV)"}),
                         [](const auto& info) { return info.param.how; });

TEST_F(CrashCapture, TheReportLeadsToTheFunctionAndNamesTheBuild) {
  ASSERT_EQ(RunProcess(App("wild_pointer")).signal, SIGSEGV);
  ASSERT_THAT(Reports(), SizeIs(1));
  const std::string report = Reports()[0];

  std::vector<std::string> addr2line = {"addr2line", "-Cfie", NEXO_LIBRARY};
  const size_t start = report.find("Last Exception Backtrace:");
  const std::string stack = report.substr(start, report.find("\n\n", start) - start);
  const std::regex frame(R"(libNexoLivePusher\S* +0x\w+ (\d+))");
  for (std::sregex_iterator it(stack.begin(), stack.end(), frame), end; it != end; ++it) {
    // The report gives a frame's offset in decimal, while addr2line reads hexadecimal: 4096
    // becomes 1000.
    addr2line.push_back((std::ostringstream() << std::hex << std::stoul((*it)[1])).str());
  }
  ASSERT_GT(addr2line.size(), 3u);
  EXPECT_THAT(RunProcess(addr2line).out, HasSubstr("NexoLiveBase::setServiceHosts"));

  const std::string notes = RunProcess({"readelf", "-n", NEXO_LIBRARY}).out;
  // Skips the 10 characters of the label and takes the first 32 hex digits, 16 bytes of the id;
  // the report writes them in capitals.
  std::string build_id = notes.substr(notes.find("Build ID: ") + 10, 32);
  std::ranges::transform(build_id, build_id.begin(), toupper);
  EXPECT_THAT(report, HasSubstr("<" + build_id + ">"));
  EXPECT_THAT(report, HasSubstr("name:  live_pusher_tid"));
  EXPECT_THAT(report, testing::ContainsRegex("\nProcess: +crashing_app \\[[0-9]+\\]\n"));
  EXPECT_THAT(report, testing::ContainsRegex("\nOS Version: +Linux [^ ]+ \\(.+\\)\n"));
  EXPECT_THAT(report, HasSubstr("\nParent Process:      ? [" + std::to_string(getpid()) + "]\n"));
}

TEST_F(CrashCapture, ACrashOutsideTheLibraryIsTheApplicationsOwnAffair) {
  // 42 comes from the handler the application set before it switched capture on: no library frame
  // is on the stack, so the signal goes back to that handler.
  EXPECT_EQ(RunProcess(App("outside")).exit_code, 42);
  EXPECT_THAT(Reports(), IsEmpty());
}

TEST_F(CrashCapture, AReportIsKeptUntilTheServiceTakesItAndTheNextRunTellsOfIt) {
  const HttpServer refusing([](const auto&) { return HttpServer::Reply{.status = 500}; },
                            HttpServer::Scheme::kHttps);
  ASSERT_EQ(RunProcess(App("write", &refusing)).signal, SIGSEGV);
  ASSERT_THAT(Reports(), SizeIs(1));
  const std::string report = Reports()[0];

  const HttpServer service([](const auto&) { return HttpServer::Reply{}; },
                           HttpServer::Scheme::kHttps);
  const Subprocess next_run(App("live", &service));
  const auto got = [&](const auto& is_it) {
    return std::ranges::any_of(service.Requests(), is_it);
  };
  // A report is deleted once the service has taken it, so after this wait the upload must be among
  // the recorded requests.
  EXPECT_TRUE(WaitUntil([&] { return Reports().empty(); }));
  EXPECT_TRUE(got([&](const HttpServer::Request& request) {
    // The body is multipart: the blank line ends the part's headers and `--` opens the next
    // boundary, so the report must stand between them byte for byte.
    return request.path == "/upload" &&
           request.body.find("\r\n\r\n" + report + "\r\n--") != report.npos;
  }));
  EXPECT_TRUE(WaitUntil([&] {
    // The target is still percent-encoded, which is why some characters may stand between the key
    // and the ten digits of the time.
    return got([](const HttpServer::Request& request) {
      return std::regex_search(request.target, std::regex(R"(crashTime.{1,15}\d{10})"));
    });
  }));
}

TEST_F(CrashCapture, TheNextRunUploadsTheTenNewestReportsAndNothingElse) {
  ASSERT_EQ(RunProcess(App("write")).signal, SIGSEGV);
  ASSERT_THAT(ReportFiles(), SizeIs(1));
  const std::filesystem::path real = ReportFiles()[0];
  const std::filesystem::path directory = real.parent_path();
  // The fifth field of a name is the crash time.
  const std::string real_name = real.filename();
  std::vector<std::string> fields;
  for (const auto field : std::views::split(std::string_view(real_name), '_')) {
    fields.emplace_back(field.begin(), field.end());
  }
  ASSERT_THAT(fields, SizeIs(testing::Ge(6u)));
  const auto name_at = [&](const std::string& time) {
    std::vector<std::string> renamed = fields;
    renamed[4] = time;
    std::string name = renamed[0];
    for (size_t i = 1; i < renamed.size(); ++i) name += "_" + renamed[i];
    return name;
  };
  for (int i = 0; i < 10; ++i) {  // All older than the real one, and the first the oldest.
    WriteText(directory / name_at("2020010100000" + std::to_string(i)), "report");
  }
  WriteText(directory / name_at("2020010100000"), "thirteen digits");
  WriteText(directory / "notes.txt", "not a report");
  // The real report, ten made ones and the one with thirteen digits; `notes.txt` lacks the
  // extension.
  ASSERT_THAT(ReportFiles(), SizeIs(12));

  const HttpServer service([](const auto&) { return HttpServer::Reply{}; },
                           HttpServer::Scheme::kHttps);
  const Subprocess next_run(App("live", &service));
  const auto uploads = [&] {
    return std::ranges::count_if(service.Requests(), [](const HttpServer::Request& request) {
      return request.path == "/upload";
    });
  };
  // Eleven names carry a full time. The ten newest go: the real one and those ending in 1 to 9.
  // The oldest and the thirteen-digit one remain.
  EXPECT_TRUE(WaitUntil([&] { return ReportFiles().size() == 2; }));
  EXPECT_EQ(uploads(), 10);
  EXPECT_TRUE(std::filesystem::exists(directory / name_at("20200101000000")));
  EXPECT_TRUE(std::filesystem::exists(directory / name_at("2020010100000")));
  EXPECT_TRUE(std::filesystem::exists(directory / "notes.txt"));
}

}  // namespace
}  // namespace avbase::crash
