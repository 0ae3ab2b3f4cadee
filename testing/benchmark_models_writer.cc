/*
 * Builds the benchmark models from a fixed number sequence, writes them as job files and derives
 * stage thresholds from measured scores. A model builder seeds one Sequence and hands it through
 * the feature builders, which draw inputs, weights, trees and table entries from it in turn. A
 * drawn value therefore depends on the draws before it, and adding, dropping or reordering one
 * changes what follows. The Write functions pair finished descriptions with a job's model names,
 * while SetStageThresholdsFromScores works later, on a loaded model and a pyramid.
 */
#include "testing/benchmark_models.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>

#include "core/detection/candidate_list.h"
#include "core/detection/detector.h"
#include "core/detection/models/detection_model_manager.h"
#include "core/detection/pyramid_searcher.h"
#include "core/image_transformation/lighting_correction/lighting_correction.pb.h"
#include "core/image_transformation/wavelets/wavelets.pb.h"
#include "testing/classification_model_writer.h"
#include "testing/detection_job_writer.h"
#include "testing/integer_tree_writer.h"

namespace velmorra {
namespace testing {
namespace {

// A fixed linear congruential sequence: the same models on every machine.
class Sequence {
 public:
  explicit Sequence(uint32_t seed) : state_(seed) {}
  uint32_t Next() {
    // Unsigned arithmetic wraps modulo 2^32. The low bits of such a sequence repeat after short
    // periods, so the lowest eight are dropped and 24 bits are returned.
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }
  // bound must not be 0, as it is the divisor.
  uint32_t Below(uint32_t bound) { return Next() % bound; }
  float Uniform(float low, float high) {
    // Uses 16 of the 24 bits, so results lie on 65536 even steps and stop short of high:
    // Uniform(0.5f, 1.5f) ends at about 1.49998.
    return low + (high - low) * static_cast<float>(Next() & 0xFFFF) / 65536.0f;
  }

 private:
  uint32_t state_;
};

// The shape of a model of the set: its window, where its classification
// window starts relative to a position's offset, and the lighting mask of
// its later stages.
struct ModelShape {
  // Both sides should be multiples of 4: columns() and rows() divide as integers, so a remainder
  // would leave a strip of the window without cells.
  int32_t width;
  int32_t height;
  int32_t window_x;
  int32_t window_y;
  proto::Rect correction_mask;
  // Level-2 cells of the window (4 pixels each).
  uint32_t columns() const { return static_cast<uint32_t>(width / 4); }
  uint32_t rows() const { return static_cast<uint32_t>(height / 4); }
};

// The window is centred on the position's offset: -12 is half of 24 and -16 half of 32.
ModelShape FaceShape() {
  return {24, 32, -12, -16, MessageRect(9, 11, 12, 22)};
}
// The landmark windows start at the position's offset, so that the
// landmark stage's search regions hold the centres its detections report.
// Job 15's landmark models take their mask as it stands.
ModelShape LandmarkShape() {
  return {32, 32, 0, 0, MessageRect(8, 8, 16, 16)};
}
// The float set: window 24 x 24 and the mask of jobs 2 and 3.
ModelShape FloatShape() {
  return {24, 24, -12, -12, MessageRect(0, 0, 24, 24)};
}

proto::Rect WindowOf(const ModelShape& shape) {
  return MessageRect(shape.window_x, shape.window_y, shape.width,
                     shape.height);
}

// Metadata for stage `number`, counted from 1. The normalization method is set for normalized
// stages only, and lighting correction with its mask from stage 2 on, so stage 1 runs on
// uncorrected input.
proto::StageMetaData Stage(int32_t number, bool normalized,
                           const ModelShape& shape) {
  proto::StageMetaData stage;
  stage.set_stage_num(number);
  *stage.mutable_classification_window() = WindowOf(shape);
  stage.set_is_normalized(normalized);
  if (normalized) stage.set_normalization_method(proto::NORMALIZATION_1);
  stage.set_num_wavelet_levels(2);
  stage.set_wavelet_sampling(proto::CRITICAL_SAMPLING);
  stage.set_heuristic_weight(1.0f);
  // No finite score lies below this value, so the threshold holds nothing back until a real one is
  // set.
  stage.set_heuristic_threshold(std::numeric_limits<float>::lowest());
  if (number > 1) {
    stage.set_correction_method(proto::GLOBAL_CORRECTION_2);
    *stage.mutable_correction_mask() = shape.correction_mask;
  }
  return stage;
}

// The stage-1 feature: three level-2 inputs (HH, HL, LH) at small offsets,
// four thresholds each, and a grid of distinct cells, one per level-2 cell
// of the window.
FeatureDescription FirstStageFeature(const ModelShape& shape,
                                     Sequence* sequence) {
  FeatureDescription feature;
  feature.quantization_method = 0;
  feature.magnitude_weights = FloatArray({1.0f, 1.0f, 1.0f});
  // The arguments are band, column, row and level, as in DrawInputs: the second input is band 1 at
  // column 1, row 0 of level 2.
  feature.local_indices = LocationArray({PackLocation(0, 0, 0, 2),
                                         PackLocation(1, 1, 0, 2),
                                         PackLocation(2, 0, 1, 2)});
  for (int k = 0; k < 3; ++k) {
    feature.method0.thresholds.push_back(
        FloatArray({-60.0f, -15.0f, 15.0f, 60.0f}));
  }
  feature.table.x_last = static_cast<int32_t>(shape.columns()) - 1;
  feature.table.y_last = static_cast<int32_t>(shape.rows()) - 1;
  feature.table.entry_first = 0;
  // Four thresholds split an input into five ranges, and three inputs give 5 * 5 * 5 = 125
  // combinations. The table spans 0 to 125, which is 126 entries.
  feature.table.entry_last = 125;
  // The number of cells must match the grid set above: 6 * 8 = 48 for a face model, 8 * 8 = 64 for
  // a landmark model.
  for (uint32_t cell = 0; cell < shape.columns() * shape.rows(); ++cell) {
    std::vector<uint8_t> entries;
    for (int code = 0; code <= 125; ++code) {
      entries.push_back(static_cast<uint8_t>(sequence->Below(256)));
    }
    feature.table.cells.push_back(ByteEntries(entries));
  }
  // Read as offset plus scale times byte, the entries run from -4 to -4 + 255 / 32, about 3.97.
  feature.byte_to_float_offset = -4.0f;
  feature.byte_to_float_scale_factor = 1.0f / 32.0f;
  return feature;
}

// `n` inputs inside the window: level-2 inputs on its grid of level-2
// cells, level-1 ones (not LL in a normalized stage) on the grid twice as
// fine, with weights in [0.5, 1.5).
void DrawInputs(int32_t n, bool normalized, const ModelShape& shape,
                Sequence* sequence, FeatureDescription* feature) {
  std::vector<uint32_t> locations;
  std::vector<float> weights;
  for (int32_t k = 0; k < n; ++k) {
    const uint32_t level = 1 + sequence->Below(2);
    uint32_t band = sequence->Below(4);
    // LL is changed to band 2 rather than drawn again, so an input costs five draws in either case
    // and the sequence stays in step between normalized and plain features.
    if (normalized && level == 1 && band == 3) band = 2;
    // For the 24 x 32 face window, level 2 has 6 x 8 cells and level 1 has 12 x 16.
    const uint32_t columns =
        level == 2 ? shape.columns() : 2 * shape.columns();
    const uint32_t rows = level == 2 ? shape.rows() : 2 * shape.rows();
    // Drawn one at a time: the order in which a call's arguments are
    // evaluated differs between compilers' targets, and the models must be
    // the same bytes on every machine.
    const uint32_t row = sequence->Below(rows);
    const uint32_t column = sequence->Below(columns);
    // Nothing keeps the locations apart, so a feature may hold the same input twice with different
    // weights.
    locations.push_back(PackLocation(band, column, row, level));
    weights.push_back(sequence->Uniform(0.5f, 1.5f));
  }
  feature->local_indices = LocationArray(locations);
  feature->magnitude_weights = FloatArray(weights);
}

std::vector<float> UniformValues(int32_t count, float low, float high,
                                 Sequence* sequence) {
  std::vector<float> values;
  for (int32_t i = 0; i < count; ++i) {
    values.push_back(sequence->Uniform(low, high));
  }
  return values;
}

// One cell of float entries for the codes 0 .. last.
TableDescription FloatCell(int32_t last, Sequence* sequence) {
  TableDescription table;
  table.x_first = table.x_last = 2;
  table.y_first = table.y_last = 2;
  table.entry_first = 0;
  table.entry_last = last;
  // Code 0 has an entry too, hence last + 1 values for the one cell.
  table.cells = {FloatEntries(UniformValues(last + 1, -0.5f, 0.5f, sequence))};
  return table;
}

// The float set's stage-1 feature: three level-2 inputs (HH, HL, LH) at
// small offsets, four thresholds each, a 6 x 6 grid of distinct cells.
FeatureDescription FloatFirstStageFeature(Sequence* sequence) {
  FeatureDescription feature;
  feature.quantization_method = 1;
  feature.magnitude_weights = FloatArray({1.0f, 1.0f, 1.0f});
  feature.local_indices = LocationArray({PackLocation(0, 0, 0, 2),
                                         PackLocation(1, 1, 0, 2),
                                         PackLocation(2, 0, 1, 2)});
  for (int k = 0; k < 3; ++k) {
    // Thresholds alone are filled in: unlike ProjectionFeatureOf, this feature leaves the
    // projections empty.
    feature.method1.thresholds.push_back(
        FloatArray({-60.0f, -15.0f, 15.0f, 60.0f}));
  }
  feature.table.x_last = 5;
  feature.table.y_last = 5;
  feature.table.entry_first = 0;
  feature.table.entry_last = 125;
  // 36 cells fill the 6 x 6 grid, and 126 values each cover the codes 0 to 125.
  for (int cell = 0; cell < 36; ++cell) {
    feature.table.cells.push_back(
        FloatEntries(UniformValues(126, -4.0f, 4.0f, sequence)));
  }
  return feature;
}

// Draws the inputs first, then three projections of n weights, then the table. With n = 3 each
// projection has four thresholds and there is no ring; any other n gets six per projection and a
// fourth list with the ring thresholds.
FeatureDescription ProjectionFeatureOf(int32_t n, bool normalized,
                                       Sequence* sequence) {
  FeatureDescription feature;
  feature.quantization_method = 1;
  DrawInputs(n, normalized, FloatShape(), sequence, &feature);
  const int32_t bins = n == 3 ? 4 : 6;
  for (int32_t j = 0; j < 3; ++j) {
    std::vector<float> thresholds;
    for (int32_t i = 0; i < bins; ++i) {
      // Evenly spaced from -30 to 30: four thresholds are -30, -10, 10, 30 and six are -30, -18,
      // -6, 6, 18, 30.
      thresholds.push_back(-30.0f + 60.0f * static_cast<float>(i) /
                                        static_cast<float>(bins - 1));
    }
    feature.method1.thresholds.push_back(FloatArray(thresholds));
    feature.method1.projections.push_back(
        FloatArray(UniformValues(n, -0.5f, 0.5f, sequence)));
  }
  int32_t codes = 125;
  if (n != 3) {
    feature.method1.thresholds.push_back(
        FloatArray({100.0f, 400.0f, 1600.0f}));
    // Six thresholds make 7 ranges on each of three projections, so 7 * 7 * 7 = 343, and three
    // ring thresholds make 4 ranges: 343 * 4 = 1372. Without the ring it is 5 * 5 * 5 = 125.
    codes = 343 * 4;
  }
  feature.table = FloatCell(codes, sequence);
  return feature;
}

// A full binary tree `depth` levels below `rank`: categorical nodes (two
// drawn categories) at even ranks, threshold nodes at odd ones, leaves
// numbered from *code.
FloatTreeSpec DrawnFloatTree(int32_t depth, uint32_t rank, uint32_t category,
                             uint32_t categories, uint16_t* code,
                             Sequence* sequence) {
  // Tested before the rank: leaves of a six-level tree sit at rank 6, which is even and would
  // otherwise start another categorical node.
  if (depth == 0) return FloatLeafSpec(category, (*code)++);
  if (rank % 2 == 0) {
    const uint32_t first = sequence->Below(categories);
    // Always differs from first, because the step from it is 1 to categories - 1. With 20
    // categories and first = 19, a draw of 0 gives 20 % 20 = 0 and a draw of 18 gives 38 % 20 =
    // 18. At least two categories are needed, or Below would divide by 0.
    const uint32_t second = (first + 1 + sequence->Below(categories - 1)) %
                            categories;
    // Taken before the children are built, so a categorical node has a lower code than anything
    // beneath it. Threshold nodes take no code.
    const uint16_t own = (*code)++;
    // The subtrees are built in separate statements because both advance the sequence and the
    // code, and the order must be fixed.
    FloatTreeSpec a = DrawnFloatTree(depth - 1, rank + 1, first, categories,
                                     code, sequence);
    FloatTreeSpec b = DrawnFloatTree(depth - 1, rank + 1, second, categories,
                                     code, sequence);
    return FloatCategoricalSpec(category, rank, own, {a, b});
  }
  const float threshold = sequence->Uniform(0.0f, 30.0f);
  // The children of a threshold node are told apart by side, so both pass category 0. Building
  // them inside the call below would leave their order open, since function arguments may be
  // evaluated in any order.
  FloatTreeSpec below = DrawnFloatTree(depth - 1, rank + 1, 0, categories,
                                       code, sequence);
  FloatTreeSpec above = DrawnFloatTree(depth - 1, rank + 1, 0, categories,
                                       code, sequence);
  return FloatThresholdSpec(category, rank, threshold, below, above);
}

// Draws inputs, mean, scale, projection, tree and table in that order. The tree is drawn over 2 *
// n categories.
FeatureDescription RankedTreeFeatureOf(int32_t n, bool normalized,
                                       Sequence* sequence) {
  FeatureDescription feature;
  feature.quantization_method = 6;
  DrawInputs(n, normalized, FloatShape(), sequence, &feature);
  Method6Block& block = feature.method6;
  block.standardize = 1;
  block.mean = FloatArray(UniformValues(n, -1.0f, 1.0f, sequence));
  block.scale = FloatArray(UniformValues(n, 0.5f, 1.5f, sequence));
  // The projection is a square of n by n, so the last indices are n - 1 and the value list must
  // hold exactly n * n numbers.
  block.projection.x_last = n - 1;
  block.projection.y_last = n - 1;
  block.projection.values = UniformValues(n * n, -0.5f, 0.5f, sequence);
  // 127 nodes: six levels below the root.
  uint16_t code = 1;
  // Ranks 0, 2 and 4 hold 1 + 4 + 16 = 21 categorical nodes, ranks 1, 3 and 5 hold 2 + 8 + 32 = 42
  // threshold nodes, and 64 leaves follow at rank 6.
  block.tree = FloatIntegerTreeArray(DrawnFloatTree(
      6, 0, 0, static_cast<uint32_t>(2 * n), &code, sequence));
  // Must come after the tree, which has advanced code. The 21 categorical nodes and 64 leaves took
  // codes 1 to 85, so code is now 86 and the cell has entries 0 to 86.
  feature.table = FloatCell(code, sequence);
  return feature;
}

// A method-10 feature of `n` inputs inside the window.
FeatureDescription TreeFeature(int32_t n, bool normalized,
                               const ModelShape& shape, Sequence* sequence) {
  // Two children per node, 127 nodes.
  FeatureDescription feature =
      IntegerTreeFeature(n, BalancedTreeSpec(6, 2, false));
  // Overwrites the feature's locations and weights, and leaves the tree as it was built.
  DrawInputs(n, normalized, shape, sequence, &feature);
  // Read as offset plus scale times byte, values run from -2 to -2 + 255 / 64, about 1.98.
  feature.byte_to_float_offset = -2.0f;
  feature.byte_to_float_scale_factor = 1.0f / 64.0f;
  return feature;
}

// A model of the set: stage 1 with the first-stage feature, then
// `later_stages` stages of `features_per_stage` tree features, alternately
// normalized and plain and of 10 and 20 inputs.
DetectionModelDescription BenchmarkModel(const std::string& name,
                                         const ModelShape& shape,
                                         uint32_t seed, int later_stages,
                                         int features_per_stage) {
  // One sequence serves the whole model, so its features differ from each other. Raising
  // later_stages adds stages at the end and leaves the earlier ones as they were.
  Sequence sequence(seed);
  DetectionModelDescription model;
  proto::DetectionModelMetaData& meta = model.meta_data;
  meta.set_name(name);
  *meta.mutable_default_classification_window() = WindowOf(shape);
  meta.set_is_byte_log_likelihood(true);
  meta.set_has_log_likelihood_tables(true);
  meta.set_confidence_scale_factor(1.0f);
  *meta.add_stages() = Stage(1, false, shape);
  // A stage is described in two lists, its metadata in meta and its features here. Both must have
  // the same length and order.
  model.stages.resize(static_cast<size_t>(1 + later_stages));
  model.stages[0].features = {FirstStageFeature(shape, &sequence)};
  for (int s = 1; s <= later_stages; ++s) {
    // s is 0 for stage 1, so an odd s means an even stage number: stages 2, 4, 6 and so on are
    // normalized.
    const bool normalized = s % 2 == 1;
    *meta.add_stages() = Stage(s + 1, normalized, shape);
    for (int i = 0; i < features_per_stage; ++i) {
      const int32_t inputs = i % 2 == 0 ? 10 : 20;
      model.stages[static_cast<size_t>(s)].features.push_back(
          TreeFeature(inputs, normalized, shape, &sequence));
    }
  }
  return model;
}

}  // namespace

// index picks the name without a range check, so it must stay within 0 to 2. It also shifts the
// seed, which gives the three models different contents under one shape.
DetectionModelDescription BenchmarkFaceModel(int index) {
  return BenchmarkModel(
      DetectorModelNamesForJob(8)[static_cast<size_t>(index)], FaceShape(),
      1000u + static_cast<uint32_t>(index), kBenchmarkLaterStages,
      kBenchmarkFeaturesPerStage);
}

DetectionModelDescription BenchmarkLandmarkModel(int index) {
  return BenchmarkModel(
      DetectorModelNamesForJob(15)[static_cast<size_t>(index)],
      LandmarkShape(), 1500u + static_cast<uint32_t>(index),
      kBenchmarkLandmarkLaterStages, kBenchmarkLandmarkFeaturesPerStage);
}

// Takes the same steps as BenchmarkModel, but with float tables and a rotation of four feature
// kinds in the later stages. Its seeds, 2000 to 2002, are apart from those of the byte models.
DetectionModelDescription BenchmarkFloatFaceModel(int index) {
  Sequence sequence(2000u + static_cast<uint32_t>(index));
  DetectionModelDescription model;
  proto::DetectionModelMetaData& meta = model.meta_data;
  meta.set_name(DetectorModelNamesForJob(3)[static_cast<size_t>(index)]);
  *meta.mutable_default_classification_window() = WindowOf(FloatShape());
  meta.set_is_byte_log_likelihood(false);
  meta.set_has_log_likelihood_tables(true);
  meta.set_confidence_scale_factor(1.0f);
  *meta.add_stages() = Stage(1, false, FloatShape());
  model.stages.resize(1 + kFloatBenchmarkLaterStages);
  model.stages[0].features = {FloatFirstStageFeature(&sequence)};
  for (int s = 1; s <= kFloatBenchmarkLaterStages; ++s) {
    const bool normalized = s % 2 == 1;
    *meta.add_stages() = Stage(s + 1, normalized, FloatShape());
    for (int i = 0; i < kFloatBenchmarkFeaturesPerStage; ++i) {
      std::vector<FeatureDescription>& features =
          model.stages[static_cast<size_t>(s)].features;
      // Twenty features make five full rounds of the four kinds. The order matters to the loading
      // test, which expects input counts by position.
      switch (i % 4) {
        case 0:
          features.push_back(ProjectionFeatureOf(6, normalized, &sequence));
          break;
        case 1:
          features.push_back(RankedTreeFeatureOf(10, normalized, &sequence));
          break;
        case 2:
          features.push_back(ProjectionFeatureOf(14, normalized, &sequence));
          break;
        default:
          features.push_back(RankedTreeFeatureOf(20, normalized, &sequence));
          break;
      }
    }
  }
  return model;
}

// Starts its own sequence, so equal arguments give an equal feature whatever else has been built.
FeatureDescription BenchmarkProjectionFeature(int32_t n, bool normalized,
                                              uint32_t seed) {
  Sequence sequence(seed);
  return ProjectionFeatureOf(n, normalized, &sequence);
}

FeatureDescription BenchmarkRankedTreeFeature(int32_t n, bool normalized,
                                              uint32_t seed) {
  Sequence sequence(seed);
  return RankedTreeFeatureOf(n, normalized, &sequence);
}

std::vector<FeatureDescription> EveryFloatCodeFeatures(bool normalized) {
  // All eleven features draw from this one sequence in list order, so inserting one changes the
  // contents of those after it.
  Sequence sequence(3000u);
  FeatureDescription threshold;
  threshold.quantization_method = 0;
  threshold.magnitude_weights = FloatArray({0.75f});
  threshold.local_indices = LocationArray({PackLocation(0, 1, 1, 2)});
  std::vector<float> thresholds;
  // Twelve thresholds from -30 to 25 in steps of 5 make 13 ranges; the table below spans entries 0
  // to 13.
  for (int32_t i = 0; i < 12; ++i) thresholds.push_back(-30.0f + 5.0f * i);
  threshold.method0.thresholds = {FloatArray(thresholds)};
  threshold.table = FloatCell(13, &sequence);
  std::vector<FeatureDescription> features = {threshold};
  features.push_back(ProjectionFeatureOf(3, normalized, &sequence));
  FeatureDescription unweighted =
      ProjectionFeatureOf(3, normalized, &sequence);
  // The weights are replaced after the draw, so the sequence moves on as for any feature. A first
  // weight of 1 marks the unweighted case, although the other two differ from 1.
  unweighted.magnitude_weights = FloatArray({1.0f, 0.5f, 2.0f});
  features.push_back(unweighted);
  for (int32_t n : {6, 7, 12, 14}) {
    features.push_back(ProjectionFeatureOf(n, normalized, &sequence));
  }
  for (int32_t n : {8, 10, 16, 20}) {
    features.push_back(RankedTreeFeatureOf(n, normalized, &sequence));
  }
  return features;
}

Matrix<float> BenchmarkNoiseFrame(int32_t width, int32_t height) {
  Matrix<float> m(Rect{0, 0, width, height});
  // The fixed seed makes the noise repeat from run to run; the values go to the cells row by row.
  std::mt19937 generator(7);
  std::uniform_real_distribution<float> noise(-20.0f, 20.0f);
  for (int32_t r = 0; r < height; ++r) {
    for (int32_t c = 0; c < width; ++c) {
      const float shade =
          128.0f + 60.0f * std::sin(0.11f * c) * std::cos(0.07f * r);
      // The shade stays within 68 to 188 and the noise adds at most 20 either way, so values fall
      // within about 48 to 208 and the clamp only guards the 0 to 255 range if these numbers
      // change.
      m(r, c) = std::min(255.0f, std::max(0.0f, shade + noise(generator)));
    }
  }
  return m;
}

void SetStageThresholds(const std::vector<float>& thresholds,
                        DetectionModelDescription* model) {
  // Stops at the shorter of the two lists, so surplus thresholds are ignored. Entry s belongs to
  // stage number s + 1.
  for (size_t s = 0; s < thresholds.size() &&
                     s < static_cast<size_t>(model->meta_data.stages_size());
       ++s) {
    model->meta_data.mutable_stages(static_cast<int>(s))
        ->set_heuristic_threshold(thresholds[s]);
  }
}

namespace {

// Returns the value that about `keep` of the values reach or exceed; ties with it can raise that
// share. keep must lie within 0 to 1. The values come by copy because they are sorted here.
float Quantile(std::vector<float> values, double keep) {
  // With no values there is nothing to rank, and size() - 1 below would wrap around. The lowest
  // float leaves the stage open.
  if (values.empty()) return -3.4028235e38f;
  std::sort(values.begin(), values.end());
  // Of 8 values with keep 0.25, the index is 0.75 * 8 = 6, so the top two remain. With keep 0 the
  // product is 8, one past the end, and the minimum brings it back to 7.
  const size_t index = static_cast<size_t>(
      std::min<double>(values.size() - 1, (1.0 - keep) * values.size()));
  return values[index];
}

}  // namespace

void SetStageThresholdsFromScores(DetectionModel* model,
                                  DetectionPyramid* pyramid,
                                  int32_t first_level, int32_t last_level,
                                  int32_t job, double first_keep,
                                  double later_keep) {
  const IndexRange stages = model->stages.range();
  for (int32_t i = stages.first; i <= stages.last; ++i) {
    // All stages are opened first, so thresholds from an earlier run cannot thin out the
    // candidates measured now.
    model->stages[i].heuristic_threshold = -3.4028235e38f;
  }
  const DetectionParameters parameters;
  for (int32_t i = stages.first; i <= stages.last; ++i) {
    // A copy cut off after stage i, so that the cascade ends with the scores of the stage being
    // measured. Stages before i already carry their new thresholds and filter its candidates;
    // stage i is still open. The order of the outer loop therefore matters.
    DetectionModel upto = *model;
    upto.stages.Allocate(IndexRange{stages.first, i});
    for (int32_t k = stages.first; k <= i; ++k) {
      upto.stages[k] = model->stages[k];
    }
    // Changed on the copy alone: the final threshold must not remove candidates whose stage scores
    // are wanted, and the caller's value stays.
    upto.log_likelihood_threshold = -3.4028235e38f;
    upto.use_transform_to_negative_log_false_acceptance = false;
    // Scores of all levels are pooled, so a stage gets one threshold for the whole range and a
    // level with many candidates counts for more.
    std::vector<float> scores;
    for (int32_t level = first_level; level <= last_level; ++level) {
      const CandidateList list = RunStageCascade(
          upto, pyramid->image_pyramid().EnsureLevel(level),
          pyramid->GetLevelTransform(level, false),
          pyramid->GetLevelTransform(level, true), parameters, false,
          kUnboundedRectangle, job);
      // Divided out of the scores, since the threshold applies before weighting; it must not be 0.
      const float weight = model->stages[i].heuristic_weight;
      for (int64_t c = 0; c < list.size(); ++c) {
        scores.push_back(list.candidates()[c].score / weight);
      }
    }
    // The shares multiply along the cascade: with 0.02 first and 0.5 later, eleven stages keep
    // about 0.02 / 1024 of the positions, or 0.002 %.
    model->stages[i].heuristic_threshold =
        Quantile(scores, i == stages.first ? first_keep : later_keep);
  }
}

std::vector<std::string> WriteBenchmarkFaceJob(
    const std::string& models_dir,
    const std::vector<DetectionModelDescription>& models) {
  JobModelFiles files;
  const std::vector<std::string>& names = DetectorModelNamesForJob(8);
  // Models are matched to names by position. Surplus models are ignored, and a name without a
  // model gets no entry in files.models.
  for (size_t i = 0; i < names.size() && i < models.size(); ++i) {
    files.models[names[i]] = models[i];
  }
  return WriteJobModelFiles(models_dir, 8, files);
}

LandmarkGroupDescription BenchmarkLandmarkGroup() {
  // Passes a reach of 4 and the scale range 0.5 to 1 for the three landmarks; the loading test
  // expects the matching extent width of 2 * 4 + 1 = 9.
  return FrontalLandmarkGroup(
      15, {std::begin(kBenchmarkLandmarks), std::end(kBenchmarkLandmarks)},
      4.0f, 0.5f, 1.0f);
}

std::vector<std::string> WriteBenchmarkLandmarkJob(
    const std::string& models_dir,
    const std::vector<DetectionModelDescription>& models) {
  JobModelFiles files;
  const std::vector<std::string>& names = DetectorModelNamesForJob(15);
  for (size_t i = 0; i < names.size() && i < models.size(); ++i) {
    files.models[names[i]] = models[i];
  }
  // The group belongs to the job's files along with the models, so it has to be set before they
  // are written.
  files.landmark_group = LandmarkGroupMessage(BenchmarkLandmarkGroup());
  return WriteJobModelFiles(models_dir, 15, files);
}

std::vector<std::string> WriteBenchmarkFloatFaceJob(
    const std::string& models_dir,
    const std::vector<DetectionModelDescription>& models) {
  // Expects models in the order of BenchmarkFloatFaceModel's index, since position alone decides
  // which of job 3's names a model is stored under.
  JobModelFiles files;
  const std::vector<std::string>& names = DetectorModelNamesForJob(3);
  for (size_t i = 0; i < names.size() && i < models.size(); ++i) {
    files.models[names[i]] = models[i];
  }
  return WriteJobModelFiles(models_dir, 3, files);
}

}  // namespace testing
}  // namespace velmorra
