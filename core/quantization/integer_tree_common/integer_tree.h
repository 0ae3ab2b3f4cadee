// Integer trees: a ranked description of an input vector becomes a small
// integer code.
//
// The inputs are projected, the projected components ranked by magnitude,
// and the tree asks, rank by rank, which component (with its sign) stands at
// that rank and, where it matters, how large it is. The code selects a
// log-likelihood table entry (detection features, attribute classifier) or,
// scaled, gives a similarity term (recognition).
//
// The walk (4-byte nodes, integer_tree_node.h) on an ordering sequence (the
// category at each rank) and a magnitude sequence (the magnitude code at
// each rank), starting at node 0 with d = 0 matches:
//   - a magnitude node goes to offset when magnitude[d - 1] is below its
//     code, else to offset + 1 (it tests the rank matched last);
//   - an ordinal node without children stops with its code;
//   - an ordinal node with children goes to its first child, in order,
//     whose index equals ordering[d], and d grows by 1; when none matches
//     it stops with its own code.
// The walk tests no bounds: trees are validated once, when they are read
// (ValidateIntegerTree), so that every path stays inside the node array and
// inside the sequences.
//
// Trees and blocks are read-only after loading; every function here is pure
// and may run on any number of threads at once.
#ifndef CORE_QUANTIZATION_INTEGER_TREE_COMMON_INTEGER_TREE_H_
#define CORE_QUANTIZATION_INTEGER_TREE_COMMON_INTEGER_TREE_H_

#include <cstdint>

#include "core/general/io/reader.h"
#include "core/general/status.h"
#include "core/quantization/integer_tree_common/integer_tree_node.h"
#include "core/types/array_list.h"
#include "core/types/shared_ptr.h"

namespace velmorra {

struct IntegerTreeParameters;

// The least and greatest code at which some walk of a tree can stop: the
// codes of its reachable leaves and of its reachable ordinal nodes with
// children (which stop when no child matches). Callers check a table's code
// range against it when they load the model.
struct IntegerTreeCodeRange {
  uint32_t least = 0;
  uint32_t greatest = 0;
};

// A tree of 4-byte nodes: the node count, the first node, the holder of the
// node storage, and a node list for trees that own their nodes.
//
// A tree read from a model file points into the file's mapping with no
// holder and is valid while the model's reader lives. A tree built in memory
// (recognition specialises its trees per template) appends its nodes to
// owned_nodes() and then calls UseOwnedNodes(); appending again moves the
// storage, so call UseOwnedNodes() after the last append. Copies share the
// nodes (and the owned list).
class IntegerTree {
 public:
  // No nodes.
  IntegerTree() = default;
  // `count` nodes at `nodes`, kept alive by `holder` (empty for a mapping).
  IntegerTree(const IntegerTreeNode* nodes, uint64_t count,
              SharedPtr<void> holder = SharedPtr<void>());

  uint64_t size() const { return count_; }
  const IntegerTreeNode* nodes() const { return nodes_; }
  const SharedPtr<void>& holder() const { return holder_; }

  ArrayList<IntegerTreeNode>& owned_nodes() { return owned_nodes_; }
  const ArrayList<IntegerTreeNode>& owned_nodes() const {
    return owned_nodes_;
  }
  // Points the tree at the nodes of owned_nodes(), holding that list.
  void UseOwnedNodes();

  // The walk from node 0 (above) on sequences indexed by rank; the code at
  // which it stops. The tree must have passed ValidateIntegerTree for
  // sequences at least as long as those given.
  uint8_t Walk(const uint8_t* ordering, const uint8_t* magnitude) const {
    return WalkNodes(nodes_, ordering, magnitude);
  }
  static uint8_t WalkNodes(const IntegerTreeNode* nodes,
                           const uint8_t* ordering,
                           const uint8_t* magnitude);

  // The pairwise value of two precodes (recognition's comparison of a
  // first and a second template): the walk on the interleaved sequences
  //   ordering  first_ordering[0], second_ordering[0] + delta,
  //             first_ordering[1], second_ordering[1] + delta, ...
  //             (ordering_count pairs; the addition wraps at 256)
  //   magnitude first_magnitude[0], second_magnitude[0], ...
  //             (magnitude_count pairs)
  // with delta the low byte of `ordering_offset`, and the result
  // std::fmaf(code, leaf_scale, leaf_offset): one rounding, as the stored
  // scales were fitted with. The tree must have passed ValidateIntegerTree
  // with limits 2 * ordering_count and 2 * magnitude_count. Each count lies
  // in 0..16 (the interleave buffers hold 2 x 16 codes); a count outside is
  // fatal, since the model loader refuses such models.
  float Evaluate(int32_t ordering_count, int32_t magnitude_count,
                 uint32_t ordering_offset, float leaf_scale,
                 float leaf_offset, const uint8_t* first_ordering,
                 const uint8_t* first_magnitude,
                 const uint8_t* second_ordering,
                 const uint8_t* second_magnitude) const;
  // The same with the plain element-by-element interleave, for tests.
  float EvaluateReference(int32_t ordering_count, int32_t magnitude_count,
                          uint32_t ordering_offset, float leaf_scale,
                          float leaf_offset, const uint8_t* first_ordering,
                          const uint8_t* first_magnitude,
                          const uint8_t* second_ordering,
                          const uint8_t* second_magnitude) const;

 private:
  uint64_t count_ = 0;
  const IntegerTreeNode* nodes_ = nullptr;
  SharedPtr<void> holder_;
  ArrayList<IntegerTreeNode> owned_nodes_;
};

// Reads a tree reference (u32 node count, u32 byte offset from `base`) and
// makes `tree` a view without holder of that many nodes at base + offset.
// 0; 4 when either read failed (logged by the element reader) or the nodes
// do not lie inside [base, end), with the further error line "read error"
// from this unit and `tree` left empty. The structure is not checked here:
// ValidateIntegerTree does that once the caller knows the sequence lengths.
Status read_integer_tree(IntegerTree* tree, Reader* reader,
                         const uint8_t* base, const uint8_t* end);

// One forward sweep over the nodes (offsets point forward, so a node's
// depths are known once every node before it is done; linear in the node
// count, with a window of fixed size). True when every walk on ordering
// sequences of `ordering_length` codes and magnitude sequences of
// `magnitude_length` codes stays inside both and inside the array:
//   - the tree has at least one node and its root is ordinal;
//   - every reachable ordinal node with children has an offset >= 1 and all
//     its children inside the array, and is reached only after d matches
//     with d < ordering_length;
//   - every reachable magnitude node has an offset >= 1, both successors
//     inside the array, and is reached only after d matches with
//     1 <= d <= magnitude_length.
// Nodes no walk reaches are not examined. On success `codes` (may be null)
// gets the least and greatest stop code. Detection uses the input count for
// both lengths; recognition 2 * ordering_count and 2 * magnitude_count.
bool ValidateIntegerTree(const IntegerTreeNode* nodes, uint64_t count,
                         int64_t ordering_length, int64_t magnitude_length,
                         IntegerTreeCodeRange* codes);
inline bool ValidateIntegerTree(const IntegerTree& tree,
                                int64_t ordering_length,
                                int64_t magnitude_length,
                                IntegerTreeCodeRange* codes) {
  return ValidateIntegerTree(tree.nodes(), tree.size(), ordering_length,
                             magnitude_length, codes);
}

// The method-10 codes of N inputs x[0..N - 1] (N in the name):
//   1. x'[k] = (x[k] - mean[k]) * scale[k] with use_coefficient_normalization,
//      else x[k];
//   2. y[j] = sum over k = 0, 1, ... of linear_transform(j, k) * x'[k],
//      added in ascending k from 0.0f, one rounding per product and per sum;
//   3. the indices j ranked by |y[j]| largest first, the magnitudes compared
//      as 32-bit patterns with the sign cleared (NaN above infinity), equal
//      ones by ascending index; ordering[r] = j + N when y[j] < 0, else j;
//   4. v[r] = |y[j]| of rank r; with relative magnitudes v[r] / v[r - 1] for
//      r >= 1, from the values before division (0 / 0 gives NaN);
//   5. magnitude[r]: f = (v[r] - min_float_values[r]) * inverse_intervals[r]
//      in single precision, s = f + 1.0001 in double rounded to single;
//      0 when s is below 0 or NaN, 255 above 255, else s truncated;
//   6. the walk on (ordering, magnitude).
// The block must have passed ValidateIntegerTreeParameters for N inputs.
// These are the fast forms (sorting networks, four-lane arithmetic), with
// the bits of EvaluateIntegerTreeReference.
uint8_t EvaluateIntegerTree8(const IntegerTreeParameters& block,
                             const float* inputs);
uint8_t EvaluateIntegerTree10(const IntegerTreeParameters& block,
                              const float* inputs);
uint8_t EvaluateIntegerTree16(const IntegerTreeParameters& block,
                              const float* inputs);
uint8_t EvaluateIntegerTree20(const IntegerTreeParameters& block,
                              const float* inputs);
uint8_t EvaluateIntegerTree35(const IntegerTreeParameters& block,
                              const float* inputs);
// The plain form for any N in 1..64: loops and a stable sort.
uint8_t EvaluateIntegerTreeReference(const IntegerTreeParameters& block,
                                     const float* inputs, int32_t count);

// The walk of an 8-byte tree (method 6), from node 0:
//   - leaf: the result is its code;
//   - categorical: c = categories[rank]; the first of its children whose
//     category byte equals c becomes the node; with no children or no match
//     the result is its own code;
//   - threshold: offset + 1 when magnitudes[rank] >= threshold, else offset
//     (a NaN magnitude goes to offset).
// Nodes are loaded through LoadUnaligned. The tree must have passed
// ValidateFloatIntegerTree for at least as many ranks as the arrays hold.
uint16_t EvaluateFloatIntegerTree(const uint8_t* categories,
                                  const float* magnitudes,
                                  const FloatIntegerTreeNode* nodes);
inline uint16_t EvaluateFloatIntegerTree(
    const uint8_t* categories, const float* magnitudes,
    const SharedArray<FloatIntegerTreeNode>& tree) {
  return EvaluateFloatIntegerTree(categories, magnitudes, tree.data());
}

// One forward sweep like ValidateIntegerTree: true when the tree has at
// least one node and every reachable categorical node with children and
// every reachable threshold node tests a rank below `ranks`, has an offset
// >= 1 and its children (successors) inside the array. On success `codes`
// (may be null) gets the least and greatest code of the reachable leaves
// and categorical nodes.
bool ValidateFloatIntegerTree(const FloatIntegerTreeNode* nodes,
                              uint64_t count, int64_t ranks,
                              IntegerTreeCodeRange* codes);
inline bool ValidateFloatIntegerTree(
    const SharedArray<FloatIntegerTreeNode>& tree, int64_t ranks,
    IntegerTreeCodeRange* codes) {
  return ValidateFloatIntegerTree(tree.data(), tree.size(), ranks, codes);
}

}  // namespace velmorra

#endif  // CORE_QUANTIZATION_INTEGER_TREE_COMMON_INTEGER_TREE_H_
