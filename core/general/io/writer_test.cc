/*
 * Sends values through the checked writes into a MemoryWriter and compares the collected bytes
 * with a ByteBuilder's. Sinks that refuse everything then show that the status comes back
 * unchanged and is logged once, and an oversized run shows that nothing reaches the sink.
 */
#include "core/general/io/writer.h"

#include <cstdint>
#include <functional>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/byte_builder.h"
#include "testing/log_capture.h"
#include "testing/memory_io.h"

namespace velmorra {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using velmorra::testing::ByteBuilder;
using velmorra::testing::LogCapture;
using velmorra::testing::LogLinePattern;
using velmorra::testing::MemoryWriter;

TEST(CheckedWriteTest, ValuesGoOutInMachineOrder) {
  MemoryWriter writer;
  LogCapture log;
  const int32_t run[] = {1, -2};
  EXPECT_EQ(Writer::WriteU8Checked(&writer, 0xAB), kNoError);
  EXPECT_EQ(Writer::WriteU32Checked(&writer, 0x41544144u), kNoError);
  // The argument's type picks the overload, so the u and f suffixes on the neighbouring literals
  // matter; -7 is an int and goes out as a signed value.
  EXPECT_EQ(Writer::WriteU32Checked(&writer, -7), kNoError);
  EXPECT_EQ(Writer::WriteU32Checked(&writer, 0.25f), kNoError);
  EXPECT_EQ(Writer::WriteU64Checked(&writer, 0x0102030405060708u), kNoError);
  EXPECT_EQ(WriteArrayChecked(&writer, run, 2), kNoError);
  // An empty run succeeds and adds no bytes, so the expected output ends with -2.
  EXPECT_EQ(WriteArrayChecked(&writer, run, 0), kNoError);
  EXPECT_EQ(writer.bytes(), ByteBuilder()
                                .U8(0xAB)
                                .U32(0x41544144)
                                .I32(-7)
                                .F32(0.25f)
                                .U64(0x0102030405060708)
                                .I32(1)
                                .I32(-2)
                                .bytes());
  EXPECT_THAT(log.texts(), IsEmpty());
}

// Each checked write into a sink that takes nothing: the sink's status
// comes back and one error line carries its text.
TEST(CheckedWriteTest, FailureIsLoggedOnceWithTheStatusText) {
  const int32_t run[] = {1, 2, 3};
  // Callables give writes of different value types one signature; only the last needs a capture,
  // for the array it sends.
  const std::function<Status(Writer*)> kWrites[] = {
      [](Writer* w) { return Writer::WriteU8Checked(w, 1); },
      [](Writer* w) { return Writer::WriteU32Checked(w, 1u); },
      [](Writer* w) { return Writer::WriteU32Checked(w, -1); },
      [](Writer* w) { return Writer::WriteU32Checked(w, 1.0f); },
      [](Writer* w) { return Writer::WriteU64Checked(w, 1); },
      [&](Writer* w) { return WriteArrayChecked(w, run, 3); },
  };
  // Using two different codes shows that the sink's own status is passed on and not replaced by a
  // fixed write error.
  for (const Status failure : {kWriteError, kIoError}) {
    for (size_t i = 0; i < std::size(kWrites); ++i) {
      SCOPED_TRACE(::testing::Message() << "write " << i << " status "
                                        << failure);
      // With a capacity of zero even the one-byte write fails, and it does so with the given
      // status.
      MemoryWriter full(0, failure);
      LogCapture log;
      EXPECT_EQ(kWrites[i](&full), failure);
      const auto records = log.records();
      // Stops the test before records[0] is accessed if nothing was logged.
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].priority, 6);
      EXPECT_THAT(records[0].text,
                  MatchesRegex(LogLinePattern(
                      "writer.cc", ErrorCodeToString(failure))));
    }
  }
}

TEST(CheckedWriteTest, ArrayWhoseByteCountOverflowsIsNotWritten) {
  MemoryWriter writer;
  LogCapture log;
  const int32_t value = 0;
  // (2^63 - 1) * 4 bytes exceeds what size_t can hold. Only one element lies behind the pointer,
  // so the run must be refused before the sink sees it, which the count of zero writes confirms.
  EXPECT_EQ(WriteArrayChecked(&writer, &value, UINT64_MAX / 2), kWriteError);
  EXPECT_EQ(writer.writes(), 0);
  EXPECT_THAT(log.texts(), ElementsAre(MatchesRegex(
                               LogLinePattern("writer.cc", "write error"))));
}

}  // namespace
}  // namespace velmorra
