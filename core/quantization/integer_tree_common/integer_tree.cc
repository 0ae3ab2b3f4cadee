/*
 * Evaluates and validates compact decision trees that map category and magnitude codes, or raw
 * floats, to a small integer code. A tree is a flat node array in which children lie at a forward
 * offset from their parent. The walks take no lengths and do no bounds checks, so they depend on
 * the validators having accepted the nodes for the input lengths in use. Evaluation first fills
 * ordering and magnitude buffers through a kernel, then walks the tree; the reference variants
 * swap the kernel and keep the same walk.
 */
#include "core/quantization/integer_tree_common/integer_tree.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/general/io/unaligned_load.h"
#include "core/general/logging.h"
#include "core/quantization/integer_tree_common/integer_tree_kernels.h"
#include "core/quantization/integer_tree_common/integer_tree_parameters.h"

namespace velmorra {

IntegerTree::IntegerTree(const IntegerTreeNode* nodes, uint64_t count,
                         SharedPtr<void> holder)
    : count_(count), nodes_(nodes), holder_(std::move(holder)) {}

// Call this after owned_nodes_ has its final contents: count_ and nodes_ are snapshots, so adding
// nodes later would leave count_ behind. holder_ is set from the array's own buffer.
void IntegerTree::UseOwnedNodes() {
  count_ = static_cast<uint64_t>(owned_nodes_.size());
  nodes_ = owned_nodes_.begin();
  holder_ = SharedPtr<void>(owned_nodes_.buffer());
}

// Depth counts the categories matched so far. An ordinal node compares ordering[depth] with its
// children's indices, and a match moves depth on by one; a threshold node compares the magnitude
// belonging to the latest match. After ordering[0] has matched, thresholds therefore read
// magnitude[0] until the next match.
uint8_t IntegerTree::WalkNodes(const IntegerTreeNode* nodes,
                               const uint8_t* ordering,
                               const uint8_t* magnitude) {
  const IntegerTreeNode* node = nodes;
  uint32_t depth = 0;
  for (;;) {
    // Validation guarantees depth >= 1 here: the root is ordinal.
    while (!node->is_ordinal()) {
      // The two children are adjacent: a magnitude below the code takes the first, and an equal or
      // larger one takes the second. With code 7, magnitude 6 goes to offset and 7 goes to offset
      // + 1.
      node += node->offset() + (magnitude[depth - 1] < node->code() ? 0 : 1);
    }
    const uint32_t children = node->num_children();
    if (children == 0) return node->bytes[1];
    const IntegerTreeNode* child = node + node->offset();
    const uint32_t category = ordering[depth];
    uint32_t i = 0;
    while (i < children && child[i].index() != category) ++i;
    // An unlisted category is a normal way to finish, so interior ordinal nodes carry a result
    // too, not just childless ones.
    if (i == children) return node->bytes[1];
    node = child + i;
    ++depth;
  }
}

namespace {

constexpr int32_t kMaxPairwiseCodes = 16;

void CheckPairwiseCounts(int32_t ordering_count, int32_t magnitude_count) {
  CHECK_GE(ordering_count, 0);
  CHECK_LE(ordering_count, kMaxPairwiseCodes);
  CHECK_GE(magnitude_count, 0);
  CHECK_LE(magnitude_count, kMaxPairwiseCodes);
}

using Interleave = void (*)(const uint8_t* first, const uint8_t* second,
                           int32_t count, uint8_t delta, uint8_t* out);

// Builds one ordering and one magnitude sequence from the two sides, walks the tree once and maps
// the code to a float. The walk is not told the counts, so the tree must not look beyond the codes
// that interleave has written; the rest of each buffer is uninitialized.
float EvaluatePairwise(const IntegerTree& tree, Interleave interleave,
                       int32_t ordering_count, int32_t magnitude_count,
                       uint32_t ordering_offset, float leaf_scale,
                       float leaf_offset, const uint8_t* first_ordering,
                       const uint8_t* first_magnitude,
                       const uint8_t* second_ordering,
                       const uint8_t* second_magnitude) {
  // Has to come before interleave writes: each buffer has room for twice the limit, so 16 codes
  // per side fill all 32 bytes.
  CheckPairwiseCounts(ordering_count, magnitude_count);
  uint8_t ordering[2 * kMaxPairwiseCodes];
  uint8_t magnitude[2 * kMaxPairwiseCodes];
  // Only the low byte of ordering_offset takes part, so 0x105 acts as 5. The magnitudes are
  // interleaved with a delta of 0.
  interleave(first_ordering, second_ordering, ordering_count,
             static_cast<uint8_t>(ordering_offset & 0xFFu), ordering);
  interleave(first_magnitude, second_magnitude, magnitude_count, 0,
             magnitude);
  const uint8_t code = tree.Walk(ordering, magnitude);
  // Computes code * leaf_scale + leaf_offset with a single rounding. Code 10 with scale 0.5 and
  // offset -1 gives 4.
  return std::fmaf(static_cast<float>(code), leaf_scale, leaf_offset);
}

}  // namespace

float IntegerTree::Evaluate(int32_t ordering_count, int32_t magnitude_count,
                            uint32_t ordering_offset, float leaf_scale,
                            float leaf_offset, const uint8_t* first_ordering,
                            const uint8_t* first_magnitude,
                            const uint8_t* second_ordering,
                            const uint8_t* second_magnitude) const {
  return EvaluatePairwise(
      *this, integer_tree_kernels::IntegerTreeKernelsForThisCpu().interleave,
      ordering_count, magnitude_count, ordering_offset, leaf_scale,
      leaf_offset, first_ordering, first_magnitude, second_ordering,
      second_magnitude);
}

// Differs from Evaluate only in the interleave function, so for equal arguments a difference in
// result can only come from there.
float IntegerTree::EvaluateReference(
    int32_t ordering_count, int32_t magnitude_count, uint32_t ordering_offset,
    float leaf_scale, float leaf_offset, const uint8_t* first_ordering,
    const uint8_t* first_magnitude, const uint8_t* second_ordering,
    const uint8_t* second_magnitude) const {
  return EvaluatePairwise(*this, integer_tree_kernels::InterleaveReference,
                          ordering_count, magnitude_count, ordering_offset,
                          leaf_scale, leaf_offset, first_ordering,
                          first_magnitude, second_ordering, second_magnitude);
}

// Points the tree at nodes inside the mapped bytes without copying them, and hands it no holder,
// so the mapping must outlive the tree. On failure the tree is reset to empty and kReadError is
// returned whatever the underlying status was. Node structure is not examined here; that is the
// work of ValidateIntegerTree.
Status read_integer_tree(IntegerTree* tree, Reader* reader,
                         const uint8_t* base, const uint8_t* end) {
  uint64_t count = 0;
  const uint8_t* address = nullptr;
  const Status status = ReadMappedArrayDescriptor(
      reader, base, end, sizeof(IntegerTreeNode), &count, &address);
  if (status != kNoError) {
    *tree = IntegerTree();
    LOG(ERROR) << ErrorCodeToString(kReadError);
    return kReadError;
  }
  *tree = IntegerTree(reinterpret_cast<const IntegerTreeNode*>(address),
                      count);
  return kNoError;
}

namespace {

// Offsets point forward by less than this (11 bits plus up to 63 children),
// so a window of this many nodes holds every node a done node can reach.
constexpr uint64_t kIntegerTreeWindow = 4096;
// 14 bits plus up to 255 children.
constexpr uint64_t kFloatTreeWindow = 32768;

void NoteCode(uint32_t code, bool* any, IntegerTreeCodeRange* range) {
  if (!*any) {
    range->least = code;
    range->greatest = code;
    *any = true;
    return;
  }
  range->least = std::min(range->least, code);
  range->greatest = std::max(range->greatest, code);
}

// The matches after which walks reach a node: the least and the greatest.
struct Depths {
  bool reached = false;
  uint32_t least = 0;
  uint32_t greatest = 0;
};

// Several parents may lead to one node, so the ranges are merged: reached at depth 1 and again at
// depth 3, a node is treated as reached at 1 to 3.
void Reach(Depths* slot, uint32_t least, uint32_t greatest) {
  if (!slot->reached) {
    *slot = Depths{true, least, greatest};
    return;
  }
  slot->least = std::min(slot->least, least);
  slot->greatest = std::max(slot->greatest, greatest);
}

}  // namespace

// Checks in one forward pass that no walk can leave the node array or read past either input.
// Since offsets are at least 1, all parents of a node come before it, and its depth range is
// complete when the loop gets there. Nodes that no walk reaches are skipped and may hold anything.
// codes is written only on success and covers the codes of reached ordinal nodes.
bool ValidateIntegerTree(const IntegerTreeNode* nodes, uint64_t count,
                         int64_t ordering_length, int64_t magnitude_length,
                         IntegerTreeCodeRange* codes) {
  if (count == 0 || nodes == nullptr) return false;
  const uint64_t window = std::min(count, kIntegerTreeWindow);
  std::vector<Depths> depths(window);
  depths[0] = Depths{true, 0, 0};
  IntegerTreeCodeRange range;
  bool any_code = false;
  for (uint64_t i = 0; i < count; ++i) {
    Depths& slot = depths[i % window];
    if (!slot.reached) continue;
    // Copy first, then clear: the slot is reused for node i + window, and a stale mark would make
    // that node look reached.
    const Depths here = slot;
    slot = Depths();
    const IntegerTreeNode& node = nodes[i];
    const uint64_t offset = node.offset();
    // With magnitude_length 3, depths 1 to 3 pass and read magnitude[0] to magnitude[2]. The root
    // has depth 0, so a root that is not ordinal is rejected by the same test.
    if (!node.is_ordinal()) {
      // Reads magnitude[d - 1] for every d it is reached at.
      if (here.least < 1 || int64_t{here.greatest} > magnitude_length) {
        return false;
      }
      // Both children must exist: node 5 with offset 3 leads to nodes 8 and 9 and needs a count of
      // at least 10. An offset of 0 would let a walk loop on the node.
      if (offset < 1 || i + offset + 1 >= count) return false;
      Reach(&depths[(i + offset) % window], here.least, here.greatest);
      Reach(&depths[(i + offset + 1) % window], here.least, here.greatest);
      continue;
    }
    // Noted before looking at the children, because a node with children also yields its code when
    // none of them matches.
    NoteCode(node.code(), &any_code, &range);
    const uint64_t children = node.num_children();
    if (children == 0) continue;
    // Reads ordering[d].
    if (int64_t{here.greatest} >= ordering_length) return false;
    if (offset < 1 || i + offset + children - 1 >= count) return false;
    for (uint64_t c = 0; c < children; ++c) {
      Reach(&depths[(i + offset + c) % window], here.least + 1,
            here.greatest + 1);
    }
  }
  if (codes != nullptr) *codes = range;
  return true;
}

// Walks on raw inputs: each node names by rank the category or magnitude it reads, so no depth is
// tracked. Nodes and magnitudes are loaded through LoadUnaligned, so neither array needs natural
// alignment.
uint16_t EvaluateFloatIntegerTree(const uint8_t* categories,
                                  const float* magnitudes,
                                  const FloatIntegerTreeNode* nodes) {
  uint64_t i = 0;
  for (;;) {
    const FloatIntegerTreeNode node =
        LoadUnaligned<FloatIntegerTreeNode>(nodes, i);
    const uint32_t type = node.type();
    if (type == FloatIntegerTreeNode::kLeaf) return node.code();
    if (type == FloatIntegerTreeNode::kCategorical) {
      const uint32_t children = node.num_children();
      if (children == 0) return node.code();
      const uint32_t category = categories[node.rank()];
      const uint64_t first = i + node.offset();
      uint32_t c = 0;
      // Children are scanned in order, so the first of two with the same category wins.
      while (c < children &&
             LoadUnaligned<FloatIntegerTreeNode>(nodes, first + c)
                     .category() != category) {
        ++c;
      }
      if (c == children) return node.code();
      i = first + c;
      continue;
    }
    const float magnitude = LoadUnaligned<float>(magnitudes, node.rank());
    // Equality goes to the second child. A NaN magnitude fails the comparison and takes the first.
    i += node.offset() + (magnitude >= node.threshold() ? 1 : 0);
  }
}

// The same forward pass as ValidateIntegerTree, but a reached flag is enough, because the input a
// node reads depends on its rank and not on the path to it. The one bound, ranks, applies to
// categories and magnitudes alike.
bool ValidateFloatIntegerTree(const FloatIntegerTreeNode* nodes,
                              uint64_t count, int64_t ranks,
                              IntegerTreeCodeRange* codes) {
  if (count == 0 || nodes == nullptr) return false;
  const uint64_t window = std::min(count, kFloatTreeWindow);
  std::vector<uint8_t> reached(window, 0);
  reached[0] = 1;
  IntegerTreeCodeRange range;
  bool any_code = false;
  for (uint64_t i = 0; i < count; ++i) {
    uint8_t& slot = reached[i % window];
    if (slot == 0) continue;
    slot = 0;
    const FloatIntegerTreeNode node =
        LoadUnaligned<FloatIntegerTreeNode>(nodes, i);
    const uint64_t offset = node.offset();
    if (node.type() == FloatIntegerTreeNode::kLeaf) {
      NoteCode(node.code(), &any_code, &range);
      continue;
    }
    if (node.type() == FloatIntegerTreeNode::kCategorical) {
      NoteCode(node.code(), &any_code, &range);
      const uint64_t children = node.num_children();
      if (children == 0) continue;
      // Checked only once children are known to exist, since a childless node returns its code
      // without reading an input.
      if (int64_t{node.rank()} >= ranks) return false;
      if (offset < 1 || i + offset + children - 1 >= count) return false;
      for (uint64_t c = 0; c < children; ++c) {
        reached[(i + offset + c) % window] = 1;
      }
      continue;
    }
    if (int64_t{node.rank()} >= ranks) return false;
    if (offset < 1 || i + offset + 1 >= count) return false;
    reached[(i + offset) % window] = 1;
    reached[(i + offset + 1) % window] = 1;
  }
  if (codes != nullptr) *codes = range;
  return true;
}

namespace {

// N sizes the stack buffers and is also the count given to the precode kernel, so the two cannot
// drift apart.
template <int32_t N>
uint8_t EvaluateFixed(const IntegerTreeParameters& block,
                      const float* inputs) {
  uint8_t ordering[N];
  uint8_t magnitude[N];
  integer_tree_kernels::IntegerTreeKernelsForThisCpu().precode(
      block, inputs, N, ordering, magnitude);
  return block.tree.Walk(ordering, magnitude);
}

}  // namespace

uint8_t EvaluateIntegerTree8(const IntegerTreeParameters& block,
                             const float* inputs) {
  return EvaluateFixed<8>(block, inputs);
}

uint8_t EvaluateIntegerTree10(const IntegerTreeParameters& block,
                              const float* inputs) {
  return EvaluateFixed<10>(block, inputs);
}

uint8_t EvaluateIntegerTree16(const IntegerTreeParameters& block,
                              const float* inputs) {
  return EvaluateFixed<16>(block, inputs);
}

uint8_t EvaluateIntegerTree20(const IntegerTreeParameters& block,
                              const float* inputs) {
  return EvaluateFixed<20>(block, inputs);
}

uint8_t EvaluateIntegerTree35(const IntegerTreeParameters& block,
                              const float* inputs) {
  return EvaluateFixed<35>(block, inputs);
}

uint8_t EvaluateIntegerTreeReference(const IntegerTreeParameters& block,
                                     const float* inputs, int32_t count) {
  // The buffers have a fixed size, so the count must be checked before precoding writes to them. A
  // count of 0 is fatal too.
  CHECK_GE(count, 1);
  CHECK_LE(count, integer_tree_kernels::kMaxInputs);
  uint8_t ordering[integer_tree_kernels::kMaxInputs];
  uint8_t magnitude[integer_tree_kernels::kMaxInputs];
  integer_tree_kernels::PrecodeReference(block, inputs, count, ordering,
                                         magnitude);
  return block.tree.Walk(ordering, magnitude);
}

}  // namespace velmorra
