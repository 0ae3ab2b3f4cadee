/*
 * Feeds hand-built byte strings through a MemoryReader into the checked field reads and the mapped
 * view readers, with small local arrays as the region the views point into. The view tests first
 * encode a descriptor, then compare the status, the view's address and the captured log lines with
 * what the case expects. Refused input must give kReadError and an empty view; accepted input must
 * give a view that points straight into the region and owns nothing. A LogCapture has to exist
 * before the call whose lines it collects, so each test that looks at the log declares it ahead of
 * the reads.
 */
#include "core/general/io/reader.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/general/io/unaligned_load.h"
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
using velmorra::testing::MemoryReader;

// This is a regular expression, so it has to be compared through MatchesRegex and not as plain
// text.
const std::string kReadErrorLine = LogLinePattern("reader.cc", "read error");

TEST(CheckedReadTest, ValuesArriveInMachineOrder) {
  const std::string bytes = ByteBuilder()
                                .U8(0xAB)
                                .U32(0x41544144)
                                .I32(-7)
                                .F32(0.25f)
                                .U64(0x0102030405060708)
                                .bytes();
  MemoryReader reader(bytes);
  LogCapture log;
  uint8_t byte = 0;
  uint32_t unsigned_value = 0;
  int32_t signed_value = 0;
  float float_value = 0;
  uint64_t wide = 0;
  EXPECT_EQ(Reader::ReadU8Checked(&reader, &byte), kNoError);
  EXPECT_EQ(Reader::ReadU32Checked(&reader, &unsigned_value), kNoError);
  // One call name serves all three four-byte types, and the bits must land unconverted: -7 travels
  // as 0xFFFFFFF9 and has to come back as -7.
  EXPECT_EQ(Reader::ReadU32Checked(&reader, &signed_value), kNoError);
  EXPECT_EQ(Reader::ReadU32Checked(&reader, &float_value), kNoError);
  EXPECT_EQ(Reader::ReadU64Checked(&reader, &wide), kNoError);
  EXPECT_EQ(byte, 0xAB);
  EXPECT_EQ(unsigned_value, 0x41544144u);
  EXPECT_EQ(signed_value, -7);
  EXPECT_EQ(float_value, 0.25f);
  EXPECT_EQ(wide, 0x0102030405060708u);
  // The fields take 1 + 4 + 4 + 4 + 8 = 21 bytes; ending exactly there shows that no padding was
  // skipped after the single byte.
  EXPECT_EQ(reader.position(), bytes.size());
  EXPECT_THAT(log.texts(), IsEmpty());
}

struct FailingReadCase {
  const char* name;
  // The destination is bound inside the callable, so reads of different value types share one
  // signature and the loop supplies just the source.
  std::function<Status(Reader*)> read;
};

// Each checked read on a source with one byte too few, or one that fails
// with a code of its own: the status comes back as it was and one error
// line carries its text.
TEST(CheckedReadTest, FailureIsLoggedOnceWithTheStatusText) {
  // These are left uninitialized because every read below fails and no value is looked at. The
  // lambdas hold references to them, so they must outlive kCases.
  uint8_t byte;
  uint32_t unsigned_value;
  int32_t signed_value;
  float float_value;
  uint64_t wide;
  int32_t run[3];
  const FailingReadCase kCases[] = {
      {"u8", [&](Reader* r) { return Reader::ReadU8Checked(r, &byte); }},
      {"u32",
       [&](Reader* r) { return Reader::ReadU32Checked(r, &unsigned_value); }},
      {"i32",
       [&](Reader* r) { return Reader::ReadU32Checked(r, &signed_value); }},
      {"f32",
       [&](Reader* r) { return Reader::ReadU32Checked(r, &float_value); }},
      {"u64", [&](Reader* r) { return Reader::ReadU64Checked(r, &wide); }},
      {"run", [&](Reader* r) { return ReadArrayChecked(r, run, 3); }},
  };
  // Bytes that each entry of kCases asks for, in the same order; the run is 3 * 4 = 12. The loop
  // indexes both lists with one counter, so a new case needs an entry in each.
  const std::vector<size_t> kSizes = {1, 4, 4, 4, 8, 12};
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].name);
    {
      // One byte short of the need: the u8 case gets an empty source, the run gets 11 of its 12
      // bytes.
      MemoryReader short_reader(std::string(kSizes[i] - 1, '\0'));
      LogCapture log;
      EXPECT_EQ(kCases[i].read(&short_reader), kReadError);
      const auto records = log.records();
      // This must be an ASSERT, since records[0] is accessed right after and would be out of
      // bounds in an empty list.
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].priority, 6);
      EXPECT_EQ(records[0].tag, "velmorra");
      EXPECT_THAT(records[0].text, MatchesRegex(kReadErrorLine));
    }
    {
      // Sixteen bytes would satisfy even the 12-byte run, so the failure can come only from the
      // status given to the reader.
      MemoryReader failing(std::string(16, '\0'), kIoError);
      LogCapture log;
      EXPECT_EQ(kCases[i].read(&failing), kIoError);
      EXPECT_THAT(log.texts(), ElementsAre(MatchesRegex(
                                   LogLinePattern("reader.cc", "io error"))));
    }
  }
}

TEST(CheckedReadTest, ArrayIsOneRead) {
  MemoryReader reader(ByteBuilder().I32(1).I32(-2).I32(3).bytes());
  int32_t values[3] = {};
  EXPECT_EQ(ReadArrayChecked(&reader, values, 3), kNoError);
  EXPECT_THAT(values, ElementsAre(1, -2, 3));
  // The three elements must arrive through a single call on the source, not one call for each.
  EXPECT_EQ(reader.reads(), 1);
  // All 12 bytes are consumed by now; a count of zero still succeeds because it asks for no bytes.
  EXPECT_EQ(ReadArrayChecked(&reader, values, 0), kNoError);
}

TEST(CheckedReadTest, ArrayWhoseByteCountOverflowsIsNotRead) {
  MemoryReader reader(std::string(16, '\0'));
  LogCapture log;
  int32_t value = 0;
  // 2^63 - 1 elements of 4 bytes make 2^65 - 4 bytes, which 64 bits cannot hold. The count has to
  // be refused before the source is touched, as there is room for just one element.
  EXPECT_EQ(ReadArrayChecked(&reader, &value, UINT64_MAX / 2), kReadError);
  EXPECT_EQ(reader.reads(), 0);
  EXPECT_THAT(log.texts(), ElementsAre(MatchesRegex(kReadErrorLine)));
}

// A region of 32 bytes; each case is one array reference into it.
struct ArrayViewCase {
  const char* name;
  // Counted in int32_t elements, while the offset below is in bytes from the base.
  uint32_t count;
  uint32_t offset;
  bool accepted;
  int64_t data_offset;  // from the base; -1: no data pointer
};

TEST(ReadMappedArrayViewTest, DescriptorMustLieInsideTheRegion) {
  // An array ending exactly at byte 32 is accepted: {2, 24} ends at 24 + 2 * 4 = 32, while {3, 24}
  // would end at 36. An empty array passes even at offset 1000, but gets an address only up to
  // offset 32. The huge values guard against narrow arithmetic: in 32 bits, 0xFFFFFFFF + 4 wraps
  // to 3 and would seem to lie inside.
  const ArrayViewCase kCases[] = {
      {"empty at the base", 0, 0, true, 0},
      {"inside", 3, 4, true, 4},
      {"ends at the end", 8, 0, true, 0},
      {"ends at the end, offset", 2, 24, true, 24},
      {"empty at the end", 0, 32, true, 32},
      {"empty beyond the end", 0, 1000, true, -1},
      {"one element too many", 3, 24, false, -1},
      {"starts at the end", 1, 32, false, -1},
      {"offset far beyond", 1, 0xFFFFFFFF, false, -1},
      {"count far beyond", 0xFFFFFFFF, 0, false, -1},
      {"both at their limit", 0xFFFFFFFF, 0xFFFFFFFF, false, -1},
  };
  uint8_t region[32] = {};
  for (const ArrayViewCase& c : kCases) {
    SCOPED_TRACE(c.name);
    MemoryReader reader(ByteBuilder().U32(c.count).U32(c.offset).bytes());
    // A stale view must not survive a refused descriptor.
    SharedArray<int32_t> view(4);
    LogCapture log;
    const Status status =
        ReadMappedArrayView(&reader, region, region + sizeof(region), &view);
    if (c.accepted) {
      EXPECT_EQ(status, kNoError);
      EXPECT_EQ(view.size(), c.count);
      EXPECT_EQ(reinterpret_cast<uint8_t*>(view.data()),
                c.data_offset < 0 ? nullptr : region + c.data_offset);
      EXPECT_THAT(log.texts(), IsEmpty());
    } else {
      EXPECT_EQ(status, kReadError);
      EXPECT_EQ(view.size(), 0u);
      EXPECT_EQ(view.data(), nullptr);
      EXPECT_THAT(log.texts(), ElementsAre(MatchesRegex(kReadErrorLine)));
    }
    // This holds for both outcomes: an accepted view borrows the region, and a refused one no
    // longer holds the four elements it began with.
    EXPECT_TRUE(view.holder().is_null());
  }
}

TEST(ReadMappedArrayViewTest, NoRegionHoldsOnlyEmptyArrays) {
  // With both bounds null the region has zero bytes, so a count of 0 fits at offset 0 and a single
  // float does not.
  for (uint32_t count : {0u, 1u}) {
    SCOPED_TRACE(count);
    MemoryReader reader(ByteBuilder().U32(count).U32(0).bytes());
    SharedArray<float> view;
    EXPECT_EQ(ReadMappedArrayView(&reader, nullptr, nullptr, &view),
              count == 0 ? kNoError : kReadError);
  }
}

TEST(ReadMappedArrayViewTest, FailedFieldReadsAreEachLogged) {
  uint8_t region[8] = {};
  // The first source lacks both the count and the offset, the second only the offset.
  const std::string kInputs[] = {"", ByteBuilder().U32(1).bytes()};
  // A failed count does not stop the offset from being read, so the empty source gives two lines.
  const size_t kLines[] = {2, 1};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    MemoryReader reader(kInputs[i]);
    // Starting with two elements makes the size check at the end prove that the failure cleared
    // the view.
    SharedArray<uint8_t> view(2);
    LogCapture log;
    EXPECT_EQ(ReadMappedArrayView(&reader, region, region + 8, &view),
              kReadError);
    EXPECT_EQ(log.texts().size(), kLines[i]);
    for (const std::string& text : log.texts()) {
      EXPECT_THAT(text, MatchesRegex(kReadErrorLine));
    }
    EXPECT_EQ(view.size(), 0u);
  }
}

// Arrays may start at any byte: their elements are read through the
// unaligned load, which the sanitizer build checks.
TEST(ReadMappedArrayViewTest, ElementsAtAnyAlignmentLoadUnaligned) {
  // The leading byte pushes everything off alignment: the floats start at bytes 1 and 5, the
  // integer at byte 9, and the data ends at 13.
  const std::string data =
      ByteBuilder().U8(0).F32(1.25f).F32(-2.0f).I32(-5).bytes();
  const uint8_t* base = reinterpret_cast<const uint8_t*>(data.data());
  // Holds two descriptors back to back, count 2 at offset 1 and count 1 at offset 9, so the two
  // view calls must run in this order.
  MemoryReader reader(ByteBuilder().U32(2).U32(1).U32(1).U32(9).bytes());
  SharedArray<float> floats;
  SharedArray<int32_t> integers;
  ASSERT_EQ(ReadMappedArrayView(&reader, base, base + data.size(), &floats),
            kNoError);
  ASSERT_EQ(ReadMappedArrayView(&reader, base, base + data.size(), &integers),
            kNoError);
  EXPECT_EQ(LoadUnaligned(floats.data(), 0), 1.25f);
  EXPECT_EQ(LoadUnaligned(floats.data(), 1), -2.0f);
  EXPECT_EQ(LoadUnaligned(integers.data(), 0), -5);
  // Reaches the second float by address instead of by index: 1 + 1 * 4 = 5.
  EXPECT_EQ(LoadUnaligned<float>(base + 5), -2.0f);
}

// Supplies a 64-byte region of 16 floats in which each value equals its index, so a value read
// through a view tells where it came from: 6.0 lies at byte 24. Read encodes the five descriptor
// fields in the order the view reader takes them, namely first column, first row, last column,
// last row and byte offset.
class ReadMappedMatrixViewTest : public ::testing::Test {
 protected:
  ReadMappedMatrixViewTest() {
    for (int i = 0; i < 16; ++i) region_[i] = static_cast<float>(i);
  }
  const uint8_t* base() const {
    return reinterpret_cast<const uint8_t*>(region_);
  }
  const uint8_t* end() const { return base() + sizeof(region_); }

  Status Read(int32_t c0, int32_t r0, int32_t c1, int32_t r1, uint32_t offset,
              Matrix<float>* out) {
    // The reader and its bytes are gone when this returns; the view stays usable because it points
    // into region_, which lives as long as the fixture.
    MemoryReader reader(
        ByteBuilder().I32(c0).I32(r0).I32(c1).I32(r1).U32(offset).bytes());
    return ReadMappedMatrixView(&reader, base(), end(), out);
  }

  float region_[16];
};

TEST_F(ReadMappedMatrixViewTest, OneRowWithAbsoluteNumbers) {
  Matrix<float> view;
  // Both bounds are inclusive: columns 2 to 4 of row 5 are three floats, starting at byte 16,
  // which is region_[4].
  ASSERT_EQ(Read(2, 5, 4, 5, 16, &view), kNoError);
  EXPECT_EQ(view.row_first(), 5);
  EXPECT_EQ(view.row_last(), 5);
  EXPECT_EQ(view.col_first(), 2);
  EXPECT_EQ(view.col_last(), 4);
  EXPECT_EQ(view.stride(), 3);
  // Elements are addressed by row, then column, with the descriptor's own numbers and not from
  // zero.
  EXPECT_EQ(&view(5, 2), &region_[4]);
  EXPECT_EQ(view(5, 4), 6.0f);
  EXPECT_TRUE(view.storage().holder().is_null());
}

TEST_F(ReadMappedMatrixViewTest, RowsFollowEachOther) {
  Matrix<float> view;
  ASSERT_EQ(Read(0, 0, 2, 1, 8, &view), kNoError);
  EXPECT_EQ(view.width(), 3);
  EXPECT_EQ(view.height(), 2);
  // Element (1, 2) lies 20 bytes after the offset.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&view(1, 2)), base() + 8 + 20);

  // Negative numbers work the same way: columns -2 to -1 and rows -1 to 0 form a 2 by 2 view,
  // whose last element is at index 1 * 2 + 1 = 3.
  ASSERT_EQ(Read(-2, -1, -1, 0, 0, &view), kNoError);
  EXPECT_EQ(view(-1, -2), 0.0f);
  EXPECT_EQ(view(0, -1), 3.0f);
}

// The view is not the matrix's own memory: growing it takes new storage
// and leaves the region alone.
TEST_F(ReadMappedMatrixViewTest, ResizeNeverWritesIntoTheRegion) {
  Matrix<float> view;
  ASSERT_EQ(Read(0, 0, 1, 1, 0, &view), kNoError);
  // The capacity is zero although four elements are visible, so even a Resize to a smaller shape
  // cannot reuse the viewed memory.
  EXPECT_EQ(view.capacity(), 0u);
  view.Resize(1, 1);
  view(0, 0) = 99.0f;
  EXPECT_NE(reinterpret_cast<const uint8_t*>(view.data()), base());
  EXPECT_EQ(region_[0], 0.0f);
}

struct MatrixCase {
  const char* name;
  // Inclusive bounds, so the width is c1 - c0 + 1. A last number one below the first means empty
  // and is accepted; anything lower is refused.
  int32_t c0, r0, c1, r1;
  uint32_t offset;
  bool accepted;
};

TEST_F(ReadMappedMatrixViewTest, DescriptorMustLieInsideTheRegion) {
  // The region is 64 bytes: four floats at offset 48 end exactly there, at 52 they would end at
  // 68. Extents need more than 32 bits: INT32_MIN to INT32_MAX is 2^32 columns, which would wrap
  // to 0 and pass as empty, and INT32_MIN to -1 is 2^31, which would turn negative. A last row or
  // column of INT32_MAX is refused even for a single element, since the number one past it does
  // not fit in int32_t.
  const MatrixCase kCases[] = {
      {"whole region", 0, 0, 3, 3, 0, true},
      {"last row at the end", 0, 0, 3, 0, 48, true},
      {"no columns", 0, 0, -1, 5, 0, true},
      {"no rows, offset beyond", 0, 0, 7, -1, 4096, true},
      {"one float too many", 0, 0, 3, 0, 52, false},
      {"offset beyond", 0, 0, 0, 0, 64, false},
      {"too many rows", 0, 0, 3, 4, 0, false},
      {"columns run backwards", 5, 0, 3, 0, 0, false},
      {"rows run backwards", 0, 5, 0, 3, 0, false},
      {"width overflows 32 bits", INT32_MIN, 0, INT32_MAX, 0, 0, false},
      {"width of 2^31 columns", INT32_MIN, 0, -1, -1, 0, false},
      {"height of 2^31 rows", 0, INT32_MIN, -1, -1, 0, false},
      {"product overflows", 0, 0, INT32_MAX - 1, INT32_MAX - 1, 0, false},
      {"last column at the numbering's end", INT32_MAX, 0, INT32_MAX, 0, 0,
       false},
      {"last row at the numbering's end", 0, INT32_MAX, 0, INT32_MAX, 0,
       false},
      {"one below the numbering's end", 0, INT32_MAX - 1, 0, INT32_MAX - 1, 0,
       true},
  };
  for (const MatrixCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // Starts with memory of its own, so a refusal must be seen to take it away.
    Matrix<float> view(Rect{0, 0, 2, 2});
    LogCapture log;
    const Status status = Read(c.c0, c.r0, c.c1, c.r1, c.offset, &view);
    if (c.accepted) {
      EXPECT_EQ(status, kNoError);
      // One bound from each axis is enough to show that the numbers were kept, and it also holds
      // for empty views, where the last number may be -1.
      EXPECT_EQ(view.col_first(), c.c0);
      EXPECT_EQ(view.row_last(), c.r1);
      EXPECT_THAT(log.texts(), IsEmpty());
    } else {
      EXPECT_EQ(status, kReadError);
      EXPECT_FALSE(view.is_valid());
      EXPECT_EQ(view.data(), nullptr);
      EXPECT_THAT(log.texts(), ElementsAre(MatchesRegex(kReadErrorLine)));
    }
  }
}

// A source that ends after three of the five fields: one line for each
// field that could not be read, and no view.
TEST_F(ReadMappedMatrixViewTest, ShortDescriptorLogsEachMissingField) {
  MemoryReader reader(ByteBuilder().I32(0).I32(0).I32(1).bytes());
  Matrix<float> view;
  LogCapture log;
  EXPECT_EQ(ReadMappedMatrixView(&reader, base(), end(), &view), kReadError);
  // The last row and the offset are missing, hence two lines.
  EXPECT_THAT(log.texts(), ElementsAre(MatchesRegex(kReadErrorLine),
                                       MatchesRegex(kReadErrorLine)));
  EXPECT_FALSE(view.is_valid());
}

TEST(LocateMappedElementsTest, ArithmeticCannotWrap) {
  uint8_t region[16] = {};
  const uint8_t* address = nullptr;
  // Two elements of 4 bytes at offset 8 end at 16, exactly the end of the region.
  EXPECT_TRUE(
      LocateMappedElements(region, region + 16, 8, 2, 4, &address));
  EXPECT_EQ(address, region + 8);
  // (2^63 + 1) * 2 wraps to 2 in 64 bits, which would fit in the 8 bytes after the offset.
  EXPECT_FALSE(LocateMappedElements(region, region + 16, 8, UINT64_MAX / 2 + 2,
                                    2, &address));
  // Here the sum is what would wrap: UINT64_MAX + 1 gives 0, seemingly the start of the region.
  EXPECT_FALSE(LocateMappedElements(region, region + 16, UINT64_MAX, 1, 1,
                                    &address));
  // A region whose end lies before its start holds nothing.
  EXPECT_FALSE(LocateMappedElements(region + 8, region, 0, 1, 1, &address));
}

// Unlike a bad descriptor, which returns false, a zero element size ends the process with code 1.
// EXPECT_EXIT runs the call in a child process and matches its error output as a regular
// expression, hence the escaped braces.
TEST(LocateMappedElementsDeathTest, ElementSizeZeroIsAProgrammingError) {
  uint8_t region[4] = {};
  const uint8_t* address = nullptr;
  EXPECT_EXIT(LocateMappedElements(region, region + 4, 0, 1, 0, &address),
              ::testing::ExitedWithCode(1),
              "Check failed: element_size>uint64_t\\{0\\} 0>0");
}

}  // namespace
}  // namespace velmorra
