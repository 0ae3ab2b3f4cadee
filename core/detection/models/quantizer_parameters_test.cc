/*
 * Feeds the block readers byte strings built field by field, whose arrays point into a shared run
 * of floats, and compares what comes back, how far the reader moved and what was logged. One table
 * of blocks serves two tests: the first reads each block whole, the second cuts the accepted ones
 * at every shorter length. Two more tests look at refusals, first of bad arrays and counts inside
 * a block, then of method-6 blocks that do not fit their input count. The blocks hold unowned
 * views, so the strings behind them have to outlive them.
 */
#include "core/detection/models/quantizer_parameters.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/quantization/integer_tree_common/integer_tree_parameters.h"
#include "testing/byte_builder.h"
#include "testing/integer_tree_writer.h"
#include "testing/log_capture.h"
#include "testing/memory_io.h"

namespace velmorra {
namespace {

using ::testing::MatchesRegex;
using ::testing::SizeIs;
using testing::ByteBuilder;
using testing::LogCapture;
using testing::LogLinePattern;
using testing::SpanReader;

// Follows each block in the file, so that a reader that stopped too early or too late would not
// find this value next.
constexpr uint32_t kSentinel = 0x5E5E5E5E;

// A data region of 100 floats 0, 1, 2, ... that the blocks point into.
std::string DataRegion() {
  // Float k lies at byte offset 4 * k, so an array at offset 40 starts with 10.0. The region is
  // 400 bytes long, the size that the expected refusal texts name.
  ByteBuilder data;
  for (int k = 0; k < 100; ++k) data.F32(static_cast<float>(k));
  return data.bytes();
}

struct BlockCase {
  const char* name;
  std::string block;  // the block's bytes, without the sentinel
  // Reads the block; the data region is [base, end).
  std::function<Status(Reader*, const uint8_t*, const uint8_t*)> read;
  Status status;
  // For an accepted block this is its whole size; for a refused one it is where the reader stood
  // when it gave up.
  uint64_t consumed;  // bytes the read takes
};

// Appends one array reference. The offset counts bytes, not floats, and the builder comes back so
// that more fields can be chained on.
ByteBuilder& Array(ByteBuilder& bytes, uint32_t count, uint32_t offset) {
  return bytes.U32(count).U32(offset);
}

std::vector<BlockCase> BlockCases() {
  std::vector<BlockCase> cases;
  // The block carries no count of its own, so each case binds the m it is to be read with.
  auto method0 = [](int64_t m) {
    return [m](Reader* reader, const uint8_t* base, const uint8_t* end) {
      Method0QuantizerParameters block;
      const Status status =
          ReadMethod0QuantizerParameters(&block, reader, base, end, m);
      if (status == kNoError) {
        EXPECT_EQ(block.thresholds.size(), static_cast<uint64_t>(m > 0 ? m : 0));
        EXPECT_EQ(block.extra.size(), 2u);
      }
      return status;
    };
  };
  {
    ByteBuilder bytes;
    Array(bytes, 2, 0);
    // Four floats each at offsets 0, 16 and 32. With the 8-byte reference of the extra array the
    // block takes 8 + 3 * 8 = 32 bytes.
    for (uint32_t k = 0; k < 3; ++k) Array(bytes, 4, 16 * k);
    cases.push_back({"method 0 with 3 inputs", bytes.bytes(), method0(3),
                     kNoError, 32});
  }
  {
    ByteBuilder bytes;
    Array(bytes, 2, 0);
    cases.push_back({"method 0 without inputs", bytes.bytes(), method0(0),
                     kNoError, 8});
    // The bytes are those of the case before; a negative m has to act as 0 and not turn into a
    // huge unsigned count.
    cases.push_back({"method 0 with a negative count", bytes.bytes(),
                     method0(-1), kNoError, 8});
  }
  auto method1 = [](uint64_t thresholds, uint64_t projections) {
    return [=](Reader* reader, const uint8_t* base, const uint8_t* end) {
      Method1QuantizerParameters block;
      const Status status =
          ReadMethod1QuantizerParameters(&block, reader, base, end);
      if (status == kNoError) {
        EXPECT_EQ(block.thresholds.size(), thresholds);
        EXPECT_EQ(block.projections.size(), projections);
      }
      return status;
    };
  };
  {
    ByteBuilder bytes;
    Array(bytes, 0, 0).I32(4);
    // Arrays of 16 bytes that start 4 bytes apart overlap. That is accepted: each one only has to
    // lie inside the region.
    for (uint32_t k = 0; k < 4; ++k) Array(bytes, 4, 4 * k);
    bytes.I32(3);
    for (uint32_t k = 0; k < 3; ++k) Array(bytes, 3, 8 * k);
    // 8 for the extra reference, 4 + 4 * 8 for the thresholds and 4 + 3 * 8 for the projections
    // make 72.
    cases.push_back({"method 1 with T = 4 and V = 3", bytes.bytes(),
                     method1(4, 3), kNoError, 72});
  }
  {
    ByteBuilder bytes;
    // No references follow a count of -2, so the next four bytes are already the projection count:
    // 8 + 4 + 4 = 16 bytes.
    Array(bytes, 0, 0).I32(-2).I32(0);
    cases.push_back({"method 1 with counts of 0 and below", bytes.bytes(),
                     method1(0, 0), kNoError, 16});
  }
  {
    ByteBuilder bytes;
    bytes.U8(1).U8(2).U8(0).U8(255).I32(-7).I32(9);
    bytes.I32(0).I32(0).I32(9).I32(9).U32(0);  // 10 x 10 matrix
    Array(bytes, 10, 0);
    Array(bytes, 10, 40);
    // The 24 bytes from offset 16 are ordinary floats, not a meaningful tree. The read still
    // succeeds, because walking the nodes is left to Method6ParametersCover.
    Array(bytes, 3, 16);  // three 8-byte nodes
    // Flags 4, values 8, matrix 20 and three array references of 8 each add up to 56 bytes.
    cases.push_back(
        {"method 6", bytes.bytes(),
         [](Reader* reader, const uint8_t* base, const uint8_t* end) {
           Method6QuantizerParameters block;
           const Status status =
               ReadMethod6QuantizerParameters(&block, reader, base, end);
           if (status == kNoError) {
             EXPECT_TRUE(block.standardize);
             EXPECT_TRUE(block.second_flag);  // a byte of 2 is set
             EXPECT_FALSE(block.third_flag);
             EXPECT_TRUE(block.fourth_flag);
             EXPECT_EQ(block.first_value, -7);
             EXPECT_EQ(block.second_value, 9);
             EXPECT_EQ(block.mean.size(), 10u);
             // The scale array starts at byte 40, which is float 10 of the region; a mix-up with
             // the mean array would give 0.
             EXPECT_EQ(LoadUnaligned(block.scale.data(), 0), 10.0f);
             EXPECT_EQ(block.tree.size(), 3u);
             for (int32_t r = 0; r < 10; ++r) {
               for (int32_t c = 0; c < 10; ++c) {
                 // Rows are stored one after another, ten floats each, so row 3, column 7 is float
                 // 37. Walking every cell would expose swapped axes or a wrong row length.
                 EXPECT_EQ(LoadUnaligned(block.projection.row(r), c),
                           static_cast<float>(r * 10 + c));
               }
             }
           }
           return status;
         },
         kNoError, 56});
  }
  auto method10 = [](Reader* reader, const uint8_t* base, const uint8_t* end) {
    IntegerTreeParameters block;
    return ReadIntegerTreeParameters(&block, reader, base, end);
  };
  // The variable count sits after 4 flag bytes, two array references and one i32, so it ends at
  // byte 28 of 72.
  auto method10_block = [](int32_t num_variables) {
    ByteBuilder bytes;
    bytes.U8(1).U8(1).U8(0).U8(1);
    Array(bytes, 10, 0);
    Array(bytes, 10, 40);
    bytes.I32(0).I32(num_variables);
    bytes.I32(0).I32(0).I32(9).I32(9).U32(0);
    Array(bytes, 10, 0);
    Array(bytes, 10, 40);
    Array(bytes, 1, 0);
    return bytes.bytes();
  };
  cases.push_back({"method 10 with 10 variables", method10_block(10),
                   method10, kNoError, 72});
  // The read stops as soon as it has the count of 0, at byte 28, although the rest of the block is
  // present and well formed.
  cases.push_back({"method 10 with no variables", method10_block(0), method10,
                   kReadError, 28});
  return cases;
}

TEST(QuantizerParametersTest, BlocksReadExactlyTheirBytes) {
  const std::string data = DataRegion();
  const uint8_t* base = reinterpret_cast<const uint8_t*>(data.data());
  const uint8_t* end = base + data.size();
  // No fault string is passed in these reads, so a refusal goes to the log, where the capture is
  // listening.
  for (const BlockCase& c : BlockCases()) {
    SCOPED_TRACE(c.name);
    ByteBuilder file;
    file.Bytes(c.block).U32(kSentinel);
    SpanReader reader(file.bytes());
    LogCapture capture;
    EXPECT_EQ(c.read(&reader, base, end), c.status);
    // Checked for refused blocks too, which pins the field at which the refusal happens.
    EXPECT_EQ(reader.position(), c.consumed);
    if (c.status == kNoError) {
      uint32_t sentinel = 0;
      EXPECT_EQ(Reader::ReadU32Checked(&reader, &sentinel), kNoError);
      EXPECT_EQ(sentinel, kSentinel);
    }
  }
}

TEST(QuantizerParametersTest, BlocksCutShortAreRefused) {
  const std::string data = DataRegion();
  const uint8_t* base = reinterpret_cast<const uint8_t*>(data.data());
  const uint8_t* end = base + data.size();
  for (const BlockCase& c : BlockCases()) {
    // A block that is refused when whole would be refused for that reason at some cuts, and so
    // says nothing about short files.
    if (c.status != kNoError) continue;
    // Starts at an empty file and ends one byte short of the block, so cuts fall inside fields as
    // well as between them.
    for (size_t size = 0; size < c.block.size(); ++size) {
      SpanReader reader(c.block.data(), size);
      LogCapture capture;
      EXPECT_EQ(c.read(&reader, base, end), kReadError)
          << c.name << " cut to " << size;
      EXPECT_FALSE(capture.texts().empty());
    }
  }
}

// Arrays and matrices outside the data region, and list counts that the
// bytes left cannot hold, are refused with one line naming the field.
TEST(QuantizerParametersTest, RefusalsNameTheField) {
  const std::string data = DataRegion();
  const uint8_t* base = reinterpret_cast<const uint8_t*>(data.data());
  const uint8_t* end = base + data.size();
  // The sizes are chosen close to the limits: 2 floats at offset 396 end at byte 404, 101 floats
  // take 404 bytes, 3 references need 24 bytes where 16 are left, and columns 0..9 by rows 0..10
  // are 110 floats, or 440 bytes.
  const struct {
    const char* name;
    std::string block;
    int method;
    const char* line;
  } kCases[] = {
      {"method 0 threshold outside",
       ByteBuilder().U32(0).U32(0).U32(2).U32(396).bytes(), 0,
       "thresholds[0]: 2 elements of 4 bytes at offset 396 reach outside the "
       "400-byte data region"},
      {"method 0 extra outside", ByteBuilder().U32(101).U32(0).bytes(), 0,
       "extra: 101 elements of 4 bytes at offset 0 reach outside the "
       "400-byte data region"},
      {"method 1 threshold count beyond the bytes left",
       ByteBuilder().U32(0).U32(0).I32(3).U32(0).U32(0).U32(0).U32(0).bytes(),
       1, "thresholds: 3 array references do not fit in the 16 bytes left"},
      {"method 1 projection outside",
       ByteBuilder().U32(0).U32(0).I32(0).I32(1).U32(1).U32(400).bytes(), 1,
       "projections[0]: 1 elements of 4 bytes at offset 400 reach outside "
       "the 400-byte data region"},
      {"method 6 matrix of a negative side",
       ByteBuilder().U32(0).I32(0).I32(0).I32(0).I32(0).I32(-2).I32(0).U32(0)
           .bytes(),
       6, "projection matrix: range 0..-2 is not a side"},
      {"method 6 matrix beyond the region",
       ByteBuilder().U32(0).I32(0).I32(0).I32(0).I32(0).I32(9).I32(10).U32(0)
           .bytes(),
       6,
       "projection matrix: 110 elements of 4 bytes at offset 0 reach outside "
       "the 400-byte data region"},
  };
  for (const auto& c : kCases) {
    SpanReader reader(c.block);
    LogCapture capture;
    Status status = kNoError;
    if (c.method == 0) {
      Method0QuantizerParameters block;
      // With m = 1 one threshold reference is expected after the extra array. The "extra outside"
      // block ends before it, so the extra array has to be refused before the thresholds are read.
      status = ReadMethod0QuantizerParameters(&block, &reader, base, end, 1);
    } else if (c.method == 1) {
      Method1QuantizerParameters block;
      status = ReadMethod1QuantizerParameters(&block, &reader, base, end);
    } else {
      Method6QuantizerParameters block;
      status = ReadMethod6QuantizerParameters(&block, &reader, base, end);
      // A refused matrix must not leave a view behind in the block.
      EXPECT_TRUE(block.projection.empty()) << c.name;
    }
    EXPECT_EQ(status, kReadError) << c.name;
    const std::vector<std::string> lines = capture.texts();
    // An assertion rather than an expectation, since lines[0] is indexed next.
    ASSERT_THAT(lines, SizeIs(1)) << c.name;
    EXPECT_THAT(lines[0],
                MatchesRegex(LogLinePattern("model_file_fields.cc", c.line)))
        << c.name;
  }
}

// The blocks are put together in memory instead of being read, so that each case can break one
// condition and leave the others met.
TEST(QuantizerParametersTest, Method6BlockAgainstItsInputs) {
  const std::string data = DataRegion();
  float* floats = const_cast<float*>(reinterpret_cast<const float*>(data.data()));
  // A root that tests rank 3 over two leaves with codes 1 and 2: three nodes. It therefore needs
  // at least 4 inputs, which the case with m = 3 relies on.
  const std::string tree_bytes = testing::FloatIntegerTreeBytes(
      testing::FloatThresholdSpec(0, 3, 0.5f, testing::FloatLeafSpec(0, 1),
                                  testing::FloatLeafSpec(0, 2)));
  // `mean` is the length of both the mean and the scale array. When both are short, the expected
  // text names the mean, so that one is checked first.
  auto block_for = [&](int32_t side, uint64_t mean, bool standardize) {
    Method6QuantizerParameters block;
    block.standardize = standardize;
    block.mean = SharedArray<float>(floats, mean, SharedPtr<void>());
    block.scale = SharedArray<float>(floats, mean, SharedPtr<void>());
    block.projection =
        Matrix<float>::UnownedView(floats, 0, 0, side - 1, side - 1);
    block.tree = SharedArray<FloatIntegerTreeNode>(
        reinterpret_cast<FloatIntegerTreeNode*>(
            const_cast<char*>(tree_bytes.data())),
        3, SharedPtr<void>());
    return block;
  };
  const struct {
    const char* name;
    Method6QuantizerParameters block;
    int64_t m;
    const char* fault;  // "" when the block serves
  } kCases[] = {
      {"all present", block_for(8, 8, true), 8, ""},
      {"no mean without standardisation", block_for(8, 0, false), 8, ""},
      {"short mean", block_for(8, 7, true), 8,
       "mean: holds fewer than the feature's 8 inputs"},
      {"small matrix", block_for(7, 8, true), 8,
       "projection matrix: rows 0..6 and columns 0..6 do not cover 0..7"},
      {"tree tests a rank beyond the inputs", block_for(3, 3, true), 3,
       "tree: a walk of its 3 nodes leaves the array or tests a rank beyond "
       "2"},
  };
  for (const auto& c : kCases) {
    // Receives the refusal text in place of the log and has to stay empty when the block serves.
    std::string fault;
    IntegerTreeCodeRange codes;
    const Status status = Method6ParametersCover(c.block, c.m, &fault, &codes);
    EXPECT_EQ(status, c.fault[0] == '\0' ? kNoError : kReadError) << c.name;
    EXPECT_EQ(fault, c.fault) << c.name;
    if (status == kNoError) {
      // The code range is looked at only after success; these are the codes of the two leaves.
      EXPECT_EQ(codes.least, 1u) << c.name;
      EXPECT_EQ(codes.greatest, 2u) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmorra
