/*
 * The tests drive ByteDetectionFeature along two routes: a response map over a range of window
 * positions, and scores added to a list of candidates. FeatureParts holds the arrays of a small
 * feature and builds from them the raw feature and the lookup table that the constructor takes.
 * The table cells point straight into its entries, so those must be filled before Table() runs and
 * left alone while the feature is in use. Entries are mostly made equal or proportional to their
 * code, which lets a result reveal the code that was looked up. Expected values come from a plain
 * per-window loop, from codes worked by hand, or from direct calls to the integer tree evaluators.
 */
#include "core/detection/models/byte_detection_feature.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/detection/candidate_list.h"
#include "core/detection/models/detection_model.h"
#include "core/quantization/integer_tree_common/integer_tree.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/detection_job_writer.h"
#include "testing/detection_model_writer.h"
#include "testing/integer_tree_writer.h"
#include "testing/detection_feature_testing.h"
#include "testing/same_bits.h"

namespace velmorra {
namespace {

using velmorra::testing::Ascending;
using velmorra::testing::Candidates;
using velmorra::testing::FillShapeTestTransform;
using velmorra::testing::Lights;
using velmorra::testing::Location;
using velmorra::testing::SameBits;
using velmorra::testing::SetShapeTestInputs;
using velmorra::testing::TestTransform;
using velmorra::testing::View;
using velmorra::testing::ViewList;

// A NaN compares false with any threshold, so it belongs in the last bin, as if it were above them
// all.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
const Rect kWindow{0, 0, 40, 48};

// The arrays of a hand-made raw feature, owned here as a file's mapping
// would own them.
struct FeatureParts {
  int32_t method = 0;
  std::vector<PackedWaveletLocation> locations;
  // May stay shorter than locations; Raw() fills the gap with ones.
  std::vector<float> weights;
  // One list per quantised value. The ring test adds a fourth list, for the energy, after those of
  // its three projections.
  std::vector<std::vector<float>> thresholds;
  std::vector<std::vector<float>> projections;
  std::vector<uint8_t> entries;  // every cell's entries, codes 0 onward
  bool in_feature = false;
  int32_t center_x = 0;
  float offset = 0.0f;
  float scale = 1.0f;
  RawDetectionFeature raw;

  // Rebuilds the views from the vectors as they stand at the call, so a vector that grows later
  // can leave earlier views pointing at freed storage. Later() runs this again for each feature it
  // makes.
  const RawDetectionFeature& Raw() {
    // Grows the weights but does not overwrite any, so a test that sets its own keeps them and the
    // others leave samples unscaled.
    if (weights.size() < locations.size()) {
      weights.resize(locations.size(), 1.0f);
    }
    raw.quantization_method_ = method;
    raw.magnitude_weights = View(weights);
    // The empty SharedPtr means that nothing but the vector itself keeps the locations alive.
    raw.local_indices = SharedArray<PackedWaveletLocation>(
        locations.data(), locations.size(), SharedPtr<void>());
    // Both methods receive the same lists, so a test fills thresholds the same way whichever
    // method it picks.
    raw.method0_parameters.thresholds = ViewList(thresholds);
    raw.method1_parameters.thresholds = ViewList(thresholds);
    raw.method1_parameters.projections = ViewList(projections);
    raw.is_log_likelihood_in_feature = in_feature;
    raw.wavelet_center_offset_x = center_x;
    raw.byte_to_float_offset = offset;
    raw.byte_to_float_scale_factor = scale;
    return raw;
  }
  // Gives all cells the same entries, so a window's sum depends on its codes and not on which cell
  // read them. With no entries, count is 0 and entry_last is -1, which the dispatch tests rely on
  // being constructible.
  ByteLogLikelihoodTable Table(const Rect& cells) const {
    ByteLogLikelihoodTable table;
    table.cells.Allocate(cells);
    for (int32_t y = cells.y; y < cells.y + cells.height; ++y) {
      for (int32_t x = cells.x; x < cells.x + cells.width; ++x) {
        ByteLogLikelihoodCell& cell = table.cells(y, x);
        cell.count = static_cast<int64_t>(entries.size());
        cell.data = entries.data();
        cell.entry_first = 0;
        cell.entry_last = static_cast<int32_t>(entries.size()) - 1;
      }
    }
    return table;
  }
  // A later-stage feature: the table's one cell (0, 0).
  ByteDetectionFeature Later(int32_t sampling = 1,
                             int32_t correction_method = 0) {
    return ByteDetectionFeature(Raw(), Table(Rect{0, 0, 1, 1}), 0, 0,
                                sampling, kWindow, correction_method);
  }
};

// --- response map ---------------------------------------------------------

// The response of one window by the definition: each code cell quantised
// on its own from the nearest sample, entries summed, dequantised once.
float NaiveResponse(const ByteDetectionFeature& feature,
                    const WaveletTransform& transform,
                    const std::vector<std::vector<float>>& thresholds,
                    int32_t y, int32_t x) {
  // One input means a single list of twelve thresholds, hence codes 1 to 13. Three inputs have
  // four thresholds each, hence codes 1 to 125.
  const int32_t n = static_cast<int32_t>(feature.local_indices().size());
  const Rect& bounds = feature.llt_bounds();
  uint32_t sum = 0;
  for (int32_t r = 0; r < bounds.height; ++r) {
    for (int32_t c = 0; c < bounds.width; ++c) {
      // Codes start at 1, so a window cell whose samples all fall below their first thresholds
      // reads entry 1, never entry 0.
      int32_t code = 1;
      int32_t radix = 1;
      for (int32_t k = 0; k < n; ++k) {
        const PackedLocalIndex& index = feature.local_indices()[k];
        const Matrix<float>& m =
            transform.subband(index.level() - 1, index.subband());
        // The product is taken in 64 bits and clamped afterwards. Row and column are clamped
        // separately, so a cell beyond one edge still follows the other coordinate.
        const int64_t row = std::clamp<int64_t>(
            index.row_offset() + int64_t{index.step()} * (y + r),
            m.row_first(), m.row_last());
        const int64_t column = std::clamp<int64_t>(
            index.column_offset() + int64_t{index.step()} * (x + c),
            m.col_first(), m.col_last());
        const float sample = m(row, column);
        const std::vector<float>& t = thresholds[n == 1 ? 0 : k];
        // Starting from the list's size covers a sample that is below no threshold, NaN included.
        int32_t bin = static_cast<int32_t>(t.size());
        for (size_t i = 0; i < t.size(); ++i) {
          if (sample < t[i]) {
            bin = static_cast<int32_t>(i);
            break;
          }
        }
        // The bins are digits in base 5, the first input lowest. Bins 1, 2 and 3 give 1 + 1 + 5 x
        // 2 + 25 x 3 = 87.
        code += radix * bin;
        radix *= 5;
      }
      const ByteLogLikelihoodCell& cell = feature.table_grid()(r, c);
      // The sum stays an integer, so the order of the cells cannot change it.
      sum += cell.at(code);
    }
  }
  // The offset is multiplied by the cell count first and the scaled sum added once, the same order
  // as in the kernels. Adding a dequantised value per cell would round differently and fail the
  // bitwise comparison.
  return feature.byte_to_float_offset() *
             static_cast<float>(bounds.width * bounds.height) +
         feature.byte_to_float_scale_factor() * static_cast<float>(sum);
}

// Every shape, one and three inputs (levels 1 and 2, steps 2 and 1), over
// random subbands with entry c = c, so that the sums expose the codes; the
// map's ranges reach past the subbands on every side (clamped cells).
TEST(ByteResponseMapTest, EveryShapeMatchesAPerWindowLoop) {
  // The fixed seed makes a failure repeatable. The generator lives outside the loops, so it is not
  // restarted for each shape.
  std::mt19937 random(3);
  std::uniform_real_distribution<float> value(-3.0f, 3.0f);
  for (int32_t n : {1, 3}) {
    for (int32_t w = 4; w <= 8; ++w) {
      for (int32_t h = 5; h <= 10; ++h) {
        SCOPED_TRACE(::testing::Message() << n << " inputs, " << w << "x" << h);
        FeatureParts parts;
        parts.method = n == 1 ? 0 : 1;
        SetShapeTestInputs(n, &parts.locations, &parts.thresholds);
        // Entries 0 to 125 cover the largest three-input code, 1 + 4 + 5 x 4 + 25 x 4 = 125, and
        // still fit a byte.
        for (int32_t c = 0; c <= 125; ++c) parts.entries.push_back(c);
        parts.offset = -0.75f;
        parts.scale = 0.125f;
        const ByteDetectionFeature feature(parts.Raw(),
                                           parts.Table(Rect{0, 0, w, h}), 1,
                                           kWindow, 0);
        TestTransform transform;
        FillShapeTestTransform(parts.thresholds[0][1], &random, &value,
                               &transform);
        // This map supplies the range and is not written. Its 40 columns make a kernel that takes
        // sixteen positions at a time run two full blocks and a short one of eight. Its rows and
        // columns start below zero.
        Matrix<float> map(Rect{-3, -2, 40, 25});
        Matrix<float> want(map.rect());
        for (int32_t y = map.row_first(); y <= map.row_last(); ++y) {
          for (int32_t x = map.col_first(); x <= map.col_last(); ++x) {
            want(y, x) = NaiveResponse(feature, transform, parts.thresholds,
                                       y, x);
          }
        }
        for (const byte_response_map::ByteResponseMapKernels* form :
             byte_response_map::ByteResponseMapKernelsRunnableHere()) {
          SCOPED_TRACE(form->name);
          // A fresh map per form, so that a form which skips a position cannot pass on the values
          // left by the one before it.
          Matrix<float> map(Rect{-3, -2, 40, 25});
          feature.ComputeResponseMapWith(*form, transform, &map);
          // Bits are compared rather than nearness, because the forms promise results identical to
          // the reference.
          EXPECT_TRUE(SameBits(want, map));
        }
      }
    }
  }
}

TEST(ByteResponseMapTest, CodesAtThresholdsNaNAndTheEnds) {
  struct Case {
    const char* name;
    std::vector<float> samples;  // per input, everywhere
    int32_t code;
  };
  const std::vector<float> ascending = Ascending(12, 0.0f, 1.0f);
  // A sample equal to a threshold is not below it and moves on to the next bin: 0 against 0, 1,
  // ... has bin 1 and code 2, and 11 has bin 12 and code 13. With three inputs, 3, 7 and 11 each
  // equal their last threshold, so the bins are 4, 4, 4 and the code is 1 + 4 + 20 + 100 = 125.
  const Case cases[] = {
      {"equal to t0", {0.0f}, 2},
      {"below t0", {-1.0f}, 1},
      {"equal to t11", {11.0f}, 13},
      {"NaN", {kNaN}, 13},
      {"three below", {-5.0f, -5.0f, -5.0f}, 1},
      {"three at the last", {3.0f, 7.0f, 11.0f}, 125},
      {"three NaN in the second", {-5.0f, kNaN, -5.0f}, 1 + 5 * 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t n = static_cast<int32_t>(c.samples.size());
    FeatureParts parts;
    TestTransform transform;
    for (int32_t k = 0; k < n; ++k) {
      parts.locations.push_back(Location(k, 0, 0, 2));
      // Input k has a subband of its own holding one constant value, so every cell of the window
      // gets the same code wherever the window lies.
      transform.Set(2, k, Rect{0, 0, 12, 12}, c.samples[k]);
    }
    if (n == 1) {
      parts.thresholds = {ascending};
    } else {
      for (int32_t k = 0; k < 3; ++k) {
        // The lists are 0 to 3, 4 to 7 and 8 to 11. Since they differ, an input compared with
        // another's list would show up in the code.
        parts.thresholds.push_back(Ascending(4, 4.0f * k, 1.0f));
      }
    }
    for (int32_t code = 0; code <= 125; ++code) parts.entries.push_back(code);
    const ByteDetectionFeature feature(parts.Raw(),
                                       parts.Table(Rect{0, 0, 4, 5}), 1,
                                       kWindow, 0);
    Matrix<float> map(Rect{0, 0, 2, 2});
    feature.ComputeResponseMap(transform, &map);
    // Offset 0 and scale 1 are the defaults, so the 4 x 5 cells simply add their code twenty
    // times; code 13 gives 260.
    EXPECT_EQ(map(1, 1), 20.0f * static_cast<float>(c.code));
  }
}

TEST(ByteResponseMapTest, AnEmptyRangeWritesNothing) {
  FeatureParts parts;
  parts.locations = {Location(0, 0, 0, 2)};
  parts.thresholds = {Ascending(12, 0.0f, 1.0f)};
  parts.entries.assign(14, 1);
  const ByteDetectionFeature feature(parts.Raw(), parts.Table(Rect{0, 0, 4, 5}),
                                     1, kWindow, 0);
  // No subbands at all: an empty range reads nothing.
  const TestTransform transform;
  // The value 5 marks untouched storage. The maps below are views into it, so a stray write would
  // be seen here even though the view itself is empty.
  Matrix<float> storage(Rect{0, 0, 3, 3});
  for (int32_t r = 0; r < 3; ++r) {
    for (int32_t c = 0; c < 3; ++c) storage(r, c) = 5.0f;
  }
  // Zero width and zero height are tried separately, since either one alone must stop the work.
  for (const Rect& range : {Rect{0, 0, 0, 3}, Rect{0, 0, 3, 0}}) {
    Matrix<float> map;
    map.RegionView(storage, range);
    feature.ComputeResponseMap(transform, &map);
  }
  for (int32_t r = 0; r < 3; ++r) {
    for (int32_t c = 0; c < 3; ++c) EXPECT_EQ(storage(r, c), 5.0f);
  }
  // A subband without samples scores no window.
  Matrix<float> map(Rect{0, 0, 2, 1});
  feature.ComputeResponseMap(transform, &map);
  // Minus infinity loses to any finite score, so such a window cannot pass for a detection.
  EXPECT_EQ(map(0, 0), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(map(0, 1), -std::numeric_limits<float>::infinity());
}

// The examples on features of writer-made model files: a 4 x 5 grid of
// entries 10 with offset -2 and scale 0.5 gives 60; an 8 x 10 grid reads 80
// entries and uses the constant 80.
TEST(ByteResponseMapTest, ExamplesOnWriterMadeModels) {
  struct Case {
    int32_t w, h;
    uint8_t entry;
    float offset, scale, response;
  };
  // The first window sums to 20 x 10 = 200, giving -2 x 20 + 0.5 x 200 = 60. The second sums to 80
  // x 3 = 240, giving -80 + 60 = -20.
  const Case cases[] = {{4, 5, 10, -2.0f, 0.5f, 60.0f},
                        {8, 10, 3, -1.0f, 0.25f, -80.0f + 0.25f * 240.0f}};
  for (const Case& c : cases) {
    testing::DetectionModelDescription description =
        testing::StockJobModel(8);
    testing::FeatureDescription& first = description.stages[0].features[0];
    // The last column and row are inclusive, hence one less than the width and height.
    first.table.x_last = c.w - 1;
    first.table.y_last = c.h - 1;
    // All fourteen entries are equal, so the response does not depend on the code that the sample
    // below happens to get.
    first.table.cells = {testing::ByteEntries(
        std::vector<uint8_t>(14, c.entry))};
    first.byte_to_float_offset = c.offset;
    first.byte_to_float_scale_factor = c.scale;
    testing::MemoryModelFileAccess access;
    const std::string name = "m";
    access.AddFile(access.ModelPath4("detection", "g", name),
                   testing::LayModelFile(description).bytes);
    DetectionModel model;
    // A failed read must end the test here, because the stages are indexed next.
    ASSERT_EQ(model.Read(access, "detection", "g", name), kNoError);
    TestTransform transform;
    transform.Set(2, 1, Rect{0, 0, 20, 20}, 0.25f);
    Matrix<float> map(Rect{0, 0, 3, 2});
    // The description's stage 0 is read back as stages[1]; the tree test likewise finds its stage
    // 1 at stages[2].
    model.stages[1].features[0]->ComputeResponseMap(transform, &map);
    for (int32_t y = 0; y < 2; ++y) {
      for (int32_t x = 0; x < 3; ++x) EXPECT_EQ(map(y, x), c.response);
    }
  }
}

// --- candidate evaluation -------------------------------------------------

// Method 0: one weighted, lit input against twelve thresholds; the entry
// of the code, dequantised, adds to the score.
TEST(ByteCandidateEvaluationTest, ThresholdCodes) {
  struct Case {
    const char* name;
    float sample, weight, first_half, second_half;
    int32_t center_x;  // 10: the second half under correction method 2
    int32_t code;
  };
  // The lit sample is weight x light x sample. In "weight times light" 2 x 2.5 x 1 = 5 equals t5,
  // so the bin is 6 and the code 7. Where the halves differ, the one that must not be used is 0,
  // which would turn the product into 0 and the code into 2.
  const Case cases[] = {
      {"equal to t3", 3.0f, 1.0f, 1.0f, 1.0f, 0, 5},
      {"below t0", -0.5f, 1.0f, 1.0f, 1.0f, 0, 1},
      {"above all", 20.0f, 1.0f, 1.0f, 1.0f, 0, 13},
      {"NaN", kNaN, 1.0f, 1.0f, 1.0f, 0, 13},
      {"weight times light", 1.0f, 2.0f, 2.5f, 0.0f, 0, 7},
      {"second half", 1.0f, 1.0f, 0.0f, 3.0f, 10, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeatureParts parts;
    parts.locations = {Location(2, 3, 1, 2)};
    parts.weights = {c.weight};
    parts.thresholds = {Ascending(12, 0.0f, 1.0f)};
    // Steps of 15 keep the largest entry, 13 x 15 = 195, within a byte while setting neighbouring
    // codes 7.5 apart in the score.
    for (int32_t code = 0; code <= 13; ++code) parts.entries.push_back(code * 15);
    parts.offset = -1.0f;
    parts.scale = 0.5f;
    parts.center_x = c.center_x;
    const ByteDetectionFeature feature = parts.Later(1, 2);
    TestTransform transform;
    // Everything but the one sample is 100, so a read from a wrong place would normally land in
    // the last bin.
    transform.Set(2, 2, Rect{0, 0, 10, 10}, 100.0f)(6, 8) = c.sample;
    // The same candidate appears twice to show that its score does not depend on its place in the
    // list. Both start from 1.5, which the feature must add to and not replace.
    CandidateList list = Candidates({{5, 5}, {5, 5}}, 2, 1.5f);
    const std::vector<LightingScales> lights =
        Lights(2, c.first_half, c.second_half);
    feature.EvaluateCandidates(8, lights.data(), transform, &list);
    // Candidate (5, 5) reads row 5 + 1, column 5 + 3.
    EXPECT_EQ(list.candidates()[0].score, 1.5f + (-1.0f + 0.5f * 15 * c.code));
    EXPECT_EQ(list.candidates()[1].score, list.candidates()[0].score);
  }
  // Entry 200 with offset -3 and scale 0.05 adds 7.
  FeatureParts parts;
  parts.locations = {Location(0, 0, 0, 2)};
  parts.thresholds = {Ascending(12, 0.0f, 1.0f)};
  // With all entries equal, the sample's code has no influence and the dequantisation alone is
  // checked: -3 + 0.05 x 200 = 7.
  parts.entries.assign(14, 200);
  parts.offset = -3.0f;
  parts.scale = 0.05f;
  TestTransform transform;
  transform.Set(2, 0, Rect{0, 0, 4, 4}, 0.5f);
  CandidateList list = Candidates({{1, 1}}, 2);
  const std::vector<LightingScales> lights = Lights(1);
  parts.Later().EvaluateCandidates(3, lights.data(), transform, &list);
  EXPECT_EQ(list.candidates()[0].score, 7.0f);
}

// Three inputs, stepped: step 2^(resolution - shift) by sampling and level.
TEST(ByteCandidateEvaluationTest, ThreeInputProjectionsAndTheirSteps) {
  struct Case {
    const char* name;
    int32_t sampling, resolution;
    int32_t levels[3];
    int32_t steps[3];
  };
  // At sampling 1 the step follows resolution and level: resolution 2 gives level 1 a step of 2
  // and level 2 a step of 1. At samplings 2 and 3 these cases expect 2 and 4 whatever the level.
  const Case cases[] = {
      {"sampling 1, resolution 2", 1, 2, {1, 2, 2}, {2, 1, 1}},
      {"sampling 1, resolution 1", 1, 1, {1, 1, 1}, {1, 1, 1}},
      {"sampling 2", 2, 2, {1, 2, 1}, {2, 2, 2}},
      {"sampling 3", 3, 2, {2, 1, 2}, {4, 4, 4}},
  };
  for (const Case& c : cases) {
    // Input k reads subband (level_k, band k) at offsets (k, 2k); the
    // sample at the stepped place is 10, every other one 0, so bin k is 4
    // exactly when the step is right.
    for (int32_t hit = 0; hit < 8; ++hit) {
      SCOPED_TRACE(::testing::Message() << c.name << ", hits " << hit);
      FeatureParts parts;
      parts.method = 1;
      TestTransform transform(c.sampling);
      const int32_t x = 3, y = 2;
      for (int32_t k = 0; k < 3; ++k) {
        parts.locations.push_back(Location(k, k, 2 * k, c.levels[k]));
        // A sample of 0 is below the first threshold and has bin 0, while 10 is below none and has
        // bin 4.
        parts.thresholds.push_back({1.0f, 2.0f, 3.0f, 4.0f});
        std::vector<float> projection(3, 0.0f);
        // A unit vector makes projection k equal to input k, so that each bin depends on one
        // sample.
        projection[k] = 1.0f;
        parts.projections.push_back(projection);
        Matrix<float>& m =
            transform.Set(c.levels[k], k, Rect{0, 0, 40, 40}, 0.0f);
        // The offset is added after the position is multiplied by the step. The farthest place,
        // row 12 and column 14, stays inside the 40 x 40 subband, so clamping plays no part.
        if ((hit >> k) & 1) m(2 * k + c.steps[k] * y, k + c.steps[k] * x) = 10;
      }
      for (int32_t code = 0; code <= 125; ++code) parts.entries.push_back(code);
      CandidateList list = Candidates({{x, y}}, c.resolution);
      const std::vector<LightingScales> lights = Lights(1);
      parts.Later().EvaluateCandidates(12, lights.data(), transform, &list);
      // Hits 5 means inputs 0 and 2, hence 1 + 4 + 100 = 105. No hits gives code 1.
      const int32_t code =
          1 + 4 * (hit & 1) + 5 * 4 * ((hit >> 1) & 1) + 25 * 4 * (hit >> 2);
      EXPECT_EQ(list.candidates()[0].score, static_cast<float>(code));
    }
  }
}

// Projection codes with an energy ring, one row per (n, inputs).
TEST(ByteCandidateEvaluationTest, RingCodes) {
  struct Case {
    int32_t n;
    const char* name;
    float first_three;  // x_0 .. x_2
    float rest;         // x_3 onward
    int32_t code;
  };
  // A[0] = 0..5, A[1] = A[2] = 0..3, ring {1, 4, 9}; projections pick
  // x_0, x_1, x_2. The middle row has x = (2.5, 0.5, 1.5, 1, 1, ...): bins
  // 3, 1, 2 and E = n - 3.
  const Case cases[] = {
      {6, "low", -10.0f, 0.0f, 1},
      {6, "high", 10.0f, 10.0f, 700},
      {6, "middle", 0.0f, 1.0f, 1 + 3 + 7 + 70 + 175 * 1},
      {7, "middle", 0.0f, 1.0f, 1 + 3 + 7 + 70 + 175 * 2},
      {12, "middle", 0.0f, 1.0f, 1 + 3 + 7 + 70 + 175 * 3},
      {14, "middle", 0.0f, 1.0f, 1 + 3 + 7 + 70 + 175 * 3},
      {14, "high", 10.0f, 10.0f, 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n << " " << c.name);
    FeatureParts parts;
    parts.method = 1;
    TestTransform transform;
    Matrix<float>& m = transform.Set(2, 0, Rect{0, 0, 30, 8}, 0.0f);
    for (int32_t k = 0; k < c.n; ++k) {
      parts.locations.push_back(Location(0, k, 0, 2));
      float x = k < 3 ? c.first_three : c.rest;
      // The row's name selects these inputs, so renaming a "middle" row would change what it
      // tests; its first_three is not used.
      if (std::string(c.name) == "middle" && k < 3) {
        x = k == 0 ? 2.5f : k == 1 ? 0.5f : 1.5f;
      }
      // Candidate (2, 1) reads row 1, and input k's column offset is k.
      m(1, 2 + k) = x;
    }
    parts.thresholds = {Ascending(6, 0.0f, 1.0f), Ascending(4, 0.0f, 1.0f),
                        Ascending(4, 0.0f, 1.0f), {1.0f, 4.0f, 9.0f}};
    for (int32_t j = 0; j < 3; ++j) {
      std::vector<float> projection(c.n, 0.0f);
      projection[j] = 1.0f;
      parts.projections.push_back(projection);
    }
    for (int32_t code = 0; code <= 700; ++code) {
      // Codes run past a byte, so an entry keeps the low eight bits and the expected score is
      // reduced the same way: code 700 reads 188 and code 256 reads 0.
      parts.entries.push_back(static_cast<uint8_t>(code & 255));
    }
    CandidateList list = Candidates({{2, 1}}, 1);
    const std::vector<LightingScales> lights = Lights(1);
    parts.Later().EvaluateCandidates(7, lights.data(), transform, &list);
    EXPECT_EQ(list.candidates()[0].score, static_cast<float>(c.code & 255));
  }
}

// Method 10: the tree's value of the gathered inputs, through the file
// reader's feature, equals EvaluateIntegerTreeN on the same inputs.
TEST(ByteCandidateEvaluationTest, TreeValuesEqualTheEvaluatorOnGatheredInputs) {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> value(-2.0f, 6.0f);
  // These are the input counts for which the comparison below has an evaluator to call.
  for (int32_t n : {8, 10, 16, 20}) {
    SCOPED_TRACE(n);
    testing::DetectionModelDescription description =
        testing::StockJobModel(8);
    testing::FeatureDescription tree =
        testing::IntegerTreeFeature(n, testing::BalancedTreeSpec(2, 4, true));
    std::vector<uint32_t> locations;
    std::vector<float> weights;
    for (int32_t k = 0; k < n; ++k) {
      // The different cycle lengths spread the inputs over three bands and mixed offsets, and the
      // weights differ for every k, so that inputs gathered in a wrong order would not go
      // unnoticed.
      locations.push_back(testing::PackLocation(k % 3, k % 5, k % 4, 2));
      weights.push_back(0.5f + 0.25f * k);
    }
    tree.local_indices = testing::LocationArray(locations);
    tree.magnitude_weights = testing::FloatArray(weights);
    tree.byte_to_float_offset = -2.0f;
    tree.byte_to_float_scale_factor = 0.0625f;
    description.stages[1].features = {tree};
    testing::MemoryModelFileAccess access;
    access.AddFile(access.ModelPath4("detection", "g", "m"),
                   testing::LayModelFile(description).bytes);
    DetectionModel model;
    ASSERT_EQ(model.Read(access, "detection", "g", "m"), kNoError);
    const DetectionFeature& feature = *model.stages[2].features[0];
    TestTransform transform;
    for (int32_t band = 0; band < 3; ++band) {
      Matrix<float>& m = transform.Set(2, band, Rect{0, 0, 12, 10});
      for (int32_t r = 0; r < 10; ++r) {
        for (int32_t c = 0; c < 12; ++c) m(r, c) = value(random);
      }
    }
    // More candidates than one batch of precodes holds, the last batch
    // short.
    CandidateList list = Candidates({{0, 0}, {3, 2}, {7, 5}, {11, 9}, {1, 4},
                                     {5, 1}, {9, 8}, {2, 7}, {6, 3}, {10, 0}},
                                    2, 0.5f);
    std::vector<LightingScales> lights;
    // Each candidate has its own light, so using a neighbour's would change the inputs. The second
    // half is 9 throughout and must stay unused.
    for (int32_t i = 0; i < 10; ++i) lights.push_back({0.75f + i, 9.0f});
    feature.EvaluateCandidates(8, lights.data(), transform, &list);
    // The cast is unchecked and holds because this stage was written with a tree feature. The
    // parameters come from the feature that was read, so both sides evaluate the same tree.
    const IntegerTreeParameters& block =
        static_cast<const IntegerTree7Quantizer&>(*feature.quantizer())
            .parameters();
    for (int32_t i = 0; i < 10; ++i) {
      const Candidate& candidate = list.candidates()[i];
      float inputs[20];
      for (int32_t k = 0; k < n; ++k) {
        const PackedLocalIndex& index = feature.local_indices()[k];
        const Matrix<float>& m = transform.At(2, index.subband());
        // Clamping at the last row and column is enough, as positions and offsets are not
        // negative. Candidate (11, 9) reads the corner sample for every offset.
        const int32_t row = std::min(candidate.y + index.row_offset(), 9);
        const int32_t column = std::min(candidate.x + index.column_offset(), 11);
        // Weight times light comes first, then the sample. Float products depend on their
        // grouping, and a last-bit difference could send the tree down another branch.
        inputs[k] = (weights[k] * lights[i].first_half) * m(row, column);
      }
      const uint8_t v = n == 8    ? EvaluateIntegerTree8(block, inputs)
                        : n == 10 ? EvaluateIntegerTree10(block, inputs)
                        : n == 16 ? EvaluateIntegerTree16(block, inputs)
                                  : EvaluateIntegerTree20(block, inputs);
      // The dequantised value is formed before it is added to the starting score of 0.5, because
      // the bits are compared.
      EXPECT_TRUE(SameBits(0.5f + (-2.0f + 0.0625f * v), candidate.score));
    }
  }
}

// Candidates near and past the subband's edges read the nearest sample,
// row and column clamped apart.
TEST(ByteCandidateEvaluationTest, SamplesPastTheSubbandAreClamped) {
  FeatureParts parts;
  parts.locations = {Location(1, 4, 2, 2)};
  // Thresholds halfway between integers keep the integer samples away from any tie.
  parts.thresholds = {Ascending(12, 0.5f, 1.0f)};
  for (int32_t code = 0; code <= 13; ++code) parts.entries.push_back(code);
  TestTransform transform;
  // Rows 1..3, columns 2..5, twelve distinct samples 0..11.
  Matrix<float>& m = transform.Set(2, 1, Rect{2, 1, 4, 3});
  for (int32_t r = 1; r <= 3; ++r) {
    for (int32_t c = 2; c <= 5; ++c) {
      m(r, c) = static_cast<float>((r - 1) + 3 * (c - 2));
    }
  }
  struct Case {
    int32_t x, y, row, column;
  };
  // Candidate (x, y) reads (y + 2, x + 4).
  const Case cases[] = {{0, 0, 2, 4}, {-9, -9, 1, 2}, {10, 1, 3, 5},
                        {0, 40, 3, 4}, {-1, -3, 1, 3}};
  for (const Case& c : cases) {
    CandidateList list = Candidates({{c.x, c.y}}, 2);
    const std::vector<LightingScales> lights = Lights(1);
    parts.Later().EvaluateCandidates(8, lights.data(), transform, &list);
    // Thresholds 0.5, 1.5, ...: an integer sample s has code s + 1.
    EXPECT_EQ(list.candidates()[0].score, m(c.row, c.column) + 1.0f)
        << c.x << ", " << c.y;
  }
}

// The dispatch's fatal lines, each decided before any candidate (the list
// is empty), on features built directly.
TEST(ByteCandidateEvaluationDeathTest, DispatchLines) {
  struct Case {
    const char* name;
    int32_t method, n, job;
    bool in_feature;
    int32_t sampling;
    std::string line;
  };
  // The source line is matched by a number pattern, so edits that move the fatal statements do not
  // break the test.
  const std::string file = "byte_detection_feature\\.cc:[0-9]+\\] ";
  const Case cases[] = {
      {"method 1, job 8, 5 inputs", 1, 5, 8, false, 1, file + ": size is 5"},
      {"method 1, job 2", 1, 3, 2, false, 1, file + ": job is 2"},
      {"method 10, 12 inputs", 10, 12, 8, false, 1, file + ": size is 12"},
      {"method 6", 6, 8, 8, false, 1, file + ": method is 6"},
      {"method 0 in feature", 0, 1, 8, true, 1,
       file + "Check failed: !is_log_likelihood_in_feature_"},
      {"method 1 in feature", 1, 6, 13, true, 1,
       file + "Check failed: !is_log_likelihood_in_feature_"},
      {"sampling 0", 1, 3, 8, false, 0,
       "wavelets\\.cc:[0-9]+\\] : sampling is 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Thresholds and entries stay empty, as the fatal line is expected before anything would read
    // them.
    FeatureParts parts;
    parts.method = c.method;
    for (int32_t k = 0; k < c.n; ++k) {
      parts.locations.push_back(Location(0, 0, 0, 2));
    }
    parts.in_feature = c.in_feature;
    const ByteDetectionFeature feature = parts.Later();
    const TestTransform transform(c.sampling);
    CandidateList list;
    // The statement runs in a child process, so its exit does not end the test program. The list
    // is empty, which is why no lights are passed.
    EXPECT_EXIT(feature.EvaluateCandidates(c.job, nullptr, transform, &list),
                ::testing::ExitedWithCode(1), c.line);
  }
}

}  // namespace
}  // namespace velmorra
