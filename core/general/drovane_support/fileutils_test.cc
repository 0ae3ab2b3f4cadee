/*
 * Runs the file reads on real files in a temporary directory and the formatting on strings,
 * comparing the result, the output and the log records. In the file tests a LogCapture is made
 * before the call under test and examined after it, so a success can be shown to log nothing and a
 * failure to log its exact lines. RawMessage stands in for a real message type, which lets
 * arbitrary bytes go through the parse.
 */
#include "core/general/drovane_support/fileutils.h"

#include <fcntl.h>
#include <unistd.h>

#include <clocale>
#include <cstdarg>
#include <string>

#include <google/protobuf/implicit_weak_message.h>

#include "core/general/io/parse_proto.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace velmorra {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using velmorra::testing::LogCapture;
using velmorra::testing::LogLinePattern;
using velmorra::testing::TempDir;

// A message that keeps the bytes it is parsed from, whatever they are.
using RawMessage = google::protobuf::internal::ImplicitWeakMessage;

// Without the i / 256 term the bytes would repeat every 256, and all full chunks of 4096 would
// look alike. With it, byte 0 is 0 and byte 4096 is (28672 + 16) & 0xFF = 16, so a lost or swapped
// chunk shows.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  }
  return bytes;
}

// The size assertion returns from this helper before records[0] is touched on an empty list; gtest
// allows such assertions only in functions that return void.
void ExpectOneInformationLine(const LogCapture& log, const std::string& text) {
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].priority, 4);
  EXPECT_THAT(records[0].text,
              MatchesRegex(LogLinePattern("fileutils.cc", text)));
}

class FileUtilsTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(FileUtilsTest, ReadFileToStringReadsTheWholeFile) {
  // 10000 bytes come in chunks of 4096, 4096 and 1808.
  for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{10000}}) {
    SCOPED_TRACE(size);
    const std::string bytes = Pattern(size);
    // Starts with text so that a read that appended instead of replacing would fail, for the empty
    // file too.
    std::string out = "previous content";
    LogCapture log;
    EXPECT_TRUE(ReadFileToString(dir_.WriteFile("file", bytes), &out));
    EXPECT_EQ(out, bytes);
    EXPECT_THAT(log.texts(), IsEmpty());
  }
}

TEST_F(FileUtilsTest, ReadFileToStringOfMissingFileLeavesOutputAlone) {
  const std::string path = dir_.Path("missing");
  std::string out = "kept";
  LogCapture log;
  // The open fails before the output is cleared, which is why the old text survives.
  EXPECT_FALSE(ReadFileToString(path, &out));
  EXPECT_EQ(out, "kept");
  ExpectOneInformationLine(log, "Failed to open file " + path);
}

TEST_F(FileUtilsTest, ReadFileToStringReportsAFailedRead) {
  // A directory opens as a stream but cannot be read.
  const std::string path = dir_.MakeDir("directory");
  std::string out;
  LogCapture log;
  EXPECT_FALSE(ReadFileToString(path, &out));
  ExpectOneInformationLine(log, "Error reading file " + path);
}

TEST_F(FileUtilsTest, ReadProtoFromFileParsesTheWholeFile) {
  // An empty file is a valid message with no fields; 5000 bytes take two chunks, 4096 and 904.
  for (const std::string& bytes : {std::string(), Pattern(5000)}) {
    SCOPED_TRACE(bytes.size());
    RawMessage message;
    LogCapture log;
    EXPECT_TRUE(ReadProtoFromFile(dir_.WriteFile("meta", bytes), &message));
    EXPECT_EQ(message.SerializeAsString(), bytes);
    EXPECT_THAT(log.texts(), IsEmpty());
  }
}

TEST_F(FileUtilsTest, ReadProtoFromFileOfMissingFileLogsBothLines) {
  const std::string path = dir_.Path("missing");
  RawMessage message;
  LogCapture log;
  EXPECT_FALSE(ReadProtoFromFile(path, &message));
  // The shared reader logs why it failed, then ReadProtoFromFile adds its own line, so the order
  // of the records is fixed.
  const auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].priority, 4);
  EXPECT_EQ(records[1].priority, 4);
  EXPECT_THAT(records[0].text,
              MatchesRegex(LogLinePattern("fileutils.cc",
                                          "Failed to open file " + path)));
  EXPECT_THAT(records[1].text, MatchesRegex(LogLinePattern(
                                   "fileutils.cc", "Could not read " + path)));
}

// Beyond the parse limit the file is refused, without a line, however long
// it is (a sparse file keeps the test small on disk).
TEST_F(FileUtilsTest, ReadProtoFromFileRefusesFilesBeyondTheLimit) {
  // The two sizes sit on either side of the boundary: the limit itself must still parse, one byte
  // more must not.
  for (uint64_t size : {kMaxProtoBytes, kMaxProtoBytes + 1}) {
    SCOPED_TRACE(size);
    const std::string path = dir_.WriteFile("large", "");
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    // Zeros are not valid wire format, as field number 0 is not allowed; a message that keeps raw
    // bytes leaves the size alone to decide.
    RawMessage message;
    LogCapture log;
    EXPECT_EQ(ReadProtoFromFile(path, &message), size <= kMaxProtoBytes);
    EXPECT_THAT(log.texts(), IsEmpty());
  }
}

// The attribute sits on a separate declaration because GCC does not accept it after the declarator
// of a definition.
void AppendFormatted(std::string* out, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void AppendFormatted(std::string* out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  StringAppendV(out, format, args);
  va_end(args);
}

TEST(StringPrintfTest, FormatsLikePrintf) {
  EXPECT_EQ(StringPrintf("%s/%s/%s.bin", "a", "b", "c"), "a/b/c.bin");
  // %05.2f pads 1.50 with a zero to a width of five, giving 01.50.
  EXPECT_EQ(StringPrintf("%d-%05.2f", -3, 1.5), "-3-01.50");
  EXPECT_EQ(StringPrintf("%s", ""), "");
}

// 1023 characters fit the first pass's buffer with its terminator; 1024 and
// more take the second pass. Either way the text arrives whole, behind what
// the string held.
TEST(StringPrintfTest, LongTextsArriveWhole) {
  for (size_t length : {size_t{1023}, size_t{1024}, size_t{100000}}) {
    SCOPED_TRACE(length);
    const std::string text(length, 'q');
    EXPECT_EQ(StringPrintf("%s", text.c_str()), text);
    std::string out = "head:";
    AppendFormatted(&out, "%s", text.c_str());
    EXPECT_EQ(out, "head:" + text);
  }
}

TEST(StringPrintfTest, EncodingErrorAddsNothing) {
  const char* locale = std::setlocale(LC_ALL, nullptr);
  // Copied at once, since a later setlocale call may overwrite the string that the pointer refers
  // to.
  const std::string previous = locale != nullptr ? locale : "C";
  std::setlocale(LC_ALL, "C");
  std::string out = "kept";
  // A character outside ASCII has no encoding in the C locale.
  AppendFormatted(&out, "%ls", L"\u00e9");
  EXPECT_EQ(out, "kept");
  // The locale belongs to the whole process, so it is put back for the tests that follow; the
  // EXPECT above does not return early and skip this.
  std::setlocale(LC_ALL, previous.c_str());
}

}  // namespace
}  // namespace velmorra
