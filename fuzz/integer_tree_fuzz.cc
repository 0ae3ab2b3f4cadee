// Validates arbitrary nodes as an integer tree and walks every tree that
// passes: whatever validation lets through must stay inside its nodes and
// its code sequences, and stop at a code inside the range it reported.
//
// Input: byte 0 bit 0 picks the node format (0: 4-byte, 1: 8-byte), bits
// 1-7 the ordering length (or rank count) modulo 71; byte 1 the magnitude
// length modulo 71 (4-byte trees). Then the codes: for 4-byte trees the
// ordering and the magnitude codes, for 8-byte trees the categories and
// then four bytes per magnitude. The rest is the nodes. The codes and the
// nodes get allocations of exactly their size, so that the address
// sanitizer sees any read beyond them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/general/drovane_support/log.h"
#include "core/quantization/integer_tree_common/integer_tree.h"

namespace {

void DropRecord(int, const char*, const char*) {}

std::unique_ptr<uint8_t[]> Copy(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  return copy;
}

void CheckCode(uint32_t code, const velmorra::IntegerTreeCodeRange& range) {
  if (code < range.least || code > range.greatest) __builtin_trap();
}

void FuzzIntegerTree(size_t ordering_length, size_t magnitude_length,
                     const uint8_t* data, size_t size) {
  if (size < ordering_length + magnitude_length) return;
  const auto ordering = Copy(data, ordering_length);
  const auto magnitude = Copy(data + ordering_length, magnitude_length);
  data += ordering_length + magnitude_length;
  size -= ordering_length + magnitude_length;
  const size_t count = size / sizeof(velmorra::IntegerTreeNode);
  const auto node_bytes = Copy(data, count * sizeof(velmorra::IntegerTreeNode));
  const velmorra::IntegerTree tree(
      reinterpret_cast<const velmorra::IntegerTreeNode*>(node_bytes.get()),
      count);
  velmorra::IntegerTreeCodeRange range;
  if (!velmorra::ValidateIntegerTree(tree, ordering_length, magnitude_length,
                                     &range)) {
    return;
  }
  CheckCode(tree.Walk(ordering.get(), magnitude.get()), range);
  // The walk again on the ordering codes in reverse order.
  std::unique_ptr<uint8_t[]> reversed(new uint8_t[ordering_length + 1]);
  for (size_t i = 0; i < ordering_length; ++i) {
    reversed[i] = ordering[ordering_length - 1 - i];
  }
  CheckCode(tree.Walk(reversed.get(), magnitude.get()), range);

  // As a pairwise tree: halves of the sequences, interleaved.
  if (ordering_length % 2 == 0 && magnitude_length % 2 == 0 &&
      ordering_length <= 32 && magnitude_length <= 32) {
    const int32_t ordering_count = static_cast<int32_t>(ordering_length / 2);
    const int32_t magnitude_count =
        static_cast<int32_t>(magnitude_length / 2);
    const uint32_t delta = magnitude_length != 0 ? magnitude[0] : 0;
    const float value = tree.Evaluate(
        ordering_count, magnitude_count, delta, 1.0f, 0.0f, ordering.get(),
        magnitude.get(), ordering.get() + ordering_count,
        magnitude.get() + magnitude_count);
    CheckCode(static_cast<uint32_t>(value), range);
  }
}

void FuzzFloatTree(size_t ranks, const uint8_t* data, size_t size) {
  if (size < ranks * 5) return;
  const auto categories = Copy(data, ranks);
  const auto magnitude_bytes = Copy(data + ranks, ranks * 4);
  data += ranks * 5;
  size -= ranks * 5;
  const size_t count = size / sizeof(velmorra::FloatIntegerTreeNode);
  const auto node_bytes =
      Copy(data, count * sizeof(velmorra::FloatIntegerTreeNode));
  const auto* nodes =
      reinterpret_cast<const velmorra::FloatIntegerTreeNode*>(node_bytes.get());
  velmorra::IntegerTreeCodeRange range;
  if (!velmorra::ValidateFloatIntegerTree(nodes, count, ranks, &range)) return;
  CheckCode(velmorra::EvaluateFloatIntegerTree(
                categories.get(),
                reinterpret_cast<const float*>(magnitude_bytes.get()), nodes),
            range);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmorra::drovane_support::SetLogSink(DropRecord);
  if (size < 2) return 0;
  const bool float_nodes = (data[0] & 1) != 0;
  const size_t first_length = (data[0] >> 1) % 71;
  const size_t second_length = data[1] % 71;
  if (float_nodes) {
    FuzzFloatTree(first_length, data + 2, size - 2);
  } else {
    FuzzIntegerTree(first_length, second_length, data + 2, size - 2);
  }
  return 0;
}
