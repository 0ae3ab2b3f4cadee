/*
 * Turns trees described as nested specs into the flat node arrays that the engine's integer trees
 * use, and those into raw bytes. Small builders make the specs, and one breadth-first layout
 * serves both the integer and the float kind, each passing its own encoder. A generator on top
 * makes large regular trees from a depth and a fan-out.
 */
#include "testing/integer_tree_writer.h"

#include <cstddef>
#include <utility>

#include "core/general/logging.h"

namespace velmorra {
namespace testing {

// A leaf is an ordinal node without children, not a kind of its own; it is encoded with child
// count 0 and offset 0.
TreeSpec LeafSpec(uint32_t index, uint32_t code) {
  TreeSpec spec;
  spec.is_ordinal = true;
  spec.index = index;
  spec.code = code;
  return spec;
}

TreeSpec OrdinalSpec(uint32_t index, uint32_t code,
                     std::vector<TreeSpec> children) {
  TreeSpec spec = LeafSpec(index, code);
  spec.children = std::move(children);
  return spec;
}

// The threshold travels in the code field. The children are told apart only by their order, so the
// lower branch must be pushed first.
TreeSpec MagnitudeSpec(uint32_t index, uint32_t threshold, TreeSpec below,
                       TreeSpec at_or_above) {
  TreeSpec spec;
  spec.is_ordinal = false;
  spec.index = index;
  spec.code = threshold;
  spec.children.push_back(std::move(below));
  spec.children.push_back(std::move(at_or_above));
  return spec;
}

namespace {

// Breadth first: a node's children are given consecutive places at the end
// of the layout when the node itself is placed, so every offset is the
// distance from the node to its first child.
template <typename Spec, typename Node, typename Encode>
std::vector<Node> LayOut(const Spec& root, Encode encode) {
  // Holds pointers into the caller's tree, so growing the vector moves no spec, but the tree must
  // stay alive and unchanged during the call.
  std::vector<const Spec*> placed = {&root};
  std::vector<size_t> first_child(1, 0);
  // The list is both queue and result: its size is read again on each pass, and the loop ends once
  // the last node adds no children.
  for (size_t at = 0; at < placed.size(); ++at) {
    // Taken before the children are appended, so it is the place of the first one. For a root with
    // children A and B, where A has two of its own, the order is root, A, B, A1, A2; the root's
    // offset is 1 and A's is 3 - 1 = 2.
    first_child[at] = placed.size();
    for (const Spec& child : placed[at]->children) {
      placed.push_back(&child);
      first_child.push_back(0);
    }
  }
  std::vector<Node> nodes;
  nodes.reserve(placed.size());
  for (size_t at = 0; at < placed.size(); ++at) {
    // A leaf also recorded a place above, but it belongs to some other node's child or to the end,
    // so its offset is forced to 0.
    const uint32_t offset =
        placed[at]->children.empty()
            ? 0
            : static_cast<uint32_t>(first_child[at] - at);
    nodes.push_back(encode(*placed[at], offset));
  }
  return nodes;
}

}  // namespace

std::vector<IntegerTreeNode> LayOutIntegerTree(const TreeSpec& root) {
  return LayOut<TreeSpec, IntegerTreeNode>(
      root, [](const TreeSpec& spec, uint32_t offset) {
        if (!spec.is_ordinal) {
          // The magnitude encoder is given no child count, so a wrong number has to be caught
          // here.
          CHECK_EQ(spec.children.size(), size_t{2});
          return IntegerTreeNode::Magnitude(spec.index, spec.code, offset);
        }
        return IntegerTreeNode::Ordinal(
            spec.index, spec.code,
            static_cast<uint32_t>(spec.children.size()), offset);
      });
}

std::string IntegerTreeBytes(const std::vector<IntegerTreeNode>& nodes) {
  std::string bytes;
  for (const IntegerTreeNode& node : nodes) {
    bytes.append(reinterpret_cast<const char*>(node.bytes),
                 sizeof(node.bytes));
  }
  return bytes;
}

std::string IntegerTreeBytes(const TreeSpec& root) {
  return IntegerTreeBytes(LayOutIntegerTree(root));
}

FloatTreeSpec FloatLeafSpec(uint32_t category, uint16_t code) {
  FloatTreeSpec spec;
  spec.type = FloatIntegerTreeNode::kLeaf;
  spec.category = category;
  spec.code = code;
  return spec;
}

FloatTreeSpec FloatCategoricalSpec(uint32_t category, uint32_t rank,
                                   uint16_t code,
                                   std::vector<FloatTreeSpec> children) {
  FloatTreeSpec spec;
  spec.type = FloatIntegerTreeNode::kCategorical;
  spec.category = category;
  spec.rank = rank;
  spec.code = code;
  spec.children = std::move(children);
  return spec;
}

FloatTreeSpec FloatThresholdSpec(uint32_t category, uint32_t rank,
                                 float threshold, FloatTreeSpec below,
                                 FloatTreeSpec at_or_above) {
  // Leaves the code unset, since the threshold encoder is not passed one.
  FloatTreeSpec spec;
  spec.type = FloatIntegerTreeNode::kThreshold;
  spec.category = category;
  spec.rank = rank;
  spec.threshold = threshold;
  spec.children.push_back(std::move(below));
  spec.children.push_back(std::move(at_or_above));
  return spec;
}

std::vector<FloatIntegerTreeNode> LayOutFloatIntegerTree(
    const FloatTreeSpec& root) {
  return LayOut<FloatTreeSpec, FloatIntegerTreeNode>(
      root, [](const FloatTreeSpec& spec, uint32_t offset) {
        switch (spec.type) {
          case FloatIntegerTreeNode::kLeaf:
            // The layout would place a leaf's children, yet the leaf is encoded without an offset
            // to reach them.
            CHECK(spec.children.empty());
            return FloatIntegerTreeNode::Leaf(spec.category, spec.code);
          case FloatIntegerTreeNode::kCategorical:
            return FloatIntegerTreeNode::Categorical(
                spec.category, spec.rank, spec.code,
                static_cast<uint32_t>(spec.children.size()), offset);
          // Taking thresholds as the default gives every path through the lambda a return.
          default:
            CHECK_EQ(spec.children.size(), size_t{2});
            return FloatIntegerTreeNode::Threshold(spec.category, spec.rank,
                                                   spec.threshold, offset);
        }
      });
}

std::string FloatIntegerTreeBytes(
    const std::vector<FloatIntegerTreeNode>& nodes) {
  std::string bytes;
  for (const FloatIntegerTreeNode& node : nodes) {
    bytes.append(reinterpret_cast<const char*>(node.bytes),
                 sizeof(node.bytes));
  }
  return bytes;
}

std::string FloatIntegerTreeBytes(const FloatTreeSpec& root) {
  return FloatIntegerTreeBytes(LayOutFloatIntegerTree(root));
}

namespace {

// Builds one subtree, drawing codes from a counter shared by the whole recursion. Codes are
// therefore handed out depth first, a node before its children and the first child's subtree
// before the second child, although the layout is breadth first. The counter runs 1..255 and wraps
// from 255 to 1, so no code is 0 and large trees repeat codes.
TreeSpec BalancedBelow(uint32_t index, uint32_t depth, uint32_t fan_out,
                       bool with_magnitudes, uint32_t* next_code) {
  const uint32_t code = *next_code;
  *next_code = *next_code % 255 + 1;
  // With magnitudes, the bottom is a threshold node over two leaves, one level deeper than
  // without. Depth 4 and fan-out 4 give 85 ordinal nodes, 256 magnitude nodes and 512 leaves.
  if (depth == 0) {
    if (!with_magnitudes) return LeafSpec(index, code);
    const uint32_t below = *next_code;
    *next_code = *next_code % 255 + 1;
    const uint32_t above = *next_code;
    *next_code = *next_code % 255 + 1;
    // The threshold stays in 1..64: code 63 gives 64 and code 64 gives 1.
    return MagnitudeSpec(index, 1 + code % 64, LeafSpec(0, below),
                         LeafSpec(0, above));
  }
  std::vector<TreeSpec> children;
  // Siblings get indices 0 to fan_out - 1, so a larger code has no child to match.
  for (uint32_t c = 0; c < fan_out; ++c) {
    children.push_back(
        BalancedBelow(c, depth - 1, fan_out, with_magnitudes, next_code));
  }
  return OrdinalSpec(index, code, std::move(children));
}

}  // namespace

TreeSpec BalancedTreeSpec(uint32_t depth, uint32_t fan_out,
                          bool with_magnitudes) {
  // Each call starts its own counter, so equal arguments build equal trees.
  uint32_t next_code = 1;
  return BalancedBelow(0, depth, fan_out, with_magnitudes, &next_code);
}

}  // namespace testing
}  // namespace velmorra
