/*
 * Decides whether a feature, or all the later stages of a model, can be evaluated, and describes
 * the first obstacle found. The result is a message, with an empty string meaning no fault. The
 * feature checks run from cheap to dependent: method and input count come first, then array
 * lengths, then the codes that table cells must cover, and lastly the step sizes. Later checks
 * divide by or index with what earlier ones have established, so their order matters. The job
 * checks look at a loaded model instead and restrict method 1 in later stages to certain jobs.
 */
#include "core/detection/models/feature_evaluation_rules.h"

#include <sstream>

#include "core/detection/models/byte_response_map_kernels.h"
#include "core/detection/models/detection_feature.h"
#include "core/image_transformation/wavelets/wavelets.h"

namespace velmorra {
namespace {

// "<what> <index> holds <size> values, fewer than <needed>" for the first
// array of `list` (from `first` to `last`) shorter than `needed`; "<what>
// lists <size> arrays, fewer than <last + 1>" when the list is short.
std::string ShortArray(const char* what, const FloatArrayList& list,
                       uint64_t first, uint64_t last, uint64_t needed) {
  std::ostringstream text;
  // Tested before the loop, which indexes the list up to and including `last`. With `last` 2, a
  // list of two arrays is reported as fewer than 3.
  if (list.size() <= last) {
    text << what << " lists " << list.size() << " arrays, fewer than "
         << last + 1;
    return text.str();
  }
  for (uint64_t i = first; i <= last; ++i) {
    if (list[i].size() < needed) {
      text << what << " " << i << " holds " << list[i].size()
           << " values, fewer than " << needed;
      return text.str();
    }
  }
  return std::string();
}

// Keeps the earlier fault when there are two. Both arguments are computed before the call, so it
// suits only checks that do not depend on each other's success.
std::string Joined(const std::string& a, const std::string& b) {
  return a.empty() ? b : a;
}

// The three-input codes' stepped rule: every step 2^(resolution - shift)
// with a shift no larger than the resolution.
std::string SteppedRuleFault(const RawDetectionFeature& feature,
                             int32_t resolution, int32_t transform_sampling) {
  for (uint64_t k = 0; k < feature.local_indices.size(); ++k) {
    const int32_t level = feature.local_index(k).level();
    const int shift = wavelets::SubsamplingShift(transform_sampling, level);
    // Equality is allowed and gives a step of 1. Resolution 1 with shift 2 would give 2^-1, which
    // is not a whole step.
    if (shift > resolution) {
      std::ostringstream text;
      text << "input " << k << " steps 2^(" << resolution << " - " << shift
           << ")";
      return text.str();
    }
  }
  return std::string();
}

}  // namespace

std::string ResponseMapFeatureFault(const RawDetectionFeature& feature,
                                    const Rect& table_bounds,
                                    int64_t covered_codes,
                                    int32_t using_sampling) {
  std::ostringstream text;
  const int32_t method = feature.quantization_method();
  const uint64_t n = feature.local_indices.size();
  if (method != kQuantizationMethod0 && method != kQuantizationMethod1) {
    text << "response map of method " << method;
    return text.str();
  }
  if (n != 1 && n != 3) {
    text << "response map of " << n << " inputs";
    return text.str();
  }
  const FloatArrayList& thresholds =
      method == kQuantizationMethod0 ? feature.method0_parameters.thresholds
                                     : feature.method1_parameters.thresholds;
  // Exact, as n can only be 1 or 3 here: one array of 12 thresholds, or three arrays of 4.
  const uint64_t per_array = 12 / n;
  // Guards the indexing below. Additional arrays are tolerated, but each of the first n must have
  // exactly the expected length, unlike in the later-stage checks, which accept longer ones.
  if (thresholds.size() < n) {
    text << "response map thresholds in " << thresholds.size()
         << " arrays for " << n << " inputs";
    return text.str();
  }
  for (uint64_t i = 0; i < n; ++i) {
    if (thresholds[i].size() != per_array) {
      text << "response map threshold array " << i << " of "
           << thresholds[i].size() << " values, not " << per_array;
      return text.str();
    }
  }
  if (using_sampling != 1) {
    text << "response map at sampling " << using_sampling;
    return text.str();
  }
  if (feature.is_log_likelihood_in_feature) {
    return "response map of a feature without a table";
  }
  if (table_bounds.x != 0 || table_bounds.y != 0 ||
      table_bounds.width < byte_response_map::kMinColumns ||
      table_bounds.width > byte_response_map::kMaxColumns ||
      table_bounds.height < byte_response_map::kMinRows ||
      table_bounds.height > byte_response_map::kMaxRows) {
    text << "response map of a grid of " << table_bounds.width << " x "
         << table_bounds.height << " at (" << table_bounds.x << ", "
         << table_bounds.y << ")";
    return text.str();
  }
  // Twelve thresholds separate 13 codes. Three arrays of four thresholds give five intervals each,
  // hence 5 x 5 x 5 = 125.
  const int64_t codes = n == 1 ? 13 : 125;
  if (covered_codes < codes) {
    text << "response map cells covering codes 1.." << covered_codes
         << ", not 1.." << codes;
    return text.str();
  }
  return std::string();
}

std::string LaterByteFeatureFault(const RawDetectionFeature& feature,
                                  const ByteLogLikelihoodTable& table,
                                  int32_t resolution,
                                  int32_t transform_sampling) {
  std::ostringstream text;
  const int32_t method = feature.quantization_method();
  const uint64_t n = feature.local_indices.size();
  // Stays 0 for a method and input count that cannot be evaluated, and is otherwise the number of
  // codes each table cell must cover.
  int64_t codes = 0;
  if (method == kQuantizationMethod1) {
    if (n == 3) {
      codes = 125;
    } else if (n == 6 || n == 7 || n == 12 || n == 14) {
      // Agrees with the thresholds required below: 6, 4, 4 and 3 values give 7 x 5 x 5 x 4 = 700
      // codes.
      codes = 700;
    }
  } else if (method == kQuantizationMethod0) {
    if (n >= 1) codes = 13;
  } else if (method == kIntegerTree7) {
    // Returns before the table checks, which do not apply to this method; its likelihoods may be
    // in the feature, and that is refused for the others below.
    if (n == 8 || n == 10 || n == 16 || n == 20) return std::string();
  }
  if (codes == 0) {
    text << "candidate evaluation of method " << method << " with " << n
         << " inputs";
    return text.str();
  }
  if (feature.is_log_likelihood_in_feature) {
    text << "method " << method << " with is_log_likelihood_in_feature";
    return text.str();
  }
  std::string fault;
  if (method == kQuantizationMethod0) {
    fault = ShortArray("thresholds", feature.method0_parameters.thresholds, 0,
                       0, 12);
  } else {
    const Method1QuantizerParameters& block = feature.method1_parameters;
    if (n == 3) {
      // Each of the three inputs needs four thresholds, and each projection needs one value for
      // every input.
      fault = Joined(ShortArray("thresholds", block.thresholds, 0, 2, 4),
                     ShortArray("projections", block.projections, 0, 2, 3));
    } else {
      fault = ShortArray("thresholds", block.thresholds, 0, 0, 6);
      if (fault.empty()) {
        fault = ShortArray("thresholds", block.thresholds, 1, 2, 4);
      }
      if (fault.empty()) {
        // The checks above have shown at least three arrays, so the subtraction cannot wrap
        // around. The last array is found from the list length rather than at a fixed index.
        const uint64_t last = block.thresholds.size() - 1;
        fault = ShortArray("thresholds", block.thresholds, last, last, 3);
      }
      if (fault.empty()) {
        fault = ShortArray("projections", block.projections, 0, 2, n);
      }
    }
  }
  if (!fault.empty()) return fault;
  // A table without cells makes no features, so nothing reads it.
  if (!table.cells.empty() && CodesCoveredByEveryCell(table.cells) < codes) {
    text << "cells covering codes 1.." << CodesCoveredByEveryCell(table.cells)
         << ", not 1.." << codes;
    return text.str();
  }
  // Only the three-input form is subject to the stepped rule; the larger input counts are done at
  // this point.
  if (method == kQuantizationMethod1 && n == 3) {
    return SteppedRuleFault(feature, resolution, transform_sampling);
  }
  return std::string();
}

std::string LaterFloatFeatureFault(const RawDetectionFeature& feature,
                                   const FloatLogLikelihoodTable& table,
                                   int32_t resolution,
                                   int32_t transform_sampling) {
  std::ostringstream text;
  const int32_t method = feature.quantization_method();
  const uint64_t n = feature.local_indices.size();
  if (method == kIntegerTree7) return "method 10 in a float model";
  // Set only for the pairs of method and input count listed below; everything else is reported
  // before any array is looked at.
  bool usable = false;
  if (method == kQuantizationMethod1) {
    usable = n == 3 || n == 6 || n == 7 || n == 12 || n == 14;
  } else if (method == kQuantizationMethod0) {
    usable = n >= 1;
  } else if (method == kQuantizationMethod6) {
    usable = n == 8 || n == 10 || n == 16 || n == 20;
  }
  if (!usable) {
    text << "candidate evaluation of method " << method << " with " << n
         << " inputs";
    return text.str();
  }
  // The codes the feature can make, least and greatest.
  int64_t least = 1;
  int64_t greatest = 0;
  std::string fault;
  if (method == kQuantizationMethod0) {
    fault = ShortArray("thresholds", feature.method0_parameters.thresholds, 0,
                       0, 12);
    greatest = 13;
  } else if (method == kQuantizationMethod1) {
    const Method1QuantizerParameters& block = feature.method1_parameters;
    fault = Joined(
        ShortArray("thresholds", block.thresholds, 0, 2, n == 3 ? 4 : 6),
        ShortArray("projections", block.projections, 0, 2, n));
    // The last threshold array may be read only once the checks have shown that it exists. With
    // six thresholds in each of the first three arrays the factor is 7 x 7 x 7 = 343, so a last
    // array of one value gives 343 x 2 = 686 codes.
    if (fault.empty()) {
      greatest = n == 3 ? 125
                        : 343 * (static_cast<int64_t>(
                                     block.thresholds[block.thresholds.size() -
                                                      1]
                                         .size()) +
                                 1);
    }
  } else {
    // For this method the range comes from the codes recorded for the tree, so the least code need
    // not be 1.
    least = feature.tree_codes.least;
    greatest = feature.tree_codes.greatest;
  }
  if (!fault.empty()) return fault;
  if (!table.cells.empty()) {
    for (int32_t y = table.cells.row_first(); y <= table.cells.row_last();
         ++y) {
      for (int32_t x = table.cells.col_first(); x <= table.cells.col_last();
           ++x) {
        const FloatLogLikelihoodCell& cell = table.cells(y, x);
        // A cell holds one contiguous run of codes, so testing both ends is enough. A cell with
        // codes 1..12 fails for a feature that can make 13.
        if (!cell.covers(least) || !cell.covers(greatest)) {
          text << "cell (" << x << ", " << y << ") covering codes "
               << cell.entry_first << ".." << cell.entry_last << ", not "
               << least << ".." << greatest;
          return text.str();
        }
      }
    }
  }
  if (method == kQuantizationMethod1) {
    // The weight must be exactly 1 for the stepped rule. A three-input feature with any other
    // weight falls to the branch below, along with the larger input counts.
    if (n == 3 && feature.magnitude_weight(0) == 1.0f) {
      // The exponent here must not be negative: sampling 1 at resolution 2 gives 0, a step of 1,
      // while resolution 1 gives -1 and is refused.
      return SteppedRuleFault(feature, resolution, transform_sampling);
    } else if (transform_sampling - 3 + resolution < 0) {
      text << "inputs step 2^(" << transform_sampling << " - 3 + "
           << resolution << ")";
      return text.str();
    }
  }
  return std::string();
}

namespace {

// The first later-stage feature of method 1 in `model`, if the job may not
// evaluate one.
std::string ProjectionJobFault(int32_t job, const DetectionModel& model) {
  // Both ends are inclusive. A model without stages has the range 0 to -1, so the loop does not
  // run and no fault is reported.
  for (int32_t s = model.stages.range().first; s <= model.stages.range().last;
       ++s) {
    const DetectionStage& stage = model.stages[s];
    if (stage.stage_num == 1) continue;  // scored by the response map
    for (uint64_t i = 0; i < stage.features.size(); ++i) {
      if (stage.features[i]->quantizer()->quantization_method() ==
          kQuantizationMethod1) {
        std::ostringstream text;
        text << "model " << model.name << " stage " << s << " feature " << i
             << ": method 1 under job " << job;
        return text.str();
      }
    }
  }
  return std::string();
}

}  // namespace

std::string JobByteFeatureFault(int32_t job, const DetectionModel& model) {
  // A float model passes here and a byte model passes the float check, so both functions can be
  // called on the same model and only the one for its kind can find a fault.
  if (!model.is_byte_log_likelihood) return std::string();
  // These jobs may evaluate method 1 in later stages, so the model is not searched. Under the
  // others, the first such feature is reported with its stage and index.
  if (job == 7 || job == 8 || (job >= 12 && job <= 15)) return std::string();
  return ProjectionJobFault(job, model);
}

std::string JobFloatFeatureFault(int32_t job, const DetectionModel& model) {
  if (model.is_byte_log_likelihood) return std::string();
  // The float jobs that may use method 1 are a different set with no member in common with the
  // byte jobs above.
  if (job == 2 || job == 3 || job == 9 || job == 10) return std::string();
  return ProjectionJobFault(job, model);
}

}  // namespace velmorra
