/*
 * Turns one candidate's input vector into an integer code, either by projecting it on three
 * directions and binning the results or by ranking it and walking a tree. The templates are
 * instantiated twice: kLanes picks only how sums or ranks are computed, while binning, the
 * residual energy and the tree walk are shared, so the two forms can differ only in that first
 * step. A Prepare function must fill the parameters first. They keep pointers into the quantizer
 * block (ring thresholds, or all of a ranked block's arrays), so the block's data must stay alive
 * and in place while codes are computed.
 */
#include "core/detection/models/float_code_kernels.h"

#include "core/detection/models/feature_sampling.h"
#include "core/general/io/unaligned_load.h"
#include "core/general/logging.h"
#include "core/quantization/integer_tree_common/integer_tree.h"
#include "core/simd/lanes4.h"

namespace velmorra {
namespace float_codes {
namespace {

using feature_sampling::CountAtOrBelow;
using feature_sampling::FirstBelow;

// d0, d1, d2 and the sum of squares, each added in ascending k from 0.0f.
template <int32_t N>
inline void SumsReference(const ProjectionParameters& p, const float* x,
                          float* d, float* squares) {
  // Float addition is not associative, so the ascending order and the 0.0f start are part of the
  // result: another order could round differently and move a value across a threshold.
  for (int32_t j = 0; j < 3; ++j) {
    float sum = 0.0f;
    for (int32_t k = 0; k < N; ++k) sum += p.projections[j][k] * x[k];
    d[j] = sum;
  }
  float sum = 0.0f;
  for (int32_t k = 0; k < N; ++k) sum += x[k] * x[k];
  *squares = sum;
}

// The same four chains in the lanes of one vector: lane j < 3 adds
// B[j][k] x_k, lane 3 adds x_k x_k.
template <int32_t N>
inline void SumsLanes4(const ProjectionParameters& p, const float* x,
                       float* d, float* squares) {
  simd::Lanes4 sum = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int32_t k = 0; k < N; ++k) {
    simd::Lanes4 column = simd::Load4(p.columns[k]);
    // Lane 3 of the stored column is 0. Putting x[k] there makes the multiplication below yield
    // x_k squared in that lane, so for x = {1, 2, 3} it ends at 14. Only the local copy changes.
    column[3] = x[k];
    sum = sum + column * x[k];
  }
  d[0] = sum[0];
  d[1] = sum[1];
  d[2] = sum[2];
  *squares = sum[3];
}

template <int32_t N, bool kLanes>
inline void Sums(const ProjectionParameters& p, const float* x, float* d,
                 float* squares) {
  if constexpr (kLanes) {
    SumsLanes4<N>(p, x, d, squares);
  } else {
    SumsReference<N>(p, x, d, squares);
  }
}

// kCounted: the unweighted variant's counting bins.
template <bool kLanes, bool kCounted>
int32_t Code3(const ProjectionParameters& p, const float* x) {
  float d[3];
  float squares;
  Sums<3, kLanes>(p, x, d, &squares);
  int32_t code = 1;
  int32_t radix = 1;
  // The bins are the digits of a base-5 number, the first direction lowest. Bins 2, 0 and 4 give 1
  // + 2 + 0 + 100 = 103, and the range is 1 to 125. With ascending thresholds both ways of binning
  // agree on every number and part only on NaN, which gives 4 or 0.
  for (int32_t j = 0; j < 3; ++j) {
    code += radix * (kCounted ? CountAtOrBelow(d[j], p.thresholds[j], 4)
                              : FirstBelow(d[j], p.thresholds[j], 4));
    radix *= 5;
  }
  return code;
}

template <int32_t N, bool kLanes>
int32_t RingCode(const ProjectionParameters& p, const float* x) {
  float d[3];
  float squares;
  Sums<N, kLanes>(p, x, d, &squares);
  // Subtracted one square at a time, left to right; summing the three squares first could round
  // differently. Squares of 30 with d = 3, 2, 1 leave 30 - 9 - 4 - 1 = 16.
  const float energy = ((squares - d[0] * d[0]) - d[1] * d[1]) - d[2] * d[2];
  // Six thresholds give bins 0 to 6, hence the factors 7, 49 and 343 = 7 * 7 * 7. Bins 1, 0, 3
  // with ring digit 2 give 1 + 1 + 0 + 147 + 686 = 835. The largest code is 343 * (ring_count +
  // 1).
  return 1 + FirstBelow(d[0], p.thresholds[0], 6) +
         7 * FirstBelow(d[1], p.thresholds[1], 6) +
         49 * FirstBelow(d[2], p.thresholds[2], 6) +
         343 * RingDigit(energy, p.ring, p.ring_count);
}

template <int32_t N, bool kLanes>
uint16_t RankedTreeCode(const RankedParameters& p, const float* x) {
  uint8_t categories[N];
  float magnitudes[N];
  if constexpr (kLanes) {
    integer_tree_kernels::RankLanes4(p.ranking, x, N, categories, magnitudes);
  } else {
    integer_tree_kernels::RankReference(p.ranking, x, N, categories,
                                        magnitudes);
  }
  return EvaluateFloatIntegerTree(categories, magnitudes, p.tree);
}

// The order of the two arrays must match RingCodeIndex and RankedCodeIndex, since callers use
// those results as subscripts here.
template <bool kLanes>
constexpr FloatCodeKernels MakeKernels(const char* name) {
  return FloatCodeKernels{
      name,
      Code3<kLanes, false>,
      Code3<kLanes, true>,
      {RingCode<6, kLanes>, RingCode<7, kLanes>, RingCode<12, kLanes>,
       RingCode<14, kLanes>},
      {RankedTreeCode<8, kLanes>, RankedTreeCode<10, kLanes>,
       RankedTreeCode<16, kLanes>,
       RankedTreeCode<20, kLanes>},
  };
}

const FloatCodeKernels kReference = MakeKernels<false>("Reference");
const FloatCodeKernels kLanes4 = MakeKernels<true>("Lanes4");
// The length of this array is repeated as the count in FloatCodeKernelsRunnableHere; change both
// together.
const FloatCodeKernels* const kRunnable[] = {&kReference, &kLanes4};

}  // namespace

void PrepareProjectionParameters(const Method1QuantizerParameters& block,
                                 int32_t n, ProjectionParameters* out) {
  CHECK(n == 3 || RingCodeIndex(n) >= 0);
  const int32_t per_array = n == 3 ? 4 : 6;
  for (int32_t j = 0; j < 3; ++j) {
    feature_sampling::CopyListFloats(block.thresholds, j, per_array,
                                     out->thresholds[j]);
    feature_sampling::CopyListFloats(block.projections, j, n,
                                     out->projections[j]);
  }
  // Transposes the projections so that one load brings the three factors that x[k] is multiplied
  // by.
  for (int32_t k = 0; k < n; ++k) {
    for (int32_t j = 0; j < 3; ++j) out->columns[k][j] = out->projections[j][k];
    out->columns[k][3] = 0.0f;
  }
  // Cleared first, so that a struct filled earlier for a ring code keeps no old ring pointer when
  // reused for three inputs.
  out->ring = nullptr;
  out->ring_count = 0;
  if (n != 3) {
    // The ring is the last threshold array of the block and is borrowed, not copied; its length
    // sets how many ring digits exist.
    const SharedArray<float>& ring =
        block.thresholds[block.thresholds.size() - 1];
    out->ring = ring.data();
    out->ring_count = static_cast<int64_t>(ring.size());
  }
}

// With ring {1, 4, 9}, an energy of 5 passes 1 and 4 and gives 2. A NaN energy is not below r[0]
// and stops the loop at once, giving 1. The empty ring is tested first, so r[0] is never read from
// it.
int32_t RingDigit(float energy, const float* ring, int64_t ring_count) {
  if (ring_count == 0 || energy < LoadUnaligned(ring, 0)) return 0;
  int64_t digit = 1;
  while (digit < ring_count && LoadUnaligned(ring, digit) <= energy) ++digit;
  return static_cast<int32_t>(digit);
}

// Copies no array: even the transform is the address of a member of the block, so the block itself
// must not move or be destroyed before the last code.
RankedParameters PrepareRankedParameters(
    const Method6QuantizerParameters& block) {
  RankedParameters p;
  p.ranking.standardize = block.standardize;
  p.ranking.mean = block.mean.data();
  p.ranking.scale = block.scale.data();
  p.ranking.transform = &block.projection;
  p.tree = block.tree.data();
  return p;
}

int32_t RingCodeIndex(int64_t n) {
  switch (n) {
    case 6: return 0;
    case 7: return 1;
    case 12: return 2;
    case 14: return 3;
    default: return -1;
  }
}

int32_t RankedCodeIndex(int64_t n) {
  switch (n) {
    case 8: return 0;
    case 10: return 1;
    case 16: return 2;
    case 20: return 3;
    default: return -1;
  }
}

const FloatCodeKernels& FloatCodeKernelsReference() { return kReference; }
const FloatCodeKernels& FloatCodeKernelsLanes4() { return kLanes4; }

const FloatCodeKernels* const* FloatCodeKernelsRunnableHere(int32_t* count) {
  *count = 2;
  return kRunnable;
}

const FloatCodeKernels& FloatCodeKernelsForThisCpu() { return kLanes4; }

// The variant that stops at the first threshold above; the counting one is reached through
// counted_projection_code3 in the kernel tables.
int32_t ProjectionCode3(const ProjectionParameters& parameters,
                        const float* x) {
  return Code3<true, false>(parameters, x);
}
int32_t ProjectionCode6(const ProjectionParameters& parameters,
                        const float* x) {
  return RingCode<6, true>(parameters, x);
}
int32_t ProjectionCode7(const ProjectionParameters& parameters,
                        const float* x) {
  return RingCode<7, true>(parameters, x);
}
int32_t ProjectionCode12(const ProjectionParameters& parameters,
                         const float* x) {
  return RingCode<12, true>(parameters, x);
}
int32_t ProjectionCode14(const ProjectionParameters& parameters,
                         const float* x) {
  return RingCode<14, true>(parameters, x);
}
uint16_t RankedTreeCode16(const RankedParameters& parameters, const float* x) {
  return RankedTreeCode<16, true>(parameters, x);
}
uint16_t RankedTreeCode20(const RankedParameters& parameters, const float* x) {
  return RankedTreeCode<20, true>(parameters, x);
}

}  // namespace float_codes
}  // namespace velmorra
