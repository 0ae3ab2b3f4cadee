/*
 * Checks the reader on real files in a temporary directory: the status of each call, and how the
 * remaining count follows opening, reading, running short and reopening.
 */
#include "core/general/io/stdio_file_reader.h"

#include <cstdint>
#include <string>

#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace velmorra {
namespace {

using velmorra::testing::TempDir;

class StdioFileReaderTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(StdioFileReaderTest, MissingFileGivesFileNotFound) {
  StdioFileReader reader;
  EXPECT_EQ(reader.Open(dir_.Path("missing")), kFileNotFound);
  char byte;
  // A failed Open leaves no stream behind, so reading is refused rather than attempted.
  EXPECT_EQ(reader.Read(&byte, 1), kReadError);
}

TEST_F(StdioFileReaderTest, ReadsInOrderUntilTooFewRemain) {
  StdioFileReader reader;
  ASSERT_EQ(reader.Open(dir_.WriteFile("seven", "abcdefg")), kNoError);
  uint64_t remaining = 0;
  ASSERT_TRUE(reader.Remaining(&remaining));
  EXPECT_EQ(remaining, 7u);
  // A stream is no memory that views could point into.
  EXPECT_EQ(reader.MappedAddressAt(0), nullptr);

  char field[4];
  ASSERT_EQ(reader.Read(field, 4), kNoError);
  EXPECT_EQ(std::string(field, 4), "abcd");
  // Asking for zero bytes succeeds and consumes nothing, so 7 - 4 = 3 remain afterwards.
  EXPECT_EQ(reader.Read(field, 0), kNoError);
  ASSERT_TRUE(reader.Remaining(&remaining));
  EXPECT_EQ(remaining, 3u);

  // A 4-byte field with only 3 bytes left.
  EXPECT_EQ(reader.Read(field, 4), kReadError);
  ASSERT_TRUE(reader.Remaining(&remaining));
  // The failed read still took the last three bytes, so the count drops to 0 instead of staying at
  // 3.
  EXPECT_EQ(remaining, 0u);
}

TEST_F(StdioFileReaderTest, UnopenedReaderFailsAndKnowsNoSize) {
  StdioFileReader reader;
  char byte;
  uint64_t remaining = 0;
  EXPECT_EQ(reader.Read(&byte, 1), kReadError);
  EXPECT_FALSE(reader.Remaining(&remaining));
}

TEST_F(StdioFileReaderTest, OpeningAgainStartsOverOnTheNewFile) {
  StdioFileReader reader;
  ASSERT_EQ(reader.Open(dir_.WriteFile("long", "0123456789")), kNoError);
  char field[4];
  ASSERT_EQ(reader.Read(field, 4), kNoError);
  // The size and the position must both start afresh: the old file had 10 - 4 = 6 bytes left, the
  // new one has 2.
  ASSERT_EQ(reader.Open(dir_.WriteFile("short", "xy")), kNoError);
  uint64_t remaining = 0;
  ASSERT_TRUE(reader.Remaining(&remaining));
  EXPECT_EQ(remaining, 2u);
  ASSERT_EQ(reader.Read(field, 2), kNoError);
  EXPECT_EQ(std::string(field, 2), "xy");
}

}  // namespace
}  // namespace velmorra
