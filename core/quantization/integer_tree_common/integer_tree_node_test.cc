/*
 * Pins the node formats in both directions: raw bytes are decoded through the accessors, and nodes
 * built by the factories are compared with their fields and with literal bytes. The death tests
 * run each out-of-range call in a child process and match its exit code and part of its message.
 * NodeOf supplies the literal 4-byte nodes, bypassing the checks in Encode.
 */
#include "core/quantization/integer_tree_common/integer_tree_node.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "gtest/gtest.h"
#include "testing/same_bits.h"

namespace velmorra {
namespace {

IntegerTreeNode NodeOf(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  IntegerTreeNode node;
  node.bytes[0] = b0;
  node.bytes[1] = b1;
  node.bytes[2] = b2;
  node.bytes[3] = b3;
  return node;
}

TEST(IntegerTreeNodeTest, DecodesTheStoredBits) {
  // Offset bit 10 in byte 0, bits 8-9 in byte 2, bits 0-7 in byte 3.
  const IntegerTreeNode node = NodeOf(0x83, 0x07, 0xC2, 0x05);
  EXPECT_EQ(node.index(), 3u);
  EXPECT_FALSE(node.is_ordinal());
  // 1797 is 1024 from bit 7 of 0x83, plus 768 from the top two bits of 0xC2, plus 5 from the last
  // byte.
  EXPECT_EQ(node.offset(), 1797u);
  EXPECT_EQ(node.code(), 7u);
  EXPECT_EQ(node.num_children(), 2u);

  // Index, code and child count are all ones while the offset bits beside them are clear, so a
  // mask one bit too wide would show up as a nonzero offset.
  const IntegerTreeNode ordinal = NodeOf(0x7F, 0xFF, 0x3F, 0x00);
  EXPECT_EQ(ordinal.index(), 63u);
  EXPECT_TRUE(ordinal.is_ordinal());
  EXPECT_EQ(ordinal.offset(), 0u);
  EXPECT_EQ(ordinal.code(), 255u);
  EXPECT_EQ(ordinal.num_children(), 63u);
}

TEST(IntegerTreeNodeTest, EncodingRoundTripsEveryFieldAtItsLimits) {
  struct Case {
    uint32_t index;
    bool is_ordinal;
    uint32_t offset;
    uint32_t code;
    uint32_t children;
  };
  // Offsets 256, 512 and 1024 each set one of the bits kept outside byte 3, 255 fills byte 3
  // alone, and 2047 sets all eleven.
  const Case cases[] = {
      {3, false, 1797, 7, 2},  {0, true, 0, 0, 0},     {63, true, 2047, 255, 63},
      {1, true, 1024, 9, 1},   {2, false, 256, 1, 0},  {5, true, 512, 3, 4},
      {0, false, 255, 128, 0}, {17, true, 1, 200, 40},
  };
  for (const Case& c : cases) {
    // The offsets differ in all cases, so the offset alone identifies the one that failed.
    SCOPED_TRACE(c.offset);
    const IntegerTreeNode node = IntegerTreeNode::Encode(
        c.index, c.is_ordinal, c.offset, c.code, c.children);
    EXPECT_EQ(node.index(), c.index);
    EXPECT_EQ(node.is_ordinal(), c.is_ordinal);
    EXPECT_EQ(node.offset(), c.offset);
    EXPECT_EQ(node.code(), c.code);
    EXPECT_EQ(node.num_children(), c.children);
  }
  // A round trip would still pass if encoder and accessors shared the same wrong layout; literal
  // bytes rule that out.
  EXPECT_EQ(IntegerTreeNode::Encode(3, false, 1797, 7, 2),
            NodeOf(0x83, 0x07, 0xC2, 0x05));
  EXPECT_EQ(IntegerTreeNode::Leaf(4, 7), NodeOf(0x44, 0x07, 0x00, 0x00));
  EXPECT_EQ(IntegerTreeNode::Magnitude(1, 9, 3),
            NodeOf(0x01, 0x09, 0x00, 0x03));
}

TEST(IntegerTreeNodeDeathTest, AnOffsetBeyondElevenBitsIsABuilderBug) {
  EXPECT_EXIT(IntegerTreeNode::Ordinal(0, 1, 1, 2048),
              ::testing::ExitedWithCode(1),
              "integer_tree_node.cc:[0-9]+\\] Check failed: "
              "input<kOffsetLimit 2048<2048");
  // Bit 12 lies outside every mask in Encode, so without the check 4096 would silently become
  // offset 0.
  EXPECT_EXIT(IntegerTreeNode::Magnitude(0, 1, 4096),
              ::testing::ExitedWithCode(1), "input<kOffsetLimit 4096<2048");
  EXPECT_EXIT(IntegerTreeNode::Ordinal(64, 1, 0, 0),
              ::testing::ExitedWithCode(1), "index<kIndexLimit");
  EXPECT_EXIT(IntegerTreeNode::Ordinal(0, 1, 64, 1),
              ::testing::ExitedWithCode(1), "num_children<kChildCountLimit");
}

TEST(FloatIntegerTreeNodeTest, FieldsLieWhereTheFileKeepsThem) {
  const FloatIntegerTreeNode leaf = FloatIntegerTreeNode::Leaf(9, 0xBEEF);
  EXPECT_EQ(leaf.type(), FloatIntegerTreeNode::kLeaf);
  EXPECT_EQ(leaf.code(), 0xBEEF);
  EXPECT_EQ(leaf.bytes[0], 0xEF);
  EXPECT_EQ(leaf.bytes[1], 0xBE);
  EXPECT_EQ(leaf.category(), 9u);

  // The largest offset, 0x3FFF, with type 1 above it makes the word 0x7FFF, stored low byte first
  // as 0xFF, 0x7F. Code 300 needs both of its bytes.
  const FloatIntegerTreeNode categorical =
      FloatIntegerTreeNode::Categorical(4, 7, 300, 12, 16383);
  EXPECT_EQ(categorical.type(), FloatIntegerTreeNode::kCategorical);
  EXPECT_EQ(categorical.code(), 300);
  EXPECT_EQ(categorical.num_children(), 12u);
  EXPECT_EQ(categorical.offset(), 16383u);
  EXPECT_EQ(categorical.bytes[4], 0xFF);
  EXPECT_EQ(categorical.bytes[5], 0x7F);
  EXPECT_EQ(categorical.category(), 4u);
  EXPECT_EQ(categorical.rank(), 7u);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const FloatIntegerTreeNode threshold =
      FloatIntegerTreeNode::Threshold(1, 2, nan, 3);
  EXPECT_TRUE(threshold.is_threshold());
  EXPECT_EQ(threshold.bytes[5] >> 6, 2);
  // A NaN compares unequal even to itself, so the bits are compared instead.
  EXPECT_TRUE(testing::SameBits(nan, threshold.threshold()));
  EXPECT_EQ(threshold.offset(), 3u);

  // Type 3 is a threshold node too.
  FloatIntegerTreeNode three = threshold;
  // Turns type 2 into 3 and leaves the low six bits, which belong to the offset, as they were.
  three.bytes[5] |= 0xC0;
  EXPECT_TRUE(three.is_threshold());
  EXPECT_EQ(three.offset(), 3u);
}

TEST(FloatIntegerTreeNodeDeathTest, AnOffsetBeyondFourteenBitsIsABuilderBug) {
  // 16384 is 1 << 14, the lowest type bit; merged with the categorical type it would vanish and
  // the offset would read back as 0.
  EXPECT_EXIT(FloatIntegerTreeNode::Categorical(0, 0, 0, 1, 16384),
              ::testing::ExitedWithCode(1), "offset<FloatIntegerTreeNode");
}

}  // namespace
}  // namespace velmorra
