/*
 * Checks the model reader against files built in memory. A spec is laid out as bytes together with
 * the offsets of its named fields, a test overwrites chosen fields in a copy, and Read passes the
 * bytes through ReadRecognitionModel and returns status, body, reader and log lines together.
 * Because different faults share kReadError, several tests also check which source file logged and
 * how often. Views in the body are inspected while the result still holds the reader.
 */
#include "core/recognition/models/recognition_model_reader.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/general/io/unaligned_load.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/integer_tree_writer.h"
#include "testing/log_capture.h"
#include "testing/recognition_model_writer.h"
#include "testing/wire_bytes.h"

namespace velmorra {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using testing::MemoryModelFileAccess;
using testing::LogCapture;
using testing::LogLinePattern;
using testing::ModelFile;
using testing::RecognitionModelSpec;

// Log lines are matched by source file, which separates the lines of this reader from those of
// reader.cc and integer_tree.cc.
constexpr char kReaderUnit[] = "recognition_model_reader.cc";

// Field names are paths: "s0.f0.h1.means" is the means reference in half 1 of feature 0 in stage
// 0, and "data" is where the data area starts.
uint32_t At(const ModelFile& file, const std::string& field) {
  return static_cast<uint32_t>(file.layout.At(field).offset);
}
// Overwrites four bytes in place, so the file keeps its length and the recorded offsets stay
// valid. It reaches the start of a field; later parts of a reference are patched with memcpy.
void Patch32(ModelFile* file, const std::string& field, uint32_t value) {
  testing::PutU32(&file->bytes, At(*file, field), value);
}
// For the meta-data length, which is 64 bits wide; a 32-bit patch would leave its upper half as it
// was.
void Patch64(ModelFile* file, const std::string& field, uint64_t value) {
  testing::PutU64(&file->bytes, At(*file, field), value);
}

// A one-stage, one-record model whose fields are all distinct.
RecognitionModelSpec OneStageSpec() {
  // f refers into the spec, so the assignments below change what is returned.
  RecognitionModelSpec spec = testing::ValidRecognitionModelSpec(1, 1);
  testing::RecognitionFeatureSpec& f = spec.stages[0][0];
  // A negative value shows that the field is read as signed.
  f.reserved0 = -7;
  f.reserved1 = 9;
  f.is_normalized = 1;
  // Differs from is_normalized, the byte before it, so that reading the two in the wrong order
  // would show.
  f.reserved_flag = 3;
  f.leaf_offset = 0.25f;
  f.leaf_scale = -1.5f;
  f.halves[0].ordering_offset = 0x1234;
  f.halves[1].precode_method = 6;
  f.halves[0].means = {1.0f, 2.0f};
  f.halves[1].scale_indices = {5, 23};
  // The tree comes out as three nodes, a root and two leaves; the tests find the 9 again as the
  // root's code and the 4 as the last node's index.
  f.tree = testing::LayOutIntegerTree(testing::OrdinalSpec(
      0, 9, {testing::LeafSpec(3, 1), testing::LeafSpec(4, 2)}));
  return spec;
}

// The reader is kept beside the body because the body's views point into its mapping and hold
// nothing themselves.
struct ReadResult {
  Status status;
  RecognitionModelBody body;
  SharedPtr<Reader> reader;
  std::vector<testing::LogRecord> lines;
};

// The file access ends with this function while the tests go on reading the views, so the returned
// reader has to keep the mapping alive.
ReadResult Read(const std::string& bytes) {
  MemoryModelFileAccess files;
  testing::AddRecognitionModelFile(&files, "m", bytes);
  ReadResult result;
  // Capturing starts after the file has been added, so the lines belong to the read alone.
  LogCapture capture;
  result.status = ReadRecognitionModel(&result.reader, files,
                                       files.ModelPath("recognition", "m"),
                                       &result.body);
  result.lines = capture.records();
  return result;
}

// Drops the priority and keeps the text, so that whole sequences can be matched with ElementsAre.
std::vector<std::string> Texts(const std::vector<testing::LogRecord>& lines) {
  std::vector<std::string> texts;
  for (const testing::LogRecord& line : lines) texts.push_back(line.text);
  return texts;
}

TEST(RecognitionModelReaderTest, ReadsEveryFieldOfAOneStageFile) {
  const RecognitionModelSpec spec = OneStageSpec();
  const ModelFile file = testing::LayRecognitionModelFile(spec);
  const ReadResult read = Read(file.bytes);
  ASSERT_EQ(read.status, kNoError);
  EXPECT_TRUE(read.lines.empty());
  // Comparing the serialized bytes covers the meta data without naming its fields.
  EXPECT_EQ(read.body.meta_data.SerializeAsString(),
            spec.meta_data.SerializeAsString());
  ASSERT_EQ(read.body.stages.size(), 1u);
  ASSERT_EQ(read.body.stages[0].size(), 1u);
  const RecognitionFeature& f = read.body.stages[0][0];
  EXPECT_EQ(f.reserved0, -7);
  EXPECT_EQ(f.reserved1, 9);
  EXPECT_EQ(f.is_normalized, 1);
  EXPECT_EQ(f.reserved_flag, 3);
  EXPECT_EQ(f.leaf_offset, 0.25f);
  EXPECT_EQ(f.leaf_scale, -1.5f);
  EXPECT_EQ(f.halves[0].ordering_offset, 0x1234u);
  EXPECT_EQ(f.halves[0].ordering_count, 2);
  EXPECT_EQ(f.halves[0].magnitude_count, 1);
  EXPECT_EQ(f.halves[1].precode_method, 6u);

  // The arrays are views into the reader's mapping, at odd addresses.
  const uint8_t* mapping = read.reader->mapped_data();
  const uint8_t* data = mapping + At(file, "data");
  const RecognitionFeatureHalf& h0 = f.halves[0];
  ASSERT_EQ(h0.means.size(), 2u);
  EXPECT_GE(reinterpret_cast<const uint8_t*>(h0.means.data()), data);
  // A null holder shows that the array is a view and not a copy that owns its memory.
  EXPECT_TRUE(h0.means.holder().is_null());
  EXPECT_EQ(LoadUnaligned(h0.means.data(), 0), 1.0f);
  EXPECT_EQ(LoadUnaligned(h0.means.data(), 1), 2.0f);
  EXPECT_EQ(LoadUnaligned(f.halves[1].scale_indices.data(), 1), 23);
  EXPECT_EQ(h0.projection.height(), 3);
  EXPECT_EQ(h0.projection.width(), 2);
  // With 2 columns, row 2 and column 1 give element 2 * 2 + 1 = 5, the last of the 3 by 2 matrix.
  EXPECT_EQ(LoadUnaligned<float>(h0.projection.row(2) + 1),
            spec.stages[0][0].halves[0].projection[5]);
  ASSERT_EQ(f.tree.size(), 3u);
  EXPECT_EQ(f.tree.nodes()[0].code(), 9u);
  EXPECT_EQ(f.tree.nodes()[2].index(), 4u);
}

TEST(RecognitionModelReaderTest, MagicNumberIsTheFirstFourBytes) {
  const ModelFile file =
      testing::LayRecognitionModelFile(OneStageSpec());
  // The constant 0x7fd34e is stored with its low byte first. The explicit length 4 keeps the final
  // zero byte, which a plain C string would lose.
  EXPECT_EQ(file.bytes.substr(0, 4), std::string("\x4e\xd3\x7f\x00", 4));
  // Among the wrong values are one that differs by 1 in the lowest byte and the right number with
  // its bytes reversed, 0x4ed37f00.
  for (uint32_t magic : {0x7fd34fu, 0x4ed37f00u, 0x7797b5u, 0u}) {
    SCOPED_TRACE(magic);
    ModelFile broken = file;
    Patch32(&broken, "magic", magic);
    const ReadResult read = Read(broken.bytes);
    EXPECT_EQ(read.status, kReadError);
    // One line, because OpenRecognitionModelFile returns a mismatch silently and
    // ReadRecognitionModel logs it.
    ASSERT_EQ(read.lines.size(), 1u);
    EXPECT_EQ(read.lines[0].priority, 6);
    EXPECT_THAT(read.lines[0].text,
                MatchesRegex(LogLinePattern(kReaderUnit, "read error")));
  }
}

// Nothing is added to the file access, so opening gives a null reader. The status passes through
// unchanged and is logged once.
TEST(RecognitionModelReaderTest, MissingFileIsFileNotFound) {
  MemoryModelFileAccess files;
  SharedPtr<Reader> reader;
  RecognitionModelBody body;
  LogCapture capture;
  EXPECT_EQ(ReadRecognitionModel(&reader, files, "models/recognition/x.bin",
                                 &body),
            kFileNotFound);
  EXPECT_THAT(capture.texts(), ElementsAre(MatchesRegex(LogLinePattern(
                                   kReaderUnit, "file not found"))));
}

TEST(RecognitionModelReaderTest, UnreadableMagicIsLoggedByTheReaderAndTwiceHere) {
  // The two bytes present are correct, so the read fails for length and not for a wrong number.
  // The three lines come from the reader, the open step and ReadRecognitionModel, in that order.
  const ReadResult read = Read(std::string("\x4e\xd3", 2));
  EXPECT_EQ(read.status, kReadError);
  EXPECT_THAT(Texts(read.lines),
              ElementsAre(MatchesRegex(LogLinePattern("reader.cc", "read error")),
                          MatchesRegex(LogLinePattern(kReaderUnit, "read error")),
                          MatchesRegex(LogLinePattern(kReaderUnit, "read error"))));
}

// A file cut anywhere inside its fields never reads, whatever was read
// before the cut.
TEST(RecognitionModelReaderTest, FileCutAtAnyByteFails) {
  const ModelFile file =
      testing::LayRecognitionModelFile(OneStageSpec());
  // The full length is left out because it reads successfully. Where a cut spares the sequential
  // fields, a reference into the data area now ends beyond the mapping and fails instead.
  for (size_t length = 0; length < file.bytes.size(); ++length) {
    const ReadResult read = Read(file.bytes.substr(0, length));
    // Rules out success without fixing which status a given cut returns.
    EXPECT_NE(read.status, kNoError) << "cut at " << length;
  }
}

// Counts larger than what the file has left are refused before any memory
// is taken for them.
TEST(RecognitionModelReaderTest, CountsBeyondTheFileAreRefused) {
  const ModelFile file =
      testing::LayRecognitionModelFile(OneStageSpec());
  struct Case {
    const char* field;
    uint64_t value;
    // Selects the 64-bit patch, needed for the meta-data length; the other counts are 32 bits
    // wide.
    bool wide;
  };
  // The file's own size is already too large as a meta-data length, since 16 bytes are consumed by
  // the time it is checked. A record count of 2 asks for 388 bytes where one record of 194 was
  // laid out.
  const Case cases[] = {
      {"meta_data_length", uint64_t{1} << 40, true},
      {"meta_data_length", ~uint64_t{0}, true},
      {"meta_data_length", file.bytes.size(), true},
      {"stage_count", 0x7fffffff, false},
      {"stage_count", 200000, false},
      {"s0.count", 0x7fffffff, false},
      {"s0.count", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.field << " " << c.value);
    ModelFile broken = file;
    if (c.wide) {
      Patch64(&broken, c.field, c.value);
    } else {
      Patch32(&broken, c.field, static_cast<uint32_t>(c.value));
    }
    const ReadResult read = Read(broken.bytes);
    EXPECT_EQ(read.status, kReadError);
    // Meta data that do not parse fail without a log line, so a line here shows that the failure
    // was not the parser's.
    EXPECT_FALSE(read.lines.empty());
  }
}

TEST(RecognitionModelReaderTest, NonPositiveCountsGiveNoStagesOrNoRecords) {
  ModelFile file =
      testing::LayRecognitionModelFile(OneStageSpec());
  for (int32_t count : {0, -1, -100000}) {
    SCOPED_TRACE(count);
    ModelFile stages = file;
    // The cast keeps the bits: -1 is written as 0xffffffff and read back as a signed -1.
    Patch32(&stages, "stage_count", static_cast<uint32_t>(count));
    ReadResult read = Read(stages.bytes);
    // The stage's bytes still follow the count, so this also shows that unread bytes at the end
    // are no error.
    EXPECT_EQ(read.status, kNoError);
    EXPECT_EQ(read.body.stages.size(), 0u);

    ModelFile records = file;
    // This relies on the file having a single stage. With a second one, its count would be taken
    // from the bytes of the record that was not read.
    Patch32(&records, "s0.count", static_cast<uint32_t>(count));
    read = Read(records.bytes);
    EXPECT_EQ(read.status, kNoError);
    ASSERT_EQ(read.body.stages.size(), 1u);
    EXPECT_EQ(read.body.stages[0].size(), 0u);
  }
}

TEST(RecognitionModelReaderTest, EmptyMetaDataParseAsDefaults) {
  RecognitionModelSpec spec = OneStageSpec();
  // Cleared meta data serialize to no bytes, so the file carries a length of 0 followed directly
  // by the stage count.
  spec.meta_data.Clear();
  const ReadResult read = Read(testing::LayRecognitionModelFile(spec).bytes);
  ASSERT_EQ(read.status, kNoError);
  EXPECT_EQ(read.body.meta_data.stages_size(), 0);
  EXPECT_FALSE(read.body.meta_data.has_confidence_scale_factor());
  // The stages of the body come from the file's own count, not from the meta data, so one is still
  // read.
  EXPECT_EQ(read.body.stages.size(), 1u);
}

TEST(RecognitionModelReaderTest, MetaDataThatDoNotParseAreRefusedSilently) {
  ModelFile file =
      testing::LayRecognitionModelFile(OneStageSpec());
  // A field number 0 is never valid.
  file.bytes[At(file, "meta_data")] = '\x00';
  const ReadResult read = Read(file.bytes);
  EXPECT_EQ(read.status, kReadError);
  // Separates this failure from a refused length, which has the same status but is logged.
  EXPECT_TRUE(read.lines.empty());
}

// Every reference that reaches outside the file, and a data area that
// begins outside it, fail; an empty array fits at any offset.
TEST(RecognitionModelReaderTest, ReferencesOutsideTheFileAreRefused) {
  const ModelFile file =
      testing::LayRecognitionModelFile(OneStageSpec());
  const uint32_t size = static_cast<uint32_t>(file.bytes.size());
  struct Case {
    std::string field;
    // In an array or tree reference, 0 is the count and 4 the offset. In a matrix reference, 8 is
    // the last column and 16 the offset.
    uint32_t position;  // Bytes after the field's start.
    uint32_t value;
  };
  // Some values aim at 32-bit overflow: 0x40000000 floats take 2^32 bytes, which would wrap to 0.
  // The offset size - 4 lies inside the file when counted from byte 0, but outside it when counted
  // from the data area.
  const std::vector<Case> cases = {
      {"s0.f0.h0.means", 4, size},
      {"s0.f0.h0.means", 0, 0x40000000},
      {"s0.f0.h1.inverse_deviations", 4, 0xfffffffc},
      {"s0.f0.h0.projection", 16, size},
      {"s0.f0.h0.projection", 8, 0x7fffffff},
      {"s0.f0.h1.feature_indices", 0, 1000000},
      {"s0.f0.h0.scale_indices", 4, size - 4},
      {"s0.f0.h1.min_float_values", 4, 0xffffffff},
      {"s0.f0.h0.inverse_intervals", 0, 0x20000000},
      {"s0.f0.tree", 4, size},
      {"s0.f0.tree", 0, 0x10000000},
      {"data_offset", 0, size + 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.field << "+" << c.position << " = "
                                      << c.value);
    ModelFile broken = file;
    uint32_t value = c.value;
    std::memcpy(&broken.bytes[At(broken, c.field) + c.position], &value, 4);
    const ReadResult read = Read(broken.bytes);
    EXPECT_EQ(read.status, kReadError);
    EXPECT_FALSE(read.lines.empty());
  }
  // Tries the start of the data area, an offset beyond the file and the largest 32-bit offset,
  // with the count set to 0 in each case.
  for (uint32_t offset : {0u, size, 0xffffffffu}) {
    ModelFile empty = file;
    std::memset(&empty.bytes[At(empty, "s0.f0.h0.means")], 0, 4);
    std::memcpy(&empty.bytes[At(empty, "s0.f0.h0.means") + 4], &offset, 4);
    const ReadResult read = Read(empty.bytes);
    // Must stop the test on failure, because the next line indexes a stage and a record that a
    // failed read may not have created.
    ASSERT_EQ(read.status, kNoError) << offset;
    EXPECT_EQ(read.body.stages[0][0].halves[0].means.size(), 0u);
  }
}

TEST(RecognitionModelReaderTest, TreeReferenceOutsideIsLoggedByTheTreeReader) {
  ModelFile file =
      testing::LayRecognitionModelFile(OneStageSpec());
  const uint32_t size = static_cast<uint32_t>(file.bytes.size());
  // Four bytes in is the offset; the node count before it stays valid, so the offset alone causes
  // the failure.
  std::memcpy(&file.bytes[At(file, "s0.f0.tree") + 4], &size, 4);
  const ReadResult read = Read(file.bytes);
  EXPECT_EQ(read.status, kReadError);
  // The recognition reader adds no third line: it passes the failure up without logging it.
  EXPECT_THAT(Texts(read.lines),
              ElementsAre(MatchesRegex(LogLinePattern("reader.cc", "read error")),
                          MatchesRegex(LogLinePattern("integer_tree.cc",
                                                      "read error"))));
}

TEST(RecognitionModelReaderTest, TreeWithoutNodesIsRefused) {
  ModelFile file =
      testing::LayRecognitionModelFile(OneStageSpec());
  // The node count is the first word of the reference; its offset is left as it was.
  Patch32(&file, "s0.f0.tree", 0);
  const ReadResult read = Read(file.bytes);
  EXPECT_EQ(read.status, kReadError);
  EXPECT_THAT(Texts(read.lines),
              ElementsAre(MatchesRegex(
                  LogLinePattern(kReaderUnit, "feature tree has no nodes"))));
}

TEST(RecognitionModelReaderTest, DataOffsetZeroCountsFromTheFirstByte) {
  ModelFile file =
      testing::LayRecognitionModelFile(OneStageSpec());
  // The other references keep their stored offsets and now land lower in the file. They stay
  // inside it, so the read succeeds even though they cover different bytes.
  Patch32(&file, "data_offset", 0);
  // One mean at offset 0: the magic number's bytes read as a float.
  std::memcpy(&file.bytes[At(file, "s0.f0.h0.means")], "\x01\0\0\0\0\0\0\0", 8);
  // The tree where it lies in the file, now counted from byte 0.
  const uint32_t tree_offset =
      LoadUnaligned<uint32_t>(&file.bytes[At(file, "s0.f0.tree") + 4]) +
      At(file, "data");
  // If the tree were stored at 40 and the data area began at 300, the new offset would be 340,
  // which names the same bytes.
  std::memcpy(&file.bytes[At(file, "s0.f0.tree") + 4], &tree_offset, 4);
  ModelFile shifted = file;
  const ReadResult read = Read(shifted.bytes);
  ASSERT_EQ(read.status, kNoError);
  const RecognitionFeature& f = read.body.stages[0][0];
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(f.halves[0].means.data()),
            read.reader->mapped_data());
  // The bits are copied into an integer, so the comparison involves no float conversion and needs
  // no alignment.
  uint32_t bits = 0;
  std::memcpy(&bits, f.halves[0].means.data(), 4);
  EXPECT_EQ(bits, kRecognitionModelMagic);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(f.tree.nodes()),
            read.reader->mapped_data() + tree_offset);
}

TEST(RecognitionModelReaderTest, MatrixReferenceNumbersRowsAndColumns) {
  RecognitionModelSpec spec = OneStageSpec();
  testing::RecognitionHalfSpec& h = spec.stages[0][0].halves[0];
  // Unequal numbers of rows and columns make an exchange of the two visible.
  h.projection_rows = 2;
  h.projection_columns = 3;
  // The tens digit is the row and the units digit the column, so 12 belongs to row 1, column 2.
  h.projection = {0, 1, 2, 10, 11, 12};
  const ModelFile file = testing::LayRecognitionModelFile(spec);
  const uint32_t at = At(file, "s0.f0.h0.projection");
  int32_t fields[4];
  std::memcpy(fields, &file.bytes[at], sizeof(fields));
  // Columns come before rows and the last indices are inclusive: 3 columns end at 2 and 2 rows at
  // 1.
  EXPECT_THAT(fields, ElementsAre(0, 0, 2, 1));
  const uint32_t offset = LoadUnaligned<uint32_t>(&file.bytes[at + 16]);
  const ReadResult read = Read(file.bytes);
  ASSERT_EQ(read.status, kNoError);
  const Matrix<float>& m = read.body.stages[0][0].halves[0].projection;
  EXPECT_EQ(m.row_first(), 0);
  EXPECT_EQ(m.row_last(), 1);
  EXPECT_EQ(m.col_first(), 0);
  EXPECT_EQ(m.col_last(), 2);
  // Element addresses are formed without binding a float reference: the
  // elements may lie at any address.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(m.row(1) + 2),
            read.reader->mapped_data() + At(file, "data") + offset + 20);
  // Row 1, column 2 is element 1 * 3 + 2 = 5, which is 20 bytes from the start of the matrix.
  EXPECT_EQ(LoadUnaligned<float>(m.row(1) + 2), 12.0f);
}

// The committed vector is the writer's meta data; protoc decodes it on the
// host (ctest protoc_decode_recognition_model_writer_meta_data).
TEST(RecognitionModelReaderTest, WriterMetaDataIsTheCommittedWireVector) {
  // Both sides are turned into hex so that a mismatch prints readably. A change to the writer's
  // meta data needs the committed vector changed with it.
  EXPECT_EQ(testing::ToHex(
                testing::ValidRecognitionModelSpec(1, 1)
                    .meta_data.SerializeAsString()),
            testing::ToHex(
                testing::ReadWireVector("recognition_model_writer_meta_data")));
}

}  // namespace
}  // namespace velmorra
