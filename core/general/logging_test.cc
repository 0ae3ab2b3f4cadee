/*
 * Checks the text, tag and priority of log records and the way fatal messages end the process.
 * Non-fatal cases log while a LogCapture is alive and then read its records. Fatal cases run
 * inside EXPECT_EXIT, whose child process must exit with status 1 and print text on standard error
 * that matches a pattern.
 */
#include "core/general/logging.h"

#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"

namespace velmorra {
namespace {

using ::testing::ElementsAre;
using ::velmorra::testing::LogCapture;

std::string Line(int line, const std::string& text) {
  return "logging_test.cc:" + std::to_string(line) + "] " + text;
}

TEST(LogMessageTest, WritesOneRecordWithTagPriorityAndPrefix) {
  LogCapture capture;
  // The three LOG statements must stay on consecutive lines directly below this one, because the
  // expectations count line, line + 1 and line + 2 from here.
  const int line = __LINE__ + 1;
  LOG(ERROR) << "read error";
  LOG(WARNING) << "tolerance " << 3;
  LOG(INFO) << "Using threshold of " << 0.5f;
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].priority, 6);
  EXPECT_EQ(records[1].priority, 5);
  EXPECT_EQ(records[2].priority, 4);
  for (const auto& record : records) EXPECT_EQ(record.tag, "velmorra");
  EXPECT_EQ(records[0].text, Line(line, "read error"));
  EXPECT_EQ(records[1].text, Line(line + 1, "tolerance 3"));
  EXPECT_EQ(records[2].text, Line(line + 2, "Using threshold of 0.5"));
}

TEST(LogMessageTest, BaseNameIsWhatFollowsTheLastSlash) {
  struct Case {
    const char* file;
    int line;
    const char* expected;
  };
  const Case kCases[] = {
      {"core/general/io/reader.h", 38, "reader.h:38] x"},
      {"/abs/path/unit.cc", 7, "unit.cc:7] x"},
      {"plain.cc", 5, "plain.cc:5] x"},
      {"dir/", 9, ":9] x"},
      {"", 1, ":1] x"},
      {"a/b.cc", -3, "b.cc:-3] x"},
  };
  for (const Case& c : kCases) {
    LogCapture capture;
    // The temporary message is destroyed at the end of this statement, so its record is already
    // written when the capture is read.
    LogMessage(kLogPriorityERROR, c.file, c.line).stream() << "x";
    EXPECT_THAT(capture.texts(), ElementsAre(c.expected)) << c.file;
  }
}

TEST(LogMessageTest, EmptyTextLeavesThePrefixWithItsBlank) {
  LogCapture capture;
  // Nothing is streamed, yet a record appears: the constructor puts in the prefix and the
  // destructor writes whatever the stream holds.
  LogMessage(kLogPriorityERROR, "core/types/shared_ptr.h", 122);
  EXPECT_THAT(capture.texts(), ElementsAre("shared_ptr.h:122] "));
}

TEST(LogMessageTest, TextWithNewlinesIsStillOneRecord) {
  LogCapture capture;
  LogMessage(kLogPriorityERROR, "f.cc", 1).stream() << "a\nb\n";
  EXPECT_THAT(capture.texts(), ElementsAre("f.cc:1] a\nb\n"));
}

TEST(LogMessageTest, ValuesUseDefaultStreamFormatting) {
  LogCapture capture;
  // Six significant digits turn 1234567 into 1.23457e+06 and a third into 0.333333.
  LogMessage(kLogPriorityERROR, "f.cc", 1).stream()
      << 0.0 << " " << 1.0 / 3 << " " << 1234567.0f << " " << -12 << " "
      << 4000000000u << " " << "text";
  EXPECT_THAT(capture.texts(),
              ElementsAre("f.cc:1] 0 0.333333 1.23457e+06 -12 4000000000 text"));
}

// The child writes through the default sink: one line on standard error.
std::string FatalPattern(const std::string& text) {
  // The leading 7 is the fatal priority. `text` goes into the regular expression as it is, so
  // callers escape braces and dots themselves; the closing newline shows that nothing follows the
  // message.
  return "7 velmorra: logging_test\\.cc:[0-9]+\\] " + text + "\n";
}

TEST(FatalLogMessageDeathTest, ConditionCheck) {
  const bool ready = false;
  EXPECT_EXIT(CHECK(ready), ::testing::ExitedWithCode(1),
              FatalPattern("Check failed: ready"));
  int* contents = nullptr;
  // In the macro, << binds tighter than & and ?:, so the extra text joins the fatal branch and is
  // streamed only on failure.
  EXPECT_EXIT(CHECK(contents != nullptr) << " while growing",
              ::testing::ExitedWithCode(1),
              FatalPattern("Check failed: contents != nullptr while growing"));
}

TEST(FatalLogMessageDeathTest, ComparisonChecksPrintBothValues) {
  const int kOffsetLimit = 2048;
  const int input = 4096;
  EXPECT_EXIT(CHECK_LT(input, kOffsetLimit), ::testing::ExitedWithCode(1),
              FatalPattern("Check failed: input<kOffsetLimit 4096<2048"));
  const int64_t count = -6;
  // The operands are stringized as written, so the pattern expects int64_t{0} in the expression
  // but a plain 0 among the values.
  EXPECT_EXIT(CHECK_GE(count, int64_t{0}), ::testing::ExitedWithCode(1),
              FatalPattern("Check failed: count>=int64_t\\{0\\} -6>=0"));
  const uint8_t byte = 200;
  // Loggable widens the byte to int; without that, 200 would print as a raw character.
  EXPECT_EXIT(CHECK_EQ(byte, 3), ::testing::ExitedWithCode(1),
              FatalPattern("Check failed: byte==3 200==3"));
  const float scale = 0.25f;
  EXPECT_EXIT(CHECK_GT(scale, 1.0f), ::testing::ExitedWithCode(1),
              FatalPattern("Check failed: scale>1\\.0f 0\\.25>1"));
  EXPECT_EXIT(CHECK_LE(3, 2), ::testing::ExitedWithCode(1),
              FatalPattern("Check failed: 3<=2 3<=2"));
  EXPECT_EXIT(CHECK_NE(0, 0), ::testing::ExitedWithCode(1),
              FatalPattern("Check failed: 0!=0 0!=0"));
}

TEST(FatalLogMessageDeathTest, ValueReportAndPlainFatal) {
  const int action_ = 7;
  EXPECT_EXIT(LOG(FATAL) << ": action_ is " << action_,
              ::testing::ExitedWithCode(1), FatalPattern(": action_ is 7"));
  EXPECT_EXIT(LOG(FATAL) << ": tried to use JPEG with JPEG disabled",
              ::testing::ExitedWithCode(1),
              FatalPattern(": tried to use JPEG with JPEG disabled"));
  // With empty text the pattern still demands the prefix, its blank and then the newline.
  EXPECT_EXIT(LOG(FATAL), ::testing::ExitedWithCode(1), FatalPattern(""));
}

TEST(FatalLogMessageDeathTest, PassingChecksDoNothing) {
  LogCapture capture;
  CHECK(true);
  CHECK_EQ(1, 1);
  CHECK_LT(1, 2);
  CHECK_GE(2, 2);
  EXPECT_TRUE(capture.records().empty());
}

TEST(FatalLogMessageDeathTest, ExitsWithOneWhenTheLogWriteFails) {
  // With standard error closed the child has nowhere to print, so the empty pattern accepts any
  // output and the exit status alone decides.
  EXPECT_EXIT(
      {
        ::close(STDERR_FILENO);
        LOG(FATAL) << ": lost";
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(FatalLogMessageDeathTest, ExitsFromAWorkerThreadWhileOthersRun) {
  EXPECT_EXIT(
      {
        std::thread busy([] {
          // This loop never ends, so busy.join() cannot return. The child exits only if the fatal
          // message in the other thread ends the whole process rather than its own thread.
          for (;;) std::this_thread::yield();
        });
        std::thread failing([] { LOG(FATAL) << ": worker"; });
        failing.join();
        busy.join();
      },
      ::testing::ExitedWithCode(1), FatalPattern(": worker"));
}

}  // namespace
}  // namespace velmorra
