/*
 * Checks that a serialized parameter block is read in file order, that its arrays are views into
 * the data region, and that damaged or undersized blocks are refused with a logged cause. A
 * default BlockFile describes a valid block; a test changes one member, serializes it with Bytes()
 * and reads the result back. References in the sequential part are offsets from the region's first
 * byte, so the reader must be given that address as base, not the start of the file. Reading
 * proves that references stay inside the region; whether the arrays suffice for a given number of
 * inputs is a separate validation, tested last.
 */
#include "core/quantization/integer_tree_common/integer_tree_parameters.h"

#include <cstdint>
#include <string>
#include <vector>

#include "core/general/io/unaligned_load.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/byte_builder.h"
#include "testing/integer_tree_writer.h"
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
using velmorra::testing::SpanReader;

// Written directly after the sequential fields. Reading it back intact shows that the reader
// stopped exactly at their end, neither short of it nor past it.
constexpr uint32_t kSentinel = 0x5E17140E;

// A method-10 block, a sentinel, then the data region its references point
// into. Data offsets count from the region's first byte; the region starts
// at an odd file position, so every view is misaligned.
struct BlockFile {
  uint8_t normalization = 1;
  // 2 rather than 1, so a reader that compared the byte with 1 instead of testing for nonzero
  // would fail the test.
  uint8_t linear_transform_flag = 2;
  uint8_t flag = 0;
  uint8_t precode_method = 2;
  uint32_t min_values_count = 10;
  uint32_t inverse_intervals_count = 10;
  int32_t value = -5;
  int32_t num_variables = 10;
  // Replaces one of the two last indices of the transform; the other stays 9. A value of 200
  // describes 201 x 10 floats, 8040 bytes.
  int32_t transform_last = 9;
  uint32_t transform_offset = 0;
  uint32_t mean_count = 10;
  uint32_t scale_count = 10;
  uint32_t tree_count = 0;  // 0: all the tree's nodes
  // Added to kMinValues instead of replacing it, so 0 leaves the reference valid.
  uint32_t min_values_offset = 0;

  // Region: transform (100 floats), mean, scale, min values, inverse
  // intervals (10 each), then the tree.
  static constexpr uint32_t kMean = 400;
  // 10 floats of 4 bytes after kMean. These offsets must follow the order and sizes in which
  // Bytes() writes the region, since nothing else ties the two together.
  static constexpr uint32_t kScale = 440;
  static constexpr uint32_t kMinValues = 480;
  static constexpr uint32_t kInverse = 520;
  static constexpr uint32_t kTree = 560;
  // Must change together with the fields Bytes() writes before the sentinel: kRegionStart derives
  // from it, and the truncation test uses it as the limit of its cuts.
  static constexpr uint32_t kSequential = 72;
  // Sequential part, sentinel, one pad byte.
  static constexpr uint32_t kRegionStart = kSequential + 4 + 1;

  // Five nodes of 4 bytes: the root, a leaf, a magnitude node and its two leaves. The region
  // therefore ends at offset 560 + 20 = 580. A walk can stop with code 9, 4, 5 or 6; the 7 is a
  // threshold, not a code.
  static std::string TreeBytes() {
    return testing::IntegerTreeBytes(testing::OrdinalSpec(
        0, 9,
        {testing::LeafSpec(2, 4),
         testing::MagnitudeSpec(12, 7, testing::LeafSpec(0, 5),
                                testing::LeafSpec(0, 6))}));
  }

  // Overrides change the stored counts and offsets only, while the region keeps its full valid
  // contents. A changed member thus yields a wrong reference rather than a shorter file.
  std::string Bytes() const {
    const std::string tree = TreeBytes();
    ByteBuilder file;
    file.U8(normalization).U8(linear_transform_flag).U8(flag);
    file.U8(precode_method)
        .U32(min_values_count)
        .U32(kMinValues + min_values_offset)
        .U32(inverse_intervals_count)
        .U32(kInverse);
    file.I32(value).I32(num_variables);
    file.I32(0).I32(0).I32(transform_last).I32(9).U32(transform_offset);
    file.U32(mean_count).U32(kMean).U32(scale_count).U32(kScale);
    // By default 20 bytes / 4 gives 5 nodes. An override of 6 claims bytes 560 to 584 of a region
    // that ends at 580, one node too many.
    file.U32(tree_count != 0 ? tree_count
                             : static_cast<uint32_t>(tree.size() / 4))
        .U32(kTree);
    file.U32(kSentinel).U8(0xEE);
    for (int i = 0; i < 100; ++i) file.F32(static_cast<float>(i));
    for (int i = 0; i < 10; ++i) file.F32(0.5f * i);      // mean
    for (int i = 0; i < 10; ++i) file.F32(2.0f + i);      // scale
    for (int i = 0; i < 10; ++i) file.F32(-1.0f * i);     // min values
    for (int i = 0; i < 10; ++i) file.F32(0.25f + i);     // inverse
    file.Bytes(tree);
    return file.bytes();
  }
};

struct ReadResult {
  Status status;
  uint64_t consumed;
  // Its views have no holder and outlive the reader that ReadBlock creates, so callers look at
  // sizes and emptiness but do not read elements through them.
  IntegerTreeParameters block;
  std::vector<std::string> lines;
};

ReadResult ReadBlock(const std::string& bytes) {
  SpanReader reader(bytes);
  const uint8_t* base = reader.MappedAddressAt(BlockFile::kRegionStart);
  ReadResult result;
  // Starts after the reader is set up, so the captured lines come from the block read alone. The
  // texts are copied into the result before the capture goes out of scope.
  LogCapture log;
  result.status =
      ReadIntegerTreeParameters(&result.block, &reader, base,
                                reader.mapped_end());
  result.consumed = reader.position();
  result.lines = log.texts();
  return result;
}

TEST(IntegerTreeParametersTest, ReadsTheBlockInFileOrder) {
  const std::string bytes = BlockFile().Bytes();
  SpanReader reader(bytes);
  const uint8_t* base = reader.MappedAddressAt(BlockFile::kRegionStart);
  IntegerTreeParameters block;
  ASSERT_EQ(ReadIntegerTreeParameters(&block, &reader, base,
                                      reader.mapped_end()),
            kNoError);
  // 3 + 17 + 8 + 20 + 24 bytes, and the next field is the sentinel.
  EXPECT_EQ(reader.position(), 72u);
  uint32_t sentinel = 0;
  ASSERT_EQ(Reader::ReadU32Checked(&reader, &sentinel), kNoError);
  EXPECT_EQ(sentinel, kSentinel);

  EXPECT_TRUE(block.use_coefficient_normalization);
  // A flag byte of 2 sets the flag.
  EXPECT_TRUE(block.use_linear_transform);
  EXPECT_FALSE(block.flag);
  EXPECT_EQ(block.value, -5);
  EXPECT_EQ(block.num_variables, 10);
  // A precode method of 2 acts as absolute magnitudes.
  EXPECT_EQ(block.precode_meta_data.precode_method, 2);
  EXPECT_FALSE(block.precode_meta_data.uses_relative_magnitudes());
  ASSERT_EQ(block.precode_meta_data.min_float_values.size(), 10u);
  // Element 3 of the min values is -1.0 * 3. The region starts at byte 77, so floats in it need
  // not be 4-byte aligned and are loaded through LoadUnaligned instead of being dereferenced.
  EXPECT_EQ(LoadUnaligned(block.precode_meta_data.min_float_values.data(), 3),
            -3.0f);
  EXPECT_EQ(LoadUnaligned(block.precode_meta_data.inverse_intervals.data(), 2),
            2.25f);
  EXPECT_EQ(LoadUnaligned(block.coefficient_mean.data(), 4), 2.0f);
  EXPECT_EQ(LoadUnaligned(block.coefficient_scale_factor.data(), 9), 11.0f);
  // Equal addresses, not just equal values, show that the array is a view into the region and not
  // a copy.
  EXPECT_EQ(block.coefficient_mean.data(),
            reinterpret_cast<const float*>(base + BlockFile::kMean));
  // Element (r, c) of a 10 x 10 transform is float r * 10 + c.
  const Matrix<float>& transform = block.linear_transform;
  EXPECT_EQ(transform.row_first(), 0);
  EXPECT_EQ(transform.row_last(), 9);
  EXPECT_EQ(transform.col_last(), 9);
  for (int32_t r = 0; r < 10; ++r) {
    for (int32_t c = 0; c < 10; ++c) {
      EXPECT_EQ(LoadUnaligned(transform.row(r), c),
                static_cast<float>(r * 10 + c));
    }
  }
  EXPECT_EQ(block.tree.size(), 5u);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(block.tree.nodes()),
            base + BlockFile::kTree);
  // A null holder means the tree does not keep its nodes alive: `bytes` and `reader` must outlast
  // its use.
  EXPECT_TRUE(block.tree.holder().is_null());
}

TEST(IntegerTreeParametersTest, NoVariablesFailsTheReadAfterTwentyEightBytes) {
  // 0 is the greatest refused value; -3 shows that the count is tested as a signed number.
  for (const int32_t num_variables : {0, -3}) {
    SCOPED_TRACE(num_variables);
    BlockFile file;
    file.num_variables = num_variables;
    const ReadResult result = ReadBlock(file.Bytes());
    EXPECT_EQ(result.status, kReadError);
    // 3 + 17 + 8 bytes: the count is tested as soon as it is read, before the transform's
    // descriptor is touched.
    EXPECT_EQ(result.consumed, 28u);
    // The logged text is the failed condition followed by its two operands, for example
    // "num_variables_>0 -3>0".
    EXPECT_THAT(result.lines,
                ElementsAre(MatchesRegex(LogLinePattern(
                    "integer_tree_parameters.cc",
                    "num_variables_>" + std::string("0 ") +
                        std::to_string(num_variables) + ">0"))));
    // The fields after the refused count keep their empty state.
    EXPECT_TRUE(result.block.linear_transform.empty());
    EXPECT_EQ(result.block.tree.size(), 0u);
  }
}

TEST(IntegerTreeParametersTest, AReferenceOutsideTheRegionStopsTheRead) {
  struct Case {
    const char* what;
    BlockFile file;
    // Where reading stops: just after the refused reference.
    uint64_t consumed;
    // Expected number of log lines, the reader's own line included.
    int lines;
  };
  std::vector<Case> cases;
  BlockFile file;
  // 480 + 1000 = 1480 lies beyond the region's 580 bytes. Reading stops after 3 flag bytes, the
  // method byte and one 8-byte reference, which makes 12.
  file.min_values_offset = 1000;
  cases.push_back({"min_float_values", file, 12, 1});
  // Starts again from a valid block, so a case has one broken field and its stop position can be
  // blamed on that field.
  file = BlockFile();
  file.inverse_intervals_count = 1000;
  cases.push_back({"inverse_intervals", file, 20, 1});
  file = BlockFile();
  file.transform_last = 200;
  cases.push_back({"linear_transform", file, 48, 1});
  file = BlockFile();
  // Close to the top of the 32-bit range: an end computed in 32 bits would wrap around and could
  // seem to lie inside the region.
  file.transform_offset = 0xFFFFFFF0u;
  cases.push_back({"linear_transform offset", file, 48, 1});
  file = BlockFile();
  // 0x40000000 floats take 2^32 bytes, which is 0 in 32-bit arithmetic. The size has to be
  // computed in a wider type for this case to be refused.
  file.mean_count = 0x40000000u;
  cases.push_back({"coefficient_mean", file, 56, 1});
  file = BlockFile();
  // 440 + 200 * 4 = 1240, again past 580.
  file.scale_count = 200;
  cases.push_back({"coefficient_scale_factor", file, 64, 1});
  file = BlockFile();
  file.tree_count = 6;
  // The tree also gets the line of read_integer_tree.
  cases.push_back({"tree", file, 72, 2});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ReadResult result = ReadBlock(c.file.Bytes());
    EXPECT_EQ(result.status, kReadError);
    EXPECT_EQ(result.consumed, c.consumed);
    // An assertion rather than an expectation, because lines[0] is read next and must exist.
    ASSERT_EQ(result.lines.size(), static_cast<size_t>(c.lines));
    EXPECT_THAT(result.lines[0],
                MatchesRegex(LogLinePattern("reader.cc", "read error")));
  }
}

TEST(IntegerTreeParametersTest, EveryCutOfTheBlockFails) {
  const std::string bytes = BlockFile().Bytes();
  // The region stays whole: only the sequential fields are cut.
  for (size_t cut = 0; cut < BlockFile::kSequential; ++cut) {
    SCOPED_TRACE(cut);
    // A reader that ends at `cut`, whose views may still point into the
    // region after it.
    SpanReader reader(bytes.data(), cut);
    // Base and end come from the uncut string, so the references that can still be read remain
    // valid and the missing bytes are the sole cause of failure.
    const uint8_t* base =
        reinterpret_cast<const uint8_t*>(bytes.data()) +
        BlockFile::kRegionStart;
    const uint8_t* end =
        reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size();
    IntegerTreeParameters block;
    LogCapture log;
    EXPECT_EQ(ReadIntegerTreeParameters(&block, &reader, base, end),
              kReadError);
    EXPECT_FALSE(log.texts().empty());
  }
}

TEST(PrecodeMetaDataTest, ReadsTheMethodAndTwoArrays) {
  struct Case {
    uint8_t method;
    bool relative;
  };
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{2, false},
                        Case{255, false}}) {
    SCOPED_TRACE(int{c.method});
    // The sequential part is 1 + 4 * 4 = 17 bytes and the sentinel takes 4, so the floats start at
    // byte 21. The first reference (count 2, offset 0) covers 1.5 and 2.5; the second (count 1,
    // offset 8) covers 3.5.
    const std::string bytes = ByteBuilder()
                                  .U8(c.method)
                                  .U32(2)
                                  .U32(0)
                                  .U32(1)
                                  .U32(8)
                                  .U32(kSentinel)
                                  .Floats({1.5f, 2.5f, 3.5f})
                                  .bytes();
    SpanReader reader(bytes);
    IntegerTreePrecodeMetaData meta_data;
    ASSERT_EQ(ReadPrecodeMetaData(&meta_data, &reader,
                                  reader.MappedAddressAt(21),
                                  reader.mapped_end()),
              kNoError);
    EXPECT_EQ(reader.position(), 17u);
    // The byte is widened without sign extension: 255 stays 255 and does not become -1.
    EXPECT_EQ(meta_data.precode_method, int32_t{c.method});
    EXPECT_EQ(meta_data.uses_relative_magnitudes(), c.relative);
    EXPECT_EQ(meta_data.min_float_values.size(), 2u);
    EXPECT_EQ(LoadUnaligned(meta_data.min_float_values.data(), 1), 2.5f);
    EXPECT_EQ(meta_data.inverse_intervals.size(), 1u);
    EXPECT_EQ(LoadUnaligned(meta_data.inverse_intervals.data(), 0), 3.5f);
  }
}

// What a block must hold to be evaluated on m inputs.
TEST(IntegerTreeParametersValidationTest, NamesTheFieldThatIsTooShort) {
  const std::string bytes = BlockFile().Bytes();
  SpanReader reader(bytes);
  IntegerTreeParameters good;
  ASSERT_EQ(ReadIntegerTreeParameters(
                &good, &reader, reader.MappedAddressAt(BlockFile::kRegionStart),
                reader.mapped_end()),
            kNoError);
  // Views the same floats with a smaller count and no holder, so `bytes` must live as long as the
  // shortened blocks do.
  auto shorter = [](const SharedArray<float>& array, uint64_t count) {
    return SharedArray<float>(array.data(), count, {});
  };
  struct Case {
    const char* what;
    IntegerTreeParameters block;
    int64_t inputs;
    const char* fault;
  };
  std::vector<Case> cases;
  cases.push_back({"usable on 10 inputs", good, 10, nullptr});
  cases.push_back({"and on fewer", good, 2, nullptr});
  // With 11 inputs the other 10-element arrays are too short as well. The fault names the first
  // field found wanting, and the min values are tested before the rest.
  cases.push_back({"not on 11", good, 11, "min_float_values"});
  IntegerTreeParameters block = good;
  block.precode_meta_data.inverse_intervals =
      shorter(block.precode_meta_data.inverse_intervals, 9);
  cases.push_back({"inverse intervals", block, 10, "inverse_intervals"});
  block = good;
  block.coefficient_mean = shorter(block.coefficient_mean, 9);
  cases.push_back({"mean", block, 10, "coefficient_mean"});
  // The mean still has 9 elements here; switching normalization off is what makes the block
  // acceptable.
  block.use_coefficient_normalization = false;
  cases.push_back({"mean unread without normalization", block, 10, nullptr});
  block = good;
  block.coefficient_scale_factor = SharedArray<float>();
  cases.push_back({"scale", block, 10, "coefficient_scale_factor"});
  block = good;
  // Drops row 0 but keeps 10 columns. Views are taken from `good`, which stays unchanged, so the
  // next one is not cut from an already reduced transform.
  block.linear_transform.RegionView(good.linear_transform,
                                    Rect{0, 1, 10, 9});
  cases.push_back({"transform rows from 1", block, 10, "linear_transform"});
  block.linear_transform.RegionView(good.linear_transform,
                                    Rect{0, 0, 9, 10});
  cases.push_back({"transform of 9 columns", block, 10, "linear_transform"});
  cases.push_back({"which serves 9 inputs", block, 9, nullptr});
  block = good;
  // The magnitude test after the first match needs 1 code, the root's
  // category test 1: a tree for 1 input.
  cases.push_back({"tree on 1 input", good, 1, nullptr});
  block.tree = IntegerTree();
  cases.push_back({"no tree", block, 10, "tree"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IntegerTreeCodeRange codes;
    const char* fault = IntegerTreeParametersFault(c.block, c.inputs, &codes);
    // Created after the call to IntegerTreeParametersFault, so the captured lines belong to
    // ValidateIntegerTreeParameters alone.
    LogCapture log;
    const Status status =
        ValidateIntegerTreeParameters(c.block, c.inputs, nullptr);
    if (c.fault == nullptr) {
      // The streamed `fault` is evaluated only when the expectation fails, and then it is not
      // null.
      EXPECT_EQ(fault, nullptr) << fault;
      EXPECT_EQ(status, kNoError);
      EXPECT_THAT(log.texts(), IsEmpty());
      // The walk can stop with 9 at the root or with 4, 5 or 6 at a leaf. The threshold 7 does not
      // count.
      EXPECT_EQ(codes.least, 4u);
      EXPECT_EQ(codes.greatest, 9u);
    } else {
      ASSERT_NE(fault, nullptr);
      EXPECT_STREQ(fault, c.fault);
      EXPECT_EQ(status, kReadError);
      EXPECT_THAT(log.texts(),
                  ElementsAre(MatchesRegex(LogLinePattern(
                      "integer_tree_parameters.cc",
                      std::string("read error: ") + c.fault))));
    }
  }
}

}  // namespace
}  // namespace velmorra
