/*
 * Builds table records number by number, reads them from memory and checks the resulting grids
 * cell by cell. The byte tests use a data region in which a value equals its own position, so a
 * wrong offset or a wrong code origin shows up as a wrong number. Other cases cover grids without
 * cells, unaligned floats, and records that must be refused with an exact fault text while the
 * table stays empty.
 */
#include "core/detection/models/log_likelihood_table.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/byte_builder.h"
#include "testing/log_capture.h"
#include "testing/memory_io.h"

namespace velmorra {
namespace {

using testing::ByteBuilder;
using testing::LogCapture;
using testing::SpanReader;

// Bytes 0..255 as the data region, so that entry e of a byte cell at offset
// o is o + e.
std::string ByteRegion() {
  std::string data;
  for (int k = 0; k < 256; ++k) data.push_back(static_cast<char>(k));
  return data;
}

// The numbers go in file order: x_first, y_first, x_last, y_last, entry_first, entry_last. Passing
// fewer of them gives a record that is cut short.
std::string Record(std::vector<int32_t> numbers,
                   std::vector<uint32_t> offsets) {
  ByteBuilder bytes;
  for (int32_t number : numbers) bytes.I32(number);
  for (uint32_t offset : offsets) bytes.U32(offset);
  return bytes.bytes();
}

TEST(LogLikelihoodTableTest, CellsIndexCodesFromTheirFirstEntry) {
  const std::string data = ByteRegion();
  const uint8_t* base = reinterpret_cast<const uint8_t*>(data.data());
  // Columns 4..5, rows -1..0, codes -3..2; the cells' entries start at 10,
  // 20, 30, 40.
  const std::string record =
      Record({4, -1, 5, 0, -3, 2}, {10, 20, 30, 40}) + "tail";
  SpanReader reader(record);
  ByteLogLikelihoodTable table;
  ASSERT_EQ(ReadByteLogLikelihoodTable(&table, &reader, base,
                                       base + data.size()),
            kNoError);
  // The four bytes of "tail" must stay unread, since the reader has to stop right after the last
  // offset.
  EXPECT_EQ(reader.position(), record.size() - 4);
  // The rectangle holds sizes where the record holds last indices: columns 4..5 become a width of
  // 2, rows -1..0 a height of 2.
  EXPECT_EQ(table.cells.rect(), (Rect{4, -1, 2, 2}));
  std::vector<int> visited;
  ForEachTableEntry(table, [&visited](int32_t y, int32_t x, int64_t code,
                                      uint8_t entry) {
    // Packs the position, the code and the entry's last digit into one number, so the first and
    // last visits check the order and the values together.
    visited.push_back(y * 1000 + x * 100 + static_cast<int>(code) * 10 +
                      entry % 10);
  });
  // Four cells with six codes each, -3 to 2.
  ASSERT_EQ(visited.size(), 24u);
  EXPECT_EQ(visited.front(), -1000 + 400 - 30 + 0);  // (-1, 4), code -3: 10
  EXPECT_EQ(visited.back(), 0 + 500 + 20 + 5);       // (0, 5), code 2: 45
  const uint8_t starts[2][2] = {{10, 20}, {30, 40}};
  for (int32_t y = -1; y <= 0; ++y) {
    for (int32_t x = 4; x <= 5; ++x) {
      const ByteLogLikelihoodCell& cell = table.cells(y, x);
      EXPECT_EQ(cell.count, 6);
      EXPECT_EQ(cell.entry_first, -3);
      EXPECT_EQ(cell.entry_last, 2);
      // Code 0 is entry 3, because codes -3, -2 and -1 come before it.
      EXPECT_EQ(cell.origin_offset(), 3);
      EXPECT_TRUE(cell.holder.is_null());
      EXPECT_FALSE(cell.covers(3));
      EXPECT_EQ(cell.at(-3), starts[y + 1][x - 4]);
      // Code 2 is entry 2 + 3 = 5, the last of the six; in the cell that starts at 40 it reads 45.
      EXPECT_EQ(cell.at(2), starts[y + 1][x - 4] + 5);
    }
  }
}

// Grids without cells read no offsets, however many rows or columns the
// other side has.
TEST(LogLikelihoodTableTest, EmptyGridsReadNoOffsets) {
  const uint8_t region[1] = {0};
  // The range 0..-1 is a valid side of length 0. The other side has 2147483647 rows or columns, so
  // a loop that walked it would show as a very slow test.
  for (const std::string& record :
       {Record({0, 0, -1, INT32_MAX - 1, 0, 0}, {}),
        Record({0, 0, INT32_MAX - 1, -1, 0, 0}, {})}) {
    const std::string bytes = record + "tail";
    SpanReader reader(bytes);
    FloatLogLikelihoodTable table;
    // The region is a single byte, too small for one float. The read still succeeds because no
    // cell has to be located in it.
    EXPECT_EQ(ReadFloatLogLikelihoodTable(&table, &reader, region, region + 1),
              kNoError);
    EXPECT_EQ(reader.position(), record.size());
    EXPECT_TRUE(table.cells.empty());
    int visits = 0;
    ForEachTableEntry(table, [&visits](int32_t, int32_t, int64_t, float) {
      ++visits;
    });
    EXPECT_EQ(visits, 0);
  }
}

TEST(LogLikelihoodTableTest, FloatEntriesAtAnyAddress) {
  ByteBuilder data;
  data.U8(0);  // the entries start at an odd offset
  data.Floats({0.5f, -1.25f, 3.0f});
  const uint8_t* base = reinterpret_cast<const uint8_t*>(data.bytes().data());
  // Codes 7..9 are three floats, 12 bytes from offset 1, so they end exactly at the end of the
  // 13-byte region, which is allowed.
  const std::string record = Record({0, 0, 0, 0, 7, 9}, {1});
  SpanReader reader(record);
  FloatLogLikelihoodTable table;
  ASSERT_EQ(ReadFloatLogLikelihoodTable(&table, &reader, base,
                                        base + data.size()),
            kNoError);
  // The first code maps to entry 7 - 7 = 0.
  EXPECT_EQ(table.cells(0, 0).at(7), 0.5f);
  EXPECT_EQ(table.cells(0, 0).at(8), -1.25f);
  EXPECT_EQ(table.cells(0, 0).at(9), 3.0f);
}

TEST(LogLikelihoodTableTest, RefusedRecordsLeaveTheTableEmpty) {
  const std::string data = ByteRegion();
  const uint8_t* base = reinterpret_cast<const uint8_t*>(data.data());
  // A range that ends one before its start is an empty side, so the backward cases end two before
  // it. INT32_MIN..1 would be 2147483650 long, which does not fit in 32 bits. In the case of the
  // cell outside the region, the first cell is valid and the second reaches 250 + 10 = 260, past
  // 256, so a grid that is already partly filled has to be thrown away.
  const struct {
    const char* name;
    std::string record;
    const char* fault;
  } kCases[] = {
      {"columns run backwards", Record({0, 0, -2, 0, 0, 0}, {}),
       "x_first..x_last: range 0..-2 is not a side"},
      {"rows run backwards", Record({0, 5, 0, 3, 0, 0}, {}),
       "y_first..y_last: range 5..3 is not a side"},
      {"codes run backwards", Record({0, 0, 0, 0, 4, 2}, {0}),
       "entry_first..entry_last: range 4..2 is not a side"},
      {"a side beyond 32 bits", Record({INT32_MIN, 0, 1, 0, 0, 0}, {}),
       "x_first..x_last: range -2147483648..1 is not a side"},
      {"more cells than offsets left",
       Record({0, 0, INT32_MAX - 1, 1, 0, 0}, {0, 0}),
       "cell offsets: 2147483647 x 2 cells need more offsets than the 8 bytes "
       "left"},
      {"a cell outside the region", Record({0, 0, 1, 0, 0, 9}, {0, 250}),
       "cell (0, 1): entries: 10 elements of 1 bytes at offset 250 reach "
       "outside the 256-byte data region"},
      {"offsets cut short", Record({0, 0, 1, 0, 0, 9}, {0}),
       "cell offsets: 2 x 1 cells need more offsets than the 4 bytes left"},
      {"the record cut short", Record({0, 0, 1, 0, 0}, {}),
       "entry_last: the file ends inside it"},
  };
  for (const auto& c : kCases) {
    SpanReader reader(c.record);
    ByteLogLikelihoodTable table;
    std::string fault;
    LogCapture capture;
    EXPECT_EQ(ReadByteLogLikelihoodTable(&table, &reader, base,
                                         base + data.size(), &fault),
              kReadError)
        << c.name;
    EXPECT_EQ(fault, c.fault) << c.name;
    EXPECT_TRUE(table.cells.data() == nullptr) << c.name;
    // -2 is the last row of a new table. An accepted grid with no rows starting at 0 would give
    // -1, so this tells an untouched table from an empty grid.
    EXPECT_EQ(table.cells.row_last(), -2) << c.name;
  }
}

TEST(LogLikelihoodTableTest, WithoutAFaultStringTheFaultIsLogged) {
  const std::string record = Record({0, 0, -2, 0, 0, 0}, {});
  SpanReader reader(record);
  ByteLogLikelihoodTable table;
  LogCapture capture;
  const uint8_t region[1] = {0};
  // The fault argument is left at its default of null, which sends the text to the log. The line
  // carries the name of model_file_fields.cc because the shared field helpers write it.
  EXPECT_EQ(ReadByteLogLikelihoodTable(&table, &reader, region, region + 1),
            kReadError);
  EXPECT_THAT(capture.texts(),
              ::testing::ElementsAre(::testing::MatchesRegex(
                  testing::LogLinePattern(
                      "model_file_fields.cc",
                      "x_first..x_last: range 0..-2 is not a side"))));
}

}  // namespace
}  // namespace velmorra
