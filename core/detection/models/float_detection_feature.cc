/*
 * Scores float models in two ways: a dense map holding one window sum per position, and a
 * candidate pass that adds one table entry to each score. Both turn wavelet samples into codes and
 * look these up in float entries read from the feature's cells. The map computes its codes once,
 * then hands them with per-cell tables to a kernel picked by window shape and code range. The
 * candidate pass picks one evaluation from method, job and input count, prepares inputs and
 * parameters, and only then loops. The entry points without a kernel argument forward to the
 * others with this processor's kernels.
 */
#include "core/detection/models/float_detection_feature.h"

#include <algorithm>

#include "core/detection/candidate_list.h"
#include "core/detection/models/feature_sampling.h"
#include "core/detection/models/stage_features.h"
#include "core/general/io/unaligned_load.h"
#include "core/general/logging.h"
#include "core/quantization/integer_tree_common/integer_tree.h"

namespace velmorra {
namespace {

using feature_sampling::CandidateInputs;

// The entries of a one-cell table, read where the file holds them.
struct CellEntries {
  // Borrowed from the feature's cell and possibly not aligned for float, which is why it goes
  // through LoadUnaligned.
  const float* data;
  // Added to a code to give its index from data; if data began at the entry of code 1, this would
  // be -1.
  int64_t origin_offset;

  // There is no bounds check, and a negative index would wrap to a huge unsigned one, so codes
  // have to lie within the cell.
  float operator[](int64_t code) const {
    return LoadUnaligned(data, static_cast<uint64_t>(code + origin_offset));
  }
};

// score += entry of code(inputs) for every candidate; `lit` inputs are
// (weight x light) x sample, the others the raw samples.
template <int N, bool kLit, typename Code>
void AddEntries(const CandidateInputs& frame, const CellEntries& entries,
                Code code) {
  float x[N];
  for (int64_t i = 0; i < frame.candidate_count; ++i) {
    Candidate& candidate = frame.candidates[i];
    // Settled at compile time, so the raw form never asks the frame for a candidate's light.
    if constexpr (kLit) {
      feature_sampling::GatherInputs<N>(frame.inputs, frame.box, candidate.x,
                                        candidate.y, frame.Light(i), x);
    } else {
      feature_sampling::GatherSamples<N>(frame.inputs, frame.box, candidate.x,
                                         candidate.y, x);
    }
    candidate.score = candidate.score + entries[code(x)];
  }
}

// The code gets a bare pointer without a length, so N must be the input count the code was
// selected for; the switch in EvaluateCandidatesWith pairs the two.
template <int N>
void AddRingEntries(const CandidateInputs& frame, const CellEntries& entries,
                    const float_codes::ProjectionParameters& parameters,
                    float_codes::ProjectionCode code) {
  AddEntries<N, true>(frame, entries,
                      [&](const float* x) { return code(parameters, x); });
}

template <int N>
void AddRankedEntries(const CandidateInputs& frame, const CellEntries& entries,
                      const float_codes::RankedParameters& parameters,
                      float_codes::RankedCode code) {
  AddEntries<N, true>(frame, entries,
                      [&](const float* x) { return code(parameters, x); });
}

}  // namespace

void FloatDetectionFeature::ComputeResponseMap(
    const WaveletTransform& level_transform, Matrix<float>* response_map) const {
  ComputeResponseMapWith(
      float_response_map::FloatResponseMapKernelsForThisCpu(), level_transform,
      response_map);
}

void FloatDetectionFeature::ComputeResponseMapWith(
    const float_response_map::FloatResponseMapKernels& kernels,
    const WaveletTransform& level_transform, Matrix<float>* response_map) const {
  // Codes 1..13 are copied into aligned tables of 16 for the permutes of
  // the vector forms; larger codes are read where the file holds them.
  const bool small = local_indices().size() == 1;
  const Rect& bounds = llt_bounds();
  // Negative sizes count as zero, and the first factor is widened so that the product is formed in
  // 64 bits. An 8 x 10 window has 80 cells, hence 80 x 16 = 1280 floats of extra room for small
  // codes.
  const int64_t cells = int64_t{std::max(bounds.width, 0)} *
                        std::max(bounds.height, 0);
  feature_sampling::ResponseMapCodes codes;
  // On false nothing more is written here, so the map must already be final: untouched for an
  // empty range, -infinity throughout for a subband without samples.
  if (!codes.Compute(*this, kernels.quantize_one, kernels.quantize_three,
                     level_transform, response_map,
                     small ? cells * float_response_map::kSmallTableStride
                           : 0)) {
    return;
  }
  const int32_t w = codes.width();
  const int32_t h = codes.height();
  float* tables = codes.extra();
  // Packed row by row with the window's own width, not the largest one: with w = 4, cell (2, 1)
  // sits in slot 9. The tables use the same numbering.
  const float* entries[byte_response_map::kMaxCells];
  const Matrix<FloatLogLikelihoodCell>& grid = table_grid();
  for (int32_t r = 0; r < h; ++r) {
    for (int32_t c = 0; c < w; ++c) {
      const FloatLogLikelihoodCell& cell =
          grid(grid.row_first() + r, grid.col_first() + c);
      // The pointer starts at the entry of code 1, so index i belongs to code i + 1 and code 13 is
      // found at index 12.
      entries[r * w + c] =
          feature_sampling::EntriesFromCodeOne(cell, codes.code_count());
      if (small) {
        float* table = tables + (r * w + c) * float_response_map::kSmallTableStride;
        for (int32_t i = 0; i < codes.code_count(); ++i) {
          table[i] = LoadUnaligned(entries[r * w + c], i);
        }
        // With 13 codes this fills the last 3 of 16 slots, so a kernel that loads a whole table
        // meets no unset float.
        std::fill(table + codes.code_count(),
                  table + float_response_map::kSmallTableStride, 0.0f);
      }
    }
  }
  // The job only borrows: codes and entries are locals of this method, so a kernel must be done
  // with them when it returns.
  float_response_map::WindowSumJob job;
  job.codes = codes.codes();
  job.code_stride = codes.code_stride();
  job.position_columns = codes.position_columns();
  job.position_rows = codes.position_rows();
  // For larger codes no extra room was requested, so there only the entries pointers may be
  // followed.
  job.tables = tables;
  job.entries = entries;
  job.out = codes.out();
  job.out_stride = codes.out_stride();
  const int32_t shape = byte_response_map::ShapeIndex(w, h);
  if (small) {
    kernels.small_code_sums[shape](job);
  } else {
    kernels.large_code_sums[shape](job);
  }
}

void FloatDetectionFeature::EvaluateCandidates(
    int32_t job, const LightingScales* lighting_factors,
    const WaveletTransform& level_transform, CandidateList* candidates) const {
  EvaluateCandidatesWith(float_codes::FloatCodeKernelsForThisCpu(), job,
                         lighting_factors, level_transform, candidates);
}

void FloatDetectionFeature::EvaluateCandidatesWith(
    const float_codes::FloatCodeKernels& kernels, int32_t job,
    const LightingScales* lighting_factors,
    const WaveletTransform& level_transform, CandidateList* candidates) const {
  const int32_t method = quantizer()->quantization_method();
  const int32_t n = static_cast<int32_t>(local_indices().size());
  // Only method 1 looks at this; methods 0 and 6 are evaluated alike for every job.
  const bool projection_job = job == 2 || job == 3 || job == 9 || job == 10;
  // Which evaluation, decided before any candidate: the fatal lines are for
  // features built by hand (model files are refused when read, and a job
  // is refused models whose features it cannot evaluate).
  enum class Evaluation { kThreeInputs, kRing, kThreshold, kRanked };
  Evaluation evaluation = Evaluation::kThreshold;
  if (projection_job && method == kQuantizationMethod1) {
    if (n == 3) {
      evaluation = Evaluation::kThreeInputs;
    } else if (float_codes::RingCodeIndex(n) >= 0) {
      evaluation = Evaluation::kRing;
    } else {
      LOG(FATAL) << ": size is " << n;
    }
  } else if (method == kQuantizationMethod1) {
    LOG(FATAL) << ": job is " << job;
  } else if (method == kQuantizationMethod0) {
    evaluation = Evaluation::kThreshold;
  } else if (method == kQuantizationMethod6) {
    if (float_codes::RankedCodeIndex(n) < 0) LOG(FATAL) << ": size is " << n;
    evaluation = Evaluation::kRanked;
  } else {
    LOG(FATAL) << ": method is " << method;
  }

  // Inputs and their steps: the strided rule for method 1 (one step for
  // all), per-level steps for the unweighted variant, else the direct rule.
  const bool unweighted = evaluation == Evaluation::kThreeInputs &&
                          local_indices()[0].magnitude_weight() == 1.0f;
  const int32_t inputs = evaluation == Evaluation::kThreshold ? 1 : n;
  int64_t steps[20];
  // Stays null for the threshold and ranked evaluations, which selects the direct rule.
  const int64_t* input_steps = nullptr;
  if (unweighted) {
    feature_sampling::SteppedRuleSteps(*this, 3, level_transform.sampling(),
                                       candidates->resolution(), steps);
    input_steps = steps;
  } else if (evaluation == Evaluation::kThreeInputs ||
             evaluation == Evaluation::kRing) {
    // Sampling 3 at resolution 2 gives exponent 2 and step 4; sampling 1 at resolution 2 gives
    // exponent 0 and step 1.
    const int32_t exponent =
        level_transform.sampling() - 3 + candidates->resolution();
    // Refused when the model is read.
    CHECK_GE(exponent, 0);
    // Together with the check above this keeps the shift count defined and the step at most 2^30.
    CHECK_LE(exponent, 30);
    std::fill(steps, steps + n, int64_t{1} << exponent);
    input_steps = steps;
  }
  CandidateInputs frame;
  feature_sampling::PrepareCandidateInputs(*this, inputs, input_steps,
                                           lighting_factors, level_transform,
                                           candidates, &frame);

  // The parameters, copied once.
  float thresholds[12];
  float_codes::ProjectionParameters projection;
  float_codes::RankedParameters ranked;
  int32_t codes = 0;  // method 0 and 1: the cell covers 1 .. codes
  switch (evaluation) {
    case Evaluation::kThreshold:
      feature_sampling::CopyListFloats(
          static_cast<const Method0Quantizer&>(*quantizer())
              .parameters()
              .thresholds,
          0, 12, thresholds);
      codes = 13;
      break;
    case Evaluation::kThreeInputs:
    case Evaluation::kRing: {
      const Method1QuantizerParameters& block =
          static_cast<const Method1Quantizer&>(*quantizer()).parameters();
      float_codes::PrepareProjectionParameters(block, n, &projection);
      // Four thresholds make five bins on each of three projections, 5^3 = 125. Six make 7^3 =
      // 343, repeated for each ring bin: three ring thresholds give 343 x 4 = 1372 codes.
      const int64_t all = evaluation == Evaluation::kThreeInputs
                              ? 125
                              : 343 * (projection.ring_count + 1);
      CHECK_LE(all, INT32_MAX);
      codes = static_cast<int32_t>(all);
      break;
    }
    case Evaluation::kRanked:
      // codes stays 0 here, since ranked codes come from the tree's nodes and not from a product
      // of bins.
      ranked = float_codes::PrepareRankedParameters(
          static_cast<const Method6Quantizer&>(*quantizer()).parameters());
      break;
  }
  // Comes after the dispatch and the parameters, so their fatal lines fire even for an empty list,
  // but before the cell is looked at.
  if (frame.candidate_count == 0) return;
  if (frame.nothing) {
    // A subband without samples: no candidate of this model survives here.
    feature_sampling::ScoreNothing(frame);
    return;
  }
  const FloatLogLikelihoodCell& cell = single_cell();
  // Methods 0 and 1 read a cell of every code they make; a feature without
  // its single cell was built by hand.
  if (codes > 0) feature_sampling::EntriesFromCodeOne(cell, codes);
  CHECK(cell.count > 0);
  // Unlike the map's pointers, this view is indexed by the code itself, so the codes go in without
  // subtracting one.
  const CellEntries entries{cell.data, cell.origin_offset()};

  switch (evaluation) {
    case Evaluation::kThreshold:
      // With thresholds 0, 1, .. 11 an input of 3 is first below t4, giving 1 + 4 = 5. NaN is
      // below none, so it gets 1 + 12 = 13.
      AddEntries<1, true>(frame, entries, [&](const float* x) {
        return 1 + feature_sampling::FirstBelow(x[0], thresholds, 12);
      });
      break;
    case Evaluation::kThreeInputs:
      // The two codes differ beyond the gathering: this one counts thresholds, the other takes the
      // first one above the value, which matters for NaN and for unordered thresholds.
      if (unweighted) {
        AddEntries<3, false>(frame, entries, [&](const float* x) {
          return kernels.counted_projection_code3(projection, x);
        });
      } else {
        AddEntries<3, true>(frame, entries, [&](const float* x) {
          return kernels.projection_code3(projection, x);
        });
      }
      break;
    case Evaluation::kRing: {
      const float_codes::ProjectionCode code =
          kernels.ring_codes[float_codes::RingCodeIndex(n)];
      switch (n) {
        case 6: AddRingEntries<6>(frame, entries, projection, code); break;
        case 7: AddRingEntries<7>(frame, entries, projection, code); break;
        case 12: AddRingEntries<12>(frame, entries, projection, code); break;
        // Every admitted size other than 6, 7 and 12 lands here, so a size added to RingCodeIndex
        // needs its own case or it would be gathered as 14 inputs.
        default: AddRingEntries<14>(frame, entries, projection, code); break;
      }
      break;
    }
    case Evaluation::kRanked: {
      const float_codes::RankedCode code =
          kernels.ranked_codes[float_codes::RankedCodeIndex(n)];
      switch (n) {
        case 8: AddRankedEntries<8>(frame, entries, ranked, code); break;
        case 10: AddRankedEntries<10>(frame, entries, ranked, code); break;
        case 16: AddRankedEntries<16>(frame, entries, ranked, code); break;
        // As with the rings, a further size in RankedCodeIndex needs its own case.
        default: AddRankedEntries<20>(frame, entries, ranked, code); break;
      }
      break;
    }
  }
}

void BuildFloatStageFeatures(DetectionStage* stage,
                             const proto::StageMetaData& stage_meta_data,
                             const SharedArray<RawDetectionFeature>& raw,
                             const SharedArray<FloatLogLikelihoodTable>& tables,
                             int32_t sampling) {
  BuildStageFeatures<FloatDetectionFeature, float>(stage, stage_meta_data, raw,
                                                   tables, sampling);
}

}  // namespace velmorra
