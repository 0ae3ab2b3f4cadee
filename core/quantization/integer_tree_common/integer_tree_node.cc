/*
 * Packs node fields into the bytes that the header's accessors unpack. The factories of the 4-byte
 * node all end in Encode; those of the 8-byte node start from FloatNode, which writes the last
 * four bytes, and then fill the first ones themselves. Ranges are checked before the narrowing
 * casts, because a value too wide would lose bits or spill into a neighbouring field. A failed
 * check is fatal, so no node is returned then.
 */
#include "core/quantization/integer_tree_common/integer_tree_node.h"

#include <cstring>

#include "core/general/logging.h"

namespace velmorra {
namespace {

constexpr uint32_t kOffsetLimit = IntegerTreeNode::kOffsetLimit;

// The offset bits go to three places; the check names the value as the
// caller passed it.
uint32_t CheckedOffset(uint32_t input) {
  CHECK_LT(input, kOffsetLimit);
  return input;
}

}  // namespace

IntegerTreeNode IntegerTreeNode::Encode(uint32_t index, bool is_ordinal,
                                        uint32_t offset, uint32_t code,
                                        uint32_t num_children) {
  const uint32_t checked_offset = CheckedOffset(offset);
  // An index of 64 would set bit 6 and turn a magnitude node into an ordinal one; a child count of
  // 64 would set bit 8 of the offset.
  CHECK_LT(index, kIndexLimit);
  CHECK_LT(num_children, kChildCountLimit);
  CHECK_LE(code, 255u);
  IntegerTreeNode node;
  // The shift by 3 brings offset bit 10 down to bit 7, the shift by 2 below brings bits 8 and 9 to
  // bits 6 and 7. A magnitude node with index 3, offset 1797 (0x705) and child count 2 gives 0x83
  // here, 0xC2 in byte 2 and 0x05 in byte 3.
  node.bytes[0] = static_cast<uint8_t>(index | (is_ordinal ? 0x40u : 0u) |
                                       ((checked_offset >> 3) & 0x80u));
  node.bytes[1] = static_cast<uint8_t>(code);
  node.bytes[2] = static_cast<uint8_t>(num_children |
                                       ((checked_offset >> 2) & 0xC0u));
  node.bytes[3] = static_cast<uint8_t>(checked_offset & 0xFFu);
  return node;
}

IntegerTreeNode IntegerTreeNode::Ordinal(uint32_t index, uint32_t code,
                                         uint32_t num_children,
                                         uint32_t offset) {
  return Encode(index, /*is_ordinal=*/true, offset, code, num_children);
}

IntegerTreeNode IntegerTreeNode::Magnitude(uint32_t index, uint32_t threshold,
                                           uint32_t offset) {
  return Encode(index, /*is_ordinal=*/false, offset, threshold, 0);
}

namespace {

FloatIntegerTreeNode FloatNode(uint32_t type, uint32_t category,
                               uint32_t rank, uint32_t offset) {
  CHECK_LT(offset, FloatIntegerTreeNode::kOffsetLimit);
  CHECK_LE(category, 255u);
  CHECK_LE(rank, 255u);
  FloatIntegerTreeNode node;
  // Bytes that a node type leaves unused stay zero. Callers must store bytes 0-3 after this call,
  // or they would be wiped.
  std::memset(node.bytes, 0, sizeof(node.bytes));
  const uint32_t word = offset | (type << 14);
  node.bytes[4] = static_cast<uint8_t>(word & 0xFFu);
  node.bytes[5] = static_cast<uint8_t>(word >> 8);
  node.bytes[6] = static_cast<uint8_t>(category);
  node.bytes[7] = static_cast<uint8_t>(rank);
  return node;
}

void StoreCode(uint16_t code, FloatIntegerTreeNode* node) {
  node->bytes[0] = static_cast<uint8_t>(code & 0xFFu);
  node->bytes[1] = static_cast<uint8_t>(code >> 8);
}

}  // namespace

FloatIntegerTreeNode FloatIntegerTreeNode::Leaf(uint32_t category,
                                                uint16_t code) {
  FloatIntegerTreeNode node = FloatNode(kLeaf, category, 0, 0);
  StoreCode(code, &node);
  return node;
}

FloatIntegerTreeNode FloatIntegerTreeNode::Categorical(uint32_t category,
                                                       uint32_t rank,
                                                       uint16_t code,
                                                       uint32_t num_children,
                                                       uint32_t offset) {
  // Without this check 256 children would be stored as 0.
  CHECK_LE(num_children, 255u);
  FloatIntegerTreeNode node = FloatNode(kCategorical, category, rank, offset);
  StoreCode(code, &node);
  node.bytes[2] = static_cast<uint8_t>(num_children);
  return node;
}

FloatIntegerTreeNode FloatIntegerTreeNode::Threshold(uint32_t category,
                                                     uint32_t rank,
                                                     float threshold,
                                                     uint32_t offset) {
  FloatIntegerTreeNode node = FloatNode(kThreshold, category, rank, offset);
  std::memcpy(node.bytes, &threshold, sizeof(threshold));
  return node;
}

}  // namespace velmorra
