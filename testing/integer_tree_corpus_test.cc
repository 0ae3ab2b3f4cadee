// The seed corpus of fuzz/integer_tree_fuzz.cc is made here from the tree
// builders. The test checks that the committed files are exactly these
// inputs and that each seed's tree passes validation, so that the fuzzer
// starts from walks that go deep (testing/fuzz_corpus.h).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/quantization/integer_tree_common/integer_tree.h"
#include "gtest/gtest.h"
#include "testing/byte_builder.h"
#include "testing/fuzz_corpus.h"
#include "testing/integer_tree_writer.h"

namespace velmorra {
namespace testing {
namespace {

// One fuzzer input: two header bytes, then the codes, then the nodes. Neither block stores its own
// size, so the header lengths must match the codes, or the nodes would be taken from the wrong
// place.
struct Seed {
  std::string name;
  bool float_nodes;
  uint8_t first_length;
  uint8_t second_length;
  std::string codes;
  std::string nodes;

  std::string Bytes() const {
    std::string bytes;
    // The low bit is the node kind and the other seven hold the length, which must stay below 128:
    // integer nodes with length 10 give 20, float nodes with length 2 give 5.
    bytes.push_back(static_cast<char>((first_length << 1) |
                                      (float_nodes ? 1 : 0)));
    bytes.push_back(static_cast<char>(second_length));
    return bytes + codes + nodes;
  }
};

// Built from iterators, so zero bytes are kept and do not end the string.
std::string Codes(std::initializer_list<uint8_t> codes) {
  return std::string(codes.begin(), codes.end());
}

std::vector<Seed> Seeds() {
  // The seed's codes include 12, 2 and 100: the inner node's index, the magnitude node's index and
  // its threshold.
  const TreeSpec two_level = OrdinalSpec(
      0, 9,
      {LeafSpec(3, 30),
       OrdinalSpec(12, 40,
                   {LeafSpec(1, 41),
                    MagnitudeSpec(2, 100, LeafSpec(0, 50), LeafSpec(0, 51))})});
  // The seed holds category 5 and the value 2.5, exactly the threshold, so it sits on the boundary
  // between the two branches.
  const FloatTreeSpec float_tree = FloatCategoricalSpec(
      0, 1, 900,
      {FloatLeafSpec(3, 301),
       FloatThresholdSpec(5, 0, 2.5f, FloatLeafSpec(0, 500),
                          FloatLeafSpec(0, 501))});
  return {
      {"leaf", false, 1, 1, Codes({0, 0}),
       IntegerTreeBytes(LeafSpec(0, 7))},
      {"two_level", false, 2, 2, Codes({12, 2, 0, 100}),
       IntegerTreeBytes(two_level)},
      {"balanced_10", false, 10, 10,
       Codes({0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 5, 9, 14, 20, 27, 35, 44, 54,
              65, 77}),
       IntegerTreeBytes(BalancedTreeSpec(4, 4, true))},
      {"pairwise_4", false, 8, 8, Codes({0, 1, 1, 2, 2, 0, 1, 3, 0, 10, 20,
                                         30, 40, 50, 60, 70}),
       IntegerTreeBytes(BalancedTreeSpec(5, 3, true))},
      {"float", true, 2, 0,
       ByteBuilder().U8(0).U8(5).F32(2.5f).F32(0.0f).bytes(),
       FloatIntegerTreeBytes(float_tree)},
  };
}

TEST(IntegerTreeCorpusTest, CommittedSeedsAreTheBuiltTrees) {
  for (const Seed& seed : Seeds()) {
    SCOPED_TRACE(seed.name);
    // The seed name becomes the file name, so renaming a seed needs its file written anew. A
    // missing file ends only the helper; the checks below still run.
    ExpectCommittedSeed("integer_tree_fuzz", seed.name + ".tree",
                        seed.Bytes());
    // Every seed's tree validates for the lengths its header gives.
    if (seed.float_nodes) {
      // Each float entry takes five bytes, one for the category and four for the value: two
      // entries make 10.
      ASSERT_EQ(seed.codes.size(), seed.first_length * 5u);
      EXPECT_TRUE(ValidateFloatIntegerTree(
          reinterpret_cast<const FloatIntegerTreeNode*>(seed.nodes.data()),
          seed.nodes.size() / 8, seed.first_length, nullptr));
    } else {
      // A mismatch here ends the whole test, leaving later seeds unchecked.
      ASSERT_EQ(seed.codes.size(),
                size_t{seed.first_length} + seed.second_length);
      // Integer nodes take 4 bytes each and float nodes 8, hence the different divisors.
      EXPECT_TRUE(ValidateIntegerTree(
          reinterpret_cast<const IntegerTreeNode*>(seed.nodes.data()),
          seed.nodes.size() / 4, seed.first_length, seed.second_length,
          nullptr));
    }
  }
}

}  // namespace
}  // namespace testing
}  // namespace velmorra
