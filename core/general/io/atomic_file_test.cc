/*
 * Runs ReplaceFile on real files and checks the returned status, the bytes of the target and the
 * names left in the directory. The content callback and the writer factory are the two places
 * where failures are injected; the failures of the rename and of the temporary file come from the
 * choice of target path.
 */
#include "core/general/io/atomic_file.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/general/io/stdio_file_writer.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace velmorra {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ::velmorra::testing::TempDir;

class ReplaceFileTest : public ::testing::Test {
 protected:
  std::vector<std::string> Files() const { return dir_.Names(); }

  static std::string Contents(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file),
                       std::istreambuf_iterator<char>());
  }

  static FileContentWriter Writes(const std::string& bytes) {
    // Captures the bytes by value, so the callback stays valid after the temporary string passed
    // in is gone.
    return [bytes](Writer* writer) {
      return writer->Write(bytes.data(), bytes.size());
    };
  }

  TempDir dir_;
};

TEST_F(ReplaceFileTest, ReplacesTheFileOwnerOnly) {
  const std::string path = dir_.WriteFile("target", "old bytes");
  // A wider mode beforehand shows that 0600 comes from the new file and is not taken over from the
  // old one.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(ReplaceFile(path, Writes("new")), kNoError);
  EXPECT_EQ(Contents(path), "new");
  struct stat status;
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_THAT(Files(), ElementsAre("target"));
}

// A writer whose Close fails after closing the stream, as a failed flush
// of a full device would.
class FailingCloseWriter : public Writer {
 public:
  explicit FailingCloseWriter(FILE* stream) : file_(stream) {}
  Status Write(const void* src, size_t n) override {
    return file_.Write(src, n);
  }
  // The inner result is dropped: even if the bytes were stored, the reported failure must keep
  // ReplaceFile from renaming.
  Status Close() override {
    file_.Close();
    return kWriteError;
  }

 private:
  StdioFileWriter file_;
};

// Every failure returns its status, keeps the old bytes and leaves no
// temporary file.
TEST_F(ReplaceFileTest, FailuresKeepTheOldFile) {
  dir_.MakeDir("directory");
  struct Case {
    const char* name;
    const char* target;
    FileContentWriter write;
    FileWriterFactory make_writer;
    Status status;
  };
  const FileWriterFactory failing_close = [](FILE* stream) {
    return std::unique_ptr<Writer>(new FailingCloseWriter(stream));
  };
  // A failure of the content callback comes back unchanged, hence kReadError in the first case;
  // the others give kWriteError. A regular file cannot be renamed over a directory, and mkstemp
  // cannot create a file under a parent that does not exist.
  const Case kCases[] = {
      {"the contents fail", "target",
       [](Writer*) { return kReadError; }, MakeStdioFileWriter, kReadError},
      {"the close fails", "target", Writes("new"), failing_close,
       kWriteError},
      {"the rename fails", "directory", Writes("new"), MakeStdioFileWriter,
       kWriteError},
      {"no temporary file", "missing/target", Writes("new"),
       MakeStdioFileWriter, kWriteError},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, so the check of the old bytes does not depend on earlier cases.
    // Where the target is another path, this file is a bystander that must stay untouched.
    const std::string path = dir_.WriteFile("target", "old bytes");
    EXPECT_EQ(ReplaceFile(dir_.Path(c.target), c.write, c.make_writer),
              c.status);
    EXPECT_EQ(Contents(path), "old bytes");
    EXPECT_THAT(Files(), UnorderedElementsAre("directory", "target"));
  }
}

}  // namespace
}  // namespace velmorra
