/*
 * Scores detection windows by turning wavelet samples into codes and codes into byte log
 * likelihoods, which become floats through one offset and scale per feature. For the first stage,
 * ComputeResponseMap picks the processor's kernels, and ComputeResponseMapWith quantises the code
 * cells and has a kernel sum the table entries of each window. For later stages,
 * EvaluateCandidates settles on one evaluation, prepares the inputs and adds one term to each
 * candidate's score. Both paths only read the feature; results go to the caller's map or candidate
 * list.
 */
#include "core/detection/models/byte_detection_feature.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "core/detection/candidate_list.h"
#include "core/detection/models/byte_response_map_kernels.h"
#include "core/detection/models/feature_sampling.h"
#include "core/detection/models/stage_features.h"
#include "core/general/io/unaligned_load.h"
#include "core/general/logging.h"
#include "core/quantization/integer_tree_common/integer_tree.h"
#include "core/quantization/integer_tree_common/integer_tree_kernels.h"
#include "core/quantization/integer_tree_common/integer_tree_parameters.h"

namespace velmorra {
namespace {

using feature_sampling::CandidateInputs;
using feature_sampling::CopyListFloats;
using feature_sampling::CountAtOrBelow;
using feature_sampling::EntriesFromCodeOne;
using feature_sampling::FirstBelow;

// Sum of a[k] x[k], k ascending, nothing fused.
template <int N>
inline float Dot(const float* a, const float* x) {
  // Float addition depends on its order, so another order could change the last bits and move a
  // projection across a threshold.
  float sum = a[0] * x[0];
  for (int k = 1; k < N; ++k) sum += a[k] * x[k];
  return sum;
}

// score + (offset + scale v) for every candidate, v = value(inputs).
template <int N, typename Value>
void Accumulate(const CandidateInputs& frame, float offset, float scale,
                Value value) {
  float x[N];
  for (int64_t i = 0; i < frame.candidate_count; ++i) {
    Candidate& candidate = frame.candidates[i];
    feature_sampling::GatherInputs<N>(frame.inputs, frame.box, candidate.x,
                                      candidate.y, frame.Light(i), x);
    const float v = value(x);
    // The parentheses matter: offset + scale v is rounded before the score is added, and adding
    // the terms one by one could give other last bits.
    candidate.score = candidate.score + (offset + scale * v);
  }
}

// Codes a candidate by three projections of its inputs and by the energy they leave over. The
// counts run over 0..6, 0..4, 0..4 and 0..3, giving 7 x 5 x 5 x 4 = 700 codes. Counts of 2, 1, 0
// and 3 give 1 + 2 + 7 + 0 + 525 = 535, hence entries[534]. The table behind entries must hold all
// 700.
template <int N>
void EvaluateRing(const CandidateInputs& frame, float offset, float scale,
                  const FloatArrayList& a, const FloatArrayList& b,
                  const uint8_t* entries) {
  float projections[3][N];
  for (int j = 0; j < 3; ++j) CopyListFloats(b, j, N, projections[j]);
  float t0[6];
  float t1[4];
  float t2[4];
  float ring[3];
  CopyListFloats(a, 0, 6, t0);
  CopyListFloats(a, 1, 4, t1);
  CopyListFloats(a, 2, 4, t2);
  CHECK_GE(a.size(), 3u);
  // The ring thresholds are those of the last list, whatever the length of a; three of them divide
  // the energy into four bands.
  CopyListFloats(a, a.size() - 1, 3, ring);
  Accumulate<N>(frame, offset, scale, [&](const float* x) {
    const float d0 = Dot<N>(projections[0], x);
    const float d1 = Dot<N>(projections[1], x);
    const float d2 = Dot<N>(projections[2], x);
    // Squared length of the inputs less the squares of the three projections: 30 with projections
    // 3, 4 and 1 leaves 30 - 9 - 16 - 1 = 4. For orthonormal projections this is the squared
    // distance from the space they span.
    float energy = x[0] * x[0];
    for (int k = 1; k < N; ++k) energy += x[k] * x[k];
    energy = ((energy - d0 * d0) - d1 * d1) - d2 * d2;
    const int32_t code = 1 + CountAtOrBelow(d0, t0, 6) +
                         7 * CountAtOrBelow(d1, t1, 4) +
                         35 * CountAtOrBelow(d2, t2, 4) +
                         175 * CountAtOrBelow(energy, ring, 3);
    return static_cast<float>(entries[code - 1]);
  });
}

// The tree code of every candidate, kBatch candidates precoded at once
// (each candidate's codes are those of its own precode, bit for bit).
template <int N>
void EvaluateTree(const CandidateInputs& frame, float offset, float scale,
                  const IntegerTreeParameters& block) {
  using integer_tree_kernels::kBatch;
  using integer_tree_kernels::kMaxInputs;
  // The kernel is looked up once per call, not once per batch.
  const auto precode_batch =
      integer_tree_kernels::IntegerTreeKernelsForThisCpu().precode_batch;
  float batch[N * kBatch];
  // The rows of both arrays are kMaxInputs apart whatever N is; the walk below finds the row of
  // candidate v by the same stride.
  uint8_t ordering[kBatch * kMaxInputs];
  uint8_t magnitude[kBatch * kMaxInputs];
  float x[N];
  for (int64_t first = 0; first < frame.candidate_count; first += kBatch) {
    // The last batch may be partly filled; only its first `vectors` columns are written and read.
    const int32_t vectors = static_cast<int32_t>(
        std::min<int64_t>(kBatch, frame.candidate_count - first));
    for (int32_t v = 0; v < vectors; ++v) {
      const Candidate& candidate = frame.candidates[first + v];
      feature_sampling::GatherInputs<N>(frame.inputs, frame.box, candidate.x,
                                        candidate.y, frame.Light(first + v),
                                        x);
      // The batch is stored input by input: input k of all candidates lies together, and the
      // stride stays kBatch even when the batch is short.
      for (int k = 0; k < N; ++k) batch[k * kBatch + v] = x[k];
    }
    precode_batch(block, batch, N, vectors, ordering, magnitude);
    for (int32_t v = 0; v < vectors; ++v) {
      Candidate& candidate = frame.candidates[first + v];
      // The tree's result is itself the byte value to scale, so no table is consulted here.
      const uint8_t code = block.tree.Walk(ordering + v * kMaxInputs,
                                           magnitude + v * kMaxInputs);
      candidate.score =
          candidate.score + (offset + scale * static_cast<float>(code));
    }
  }
}

}  // namespace

void ByteDetectionFeature::ComputeResponseMap(
    const WaveletTransform& level_transform, Matrix<float>* response_map) const {
  ComputeResponseMapWith(byte_response_map::ByteResponseMapKernelsForThisCpu(),
                         level_transform, response_map);
}

void ByteDetectionFeature::ComputeResponseMapWith(
    const byte_response_map::ByteResponseMapKernels& kernels,
    const WaveletTransform& level_transform, Matrix<float>* response_map) const {
  feature_sampling::ResponseMapCodes codes;
  // On false the map stays as Compute left it, and no table entry is looked up.
  if (!codes.Compute(*this, kernels.quantize_one, kernels.quantize_three,
                     level_transform, response_map)) {
    return;
  }
  const int32_t w = codes.width();
  const int32_t h = codes.height();
  const int32_t n = codes.inputs();

  // These point into the feature's own table and are used only during this call. Both arrays are
  // indexed by r x w + c, so w x h must not exceed kMaxCells.
  const uint8_t* entries[byte_response_map::kMaxCells];
  uint8_t tables[byte_response_map::kMaxCells][16] = {};
  const Matrix<ByteLogLikelihoodCell>& grid = table_grid();
  for (int32_t r = 0; r < h; ++r) {
    for (int32_t c = 0; c < w; ++c) {
      // r and c count from zero, while the grid is addressed from its own first row and column.
      const ByteLogLikelihoodCell& cell =
          grid(grid.row_first() + r, grid.col_first() + c);
      entries[r * w + c] = EntriesFromCodeOne(cell, codes.code_count());
      // Only one-input features have few enough codes for the 16-byte rows. Three inputs with five
      // outcomes each make 125 codes, so their rows stay zero and the entries are reached through
      // the pointers.
      if (n == 1) {
        std::copy(entries[r * w + c],
                  entries[r * w + c] + byte_response_map::kSmallCodeCount,
                  tables[r * w + c]);
      }
    }
  }
  byte_response_map::WindowSumJob job;
  job.codes = codes.codes();
  job.code_stride = codes.code_stride();
  job.position_columns = codes.position_columns();
  job.position_rows = codes.position_rows();
  job.entries = entries;
  job.tables = tables;
  // Each of the w x h cells owes one offset, so all of them are added at once and the kernel can
  // sum plain integers. For a 4 x 5 grid with offset -2, scale 0.5 and a byte sum of 100 the
  // response is -40 + 50 = 10.
  job.offset_term = byte_to_float_offset_ * static_cast<float>(w * h);
  job.scale = byte_to_float_scale_factor_;
  job.out = codes.out();
  job.out_stride = codes.out_stride();
  // Kernels are chosen by window shape, and the same index serves both kernel arrays.
  const int32_t shape = byte_response_map::ShapeIndex(w, h);
  if (n == 1) {
    kernels.small_code_sums[shape](job);
  } else {
    kernels.large_code_sums[shape](job);
  }
}

void ByteDetectionFeature::EvaluateCandidates(
    int32_t job, const LightingScales* lighting_factors,
    const WaveletTransform& level_transform, CandidateList* candidates) const {
  const int32_t method = quantizer()->quantization_method();
  const int32_t n = static_cast<int32_t>(local_indices().size());
  const bool projection_job = job == 7 || job == 8 || (job >= 12 && job <= 15);
  // Which evaluation, decided before any candidate: the fatal lines are for
  // features built by hand (model files are refused when read).
  enum class Evaluation { kThreeInputs, kRing, kThreshold, kTree };
  Evaluation evaluation = Evaluation::kThreshold;
  // Only method 1 depends on the job, and its input count then picks the evaluation. Method 0 and
  // the tree are accepted under any job.
  if (projection_job && method == kQuantizationMethod1) {
    if (n == 3) {
      evaluation = Evaluation::kThreeInputs;
    } else if (n == 6 || n == 7 || n == 12 || n == 14) {
      // These sizes must match the cases of the ring switch below, whose default takes everything
      // else as 14 inputs.
      evaluation = Evaluation::kRing;
    } else {
      LOG(FATAL) << ": size is " << n;
    }
  } else if (method == kQuantizationMethod1) {
    LOG(FATAL) << ": job is " << job;
  } else if (method == kQuantizationMethod0) {
    evaluation = Evaluation::kThreshold;
  } else if (method == kIntegerTree7) {
    // The same holds for the tree switch, where the default means 20 inputs.
    if (n != 8 && n != 10 && n != 16 && n != 20) {
      LOG(FATAL) << ": size is " << n;
    }
    evaluation = Evaluation::kTree;
  } else {
    LOG(FATAL) << ": method is " << method;
  }
  const bool is_log_likelihood_in_feature_ = is_log_likelihood_in_feature();
  // Only a tree carries its log likelihoods in the feature; every other
  // evaluation reads them from the table.
  if (evaluation != Evaluation::kTree) CHECK(!is_log_likelihood_in_feature_);

  // Inputs: the stepped rule for three-input projections, else the direct.
  const int32_t inputs = evaluation == Evaluation::kThreshold ? 1 : n;
  int64_t steps[20];
  // The steps are filled for this evaluation alone; the others pass a null pointer below and so
  // never read the uninitialised array.
  if (evaluation == Evaluation::kThreeInputs) {
    feature_sampling::SteppedRuleSteps(*this, 3, level_transform.sampling(),
                                       candidates->resolution(), steps);
  }
  CandidateInputs frame;
  feature_sampling::PrepareCandidateInputs(
      *this, inputs, evaluation == Evaluation::kThreeInputs ? steps : nullptr,
      lighting_factors, level_transform, candidates, &frame);
  const float offset = byte_to_float_offset_;
  const float scale = byte_to_float_scale_factor_;
  if (frame.candidate_count == 0) return;
  if (frame.nothing) {
    // A subband without samples: no candidate of this model survives here.
    feature_sampling::ScoreNothing(frame);
    return;
  }

  switch (evaluation) {
    case Evaluation::kThreshold: {
      // Twelve thresholds leave thirteen outcomes, 0 to 12. They index the entries directly,
      // unlike the codes of the other table evaluations, which start at 1.
      const uint8_t* entries = EntriesFromCodeOne(single_cell(), 13);
      float t[12];
      // The cast relies on the method checked above, as do the casts in the other cases: the
      // method number is what tells the quantiser's type.
      const Method0QuantizerParameters& block =
          static_cast<const Method0Quantizer&>(*quantizer()).parameters();
      CopyListFloats(block.thresholds, 0, 12, t);
      Accumulate<1>(frame, offset, scale, [&](const float* x) {
        return static_cast<float>(entries[FirstBelow(x[0], t, 12)]);
      });
      break;
    }
    case Evaluation::kThreeInputs: {
      const uint8_t* entries = EntriesFromCodeOne(single_cell(), 125);
      const Method1QuantizerParameters& block =
          static_cast<const Method1Quantizer&>(*quantizer()).parameters();
      float a[3][4];
      float b[3][3];
      for (int j = 0; j < 3; ++j) {
        CopyListFloats(block.thresholds, j, 4, a[j]);
        CopyListFloats(block.projections, j, 3, b[j]);
      }
      Accumulate<3>(frame, offset, scale, [&](const float* x) {
        // The code is a base-5 number plus 1, the first projection being the lowest digit. Counts
        // of 2, 0 and 4 give 1 + 2 + 0 + 100 = 103, hence entries[102]; the largest code is 1 + 4
        // + 20 + 100 = 125.
        int32_t code = 1;
        int32_t radix = 1;
        for (int j = 0; j < 3; ++j) {
          const float d = (b[j][0] * x[0] + b[j][1] * x[1]) + b[j][2] * x[2];
          code += radix * CountAtOrBelow(d, a[j], 4);
          radix *= 5;
        }
        return static_cast<float>(entries[code - 1]);
      });
      break;
    }
    case Evaluation::kRing: {
      const uint8_t* entries = EntriesFromCodeOne(single_cell(), 700);
      const Method1QuantizerParameters& block =
          static_cast<const Method1Quantizer&>(*quantizer()).parameters();
      // The input count is a template argument, so each size needs its own case. A new size must
      // be added here as well as to the check above, or it would run as 14 inputs.
      switch (n) {
        case 6: EvaluateRing<6>(frame, offset, scale, block.thresholds, block.projections, entries); break;
        case 7: EvaluateRing<7>(frame, offset, scale, block.thresholds, block.projections, entries); break;
        case 12: EvaluateRing<12>(frame, offset, scale, block.thresholds, block.projections, entries); break;
        default: EvaluateRing<14>(frame, offset, scale, block.thresholds, block.projections, entries); break;
      }
      break;
    }
    case Evaluation::kTree: {
      const IntegerTreeParameters& block =
          static_cast<const IntegerTree7Quantizer&>(*quantizer()).parameters();
      switch (n) {
        case 8: EvaluateTree<8>(frame, offset, scale, block); break;
        case 10: EvaluateTree<10>(frame, offset, scale, block); break;
        case 16: EvaluateTree<16>(frame, offset, scale, block); break;
        default: EvaluateTree<20>(frame, offset, scale, block); break;
      }
      break;
    }
  }
}

void BuildByteStageFeatures(DetectionStage* stage,
                            const proto::StageMetaData& stage_meta_data,
                            const SharedArray<RawDetectionFeature>& raw,
                            const SharedArray<ByteLogLikelihoodTable>& tables,
                            int32_t sampling) {
  // The shared template does the building; uint8_t has to match the entry type of
  // ByteDetectionFeature's base class.
  BuildStageFeatures<ByteDetectionFeature, uint8_t>(stage, stage_meta_data,
                                                    raw, tables, sampling);
}

}  // namespace velmorra
