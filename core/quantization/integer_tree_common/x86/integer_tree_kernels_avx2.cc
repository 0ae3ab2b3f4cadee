// The batched method-10 precode over eight float lanes; compiled with
// -mavx2 -mfma alone (no contraction: every product is rounded before its
// sum, as in the plain form).
#include "core/general/logging.h"
#include "core/quantization/integer_tree_common/integer_tree_kernels.h"
#include "core/quantization/integer_tree_common/integer_tree_kernels_lanes.h"

namespace velmorra {
namespace integer_tree_kernels {

namespace {
typedef float Lanes8 __attribute__((vector_size(32)));
}  // namespace

void PrecodeBatchAvx2(const IntegerTreeParameters& block, const float* inputs,
                      int32_t count, int32_t vectors, uint8_t* ordering,
                      uint8_t* magnitude) {
  CHECK_GE(count, 1);
  CHECK_LE(count, kMaxInputs);
  CHECK_GE(vectors, 0);
  CHECK_LE(vectors, kBatch);
  PrecodeBatchLanes<Lanes8>(block, inputs, count, vectors, ordering,
                            magnitude, PrecodeLanes4);
}

}  // namespace integer_tree_kernels
}  // namespace velmorra
