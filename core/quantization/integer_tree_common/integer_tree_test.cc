/*
 * Tests two tree formats: 4-byte nodes with 8-bit codes, and 8-byte nodes with 16-bit codes and
 * float thresholds. Trees are mostly written as nested specs, laid out breadth first into a vector
 * and walked in place. A walk gets bare pointers without lengths, so it relies on validation to
 * have shown that the inputs are long enough and that offsets stay inside the nodes. In the 4-byte
 * format the position read depends on how many categories have matched so far, while an 8-byte
 * node names its rank. Pairwise evaluation walks the interleaved codes of two templates and is
 * compared bit for bit with a plain reference version.
 */
#include "core/quantization/integer_tree_common/integer_tree.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/byte_builder.h"
#include "testing/integer_tree_writer.h"
#include "testing/log_capture.h"
#include "testing/memory_io.h"
#include "testing/same_bits.h"

namespace velmorra {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using velmorra::testing::ByteBuilder;
using velmorra::testing::FloatCategoricalSpec;
using velmorra::testing::FloatLeafSpec;
using velmorra::testing::FloatThresholdSpec;
using velmorra::testing::LayOutFloatIntegerTree;
using velmorra::testing::LayOutIntegerTree;
using velmorra::testing::LeafSpec;
using velmorra::testing::LogCapture;
using velmorra::testing::LogLinePattern;
using velmorra::testing::MagnitudeSpec;
using velmorra::testing::OrdinalSpec;
using velmorra::testing::SpanReader;
using velmorra::testing::TreeSpec;

// The tree is built from a pointer and a count, so tests keep the vector in a named variable that
// outlives the tree.
IntegerTree ViewOf(const std::vector<IntegerTreeNode>& nodes) {
  return IntegerTree(nodes.data(), nodes.size());
}

// The root (code 9) chooses among categories 3 and 12; category 12 leads to
// a second ordinal level and then to a magnitude test of the rank matched
// last.
TreeSpec TwoLevelTree() {
  // Laid out, this gives seven nodes: the root at 0, its children at 1 and 2, the children of
  // category 12 at 3 and 4, and the successors of the magnitude test at 5 and 6.
  return OrdinalSpec(
      0, 9,
      {LeafSpec(3, 30),
       OrdinalSpec(12, 40,
                   {LeafSpec(1, 41),
                    MagnitudeSpec(2, 100, LeafSpec(0, 50), LeafSpec(0, 51))})});
}

TEST(IntegerTreeWalkTest, FollowsCategoriesAndMagnitudes) {
  const std::vector<IntegerTreeNode> nodes = LayOutIntegerTree(TwoLevelTree());
  // The tree tests ordering[1] and magnitude[1], so two codes of both kinds are enough. Walk
  // itself is not told the lengths.
  ASSERT_TRUE(ValidateIntegerTree(nodes.data(), nodes.size(), 2, 2, nullptr));
  const IntegerTree tree = ViewOf(nodes);
  struct Case {
    const char* what;
    uint8_t ordering[2];
    uint8_t magnitude[2];
    uint8_t code;
  };
  // For example, ordering {12, 2} matches 12 at the root and 2 at the second level. Two matches
  // make the magnitude node read magnitude[1]: 99 < 100 leads to code 50, while 100 leads to 51.
  // With {12, 7} the second level finds no child and gives its own code, 40.
  const Case cases[] = {
      {"no child matches: the root's own code", {5, 0}, {0, 0}, 9},
      {"first level leaf", {3, 2}, {0, 0}, 30},
      {"second level, no match", {12, 7}, {0, 0}, 40},
      {"second level leaf", {12, 1}, {0, 0}, 41},
      {"magnitude of rank 1 below the threshold", {12, 2}, {255, 99}, 50},
      {"magnitude equal to the threshold goes up", {12, 2}, {0, 100}, 51},
      {"magnitude above", {12, 2}, {0, 255}, 51},
      // Indices are 6 bits: category 67 is not category 3.
      {"category above 63 matches nothing", {67, 0}, {0, 0}, 9},
      {"category 76 is not 12", {76, 1}, {0, 0}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tree.Walk(c.ordering, c.magnitude), c.code);
  }
}

TEST(IntegerTreeWalkTest, ALeafRootGivesItsCodeForAnyInput) {
  const std::vector<IntegerTreeNode> nodes = {IntegerTreeNode::Leaf(0, 7)};
  const IntegerTree tree = ViewOf(nodes);
  // Steps of 17 run from 0 to 255 inclusive, so both ends of the byte range are covered while the
  // magnitude runs the opposite way.
  for (int value = 0; value < 256; value += 17) {
    const uint8_t ordering[1] = {static_cast<uint8_t>(value)};
    const uint8_t magnitude[1] = {static_cast<uint8_t>(255 - value)};
    EXPECT_EQ(tree.Walk(ordering, magnitude), 7);
  }
}

TEST(IntegerTreeTest, OwnedNodesStayWithEveryCopy) {
  IntegerTree copy;
  {
    IntegerTree tree;
    for (const IntegerTreeNode& node : LayOutIntegerTree(TwoLevelTree())) {
      tree.owned_nodes().PushBack(node);
    }
    // Called after the last node is pushed; from then on nodes() and size() describe the owned
    // storage.
    tree.UseOwnedNodes();
    EXPECT_EQ(tree.size(), 7u);
    EXPECT_EQ(tree.nodes(), tree.owned_nodes().begin());
    EXPECT_FALSE(tree.holder().is_null());
    // The original is destroyed at the end of this scope, so the walk below works only if the copy
    // keeps the owned nodes alive.
    copy = tree;
  }
  const uint8_t ordering[2] = {12, 1};
  const uint8_t magnitude[2] = {0, 0};
  EXPECT_EQ(copy.Walk(ordering, magnitude), 41);
}

TEST(TreeBuilderTest, LaysOutBreadthFirstWithForwardOffsets) {
  const std::vector<IntegerTreeNode> nodes = LayOutIntegerTree(TwoLevelTree());
  const std::vector<IntegerTreeNode> expected = {
      IntegerTreeNode::Ordinal(0, 9, 2, 1),  // children at 1, 2
      IntegerTreeNode::Leaf(3, 30),
      IntegerTreeNode::Ordinal(12, 40, 2, 1),  // children at 3, 4
      IntegerTreeNode::Leaf(1, 41),
      IntegerTreeNode::Magnitude(2, 100, 1),  // successors 5, 6
      IntegerTreeNode::Leaf(0, 50),
      IntegerTreeNode::Leaf(0, 51),
  };
  // Offsets count from the node itself: the ordinal node at index 2 has offset 1 and so finds its
  // children at 3 and 4.
  EXPECT_EQ(nodes, expected);
  // The root in file form: 0x40 is the ordinal kind in the upper two bits with category 0 in the
  // lower six, followed by code 9, child count 2 and offset 1.
  EXPECT_EQ(testing::IntegerTreeBytes(TwoLevelTree()).substr(0, 4),
            std::string("\x40\x09\x02\x01", 4));
}

// Pairwise trees: the interleaved ordering codes (a0, b0 + delta, a1,
// b1 + delta) and magnitudes (a0, b0, a1, b1).
TEST(IntegerTreePairwiseTest, InterleavesTheTwoPrecodes) {
  // Only the path 3, 16, 1, 18 reaches the magnitude test after the fourth
  // match, which reads the second template's second magnitude.
  const TreeSpec tree_spec = OrdinalSpec(
      0, 1,
      {OrdinalSpec(
          3, 2,
          {OrdinalSpec(16, 3,
                       {OrdinalSpec(1, 4,
                                    {LeafSpec(2, 5),
                                     MagnitudeSpec(18, 60, LeafSpec(0, 41),
                                                   LeafSpec(0, 42))})})})});
  const std::vector<IntegerTreeNode> nodes = LayOutIntegerTree(tree_spec);
  // Two codes per template become four after interleaving, so the lengths to validate are twice
  // the counts given to Evaluate.
  ASSERT_TRUE(ValidateIntegerTree(nodes.data(), nodes.size(), 4, 4, nullptr));
  const IntegerTree tree = ViewOf(nodes);

  // With delta 16 the interleaved ordering is 3, 0 + 16, 1, 2 + 16, which is the path 3, 16, 1,
  // 18.
  const uint8_t first_ordering[2] = {3, 1};
  const uint8_t second_ordering[2] = {0, 2};
  const uint8_t first_magnitude[2] = {0, 0};
  // Interleaved, the magnitudes are 0, 0, 0, 60. Four matches precede the magnitude test, so it
  // reads index 3: 60 reaches the threshold and gives 42, while 59 gives 41.
  uint8_t second_magnitude[2] = {0, 60};
  // A factor of 1 and an addend of 0 return the tree's code unchanged as a float.
  EXPECT_EQ(tree.Evaluate(2, 2, 16, 1.0f, 0.0f, first_ordering,
                          first_magnitude, second_ordering, second_magnitude),
            42.0f);
  second_magnitude[1] = 59;
  EXPECT_EQ(tree.Evaluate(2, 2, 16, 1.0f, 0.0f, first_ordering,
                          first_magnitude, second_ordering, second_magnitude),
            41.0f);
  EXPECT_EQ(tree.EvaluateReference(2, 2, 16, 1.0f, 0.0f, first_ordering,
                                   first_magnitude, second_ordering,
                                   second_magnitude),
            41.0f);
  // With delta 15 the second code is 15, which the tree does not know.
  EXPECT_EQ(tree.Evaluate(2, 2, 15, 1.0f, 0.0f, first_ordering,
                          first_magnitude, second_ordering, second_magnitude),
            2.0f);
}

TEST(IntegerTreePairwiseTest, DeltaIsTheLowByteAndWraps) {
  // Category 4 at depth 1 is reached only by 10 + 250 wrapping to 4.
  const std::vector<IntegerTreeNode> nodes = LayOutIntegerTree(
      OrdinalSpec(0, 1, {OrdinalSpec(0, 2, {LeafSpec(4, 77)})}));
  const IntegerTree tree = ViewOf(nodes);
  const uint8_t first_ordering[1] = {0};
  const uint8_t second_ordering[1] = {10};
  const uint8_t magnitudes[1] = {0};
  // The low byte of 0x1FA is 0xFA, or 250, and 10 + 250 = 260 is 4 modulo 256.
  EXPECT_EQ(tree.Evaluate(1, 1, 0x1FA, 1.0f, 0.0f, first_ordering, magnitudes,
                          second_ordering, magnitudes),
            77.0f);
  EXPECT_EQ(tree.EvaluateReference(1, 1, 0x1FA, 1.0f, 0.0f, first_ordering,
                                   magnitudes, second_ordering, magnitudes),
            77.0f);
}

TEST(IntegerTreePairwiseTest, TheResultIsOneFusedMultiplyAdd) {
  const std::vector<IntegerTreeNode> nodes = {IntegerTreeNode::Leaf(0, 3)};
  const IntegerTree tree = ViewOf(nodes);
  float third;
  // Given as bits so that the factor is exactly the float the calculation below needs, independent
  // of how a decimal literal is rounded.
  const uint32_t third_bits = 0x3EAAAAAB;
  std::memcpy(&third, &third_bits, sizeof(third));
  const uint8_t codes[1] = {0};
  // 3 x 0x1.555556p-2 is 1 + 2^-25 exactly; rounded first it would be 1 and
  // the result 0.
  const float value =
      tree.Evaluate(1, 1, 0, third, -1.0f, codes, codes, codes, codes);
  EXPECT_TRUE(testing::SameBits(std::ldexp(1.0f, -25), value));
  EXPECT_TRUE(testing::SameBits(
      value,
      tree.EvaluateReference(1, 1, 0, third, -1.0f, codes, codes, codes,
                             codes)));
}

TEST(IntegerTreePairwiseTest, FastAndPlainInterleaveAgreeOnRandomPairs) {
  // A bushy tree over a few categories, so that walks go deep.
  const std::vector<IntegerTreeNode> nodes =
      LayOutIntegerTree(testing::BalancedTreeSpec(6, 3, true));
  // A fixed seed repeats the same sequence on every run, so the count and trial printed on failure
  // identify a case that can be reproduced.
  uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of a generator modulo a power of two repeat after
    // short periods.
    return static_cast<uint8_t>(state >> 24);
  };
  // Runs up to 16, the greatest count Evaluate accepts per template.
  for (int32_t count = 3; count <= 16; ++count) {
    ASSERT_TRUE(ValidateIntegerTree(nodes.data(), nodes.size(), 2 * count,
                                    2 * count, nullptr));
    const IntegerTree tree = ViewOf(nodes);
    for (int trial = 0; trial < 200; ++trial) {
      // The rows are the first ordering, first magnitudes, second ordering and second magnitudes.
      // They are filled to 16 even when `count` is smaller, so entries beyond the count hold
      // arbitrary codes too.
      uint8_t codes[4][16];
      for (auto& row : codes) {
        for (uint8_t& code : row) code = next() % 4;
      }
      // Yields 0, 256, 255 or 254, which add 0, 0, -1 or -2 modulo 256. A code of 3 with delta 254
      // becomes 1, but 0 becomes 254, which matches no 6-bit category.
      const uint32_t delta = next() % 3 == 0 ? 0 : 256 - next() % 3;
      const float fast = tree.Evaluate(count, count, delta, 0.5f, -3.0f,
                                       codes[0], codes[1], codes[2], codes[3]);
      const float plain =
          tree.EvaluateReference(count, count, delta, 0.5f, -3.0f, codes[0],
                                 codes[1], codes[2], codes[3]);
      ASSERT_TRUE(testing::SameBits(plain, fast)) << count << " " << trial;
    }
  }
}

TEST(IntegerTreePairwiseDeathTest, MoreThanSixteenCodesIsAProgrammingError) {
  const std::vector<IntegerTreeNode> nodes = {IntegerTreeNode::Leaf(0, 3)};
  const IntegerTree tree = ViewOf(nodes);
  // As long as the largest count used, so the expected exit comes from the count check and not
  // from a short array.
  const uint8_t codes[17] = {};
  // A wrong count ends the process with code 1 instead of returning a status. EXPECT_EXIT runs the
  // call in a child process, so the following checks still run.
  EXPECT_EXIT(tree.Evaluate(17, 1, 0, 1.0f, 0.0f, codes, codes, codes, codes),
              ::testing::ExitedWithCode(1),
              "Check failed: ordering_count<=kMaxPairwiseCodes 17<=16");
  EXPECT_EXIT(tree.Evaluate(1, 17, 0, 1.0f, 0.0f, codes, codes, codes, codes),
              ::testing::ExitedWithCode(1),
              "Check failed: magnitude_count<=kMaxPairwiseCodes 17<=16");
  // A negative count passes the upper limit, so it needs a check of its own.
  EXPECT_EXIT(tree.Evaluate(-1, 1, 0, 1.0f, 0.0f, codes, codes, codes, codes),
              ::testing::ExitedWithCode(1),
              "Check failed: ordering_count>=0 -1>=0");
}

// Validation: one case per rule, each tree broken in one place.
TEST(IntegerTreeValidationTest, RefusesEveryWalkThatWouldLeaveItsBounds) {
  using Node = IntegerTreeNode;
  struct Case {
    const char* what;
    std::vector<Node> nodes;
    int64_t ordering_length;
    int64_t magnitude_length;
    bool valid;
  };
  const std::vector<Node> two_level = LayOutIntegerTree(TwoLevelTree());
  std::vector<Node> trailing_garbage = two_level;
  // Its offset of 0 would make the tree invalid if a walk could get here.
  trailing_garbage.push_back(Node::Magnitude(0, 0, 0));
  // Node 3 is reached after one match (through the magnitude node 2) and
  // after two (through node 1): its test of ordering[2] needs 3 codes.
  const std::vector<Node> shared = {
      Node::Ordinal(0, 1, 2, 1),  Node::Ordinal(0, 2, 1, 2),
      Node::Magnitude(1, 5, 1),   Node::Ordinal(0, 4, 1, 2),
      Node::Leaf(0, 5),           Node::Leaf(0, 6),
  };
  // The two-level tree reads ordering[1] and magnitude[1], so cutting either length to 1 makes it
  // invalid. A child range must fit as a whole: two children at offset 1 from the root need
  // indices 1 and 2, hence at least three nodes. The same holds for a magnitude node, whose upper
  // successor sits at offset + 1.
  const Case cases[] = {
      {"a valid tree", two_level, 2, 2, true},
      {"nodes no walk reaches are not examined", trailing_garbage, 2, 2,
       true},
      {"no nodes", {}, 2, 2, false},
      {"a magnitude root reads before rank 0",
       {Node::Magnitude(0, 1, 1), Node::Leaf(0, 1), Node::Leaf(0, 2)}, 2, 2,
       false},
      {"an offset of 0 would loop forever",
       {Node::Ordinal(0, 1, 1, 0)}, 2, 2, false},
      {"a magnitude offset of 0",
       {Node::Ordinal(0, 1, 1, 1), Node::Magnitude(0, 1, 0), Node::Leaf(0, 1)},
       2, 2, false},
      {"children past the end",
       {Node::Ordinal(0, 1, 2, 1), Node::Leaf(0, 1)}, 2, 2, false},
      {"the upper successor past the end",
       {Node::Ordinal(0, 1, 1, 1), Node::Magnitude(0, 1, 1), Node::Leaf(0, 1)},
       2, 2, false},
      {"an ordinal test at depth 2 with 2 codes", two_level, 1, 2, false},
      {"a magnitude test after 2 matches with 1 code", two_level, 2, 1, false},
      {"the greatest depth of a shared node counts", shared, 2, 2, false},
      {"the shared node with 3 codes", shared, 3, 2, true},
      {"a leaf may sit at any depth", {Node::Leaf(0, 1)}, 0, 0, true},
      {"an ordinal root with children needs one code",
       {Node::Ordinal(0, 1, 1, 1), Node::Leaf(0, 1)}, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ValidateIntegerTree(c.nodes.data(), c.nodes.size(),
                                  c.ordering_length, c.magnitude_length,
                                  nullptr),
              c.valid);
  }
}

TEST(IntegerTreeValidationTest, ReturnsTheLeastAndGreatestStopCode) {
  // Stops: the root (9, no match), leaves 30, 41, 50, 51 and the inner
  // ordinal node 40; the threshold 100 is no stop, nor is an unreachable
  // node's code.
  std::vector<IntegerTreeNode> nodes = LayOutIntegerTree(TwoLevelTree());
  nodes.push_back(IntegerTreeNode::Leaf(0, 200));
  nodes.push_back(IntegerTreeNode::Leaf(0, 1));
  IntegerTreeCodeRange codes;
  ASSERT_TRUE(ValidateIntegerTree(nodes.data(), nodes.size(), 2, 2, &codes));
  EXPECT_EQ(codes.least, 9u);
  EXPECT_EQ(codes.greatest, 51u);

  const std::vector<IntegerTreeNode> thresholds = LayOutIntegerTree(
      OrdinalSpec(0, 20, {MagnitudeSpec(1, 250, LeafSpec(0, 3),
                                        LeafSpec(0, 4))}));
  // Reuses `codes` from the first tree. The expected 3 to 20 also shows that the range is set
  // afresh: merged with the earlier 9 to 51, the greatest would still be 51.
  ASSERT_TRUE(ValidateIntegerTree(thresholds.data(), thresholds.size(), 1, 1,
                                  &codes));
  // The stops are the root's 20 and the leaves 3 and 4; the threshold 250 is left out.
  EXPECT_EQ(codes.least, 3u);
  EXPECT_EQ(codes.greatest, 20u);
}

TEST(IntegerTreeValidationTest, LongTreesAreSweptThroughTheirWholeLength) {
  // A path of ordinal nodes 2047 nodes apart, far longer than the sweep's
  // window, with invalid nodes in between that no walk reaches; then the
  // same with one of those reached.
  constexpr uint32_t kStep = 2047;
  constexpr uint32_t kLevels = 5;
  // 2047 * 5 + 1 = 10236 nodes, so the final leaf at 10235 is the last one. The filler has offset
  // 0 and is invalid wherever a walk reaches it.
  std::vector<IntegerTreeNode> nodes(kStep * kLevels + 1,
                                     IntegerTreeNode::Magnitude(0, 0, 0));
  for (uint32_t level = 0; level < kLevels; ++level) {
    // A node's category equals its level, with one child 2047 nodes further on. Ordering {1, 2, 3,
    // 4, 5} therefore follows the whole path to the leaf.
    nodes[level * kStep] = IntegerTreeNode::Ordinal(level, level, 1, kStep);
  }
  nodes[kLevels * kStep] = IntegerTreeNode::Leaf(kLevels, 99);
  IntegerTreeCodeRange codes;
  ASSERT_TRUE(ValidateIntegerTree(nodes.data(), nodes.size(), kLevels,
                                  kLevels, &codes));
  // The root's own code is its level, 0, and a walk stops there when the first category is not 1.
  EXPECT_EQ(codes.least, 0u);
  EXPECT_EQ(codes.greatest, 99u);
  const IntegerTree tree = ViewOf(nodes);
  const uint8_t ordering[kLevels] = {1, 2, 3, 4, 5};
  const uint8_t magnitude[kLevels] = {};
  EXPECT_EQ(tree.Walk(ordering, magnitude), 99);
  // The node at level 4 tests ordering[4], so four codes are one too few.
  EXPECT_FALSE(ValidateIntegerTree(nodes.data(), nodes.size(), kLevels - 1,
                                   kLevels, nullptr));

  // Level 3 now also reaches the garbage node right after it.
  nodes[3 * kStep] = IntegerTreeNode::Ordinal(3, 3, 2, kStep - 1);
  EXPECT_FALSE(ValidateIntegerTree(nodes.data(), nodes.size(), kLevels,
                                   kLevels, nullptr));
}

// Builds files whose region starts at byte 12 and holds 4 filler bytes and 12 bytes of nodes, so
// the valid reference is count 3 at offset 4. The nodes are the first three of a seven-node tree,
// and node 2 refers to children beyond them. Reading still succeeds, because it checks where the
// nodes lie and leaves their offsets to ValidateIntegerTree.
class ReadIntegerTreeTest : public ::testing::Test {
 protected:
  // Descriptor, sentinel, then the data region of three nodes.
  std::string File(uint32_t count, uint32_t offset) {
    return ByteBuilder()
        .U32(count)
        .U32(offset)
        .U32(0x5E17140E)
        .Bytes(std::string(4, '\0'))
        .Bytes(testing::IntegerTreeBytes(TwoLevelTree()).substr(0, 12))
        .bytes();
  }
};

TEST_F(ReadIntegerTreeTest, ViewsTheNodesInPlace) {
  const std::string bytes = File(3, 4);
  SpanReader reader(bytes);
  const uint8_t* base = reader.MappedAddressAt(12);
  LogCapture log;
  IntegerTree tree;
  ASSERT_EQ(read_integer_tree(&tree, &reader, base, reader.mapped_end()),
            kNoError);
  EXPECT_EQ(tree.size(), 3u);
  // The nodes are used where they lie in the file, 4 bytes into the region, without a copy.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(tree.nodes()), base + 4);
  EXPECT_TRUE(tree.holder().is_null());
  EXPECT_EQ(tree.nodes()[0], IntegerTreeNode::Ordinal(0, 9, 2, 1));
  // The descriptor's 8 bytes are consumed; the nodes are reached through the base address and do
  // not move the reader.
  EXPECT_EQ(reader.position(), 8u);
  EXPECT_TRUE(log.texts().empty());
}

TEST_F(ReadIntegerTreeTest, ABadReferenceLeavesTheTreeEmpty) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The region has 16 bytes. Four nodes at offset 4 end at 20 and one node at 13 ends at 17, both
  // too far. 0x40000001 nodes take 2^32 + 4 bytes, which 32-bit arithmetic would reduce to 4 and
  // accept. A descriptor of 6 bytes has its count but only half of its offset.
  const Case cases[] = {
      {"one node past the end", File(4, 4)},
      {"an offset past the end", File(1, 13)},
      {"a count that wraps", File(0x40000001, 4)},
      {"a cut descriptor", File(3, 4).substr(0, 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SpanReader reader(c.bytes);
    // The cut file has just 6 bytes, so the position asked for is limited to its size.
    const uint8_t* base = reader.MappedAddressAt(std::min<uint64_t>(
        12, c.bytes.size()));
    // Starts from a tree that already has a node, so the empty result below shows that a failed
    // read clears it rather than leaving it alone.
    const std::vector<IntegerTreeNode> old = {IntegerTreeNode::Leaf(0, 1)};
    IntegerTree tree = ViewOf(old);
    LogCapture log;
    EXPECT_EQ(read_integer_tree(&tree, &reader, base, reader.mapped_end()),
              kReadError);
    EXPECT_EQ(tree.size(), 0u);
    EXPECT_EQ(tree.nodes(), nullptr);
    // The element reader logs first, then the tree reader adds its own line.
    EXPECT_THAT(log.texts(),
                ElementsAre(MatchesRegex(LogLinePattern("reader.cc",
                                                        "read error")),
                            MatchesRegex(LogLinePattern("integer_tree.cc",
                                                        "read error"))));
  }
}

// 8-byte trees.
class FloatIntegerTreeTest : public ::testing::Test {
 protected:
  // Rank 1's category picks among 3 (a leaf) and 5 (a threshold on rank 0's
  // magnitude at 2.5); the root's own code is 900.
  static std::vector<FloatIntegerTreeNode> Tree() {
    // The second argument is the rank whose category is tested. The layout has five nodes: the
    // root, leaf 301, the threshold node, and its leaves 500 and 501.
    return LayOutFloatIntegerTree(FloatCategoricalSpec(
        0, 1, 900,
        {FloatLeafSpec(3, 301),
         FloatThresholdSpec(5, 0, 2.5f, FloatLeafSpec(0, 500),
                            FloatLeafSpec(0, 501))}));
  }
};

TEST_F(FloatIntegerTreeTest, WalksCategoriesAndThresholds) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    uint8_t categories[2];
    float magnitudes[2];
    uint16_t code;
  };
  // 2.4999998f is the float just below 2.5, so together with 2.5f it pins the boundary. The step
  // to offset + 1 behaves like magnitude >= threshold, which is false for NaN, so NaN takes the
  // lower successor.
  const Case cases[] = {
      {"no child matches", {0, 4}, {0, 0}, 900},
      {"leaf child", {0, 3}, {0, 0}, 301},
      {"below the threshold", {0, 5}, {2.4999998f, 0}, 500},
      {"equal to the threshold goes to offset + 1", {0, 5}, {2.5f, 0}, 501},
      {"infinity", {0, 5}, {inf, 0}, 501},
      {"NaN goes to offset", {0, 5}, {nan, 0}, 500},
      {"negative zero", {0, 5}, {-0.0f, 0}, 500},
  };
  const std::vector<FloatIntegerTreeNode> nodes = Tree();
  ASSERT_TRUE(ValidateFloatIntegerTree(nodes.data(), nodes.size(), 2,
                                       nullptr));
  // The same nodes at an odd address, as a mapping may hold them.
  std::vector<uint8_t> odd(nodes.size() * 8 + 1);
  std::memcpy(odd.data() + 1, nodes.data(), nodes.size() * 8);
  const auto* odd_nodes =
      reinterpret_cast<const FloatIntegerTreeNode*>(odd.data() + 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(EvaluateFloatIntegerTree(c.categories, c.magnitudes,
                                       nodes.data()),
              c.code);
    EXPECT_EQ(EvaluateFloatIntegerTree(c.categories, c.magnitudes, odd_nodes),
              c.code);
  }
}

TEST_F(FloatIntegerTreeTest, ValidationChecksRanksOffsetsAndCodes) {
  using Node = FloatIntegerTreeNode;
  struct Case {
    const char* what;
    std::vector<Node> nodes;
    int64_t ranks;
    bool valid;
  };
  std::vector<Node> unreachable = Tree();
  // Both its rank of 200 and its offset of 0 would be refused if a walk could reach it.
  unreachable.push_back(Node::Threshold(0, 200, 0.0f, 0));
  // A rank must be below the given number of ranks, and the rule covers categorical and threshold
  // tests alike. A categorical node without children is exempt: it reads no category and stops
  // with its own code, so even rank 200 passes there.
  const Case cases[] = {
      {"valid", Tree(), 2, true},
      {"unreachable nodes are not examined", unreachable, 2, true},
      {"no nodes", {}, 2, false},
      {"a categorical test of rank 1 with 1 rank", Tree(), 1, false},
      {"a categorical node without children tests nothing",
       {Node::Categorical(0, 200, 4, 0, 0)}, 1, true},
      {"a threshold test of rank 3 with 3 ranks",
       {Node::Threshold(0, 3, 1.0f, 1), Node::Leaf(0, 1), Node::Leaf(0, 2)}, 3,
       false},
      {"a threshold offset of 0",
       {Node::Threshold(0, 0, 1.0f, 0), Node::Leaf(0, 1), Node::Leaf(0, 2)}, 3,
       false},
      {"the upper successor past the end",
       {Node::Threshold(0, 0, 1.0f, 1), Node::Leaf(0, 1)}, 3, false},
      {"a categorical offset of 0", {Node::Categorical(0, 0, 4, 1, 0)}, 1,
       false},
      {"children past the end",
       {Node::Categorical(0, 0, 4, 3, 1), Node::Leaf(0, 1), Node::Leaf(0, 2)},
       1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ValidateFloatIntegerTree(c.nodes.data(), c.nodes.size(),
                                       c.ranks, nullptr),
              c.valid);
  }
  IntegerTreeCodeRange codes;
  ASSERT_TRUE(ValidateFloatIntegerTree(unreachable.data(), unreachable.size(),
                                       2, &codes));
  // The stops are 900 at the root and the leaves 301, 500 and 501. The unreachable threshold node
  // adds nothing to the range.
  EXPECT_EQ(codes.least, 301u);
  EXPECT_EQ(codes.greatest, 900u);
}

}  // namespace
}  // namespace velmorra
