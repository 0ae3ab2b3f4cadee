/*
 * Drives the writer against ordinary files, a full device, a pipe and a memory stream, and checks
 * both the returned statuses and the bytes that arrived. Output is inspected after the stream is
 * closed, since until then it may sit in the stdio buffer.
 */
#include "core/general/io/stdio_file_writer.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace velmorra {
namespace {

using velmorra::testing::TempDir;

std::string FileContent(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  // For an empty file this inserts nothing and sets the fail bit on content, but str() still
  // returns an empty string.
  content << file.rdbuf();
  return content.str();
}

class StdioFileWriterTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(StdioFileWriterTest, WritesReachTheFileAtClose) {
  const std::string path = dir_.Path("out");
  StdioFileWriter writer;
  ASSERT_EQ(writer.Open(path), kNoError);
  EXPECT_EQ(writer.Write("abc", 3), kNoError);
  EXPECT_EQ(writer.Write("", 0), kNoError);
  EXPECT_EQ(writer.Write("de", 2), kNoError);
  EXPECT_EQ(writer.Close(), kNoError);
  EXPECT_EQ(FileContent(path), "abcde");
  // Closed: nothing more goes, and a second Close reports it.
  EXPECT_EQ(writer.Write("f", 1), kWriteError);
  EXPECT_EQ(writer.Close(), kWriteError);
}

TEST_F(StdioFileWriterTest, OpenTruncatesAnExistingFile) {
  const std::string path = dir_.WriteFile("existing", "old content");
  {
    // Nothing is written or closed explicitly: Open alone empties the file, and the end of the
    // block lets the destructor close it.
    StdioFileWriter writer;
    ASSERT_EQ(writer.Open(path), kNoError);
  }
  EXPECT_EQ(FileContent(path), "");
}

TEST_F(StdioFileWriterTest, UnopenableOrUnopenedWriterFails) {
  StdioFileWriter writer;
  EXPECT_EQ(writer.Write("a", 1), kWriteError);
  EXPECT_EQ(writer.Open(dir_.Path("no/such/dir/out")), kWriteError);
  EXPECT_EQ(writer.Write("a", 1), kWriteError);
  EXPECT_EQ(writer.Close(), kWriteError);
}

// Buffered bytes that cannot be stored show up only when they are flushed:
// Close must report them.
TEST_F(StdioFileWriterTest, CloseReportsAFailedFlush) {
  StdioFileWriter writer;
  // This Linux device can be opened, but each write to it fails for lack of space. The three bytes
  // stay in the stdio buffer, so Write still reports success.
  ASSERT_EQ(writer.Open("/dev/full"), kNoError);
  EXPECT_EQ(writer.Write("abc", 3), kNoError);
  EXPECT_EQ(writer.Close(), kWriteError);
}

// Streams that cannot be synced: everything written arrived, so Close
// succeeds.
TEST_F(StdioFileWriterTest, CloseOfAnUnsyncableStreamSucceeds) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  StdioFileWriter pipe_writer(::fdopen(ends[1], "wb"));
  EXPECT_EQ(pipe_writer.Write("abc", 3), kNoError);
  // The read end must still be open here, or the flush would raise SIGPIPE. Three bytes fit in the
  // pipe's buffer, so Close does not wait for a reader.
  EXPECT_EQ(pipe_writer.Close(), kNoError);
  // The fourth byte stays zero and terminates the string.
  char got[4] = {};
  EXPECT_EQ(::read(ends[0], got, sizeof(got)), 3);
  EXPECT_EQ(std::string(got), "abc");
  ::close(ends[0]);

  char memory[16] = {};
  // There is no descriptor behind this stream, so Close skips the sync; its flush is what moves
  // the bytes into memory.
  StdioFileWriter memory_writer(::fmemopen(memory, sizeof(memory), "wb"));
  EXPECT_EQ(memory_writer.Write("xyz", 3), kNoError);
  EXPECT_EQ(memory_writer.Close(), kNoError);
  EXPECT_EQ(std::string(memory), "xyz");
}

}  // namespace
}  // namespace velmorra
