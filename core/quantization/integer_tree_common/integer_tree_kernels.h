// The arithmetic of the integer-tree evaluators, in a plain form and a fast
// form with the same bits.
//
// Precode: the ordering and magnitude codes of N inputs under a method-10
// block (steps 1 to 5 of EvaluateIntegerTree8 and its siblings,
// integer_tree.h). PrecodeReference reads like the algorithm: loops and a
// stable sort. PrecodeLanes4 standardises four inputs at a time, projects
// four outputs at a time (each output's products still added in ascending
// k, starting from 0.0f), ranks with a compare-and-exchange network on
// (magnitude bits, index) keys for N = 8, 10, 16 and 20 and a sort of the
// same unique keys otherwise, divides relative magnitudes four lanes at a
// time and codes four magnitudes at a time. Every lane does the operations
// of the plain form in its order, so the bits agree on every input (NaN,
// infinities, signed zeros, subnormals, ties).
//
// Interleave: the two sequences of the pairwise comparison
// (IntegerTree::Evaluate): out[2i] = first[i], out[2i + 1] = second[i] +
// delta (wrapping), for i < count <= 16. `out` holds 32 bytes; the fast
// form interleaves whole vectors of 16 bytes and may write all 32 (those
// past 2 * count are unspecified), but reads only `count` bytes of each
// input.
//
// The four-lane form is written once over the compiler's generic vectors
// (the Fourier transforms' type), which become SSE2 on x86-64 and NEON on
// 64-bit ARM; there is no form for one instruction set alone.
//
// Pure functions, any thread. The block must have passed
// ValidateIntegerTreeParameters for `count` inputs; count in 1..64.
#ifndef CORE_QUANTIZATION_INTEGER_TREE_COMMON_INTEGER_TREE_KERNELS_H_
#define CORE_QUANTIZATION_INTEGER_TREE_COMMON_INTEGER_TREE_KERNELS_H_

#include <cstdint>

#include "core/quantization/integer_tree_common/integer_tree_parameters.h"

namespace velmorra {
namespace integer_tree_kernels {

// The longest input vector a precode takes.
constexpr int32_t kMaxInputs = 64;

// The magnitude code of one value: f = (value - min_value) *
// inverse_interval in single precision, s = f + 1.0001 in double rounded to
// single; 0 when s is below 0 or NaN, 255 above 255, else s truncated. So a
// value equal to its minimum gets 1.
uint8_t MagnitudeCode(float value, float min_value, float inverse_interval);

void PrecodeReference(const IntegerTreeParameters& block, const float* inputs,
                      int32_t count, uint8_t* ordering, uint8_t* magnitude);
void PrecodeLanes4(const IntegerTreeParameters& block, const float* inputs,
                   int32_t count, uint8_t* ordering, uint8_t* magnitude);
#if defined(__x86_64__)
// Eight outputs of the projection per AVX2 vector, the transform's columns
// gathered with the row stride (x86/integer_tree_kernels_avx2.cc), for
// counts 8, 10, 16 and 20; the other counts go through PrecodeLanes4. Only
// where the processor has AVX2.
void PrecodeAvx2(const IntegerTreeParameters& block, const float* inputs,
                 int32_t count, uint8_t* ordering, uint8_t* magnitude);
#endif

// Batch: up to kBatch input vectors of `count` inputs each precoded
// together, input k of vector v at inputs[k * kBatch + v] (rows of kBatch
// columns, of which only the first `vectors` are read).
// Vector v's codes go to ordering and magnitude + v * kMaxInputs. The same
// codes as PrecodeReference on each vector alone, bit for bit. The vector
// forms give one vector to each lane for counts 8, 10, 16 and 20, whose
// sorting networks then sort every lane at once, and take the other counts
// one vector at a time through the four-lane precode.
constexpr int32_t kBatch = 8;
void PrecodeBatchReference(const IntegerTreeParameters& block,
                           const float* inputs, int32_t count,
                           int32_t vectors, uint8_t* ordering,
                           uint8_t* magnitude);
void PrecodeBatchLanes4(const IntegerTreeParameters& block,
                        const float* inputs, int32_t count, int32_t vectors,
                        uint8_t* ordering, uint8_t* magnitude);
#if defined(__x86_64__)
// Eight lanes of AVX2 (x86/integer_tree_kernels_avx2.cc); only where the
// processor has AVX2.
void PrecodeBatchAvx2(const IntegerTreeParameters& block, const float* inputs,
                      int32_t count, int32_t vectors, uint8_t* ordering,
                      uint8_t* magnitude);
#endif

void InterleaveReference(const uint8_t* first, const uint8_t* second,
                         int32_t count, uint8_t delta, uint8_t* out);
void InterleaveLanes4(const uint8_t* first, const uint8_t* second,
                      int32_t count, uint8_t delta, uint8_t* out);

// Steps 1 to 3 of the precode, which the float trees of detection (method
// 6) share: x'[k] = (x[k] - mean[k]) * scale[k] when `standardize`, else
// x[k]; y[j] = the sum over ascending k, from 0.0f, of transform(j, k) *
// x'[k]; the indices ranked by the bit patterns of |y[j]| (NaN above
// infinity), equal ones by ascending index. ordering[r] = j + count when
// y[j] < 0 (so not for -0.0 and NaN), else j, and magnitudes[r] = |y[j]|,
// for the index j of rank r. The mean and scale are read only when
// `standardize`; the transform must cover rows and columns 0..count - 1.
struct RankingInputs {
  bool standardize = false;
  const float* mean = nullptr;
  const float* scale = nullptr;
  const Matrix<float>* transform = nullptr;
};
void RankReference(const RankingInputs& ranking, const float* inputs,
                   int32_t count, uint8_t* ordering, float* magnitudes);
// Four lanes and the networks, as PrecodeLanes4; the same bits.
void RankLanes4(const RankingInputs& ranking, const float* inputs,
                int32_t count, uint8_t* ordering, float* magnitudes);

// Sorts `keys` descending with the compare-and-exchange network of `count`
// elements (Batcher's odd-even merge, pruned to `count`); count is 8, 10,
// 16 or 20. Exposed so that tests can check the networks on every 0/1
// input.
void SortDescendingByNetwork(uint64_t* keys, int32_t count);

struct IntegerTreeKernels {
  void (*precode)(const IntegerTreeParameters& block, const float* inputs,
                  int32_t count, uint8_t* ordering, uint8_t* magnitude);
  void (*interleave)(const uint8_t* first, const uint8_t* second,
                     int32_t count, uint8_t delta, uint8_t* out);
  void (*precode_batch)(const IntegerTreeParameters& block,
                        const float* inputs, int32_t count, int32_t vectors,
                        uint8_t* ordering, uint8_t* magnitude);
};

// The fastest forms this processor runs: the eight-output precode and the
// eight-lane batch where AVX2 is there (the batch's last one to three
// vectors then go through the eight-output precode), else the four-lane
// ones; the plain interleave, which measured faster than the vector one
// for at most 16 codes.
const IntegerTreeKernels& IntegerTreeKernelsForThisCpu();

}  // namespace integer_tree_kernels
}  // namespace velmorra

#endif  // CORE_QUANTIZATION_INTEGER_TREE_COMMON_INTEGER_TREE_KERNELS_H_
