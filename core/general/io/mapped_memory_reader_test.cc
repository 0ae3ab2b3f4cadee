#include "core/general/io/mapped_memory_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/byte_builder.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace velmorra {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using velmorra::testing::ByteBuilder;
using velmorra::testing::LogCapture;
using velmorra::testing::LogLinePattern;
using velmorra::testing::TempDir;

// The open descriptors that refer to the file at `path`. It asks about one
// file, never how many descriptors the process holds: the runtime, a
// sanitizer or qemu-user may open and close descriptors of their own at any
// time, but only the test and the reader under test open its files.
int DescriptorsOn(const std::string& path) {
  struct stat file;
  if (::stat(path.c_str(), &file) != 0) return -1;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    struct stat open_file;
    if (::fstat(static_cast<int>(fd), &open_file) == 0 &&
        open_file.st_dev == file.st_dev && open_file.st_ino == file.st_ino) {
      ++count;
    }
  }
  ::closedir(dir);
  return count;
}

// Whether a mapping of the file at `path` exists; like DescriptorsOn, it
// asks about the test's own file only.
bool IsMapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.size() >= path.size() &&
        line.compare(line.size() - path.size(), path.size(), path) == 0) {
      return true;
    }
  }
  return false;
}

class MappedMemoryReaderTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(MappedMemoryReaderTest, MissingFileGivesFileNotFoundAndNoLine) {
  LogCapture log;
  MappedMemoryReader reader;
  EXPECT_EQ(reader.Open(dir_.Path("missing.bin")), kFileNotFound);
  EXPECT_THAT(log.texts(), IsEmpty());
  EXPECT_EQ(reader.data(), nullptr);
}

TEST_F(MappedMemoryReaderTest, UnmappableFileGivesIoErrorAndLine) {
  // A zero-length mapping is refused, and a directory cannot be mapped.
  const std::string paths[] = {dir_.WriteFile("empty.bin", ""),
                               dir_.MakeDir("directory")};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    LogCapture log;
    MappedMemoryReader reader;
    EXPECT_EQ(reader.Open(path), kIoError);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].priority, 6);
    EXPECT_EQ(records[0].tag, "velmorra");
    EXPECT_THAT(records[0].text,
                MatchesRegex(LogLinePattern("mapped_memory_reader.cc",
                                            "Memory mapping failed")));
    EXPECT_EQ(reader.data(), nullptr);
    EXPECT_EQ(reader.size(), 0u);
  }
}

TEST_F(MappedMemoryReaderTest, ReadsDeliverTheFileInOrder) {
  const std::string path = dir_.WriteFile("eight.bin", "01234567");
  MappedMemoryReader reader;
  ASSERT_EQ(reader.Open(path), kNoError);
  ASSERT_EQ(reader.size(), 8u);
  EXPECT_EQ(std::memcmp(reader.data(), "01234567", 8), 0);
  EXPECT_EQ(reader.mapped_data(), reader.data());
  EXPECT_EQ(reader.mapped_size(), 8u);
  EXPECT_EQ(reader.mapped_end(), reader.data() + 8);

  char first[4];
  char second[4];
  uint64_t remaining = 0;
  ASSERT_EQ(reader.Read(first, 4), kNoError);
  ASSERT_TRUE(reader.Remaining(&remaining));
  EXPECT_EQ(remaining, 4u);
  ASSERT_EQ(reader.Read(second, 4), kNoError);
  EXPECT_EQ(std::string(first, 4), "0123");
  EXPECT_EQ(std::string(second, 4), "4567");
  ASSERT_TRUE(reader.Remaining(&remaining));
  EXPECT_EQ(remaining, 0u);

  // A read of nothing succeeds anywhere, the end included, and moves
  // nothing.
  EXPECT_EQ(reader.Read(nullptr, 0), kNoError);
  EXPECT_EQ(reader.position(), 8u);
}

TEST_F(MappedMemoryReaderTest, ReadPastTheEndCopiesNothing) {
  const std::string path = dir_.WriteFile("seven.bin", "abcdefg");
  MappedMemoryReader reader;
  ASSERT_EQ(reader.Open(path), kNoError);
  char field[4];
  ASSERT_EQ(reader.Read(field, 4), kNoError);

  // Sizes whose sum with the position would wrap must fail the same way.
  for (size_t n : {size_t{4}, SIZE_MAX, SIZE_MAX - 3}) {
    SCOPED_TRACE(n);
    char untouched[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(reader.Read(untouched, n), kReadError);
    EXPECT_EQ(std::string(untouched, 4), "xxxx");
    EXPECT_EQ(reader.position(), 4u);
  }
  char tail[3];
  ASSERT_EQ(reader.Read(tail, 3), kNoError);
  EXPECT_EQ(std::string(tail, 3), "efg");
}

TEST_F(MappedMemoryReaderTest, UnopenedReaderHasNothingToRead) {
  MappedMemoryReader reader;
  char byte = 0;
  uint64_t remaining = 0;
  EXPECT_EQ(reader.Read(&byte, 1), kReadError);
  EXPECT_EQ(reader.Read(&byte, 0), kNoError);
  EXPECT_FALSE(reader.Remaining(&remaining));
  EXPECT_EQ(reader.MappedAddressAt(0), nullptr);
}

TEST_F(MappedMemoryReaderTest, MappedAddressAtStaysInsideTheMapping) {
  const std::string path = dir_.WriteFile("five.bin", "12345");
  MappedMemoryReader reader;
  ASSERT_EQ(reader.Open(path), kNoError);
  EXPECT_EQ(reader.MappedAddressAt(0), reader.data());
  EXPECT_EQ(reader.MappedAddressAt(5), reader.mapped_end());
  EXPECT_EQ(reader.MappedAddressAt(6), nullptr);
  EXPECT_EQ(reader.MappedAddressAt(UINT64_MAX), nullptr);
}

TEST_F(MappedMemoryReaderTest, DescriptorIsClosedBeforeOpenReturns) {
  const std::string data = dir_.WriteFile("data.bin", "data");
  {
    // The probe sees a descriptor that is open.
    const int fd = ::open(data.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(DescriptorsOn(data), 1);
    ::close(fd);
  }
  // Mapped, refused by mmap (an empty file, a directory).
  const std::string paths[] = {data, dir_.WriteFile("empty.bin", ""),
                               dir_.MakeDir("directory")};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    ASSERT_EQ(DescriptorsOn(path), 0);
    MappedMemoryReader reader;
    reader.Open(path);
    EXPECT_EQ(DescriptorsOn(path), 0);
  }
}

TEST_F(MappedMemoryReaderTest, MappingLastsAsLongAsTheReader) {
  const std::string first = dir_.WriteFile("first.bin", "first");
  const std::string second = dir_.WriteFile("second.bin", "second");
  {
    MappedMemoryReader reader;
    ASSERT_EQ(reader.Open(first), kNoError);
    EXPECT_TRUE(IsMapped(first));
    // Opening again releases the earlier mapping.
    ASSERT_EQ(reader.Open(second), kNoError);
    EXPECT_FALSE(IsMapped(first));
    EXPECT_TRUE(IsMapped(second));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reader.data()),
                          reader.size()),
              "second");
  }
  EXPECT_FALSE(IsMapped(second));
}

// A model-like file: header, one array reference and one matrix reference,
// then the data region behind them.
TEST_F(MappedMemoryReaderTest, ViewsPointIntoTheMappingAndStayInsideIt) {
  ByteBuilder file;
  const uint32_t data_offset = 48;
  file.U32(0x007797B5).U32(data_offset);
  file.U32(2).U32(0);                  // two floats at the data base
  file.I32(0).I32(0).I32(0).I32(0).U32(8);  // one float behind them
  file.U32(1).U32(12);                 // one float, reaching past the end
  file.AlignTo(data_offset);
  file.Floats({1.5f, 2.5f, 3.5f});
  const std::string path = dir_.WriteFile("model.bin", file.bytes());

  MappedMemoryReader mapped;
  ASSERT_EQ(mapped.Open(path), kNoError);
  // Model readers see the file through the interface only.
  Reader* reader = &mapped;
  uint32_t magic = 0;
  uint32_t offset = 0;
  ASSERT_EQ(Reader::ReadU32Checked(reader, &magic), kNoError);
  ASSERT_EQ(Reader::ReadU32Checked(reader, &offset), kNoError);
  const uint8_t* base = reader->MappedAddressAt(offset);
  ASSERT_NE(base, nullptr);
  const uint8_t* end = reader->mapped_end();

  SharedArray<float> array;
  ASSERT_EQ(ReadMappedArrayView(reader, base, end, &array), kNoError);
  ASSERT_EQ(array.size(), 2u);
  EXPECT_EQ(array[0], 1.5f);
  EXPECT_EQ(array[1], 2.5f);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(array.data()), base);

  Matrix<float> matrix;
  ASSERT_EQ(ReadMappedMatrixView(reader, base, end, &matrix), kNoError);
  EXPECT_EQ(matrix(0, 0), 3.5f);

  LogCapture log;
  EXPECT_EQ(ReadMappedArrayView(reader, base, end, &array), kReadError);
  EXPECT_EQ(array.size(), 0u);
  EXPECT_THAT(log.texts(),
              ElementsAre(MatchesRegex(LogLinePattern("reader.cc",
                                                      "read error"))));
}

}  // namespace
}  // namespace velmorra
