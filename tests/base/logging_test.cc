/*
 * Checks how a log line is built, filtered, escaped and handed to its sinks and the console, and
 * what a failed check prints before it aborts. A LogCapture is a sink for as long as it lives, so
 * its scope decides which severities are wanted at each point. Thread prefix and console severity
 * are settings of the whole process, which tests set themselves where the exact text depends on
 * them.
 */
#include "base/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/checks.h"
#include "base/location.h"
#include "base/string_format.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace rtc {
namespace {

using nexo::test::LogCapture;
using testing::ElementsAre;
using testing::EndsWith;
using testing::MatchesRegex;

TEST(Logging, EvaluatesNothingBelowTheLowestSeverityWanted) {
  int evaluated = 0;
  EXPECT_EQ(LogLine::MinSeverity(), LS_NONE);
  const LogCapture warnings(LS_WARNING);
  {
    const LogCapture everything(LS_VERBOSE);
    NEXO_LOG(LS_VERBOSE) << ++evaluated;
    EXPECT_EQ(everything.lines().size(), 1u);
  }
  // The lowest severity is that of the sinks still alive: VERBOSE inside the block, WARNING again
  // after it. The two INFO lines below therefore leave the counter at 1.
  EXPECT_EQ(LogLine::MinSeverity(), LS_WARNING);
  NEXO_LOG(LS_INFO) << ++evaluated;
  NEXO_LOGF(LS_INFO, "tag", "%d", ++evaluated);
  EXPECT_EQ(evaluated, 1);
  EXPECT_TRUE(warnings.lines().empty());
}

TEST(Logging, BuildsEveryFormOfLine) {
  // The lines below are compared whole, and a prefix with thread numbers would differ between
  // runs.
  LogLine::SetThreadPrefix(false);
  const LogCapture log;
  // Both kinds of slash are cut, here and below, so a path in either style leaves only the file's
  // name.
  LogLine("a/b\\c.cc", 7, LS_INFO).stream() << "plain";
  LogLine(nullptr, 0, LS_ERROR, LogErrorContext::kErrno, ENOENT).stream() << "open";
  // A bare code is shown as 32 bits, so -2 is 0xfffffffe, with no system text after it.
  LogLine(nullptr, 0, LS_DEBUG, LogErrorContext::kCodeOnly, -2).stream() << "code";
  LogLine("a\\b/c.cc", 8, LS_WARNING, "tag", "sub").stream() << "tagged";
  // Without a file the short form carries neither severity nor place.
  LogLine(LS_INFO).stream() << "short";
  LogTaggedPrintf(LS_VERBOSE, "Push", "d.cc", 9, "fps %d", 20);
  EXPECT_THAT(
      log.lines(),
      ElementsAre("[I] (c.cc:7): plain\n", "[E] open : [0x00000002] No such file or directory\n",
                  "[D] code : [0xfffffffe]\n", "[W] (c.cc:8): tag_sub: tagged\n", "short\n",
                  "[V] (d.cc:9): [Push]fps 20\n"));
  EXPECT_EQ(Location().ToString(), "Unknown@Unknown");
  EXPECT_THAT(NEXO_FROM_HERE.ToString(), MatchesRegex("TestBody@logging_test.cc:[0-9]+"));
}

TEST(Logging, PrintfLinesAreCutAndReachOnlyTheFileSink) {
  const LogCapture file;
  // Wants every severity, but its second argument makes it another kind of sink than the file's:
  // it gets the streamed line and not the printf one.
  const LogCapture other(LS_VERBOSE, 5);
  NEXO_LOGF(LS_INFO, "t", "%s", std::string(3000, 'x').c_str());
  NEXO_LOG(LS_INFO) << "for all";
  ASSERT_EQ(file.lines().size(), 2u);
  // The tag's three characters and 2044 of the text make 2047; the rest of the 3000 is dropped,
  // and the line break is still added.
  EXPECT_THAT(file.lines()[0], EndsWith("): [t]" + std::string(2044, 'x') + "\n"));
  EXPECT_THAT(other.lines(), ElementsAre(EndsWith("for all\n")));
}

// Outside text (a file's name, a URL) shows its control characters and its bytes that are no
// UTF-8 as \xNN, and keeps printable UTF-8 as it is.
TEST(ShownText, EscapesControlsAndBrokenUtf8AndKeepsPrintableText) {
  // The text is a std::string so that it can hold a zero byte, which needs an explicit length.
  // Cases next to each other mark the limits: \xc2\x9b is a control and is escaped, \xc2\xa0 is
  // not; \xf4\x90\x80\x80 is the first code point past U+10FFFF. A sequence broken off by "z" is
  // escaped while the "z" stays.
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain name.png", "plain name.png"},
      {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80"},
      {"../\x1b[31mred.png", "../\\x1b[31mred.png"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"tab\tline\nreturn\r\x7f", "tab\\x09line\\x0areturn\\x0d\\x7f"},
      {"c1 \xc2\x9b"
       "31m \xc2\x85 \xc2\xa0",
       "c1 \\xc2\\x9b31m \\xc2\\x85 \xc2\xa0"},
      {"stray \x80 \xbf", "stray \\x80 \\xbf"},
      {"overlong \xc0\xaf \xe0\x80\xaf", "overlong \\xc0\\xaf \\xe0\\x80\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"beyond \xf4\x90\x80\x80 \xf5\x80", "beyond \\xf4\\x90\\x80\\x80 \\xf5\\x80"},
      {"cut \xe4\xb8", "cut \\xe4\\xb8"},
      {"\xe4\xb8z", "\\xe4\\xb8z"},
      {"\xff\xfe", "\\xff\\xfe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(ShownText(c.text), c.shown);
    // An escape is itself printable and its backslash is left alone, so text that passes through
    // twice is not escaped twice.
    EXPECT_EQ(ShownText(c.shown), c.shown);  // shown once is shown for good
  }
}

// What a line quotes cannot reach a terminal as a control sequence; its line breaks stay, as a
// report of several lines has them.
TEST(Logging, ALineShowsTheOutsideTextItQuotesEscaped) {
  LogLine::SetThreadPrefix(false);
  const LogCapture log;
  LogLine(nullptr, 0, LS_WARNING).stream() << "cannot read ../\x1b[2Jx\ty.png\xff\nat 3";
  NEXO_LOGF(LS_WARNING, "t", "url %s", "rtmp://h/a\rb\xc2\x9b");
  EXPECT_THAT(log.lines(), ElementsAre("[W] cannot read ../\\x1b[2Jx\\x09y.png\\xff\nat 3\n",
                                       EndsWith("[t]url rtmp://h/a\\x0db\\xc2\\x9b\n")));
}

TEST(Logging, ConsoleTakesItsOwnSeverityAndAddsTheTime) {
  nexo::test::ManualClock clock;
  clock.AdvanceMs(7);
  // Takes every severity, so the DEBUG line is really built and only the console's own limit keeps
  // it off stderr.
  const LogCapture everything;
  LogLine::SetConsoleSeverity(LS_INFO);
  testing::internal::CaptureStderr();
  NEXO_LOG(LS_DEBUG) << "hidden";
  NEXO_LOG(LS_INFO) << "shown";
  // Switched off before the check, so the console stays quiet for later tests.
  LogLine::SetConsoleSeverity(LS_NONE);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              MatchesRegex("\\[2023-11-1. ..:..:20\\.007\\] [^\n]*shown\n"));
}

TEST(ChecksDeathTest, AbortWithThePlaceAndTheValues) {
  const size_t size = 3;
  // A plain comparison would turn -1 into a huge unsigned number and fail; the check compares the
  // true values.
  NEXO_CHECK_LT(-1, size);
  // The statement runs in a child process, so the abort does not end the test. The %s must come
  // out as it is, which shows that the message is not used as a format.
  EXPECT_DEATH(NEXO_CHECK_EQ(size, 4) << "100%s",
               "# Fatal error in logging_test.cc, line [0-9]+\n# last system error: [0-9]+\n"
               "# Check failed: size == 4 \\(3 vs. 4\\)\n# 100%s\n#\n");
}

}  // namespace
}  // namespace rtc
