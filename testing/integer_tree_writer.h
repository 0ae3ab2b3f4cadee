// Tree builders for tests, fuzz seeds and benchmarks: lay out 4-byte and
// 8-byte integer trees from nested descriptions, as node arrays and as the
// raw bytes a model file holds. No gtest, so that fuzz targets and
// benchmarks link it (velmorra_writers).
//
//   using namespace velmorra::testing;
//   const TreeSpec tree = OrdinalSpec(0, 9, {LeafSpec(3, 1),
//       MagnitudeSpec(12, 4, LeafSpec(0, 2), LeafSpec(0, 3))});
//   std::vector<IntegerTreeNode> nodes = LayOutIntegerTree(tree);
//
// Nodes are laid out breadth first: the root is node 0 and the children of
// every node follow as one consecutive run, so offsets point forward. A
// description whose offsets do not fit the node format ends the process
// (the node encoder's check).
#ifndef TESTING_INTEGER_TREE_WRITER_H_
#define TESTING_INTEGER_TREE_WRITER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/quantization/integer_tree_common/integer_tree_node.h"

namespace velmorra {
namespace testing {

// One node of a 4-byte tree and the nodes below it.
struct TreeSpec {
  bool is_ordinal = true;
  uint32_t index = 0;
  // The result of an ordinal node, the threshold of a magnitude node.
  uint32_t code = 0;
  // An ordinal node's children in order; a magnitude node's two
  // successors: below the threshold, then at or above it.
  std::vector<TreeSpec> children;
};

TreeSpec LeafSpec(uint32_t index, uint32_t code);
TreeSpec OrdinalSpec(uint32_t index, uint32_t code,
                     std::vector<TreeSpec> children);
TreeSpec MagnitudeSpec(uint32_t index, uint32_t threshold, TreeSpec below,
                       TreeSpec at_or_above);

std::vector<IntegerTreeNode> LayOutIntegerTree(const TreeSpec& root);
// The nodes' bytes, 4 per node, as a model file stores them.
std::string IntegerTreeBytes(const std::vector<IntegerTreeNode>& nodes);
std::string IntegerTreeBytes(const TreeSpec& root);

// One node of an 8-byte tree and the nodes below it.
struct FloatTreeSpec {
  uint32_t type = FloatIntegerTreeNode::kLeaf;
  uint32_t category = 0;
  uint32_t rank = 0;
  // Leaf and categorical nodes.
  uint16_t code = 0;
  // Threshold nodes.
  float threshold = 0.0f;
  // A categorical node's children in order; a threshold node's two
  // successors: below the threshold (or NaN), then at or above it.
  std::vector<FloatTreeSpec> children;
};

FloatTreeSpec FloatLeafSpec(uint32_t category, uint16_t code);
FloatTreeSpec FloatCategoricalSpec(uint32_t category, uint32_t rank,
                                   uint16_t code,
                                   std::vector<FloatTreeSpec> children);
FloatTreeSpec FloatThresholdSpec(uint32_t category, uint32_t rank,
                                 float threshold, FloatTreeSpec below,
                                 FloatTreeSpec at_or_above);

std::vector<FloatIntegerTreeNode> LayOutFloatIntegerTree(
    const FloatTreeSpec& root);
// The nodes' bytes, 8 per node.
std::string FloatIntegerTreeBytes(
    const std::vector<FloatIntegerTreeNode>& nodes);
std::string FloatIntegerTreeBytes(const FloatTreeSpec& root);

// A full tree of ordinal nodes `depth` levels deep over categories
// 0 .. fan_out - 1 (a magnitude node with two leaves under each deepest
// match when `with_magnitudes`), with codes that count up from 1 in
// depth-first order (1..255, wrapping): a tree of realistic shape for
// benchmarks and fuzz seeds. It validates for sequences of `depth` codes.
TreeSpec BalancedTreeSpec(uint32_t depth, uint32_t fan_out,
                          bool with_magnitudes);

}  // namespace testing
}  // namespace velmorra

#endif  // TESTING_INTEGER_TREE_WRITER_H_
