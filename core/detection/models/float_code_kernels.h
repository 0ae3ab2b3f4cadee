// The codes of the float features' candidate evaluation, in a plain
// reference form and a four-lane form with the same bits.
//
// Projection codes (method 1): d_j = B[j] . x for j = 0, 1, 2, the products
// added in ascending k from 0.0f (the integer trees' projection order), and
// bin b_j = the index of the first threshold of A[j] that d_j is below, the
// threshold count when none (so NaN falls into the last bin):
//   - ProjectionCode3: 4 thresholds each, code 1 + b0 + 5 b1 + 25 b2;
//   - the unweighted three-input variant counts instead: b_j = how many of
//     the 4 thresholds lie at or below d_j (NaN: 0), same code;
//   - ProjectionCode6, 7, 12 and 14 (n inputs): 6 thresholds each, the
//     residual energy E = ((sum of x_k^2, k ascending from 0.0f) - d0^2) -
//     d1^2) - d2^2, the ring digit 0 without ring thresholds or when E is
//     below r[0], else 1 + the run of r[1], r[2], ... at or below E (at most
//     m, the ring count), and code 1 + b0 + 7 b1 + 49 b2 + 343 ring.
// The four-lane form keeps d0, d1, d2 and the sum of squares in the four
// lanes of one vector: each lane adds its own products in the reference's
// order, so the bits agree on every input (NaN, infinities, signed zeros).
//
// Ranked tree codes (method 6, n = 8, 10, 16, 20): standardisation,
// projection and ranking are the integer trees' (integer_tree_kernels::
// RankReference and RankLanes4), the categories and magnitudes by rank go
// to EvaluateFloatIntegerTree, whose leaf code is the result.
//
// Pure functions of the copied parameters, any thread. The parameters come
// from blocks the model reader validated for the feature's input count.
#ifndef CORE_DETECTION_MODELS_FLOAT_CODE_KERNELS_H_
#define CORE_DETECTION_MODELS_FLOAT_CODE_KERNELS_H_

#include <cstdint>

#include "core/detection/models/quantizer_parameters.h"
#include "core/quantization/integer_tree_common/integer_tree_kernels.h"
#include "core/quantization/integer_tree_common/integer_tree_node.h"

namespace velmorra {
namespace float_codes {

constexpr int32_t kMaxProjectionInputs = 14;
constexpr int32_t kMaxRankedInputs = 20;

// A method-1 block's arrays as a code reads them, copied once per call.
struct ProjectionParameters {
  // A[0..2]: the first 4 (three inputs) or 6 (ring codes) values.
  float thresholds[3][6] = {};
  // B[0..2], n values each.
  float projections[3][kMaxProjectionInputs] = {};
  // Column k of the projections, {B0[k], B1[k], B2[k], 0}: the four-lane
  // form's layout.
  float columns[kMaxProjectionInputs][4] = {};
  // The ring thresholds r[0..m - 1] where the file holds them (any
  // address); m = 0 for three inputs.
  const float* ring = nullptr;
  int64_t ring_count = 0;
};

// The parameters of a code of `n` inputs (3, 6, 7, 12 or 14) from `block`;
// fatal for arrays too short (the model reader refuses such files).
void PrepareProjectionParameters(const Method1QuantizerParameters& block,
                                 int32_t n, ProjectionParameters* out);

// The ring digit of E (see above).
int32_t RingDigit(float energy, const float* ring, int64_t ring_count);

struct RankedParameters {
  integer_tree_kernels::RankingInputs ranking;
  const FloatIntegerTreeNode* tree = nullptr;
};

// The parameters of a method-6 block.
RankedParameters PrepareRankedParameters(
    const Method6QuantizerParameters& block);

// The code of one candidate's inputs x (n floats).
using ProjectionCode = int32_t (*)(const ProjectionParameters& parameters,
                                   const float* x);
using RankedCode = uint16_t (*)(const RankedParameters& parameters,
                                const float* x);

struct FloatCodeKernels {
  // "Reference", "Lanes4".
  const char* name;
  ProjectionCode projection_code3;
  ProjectionCode counted_projection_code3;  // the unweighted variant
  // ProjectionCode6, 7, 12, 14.
  ProjectionCode ring_codes[4];
  // The ranked tree codes of 8, 10, 16 (RankedTreeCode16) and 20
  // (RankedTreeCode20) inputs.
  RankedCode ranked_codes[4];
};

// Index into ring_codes of n = 6, 7, 12, 14 (-1 for any other n), and into
// ranked_codes of n = 8, 10, 16, 20.
int32_t RingCodeIndex(int64_t n);
int32_t RankedCodeIndex(int64_t n);

const FloatCodeKernels& FloatCodeKernelsReference();
const FloatCodeKernels& FloatCodeKernelsLanes4();
// Every form this processor runs, the reference first.
const FloatCodeKernels* const* FloatCodeKernelsRunnableHere(int32_t* count);
// The four-lane form (the baseline of both targets); no instruction-set
// form measured faster for vectors this short.
const FloatCodeKernels& FloatCodeKernelsForThisCpu();

// The named codes, by the chosen form.
int32_t ProjectionCode3(const ProjectionParameters& parameters,
                        const float* x);
int32_t ProjectionCode6(const ProjectionParameters& parameters,
                        const float* x);
int32_t ProjectionCode7(const ProjectionParameters& parameters,
                        const float* x);
int32_t ProjectionCode12(const ProjectionParameters& parameters,
                         const float* x);
int32_t ProjectionCode14(const ProjectionParameters& parameters,
                         const float* x);
uint16_t RankedTreeCode16(const RankedParameters& parameters, const float* x);
uint16_t RankedTreeCode20(const RankedParameters& parameters, const float* x);

}  // namespace float_codes
}  // namespace velmorra

#endif  // CORE_DETECTION_MODELS_FLOAT_CODE_KERNELS_H_
