// The node formats of integer trees, as they lie in model files.
//
// IntegerTreeNode is the 4-byte node walked on byte sequences (ordering and
// magnitude codes): the trees of the method-10 quantizer, of the attribute
// classifier and of recognition's pairwise comparison.
//
//   byte 0  bits 0-5  index: the category that selects this node among its
//                     parent's children
//           bit 6     1: ordinal node (a leaf when it has no children);
//                     0: magnitude node
//           bit 7     bit 10 of the offset
//   byte 1            code: the result at an ordinal node, the threshold at a
//                     magnitude node
//   byte 2  bits 0-5  number of children of an ordinal node
//           bits 6-7  bits 8 and 9 of the offset
//   byte 3            bits 0-7 of the offset
//
// The offset (0..2047) counts nodes from the node itself: an ordinal node's
// children are the consecutive nodes offset .. offset + children - 1 after
// it, a magnitude node's two successors lie offset and offset + 1 after it.
//
// FloatIntegerTreeNode is the 8-byte node of the method-6 quantizer, walked
// on float magnitudes; every node names the rank it tests.
//
//   bytes 0-3  threshold node: the threshold (float); leaf: bytes 0-1 the
//              code (u16); categorical node: bytes 0-1 its own code (u16),
//              byte 2 the number of children
//   bytes 4-5  u16: bits 0-13 the offset to the first child or successor,
//              bits 14-15 the type (0 leaf, 1 categorical, 2 or 3 threshold)
//   byte 6     the category that selects this node among its parent's
//              children
//   byte 7     the rank the node tests
//
// Both are arrays of bytes with alignment 1, so a node pointer into a
// mapping may have any address; multi-byte fields are assembled from bytes
// or loaded through LoadUnaligned. Values, safe on any thread.
#ifndef CORE_QUANTIZATION_INTEGER_TREE_COMMON_INTEGER_TREE_NODE_H_
#define CORE_QUANTIZATION_INTEGER_TREE_COMMON_INTEGER_TREE_NODE_H_

#include <cstdint>

#include "core/general/io/unaligned_load.h"

namespace velmorra {

struct IntegerTreeNode {
  // Offsets are 11 bits.
  static constexpr uint32_t kOffsetLimit = 2048;
  // Index and child count are 6 bits.
  static constexpr uint32_t kIndexLimit = 64;
  static constexpr uint32_t kChildCountLimit = 64;

  uint8_t bytes[4];

  uint32_t index() const { return bytes[0] & 0x3Fu; }
  bool is_ordinal() const { return (bytes[0] & 0x40u) != 0; }
  uint32_t offset() const {
    return ((uint32_t{bytes[0]} & 0x80u) << 3) |
           ((uint32_t{bytes[2]} & 0xC0u) << 2) | bytes[3];
  }
  uint32_t code() const { return bytes[1]; }
  uint32_t num_children() const { return bytes[2] & 0x3Fu; }

  // The node with these fields. Fatal when the offset does not fit its 11
  // bits ("Check failed: input<kOffsetLimit" with the offset), or the index
  // or child count its 6 bits, or the code its byte: a tree builder that
  // makes such a node has a bug.
  static IntegerTreeNode Encode(uint32_t index, bool is_ordinal,
                                uint32_t offset, uint32_t code,
                                uint32_t num_children);
  // An ordinal node; with no children a leaf, whose offset is 0.
  static IntegerTreeNode Ordinal(uint32_t index, uint32_t code,
                                 uint32_t num_children, uint32_t offset);
  static IntegerTreeNode Leaf(uint32_t index, uint32_t code) {
    return Ordinal(index, code, 0, 0);
  }
  // A magnitude node: below `threshold` to offset, else offset + 1.
  static IntegerTreeNode Magnitude(uint32_t index, uint32_t threshold,
                                   uint32_t offset);
};
static_assert(sizeof(IntegerTreeNode) == 4, "the file's node is 4 bytes");
static_assert(alignof(IntegerTreeNode) == 1, "nodes lie at any address");

inline bool operator==(const IntegerTreeNode& a, const IntegerTreeNode& b) {
  return a.bytes[0] == b.bytes[0] && a.bytes[1] == b.bytes[1] &&
         a.bytes[2] == b.bytes[2] && a.bytes[3] == b.bytes[3];
}
inline bool operator!=(const IntegerTreeNode& a, const IntegerTreeNode& b) {
  return !(a == b);
}

struct FloatIntegerTreeNode {
  enum Type : uint32_t {
    kLeaf = 0,
    kCategorical = 1,
    // 2 and 3 are both threshold nodes.
    kThreshold = 2,
  };
  // Offsets are 14 bits.
  static constexpr uint32_t kOffsetLimit = 1u << 14;

  uint8_t bytes[8];

  // 0 leaf, 1 categorical, 2 or 3 threshold.
  uint32_t type() const { return bytes[5] >> 6; }
  bool is_threshold() const { return type() >= kThreshold; }
  uint32_t offset() const {
    return ((uint32_t{bytes[5]} & 0x3Fu) << 8) | bytes[4];
  }
  // The code of a leaf or categorical node.
  uint16_t code() const {
    return static_cast<uint16_t>(bytes[0] | (uint32_t{bytes[1]} << 8));
  }
  // The children of a categorical node.
  uint32_t num_children() const { return bytes[2]; }
  // The threshold of a threshold node.
  float threshold() const { return LoadUnaligned<float>(bytes); }
  uint32_t category() const { return bytes[6]; }
  uint32_t rank() const { return bytes[7]; }

  // Nodes with these fields; fatal when the offset does not fit its 14 bits
  // or a field its byte.
  static FloatIntegerTreeNode Leaf(uint32_t category, uint16_t code);
  static FloatIntegerTreeNode Categorical(uint32_t category, uint32_t rank,
                                          uint16_t code,
                                          uint32_t num_children,
                                          uint32_t offset);
  // At or above `threshold` to offset + 1, else (a NaN too) to offset.
  static FloatIntegerTreeNode Threshold(uint32_t category, uint32_t rank,
                                        float threshold, uint32_t offset);
};
static_assert(sizeof(FloatIntegerTreeNode) == 8, "the file's node is 8 bytes");
static_assert(alignof(FloatIntegerTreeNode) == 1, "nodes lie at any address");

}  // namespace velmorra

#endif  // CORE_QUANTIZATION_INTEGER_TREE_COMMON_INTEGER_TREE_NODE_H_
