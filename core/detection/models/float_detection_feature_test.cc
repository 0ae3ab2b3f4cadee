/*
 * Checks the float feature from the codes up to the scores. Hand-made features and transforms are
 * evaluated with every kernel form this machine can run, and the results are compared with worked
 * values, with plain loops written here, or with the reference form. Where rounding or signed
 * zeros matter the comparison is of bits, not of values. Many tests use entries equal to their own
 * code, so that a score or a map value shows directly which code was produced. The random tests
 * use fixed seeds, so changing the order of the draws changes their data.
 */
#include "core/detection/models/float_detection_feature.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/detection/candidate_list.h"
#include "core/detection/models/float_code_kernels.h"
#include "core/quantization/integer_tree_common/integer_tree.h"
#include "core/quantization/integer_tree_common/integer_tree_kernels.h"
#include "gtest/gtest.h"
#include "testing/detection_feature_testing.h"
#include "testing/detection_model_writer.h"
#include "testing/integer_tree_writer.h"
#include "testing/same_bits.h"

namespace velmorra {
namespace {

using velmorra::testing::SameBits;
using testing::Ascending;
using testing::Candidates;
using testing::FillShapeTestTransform;
using testing::Lights;
using testing::Location;
using testing::SetShapeTestInputs;
using testing::TestTransform;
using testing::View;
using testing::ViewList;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
const Rect kWindow{0, 0, 40, 48};

// The arrays of a hand-made raw feature, owned here as a file's mapping
// would own them.
struct FeatureParts {
  int32_t method = 0;
  std::vector<PackedWaveletLocation> locations;
  // May be shorter than locations; Raw() pads it.
  std::vector<float> weights;
  // One list per quantised value; for ring codes a fourth list holds the ring thresholds.
  std::vector<std::vector<float>> thresholds;
  std::vector<std::vector<float>> projections;
  // Method 6.
  std::vector<FloatIntegerTreeNode> tree;
  bool standardize = false;
  // Mean and scale take effect only with the standardize flag set.
  std::vector<float> mean;
  std::vector<float> scale;
  Matrix<float> matrix;
  // Every cell's entries, codes entry_first onward.
  std::vector<float> entries;
  // The code that entries[0] belongs to.
  int32_t entry_first = 0;
  int32_t center_x = 0;
  RawDetectionFeature raw;

  // The location and tree arrays are handed over as pointers without an owner, so this object must
  // outlive the features made from it, and those vectors must not grow afterwards. Each call fills
  // raw anew from the current parts.
  const RawDetectionFeature& Raw() {
    // The padding is 0.5 and not 1, because a first weight of exactly 1 would turn a three-input
    // method 1 feature into the raw-sample variant.
    if (weights.size() < locations.size()) {
      weights.resize(locations.size(), 0.5f);
    }
    raw.quantization_method_ = method;
    raw.magnitude_weights = View(weights);
    raw.local_indices = SharedArray<PackedWaveletLocation>(
        locations.data(), locations.size(), SharedPtr<void>());
    // Both methods get the same lists; the method number decides which block the feature reads.
    raw.method0_parameters.thresholds = ViewList(thresholds);
    raw.method1_parameters.thresholds = ViewList(thresholds);
    raw.method1_parameters.projections = ViewList(projections);
    raw.method6_parameters.tree = SharedArray<FloatIntegerTreeNode>(
        tree.data(), tree.size(), SharedPtr<void>());
    raw.method6_parameters.standardize = standardize;
    raw.method6_parameters.mean = View(mean);
    raw.method6_parameters.scale = View(scale);
    raw.method6_parameters.projection = matrix;
    raw.wavelet_center_offset_x = center_x;
    return raw;
  }
  // Every cell points at the one entries vector of this object, so the table is usable only while
  // that vector lives unchanged. Tests that need different cells overwrite the pointers
  // afterwards.
  FloatLogLikelihoodTable Table(const Rect& cells) const {
    FloatLogLikelihoodTable table;
    table.cells.Allocate(cells);
    for (int32_t y = cells.y; y < cells.y + cells.height; ++y) {
      for (int32_t x = cells.x; x < cells.x + cells.width; ++x) {
        FloatLogLikelihoodCell& cell = table.cells(y, x);
        cell.count = static_cast<int64_t>(entries.size());
        cell.data = entries.data();
        cell.entry_first = entry_first;
        // Inclusive: 126 entries from code 0 end at code 125.
        cell.entry_last =
            entry_first + static_cast<int32_t>(entries.size()) - 1;
      }
    }
    return table;
  }
  // A later-stage feature: the table's one cell (0, 0).
  FloatDetectionFeature Later(int32_t sampling = 1,
                              int32_t correction_method = 0) {
    return FloatDetectionFeature(Raw(), Table(Rect{0, 0, 1, 1}), 0, 0,
                                 sampling, kWindow, correction_method);
  }
};

// Entries code c = c, codes 0 .. last: a score shows the code.
std::vector<float> CodeEntries(int32_t last) {
  std::vector<float> entries;
  // Small whole numbers are exact in float, so tests can compare scores with ==. Code 0 gets an
  // entry too, which keeps index and code equal although the codes start at 1.
  for (int32_t c = 0; c <= last; ++c) entries.push_back(static_cast<float>(c));
  return entries;
}

// --- response map ---------------------------------------------------------

// The response of one window by the definition: each code cell quantised
// on its own from the nearest sample, its cell's float entry added into a
// sum from 0.0f, row by row, left to right.
float NaiveResponse(const FloatDetectionFeature& feature,
                    const WaveletTransform& transform,
                    const std::vector<std::vector<float>>& thresholds,
                    int32_t y, int32_t x) {
  const Rect& bounds = feature.llt_bounds();
  float sum = 0.0f;
  for (int32_t r = 0; r < bounds.height; ++r) {
    for (int32_t c = 0; c < bounds.width; ++c) {
      // Float addition is not associative, so this order of cells has to be the kernels' order for
      // the comparison of bits to hold.
      sum += feature.table_grid()(r, c).at(
          testing::NaiveCellCode(feature, transform, thresholds, y + r, x + c));
    }
  }
  return sum;
}

// Every shape, one and three inputs (levels 1 and 2, steps 2 and 1), over
// random subbands and random entries of every sign (signed zeros among
// them), different in every cell; the map's ranges reach past the subbands
// on every side (clamped cells). Every form equals the per-window loop bit
// for bit.
TEST(FloatResponseMapTest, EveryShapeAndFormMatchesAPerWindowLoop) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-3.0f, 3.0f);
  for (int32_t n : {1, 3}) {
    for (int32_t w = 4; w <= 8; ++w) {
      for (int32_t h = 5; h <= 10; ++h) {
        SCOPED_TRACE(::testing::Message() << n << " inputs, " << w << "x" << h);
        FeatureParts parts;
        // One input goes with the twelve-threshold quantiser, three with the projection
        // quantiser's map form of four thresholds each.
        parts.method = n == 1 ? 0 : 1;
        SetShapeTestInputs(n, &parts.locations, &parts.thresholds);
        // One run of entries per cell: cell (r, c) of the grid points at
        // its own 126 entries.
        std::vector<std::vector<float>> cell_entries(w * h);
        for (auto& entries : cell_entries) {
          for (int32_t c = 0; c <= 125; ++c) {
            const int32_t kind = static_cast<int32_t>(random() % 16);
            // One draw in sixteen gives -0.0 and one 0.0; the rest spread over about -3000 to
            // 3000. With values of such different size a changed order of additions is likely to
            // show in the last bits.
            entries.push_back(kind == 0 ? -0.0f
                              : kind == 1 ? 0.0f
                                          : value(random) * 1000.0f);
          }
        }
        // parts.entries is still empty, so Table yields cells with count 0 and last code -1; the
        // loop below gives each cell its own run instead.
        FloatLogLikelihoodTable table = parts.Table(Rect{0, 0, w, h});
        for (int32_t r = 0; r < h; ++r) {
          for (int32_t c = 0; c < w; ++c) {
            FloatLogLikelihoodCell& cell = table.cells(r, c);
            cell.data = cell_entries[r * w + c].data();
            cell.count = 126;
            cell.entry_first = 0;
            cell.entry_last = 125;
          }
        }
        const FloatDetectionFeature feature(parts.Raw(), table, 1, kWindow, 0);
        TestTransform transform;
        FillShapeTestTransform(parts.thresholds[0][1], &random, &value,
                               &transform);
        // Columns -3 to 36 and rows -2 to 22. The expected map is computed once per shape and then
        // serves all forms.
        Matrix<float> want(Rect{-3, -2, 40, 25});
        for (int32_t y = want.row_first(); y <= want.row_last(); ++y) {
          for (int32_t x = want.col_first(); x <= want.col_last(); ++x) {
            want(y, x) =
                NaiveResponse(feature, transform, parts.thresholds, y, x);
          }
        }
        for (const float_response_map::FloatResponseMapKernels* form :
             float_response_map::FloatResponseMapKernelsRunnableHere()) {
          SCOPED_TRACE(form->name);
          // A new map for each form, so that values written by the previous one cannot stand in
          // for missing writes.
          Matrix<float> map(want.rect());
          feature.ComputeResponseMapWith(*form, transform, &map);
          EXPECT_TRUE(SameBits(want, map));
        }
      }
    }
  }
}

// Entries of -0.5 everywhere: -0.5 x rows x columns whatever the samples
// (20 and 80 entries); codes at thresholds, NaN and the ends as the byte
// map gives them.
TEST(FloatResponseMapTest, ExamplesAndCodes) {
  struct Case {
    const char* name;
    int32_t w, h;
    // The number of samples also picks the method: one sample means method 0, three mean method 1.
    std::vector<float> samples;  // per input, everywhere
    bool constant;               // entries -0.5, else entry c = c
    float response;
  };
  // A 4 x 5 window adds 20 entries. The sample 0 equals t0 and is not below it, so its code is 2
  // and the response 40. Three inputs give 1 + b0 + 5 x b1 + 25 x b2; NaN falls in the last bin,
  // 4, so (-5, NaN, -5) gives 1 + 5 x 4 = 21 and the response 420.
  const Case cases[] = {
      {"4 x 5 of -0.5", 4, 5, {0.3f}, true, -10.0f},
      {"8 x 10 of -0.5", 8, 10, {-7.0f, kNaN, 2.0f}, true, -40.0f},
      {"equal to t0", 4, 5, {0.0f}, false, 20.0f * 2},
      {"NaN", 4, 5, {kNaN}, false, 20.0f * 13},
      {"three below", 4, 5, {-5.0f, -5.0f, -5.0f}, false, 20.0f * 1},
      {"three at the last", 4, 5, {3.0f, 7.0f, 11.0f}, false, 20.0f * 125},
      {"three NaN in the second", 4, 5, {-5.0f, kNaN, -5.0f}, false,
       20.0f * (1 + 5 * 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t n = static_cast<int32_t>(c.samples.size());
    FeatureParts parts;
    parts.method = n == 1 ? 0 : 1;
    TestTransform transform;
    for (int32_t k = 0; k < n; ++k) {
      parts.locations.push_back(Location(k, 0, 0, 2));
      transform.Set(2, k, Rect{0, 0, 16, 16}, c.samples[k]);
    }
    if (n == 1) {
      parts.thresholds = {Ascending(12, 0.0f, 1.0f)};
    } else {
      for (int32_t k = 0; k < 3; ++k) {
        // Input k gets 4k to 4k + 3, so 3, 7 and 11 each equal the last threshold of their own
        // input. All bins are then 4, and the code is 1 + 4 + 20 + 100 = 125. Mixed-up threshold
        // lists would change it.
        parts.thresholds.push_back(Ascending(4, 4.0f * k, 1.0f));
      }
    }
    parts.entries =
        c.constant ? std::vector<float>(126, -0.5f) : CodeEntries(125);
    const FloatDetectionFeature feature(
        parts.Raw(), parts.Table(Rect{0, 0, c.w, c.h}), 1, kWindow, 0);
    for (const float_response_map::FloatResponseMapKernels* form :
         float_response_map::FloatResponseMapKernelsRunnableHere()) {
      SCOPED_TRACE(form->name);
      Matrix<float> map(Rect{0, 0, 3, 2});
      feature.ComputeResponseMapWith(*form, transform, &map);
      for (int32_t y = 0; y < 2; ++y) {
        // Exact equality is fair here: multiples of 0.5 and small whole numbers add without
        // rounding.
        for (int32_t x = 0; x < 3; ++x) EXPECT_EQ(map(y, x), c.response);
      }
    }
  }
}

TEST(FloatResponseMapTest, AnEmptyRangeWritesNothing) {
  FeatureParts parts;
  parts.locations = {Location(0, 0, 0, 2)};
  parts.thresholds = {Ascending(12, 0.0f, 1.0f)};
  // Fourteen entries cover codes 0 to 13, all that twelve thresholds can produce.
  parts.entries.assign(14, 1.0f);
  const FloatDetectionFeature feature(parts.Raw(),
                                      parts.Table(Rect{0, 0, 4, 5}), 1,
                                      kWindow, 0);
  // With no subbands a non-empty range would be filled with -infinity, so this also shows that the
  // empty range is handled first.
  const TestTransform transform;  // no subbands at all
  Matrix<float> storage(Rect{0, 0, 3, 3});
  for (int32_t r = 0; r < 3; ++r) {
    for (int32_t c = 0; c < 3; ++c) storage(r, c) = 5.0f;
  }
  for (const Rect& range : {Rect{0, 0, 0, 3}, Rect{0, 0, 3, 0}}) {
    Matrix<float> map;
    // The map is a view into storage, so a stray write would replace one of the fives checked
    // below.
    map.RegionView(storage, range);
    feature.ComputeResponseMap(transform, &map);
  }
  for (int32_t r = 0; r < 3; ++r) {
    for (int32_t c = 0; c < 3; ++c) EXPECT_EQ(storage(r, c), 5.0f);
  }
  // A subband without samples scores no window, as in byte models.
  Matrix<float> map(Rect{0, 0, 2, 1});
  feature.ComputeResponseMap(transform, &map);
  EXPECT_EQ(map(0, 0), -kInf);
  EXPECT_EQ(map(0, 1), -kInf);
}

// --- codes -----------------------------------------------------------------

int32_t RunProjectionCode(const float_codes::FloatCodeKernels& form,
                          int32_t n, bool counted,
                          const float_codes::ProjectionParameters& p,
                          const float* x) {
  // The counted flag matters for three inputs only; other sizes ignore it and must be ones that
  // RingCodeIndex knows, since its result is used as an index unchecked.
  if (n == 3) {
    return counted ? form.counted_projection_code3(p, x)
                   : form.projection_code3(p, x);
  }
  return form.ring_codes[float_codes::RingCodeIndex(n)](p, x);
}

// Hand-computed projection codes. The projections pick x_0, x_1 and x_2
// (so d_j = x_j) and E = the sum of the squares of x_3 onward.
TEST(FloatCodesTest, ProjectionCodes) {
  struct Case {
    const char* name;
    int32_t n;
    bool counted;  // the unweighted variant's bins
    std::vector<float> x;
    // Six thresholds each for the ring sizes, four each for three inputs.
    std::vector<std::vector<float>> a;  // A[0..2]
    // May be empty, which leaves a single ring bin.
    std::vector<float> ring;
    int32_t code;
  };
  const std::vector<float> six = Ascending(6, 0.0f, 1.0f);
  const std::vector<float> four = Ascending(4, 0.0f, 1.0f);
  // Ring sizes give 1 + b0 + 7 x b1 + 49 x b2 + 343 x ring bin. In the second case 5, 5 and 9 fall
  // in bin 6, and E = 4 + 4 + 4 = 12 lies above both ring thresholds, so the code is 1 + 6 + 42 +
  // 294 + 686 = 1029. Ring thresholds are taken in list order: E = 4 against (0, 5, 3) stops at 5
  // and gives bin 1. A NaN energy against two thresholds is expected in ring bin 1, not in the
  // last bin.
  const Case cases[] = {
      {"6: all below, E below r0", 6, false, {-1, -1, -1, 0, 0, 0},
       {six, six, six}, {1.0f}, 1},
      {"6: all at the last, E above both", 6, false, {5, 5, 9, 2, 2, 2},
       {six, six, six}, {1.0f, 4.0f}, 1 + 6 + 42 + 294 + 686},
      {"one ring threshold, E at it", 6, false, {-1, -1, -1, 1, 0, 0},
       {six, six, six}, {1.0f}, 1 + 343},
      {"r = (0, 5, 3), E = 4", 7, false, {-1, -1, -1, 2, 0, 0, 0},
       {six, six, six}, {0.0f, 5.0f, 3.0f}, 1 + 343 * 1},
      {"r = (0, 5, 3), E = 6", 12, false,
       {-1, -1, -1, 2, 1, 1, 0, 0, 0, 0, 0, 0}, {six, six, six},
       {0.0f, 5.0f, 3.0f}, 1 + 343 * 3},
      {"no ring array", 14, false,
       {2.5f, 0.5f, 1.5f, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}, {six, six, six},
       {}, 1 + 3 + 7 * 1 + 49 * 2},
      {"3: bins 1, 2, 3", 3, false, {0.5f, 1.5f, 2.5f}, {four, four, four},
       {}, 1 + 1 + 5 * 2 + 25 * 3},
      // 0 x NaN is NaN: a NaN input makes every projection NaN.
      {"3: NaN in the last bin", 3, false, {kNaN, -1, -1}, {four, four, four},
       {}, 125},
      {"variant: NaN in bin 0", 3, true, {kNaN, 3, -1}, {four, four, four},
       {}, 1},
      {"6: NaN projections in the last bins, NaN energy", 6, false,
       {kNaN, 0, 0, 0, 0, 0}, {six, six, six}, {1.0f, 4.0f},
       1 + 6 + 42 + 294 + 343 * 1},
      {"3: unordered thresholds, first below", 3, false, {1.5f, 0, 0},
       {{3, 1, 2, 0}, four, four}, {}, 1 + 0 + 5 * 1 + 25 * 1},
      {"variant: unordered thresholds, counted", 3, true, {1.5f, 0, 0},
       {{3, 1, 2, 0}, four, four}, {}, 1 + 2 + 5 * 1 + 25 * 1},
  };
  int32_t form_count = 0;
  const float_codes::FloatCodeKernels* const* forms =
      float_codes::FloatCodeKernelsRunnableHere(&form_count);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(static_cast<int32_t>(c.x.size()), c.n);
    std::vector<std::vector<float>> thresholds = c.a;
    // The ring thresholds always travel as the fourth list, even when empty.
    thresholds.push_back(c.ring);
    std::vector<std::vector<float>> projections(3,
                                                std::vector<float>(c.n, 0.0f));
    // Row j picks x_j alone, but still multiplies the other inputs by zero, and that is how one
    // NaN spreads to all three projections.
    for (int32_t j = 0; j < 3; ++j) projections[j][j] = 1.0f;
    Method1QuantizerParameters block;
    block.thresholds = ViewList(thresholds);
    block.projections = ViewList(projections);
    float_codes::ProjectionParameters p;
    float_codes::PrepareProjectionParameters(block, c.n, &p);
    for (int32_t f = 0; f < form_count; ++f) {
      SCOPED_TRACE(forms[f]->name);
      EXPECT_EQ(RunProjectionCode(*forms[f], c.n, c.counted, p, c.x.data()),
                c.code);
    }
  }
}

// The ranking of the ranked tree codes (shared with the integer trees):
// categories j or j + n by rank, magnitudes |y_j|, in both forms.
TEST(FloatCodesTest, Ranking) {
  struct Case {
    const char* name;
    std::vector<float> x;
    std::vector<uint8_t> categories;
    std::vector<float> magnitudes;
  };
  // In the first case -5 has the largest magnitude; it is input 1 and negative, so its category is
  // 1 + 8 = 9. Then comes 4, input 7 and positive, category 7. In the ties case the two threes
  // come first, input 2 as 2 and input 5 as 5 + 8 = 13.
  const Case cases[] = {
      {"the n = 8 example", {3, -5, 1, 0.5f, 0.25f, 0.125f, 2, 4},
       {9, 7, 0, 6, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 0.5f, 0.25f, 0.125f}},
      // Sums from 0.0f never end at -0.0; a -0.0 input gives category j.
      {"-0.0 input", {-0.0f, -1, 0, 0, 0, 0, 0, 0},
       {9, 0, 2, 3, 4, 5, 6, 7}, {1, 0, 0, 0, 0, 0, 0, 0}},
      {"all zero", {0, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7},
       {0, 0, 0, 0, 0, 0, 0, 0}},
      {"ties by ascending index", {2, -2, 3, 2, 1, -3, -2, 1},
       {2, 13, 0, 9, 3, 14, 4, 7}, {3, 3, 2, 2, 2, 2, 1, 1}},
  };
  // Identity matrix, flag clear: the mean and scale are never read.
  Matrix<float> identity(Rect{0, 0, 8, 8});
  for (int32_t j = 0; j < 8; ++j) {
    for (int32_t k = 0; k < 8; ++k) identity(j, k) = j == k ? 1.0f : 0.0f;
  }
  integer_tree_kernels::RankingInputs ranking;
  ranking.transform = &identity;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both forms are held to the same table, so neither serves as the other's reference.
    for (auto rank : {integer_tree_kernels::RankReference,
                      integer_tree_kernels::RankLanes4}) {
      uint8_t categories[8];
      float magnitudes[8];
      rank(ranking, c.x.data(), 8, categories, magnitudes);
      EXPECT_EQ(std::vector<uint8_t>(categories, categories + 8),
                c.categories);
      for (int32_t r = 0; r < 8; ++r) {
        // Bits are compared because -0.0 == 0.0 would hide a sign left on a zero magnitude.
        EXPECT_TRUE(SameBits(magnitudes[r], std::fabs(c.magnitudes[r])))
            << r;
      }
    }
  }
}

// A tree over three ranks: the category at rank 0, then the magnitude at
// rank 1 against `threshold`, then below it the category at rank 2.
std::vector<FloatIntegerTreeNode> ThreeRankTree(int32_t n, float threshold) {
  // Codes run from 1 and each one is used once, so a wrong turn in the walk shows as a different
  // code. For n = 8 there are 16 first categories with 6 leaves and 2 further codes each, 128
  // codes in all.
  uint16_t code = 1;
  std::vector<testing::FloatTreeSpec> first;
  for (int32_t a = 0; a < 2 * n; ++a) {
    std::vector<testing::FloatTreeSpec> third;
    // Only every third category gets a leaf of its own at the last rank, so walks also meet
    // categories that are absent there.
    for (int32_t b = 0; b < 2 * n; b += 3) {
      third.push_back(testing::FloatLeafSpec(b, code++));
    }
    const uint16_t below = code++;
    const uint16_t above = code++;
    first.push_back(testing::FloatThresholdSpec(
        a, 1, threshold, testing::FloatCategoricalSpec(0, 2, below, third),
        testing::FloatLeafSpec(0, above)));
  }
  return testing::LayOutFloatIntegerTree(
      testing::FloatCategoricalSpec(0, 0, 0, first));
}

// Random projections, standardisation and inputs (NaN, infinities and
// signed zeros among them): the ranked tree code of every form equals the
// tree's walk on arrays ranked here with std::stable_sort.
TEST(FloatCodesTest, RankedCodesEqualTheWalkOnStableSortedArrays) {
  // Matrices, means, scales and inputs all come from this one generator.
  std::mt19937 random(11);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  const float specials[] = {kNaN, kInf, -kInf, 0.0f, -0.0f};
  int32_t form_count = 0;
  const float_codes::FloatCodeKernels* const* forms =
      float_codes::FloatCodeKernelsRunnableHere(&form_count);
  for (int32_t n : {8, 10, 16, 20}) {
    for (bool standardize : {false, true}) {
      SCOPED_TRACE(::testing::Message() << n << " inputs, flag "
                                        << standardize);
      Matrix<float> matrix(Rect{0, 0, n, n});
      for (int32_t j = 0; j < n; ++j) {
        for (int32_t k = 0; k < n; ++k) matrix(j, k) = value(random);
      }
      std::vector<float> mean(n);
      std::vector<float> scale(n);
      for (int32_t k = 0; k < n; ++k) {
        mean[k] = value(random);
        // Stays between 0.5 and 1.5, so standardising never wipes out or flips an input.
        scale[k] = 1.0f + value(random) * 0.25f;
      }
      const std::vector<FloatIntegerTreeNode> tree = ThreeRankTree(n, 1.5f);
      Method6QuantizerParameters block;
      block.standardize = standardize;
      block.mean = View(mean);
      block.scale = View(scale);
      block.projection = matrix;
      // The cast only satisfies the array's non-const pointer. The array has no owner, so the tree
      // vector has to stay in place until the trials are over.
      block.tree = SharedArray<FloatIntegerTreeNode>(
          const_cast<FloatIntegerTreeNode*>(tree.data()), tree.size(),
          SharedPtr<void>());
      // Checked first and with ASSERT, so that a later mismatch points at the codes and not at a
      // malformed tree.
      ASSERT_TRUE(ValidateFloatIntegerTree(block.tree, n, nullptr));
      const float_codes::RankedParameters p =
          float_codes::PrepareRankedParameters(block);
      for (int32_t trial = 0; trial < 300; ++trial) {
        std::vector<float> x(n);
        for (int32_t k = 0; k < n; ++k) {
          // One input in eight is special. With 8 inputs about a third of the trials, (7/8)^8 =
          // 0.34, hold none, so ordinary rankings are covered as well as those with NaN or
          // infinities.
          x[k] = random() % 8 == 0 ? specials[random() % 5] : value(random);
        }
        // The plain algorithm.
        std::vector<float> standardised(n);
        for (int32_t k = 0; k < n; ++k) {
          // Subtract first, then scale; the rearranged form x * scale - mean * scale would round
          // differently.
          standardised[k] =
              standardize ? (x[k] - mean[k]) * scale[k] : x[k];
        }
        std::vector<float> y(n);
        for (int32_t j = 0; j < n; ++j) {
          // Starting from 0.0f and adding in ascending k fixes the rounding. A changed last bit
          // could alter the ranking or the threshold test, and with it the code.
          float sum = 0.0f;
          for (int32_t k = 0; k < n; ++k) sum += matrix(j, k) * standardised[k];
          y[j] = sum;
        }
        const uint16_t want = testing::StableSortedTreeCode(y, tree.data());
        for (int32_t f = 0; f < form_count; ++f) {
          EXPECT_EQ(forms[f]->ranked_codes[float_codes::RankedCodeIndex(n)](
                        p, x.data()),
                    want)
              << forms[f]->name << ", trial " << trial;
        }
      }
    }
  }
}

// Every projection code of every form on random inputs with NaN,
// infinities and signed zeros: the same codes as the reference.
TEST(FloatCodesTest, FormsGiveTheReferenceCodes) {
  std::mt19937 random(13);
  std::uniform_real_distribution<float> value(-3.0f, 3.0f);
  const float specials[] = {kNaN, kInf, -kInf, 0.0f, -0.0f};
  int32_t form_count = 0;
  const float_codes::FloatCodeKernels* const* forms =
      float_codes::FloatCodeKernelsRunnableHere(&form_count);
  // This test shows agreement between the forms only; that the codes themselves are right rests on
  // the worked cases of ProjectionCodes.
  const float_codes::FloatCodeKernels& reference =
      float_codes::FloatCodeKernelsReference();
  for (int32_t n : {3, 6, 7, 12, 14}) {
    SCOPED_TRACE(n);
    std::vector<std::vector<float>> thresholds;
    for (int32_t j = 0; j < 3; ++j) {
      // Six per projection is what the ring codes need; the three-input codes have five bins and
      // need only four.
      std::vector<float> t(6);
      for (float& v : t) v = value(random);
      std::sort(t.begin(), t.end());
      thresholds.push_back(t);
    }
    // Four ring thresholds make five ring bins, so ring codes here can reach 343 x 5 = 1715.
    thresholds.push_back({0.5f, 2.0f, 4.0f, 8.0f});
    std::vector<std::vector<float>> projections(3, std::vector<float>(n));
    for (auto& b : projections) {
      for (float& v : b) v = value(random) * 0.5f;
    }
    Method1QuantizerParameters block;
    block.thresholds = ViewList(thresholds);
    block.projections = ViewList(projections);
    float_codes::ProjectionParameters p;
    float_codes::PrepareProjectionParameters(block, n, &p);
    for (int32_t trial = 0; trial < 2000; ++trial) {
      std::vector<float> x(n);
      for (int32_t k = 0; k < n; ++k) {
        x[k] = random() % 10 == 0 ? specials[random() % 5] : value(random);
      }
      for (bool counted : {false, true}) {
        // Sizes other than three have no counted form, and running them again with the flag set
        // would only repeat the same comparison.
        if (counted && n != 3) continue;
        const int32_t want = RunProjectionCode(reference, n, counted, p, x.data());
        for (int32_t f = 0; f < form_count; ++f) {
          EXPECT_EQ(RunProjectionCode(*forms[f], n, counted, p, x.data()), want)
              << forms[f]->name << ", trial " << trial;
        }
      }
    }
  }
}

// --- candidate evaluation -------------------------------------------------

// Method 0: one weighted, lit input against twelve thresholds; the entry
// of the code adds to the score.
TEST(FloatCandidateEvaluationTest, ThresholdCodes) {
  struct Case {
    const char* name;
    float sample, weight, first_half, second_half;
    // Decides which half's light applies when the correction method is 2.
    int32_t center_x;  // 10: the second half under correction method 2
    int32_t code;
  };
  // For the weighted case the input is 1 x 2 x 2.5 = 5, first below t6 = 6, so the code is 7. In
  // the last case only the second half's light of 3 gives input 3 and code 5; the first half's
  // light of 0 would give code 2.
  const Case cases[] = {
      {"equal to t3", 3.0f, 1.0f, 1.0f, 1.0f, 0, 5},
      {"below t0", -0.5f, 1.0f, 1.0f, 1.0f, 0, 1},
      {"NaN", kNaN, 1.0f, 1.0f, 1.0f, 0, 13},
      {"weight times light", 1.0f, 2.0f, 2.5f, 0.0f, 0, 7},
      {"second half", 1.0f, 1.0f, 0.0f, 3.0f, 10, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeatureParts parts;
    // Band 2, column offset 3, row offset 1, level 2.
    parts.locations = {Location(2, 3, 1, 2)};
    parts.weights = {c.weight};
    parts.thresholds = {Ascending(12, 0.0f, 1.0f)};
    parts.entries = CodeEntries(13);
    parts.center_x = c.center_x;
    const FloatDetectionFeature feature = parts.Later(1, 2);
    TestTransform transform;
    // All other samples are 100, which lands in the last bin, so a wrong position shows up as code
    // 13. The NaN case expects 13 anyway and cannot tell the two apart.
    transform.Set(2, 2, Rect{0, 0, 10, 10}, 100.0f)(6, 8) = c.sample;
    // Two equal candidates, so the loop has to go past the first one and treat the second alike.
    // The start score of 1.5 shows that the entry is added, not stored.
    CandidateList list = Candidates({{5, 5}, {5, 5}}, 2, 1.5f);
    const std::vector<LightingScales> lights =
        Lights(2, c.first_half, c.second_half);
    feature.EvaluateCandidates(9, lights.data(), transform, &list);
    // Candidate (5, 5) reads row 5 + 1, column 5 + 3.
    EXPECT_EQ(list.candidates()[0].score, 1.5f + c.code);
    EXPECT_EQ(list.candidates()[1].score, list.candidates()[0].score);
  }
}

// Method 1, three inputs: the strided rule, one step 2^(sampling - 3 +
// resolution) for every input, for every pair the cascade can give; where
// the step is 1 the inputs lie where the direct rule puts them. The
// unweighted variant (first weight 1) steps each input by its level and
// counts its bins.
TEST(FloatCandidateEvaluationTest, ThreeInputStepsAndTheVariant) {
  struct Case {
    const char* name;
    bool variant;
    int32_t sampling, resolution;
    int32_t levels[3];
    // The step expected for each input, written out by hand.
    int32_t steps[3];
  };
  // Sampling 3 at resolution 1 gives exponent 3 - 3 + 1 = 1, so all inputs step by 2 whatever
  // their levels. In the first variant row the steps differ by level: 2 for level 1, and 1 for
  // level 2.
  const Case cases[] = {
      {"sampling 1, resolution 2", false, 1, 2, {1, 2, 2}, {1, 1, 1}},
      {"sampling 2, resolution 1", false, 2, 1, {1, 2, 1}, {1, 1, 1}},
      {"sampling 3, resolution 0", false, 3, 0, {2, 2, 1}, {1, 1, 1}},
      {"sampling 2, resolution 2", false, 2, 2, {1, 2, 2}, {2, 2, 2}},
      {"sampling 3, resolution 1", false, 3, 1, {2, 1, 2}, {2, 2, 2}},
      {"sampling 3, resolution 2", false, 3, 2, {2, 1, 2}, {4, 4, 4}},
      {"variant, sampling 1, resolution 2", true, 1, 2, {1, 2, 2}, {2, 1, 1}},
      {"variant, sampling 2, resolution 2", true, 2, 2, {1, 2, 1}, {2, 2, 2}},
      {"variant, sampling 3, resolution 2", true, 3, 2, {2, 1, 2}, {4, 4, 4}},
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
      // Different and non-zero, so swapped coordinates or a wrong step reach another sample.
      const int32_t x = 3, y = 2;
      for (int32_t k = 0; k < 3; ++k) {
        parts.locations.push_back(Location(k, k, 2 * k, c.levels[k]));
        // The weights keep 10 above the last threshold.
        parts.weights.push_back(c.variant && k == 0 ? 1.0f : 0.75f);
        parts.thresholds.push_back({1.0f, 2.0f, 3.0f, 4.0f});
        std::vector<float> projection(3, 0.0f);
        projection[k] = 1.0f;
        parts.projections.push_back(projection);
        Matrix<float>& m =
            transform.Set(c.levels[k], k, Rect{0, 0, 40, 40}, 0.0f);
        // Bit k of hit decides whether input k finds its 10. With step 4, input 2 has it at row 4
        // + 8 = 12 and column 2 + 12 = 14, well inside the 40 x 40 subband.
        if ((hit >> k) & 1) m(2 * k + c.steps[k] * y, k + c.steps[k] * x) = 10;
      }
      parts.entries = CodeEntries(125);
      CandidateList list = Candidates({{x, y}}, c.resolution);
      const std::vector<LightingScales> lights = Lights(1);
      parts.Later().EvaluateCandidates(2, lights.data(), transform, &list);
      // Each hit contributes bin 4 in its own place of the base-5 code. For hit = 5, inputs 0 and
      // 2 are hit and the code is 1 + 4 + 100 = 105.
      const int32_t code =
          1 + 4 * (hit & 1) + 5 * 4 * ((hit >> 1) & 1) + 25 * 4 * (hit >> 2);
      EXPECT_EQ(list.candidates()[0].score, static_cast<float>(code));
    }
  }
}

// The ring codes and the ranked codes through the feature: gathered with
// their rules, weighted, lit; each form adds the reference's entries.
TEST(FloatCandidateEvaluationTest, EveryFormAddsTheReferenceEntries) {
  std::mt19937 random(17);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  struct Case {
    int32_t method, n;
  };
  // Covers every input count that the dispatch has a case for, and the single-input threshold
  // code.
  const Case cases[] = {{1, 3},  {1, 6},  {1, 7},  {1, 12}, {1, 14},
                        {6, 8},  {6, 10}, {6, 16}, {6, 20}, {0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "method " << c.method << ", "
                                      << c.n << " inputs");
    FeatureParts parts;
    parts.method = c.method;
    TestTransform transform(2);
    for (int32_t band = 0; band < 3; ++band) {
      Matrix<float>& m = transform.Set(2, band, Rect{0, 0, 30, 24});
      for (int32_t r = 0; r < 24; ++r) {
        for (int32_t col = 0; col < 30; ++col) {
          m(r, col) = random() % 20 == 0 ? -0.0f : value(random);
        }
      }
    }
    for (int32_t k = 0; k < c.n; ++k) {
      parts.locations.push_back(Location(k % 3, k % 5, k % 4, 2));
      // The first weight is 0.5, so three inputs take the weighted path. Input 4 gets exactly 1,
      // which has no special meaning there.
      parts.weights.push_back(0.5f + 0.125f * k);
    }
    // Highest code the feature can produce; 125 holds for three projection inputs and is replaced
    // for the other kinds.
    int32_t codes = 125;
    if (c.method == 0) {
      parts.thresholds = {Ascending(12, -1.5f, 0.25f)};
      codes = 13;
    } else if (c.method == 1) {
      for (int32_t j = 0; j < 3; ++j) {
        parts.thresholds.push_back(Ascending(6, -1.0f, 0.4f));
        std::vector<float> b(c.n);
        for (float& v : b) v = value(random);
        parts.projections.push_back(b);
      }
      if (c.n != 3) {
        parts.thresholds.push_back({0.5f, 1.0f, 2.0f});
        // Three ring thresholds make four ring bins of 343 codes.
        codes = 343 * 4;
      }
    } else {
      parts.matrix.Allocate(Rect{0, 0, c.n, c.n});
      for (int32_t j = 0; j < c.n; ++j) {
        for (int32_t k = 0; k < c.n; ++k) parts.matrix(j, k) = value(random);
      }
      parts.tree = ThreeRankTree(c.n, 1.0f);
      // Follows ThreeRankTree: 2n first categories, each with (2n + 2) / 3 leaves and two more
      // codes. For n = 8 that is 16 x (2 + 6) = 128, plus one spare. A change to the tree must be
      // carried over here, or codes could lie past the entries.
      codes = 2 * c.n * (2 + (2 * c.n + 2) / 3) + 1;
    }
    for (int32_t code = 0; code <= codes; ++code) {
      parts.entries.push_back(value(random));
    }
    const FloatDetectionFeature feature = parts.Later(2);
    std::vector<std::pair<int32_t, int32_t>> xy;
    std::vector<LightingScales> lights;
    for (int32_t i = 0; i < 40; ++i) {
      // Columns -2 to 31 against a subband 30 wide, and rows -2 to 25 against 24 high, so some
      // reads lie outside and take the nearest sample.
      xy.push_back({static_cast<int32_t>(random() % 34) - 2,
                    static_cast<int32_t>(random() % 28) - 2});
      lights.push_back({0.5f + value(random), 1.5f + value(random)});
    }
    // Evaluation changes scores in place, so each run below starts from a new list with the same
    // positions and start scores.
    CandidateList want = Candidates(xy, 1, 0.25f);
    feature.EvaluateCandidatesWith(float_codes::FloatCodeKernelsReference(),
                                   3, lights.data(), transform, &want);
    int32_t form_count = 0;
    const float_codes::FloatCodeKernels* const* forms =
        float_codes::FloatCodeKernelsRunnableHere(&form_count);
    for (int32_t f = 0; f < form_count; ++f) {
      SCOPED_TRACE(forms[f]->name);
      CandidateList list = Candidates(xy, 1, 0.25f);
      // Job 3 is one that method 1 accepts; the other methods do not look at it.
      feature.EvaluateCandidatesWith(*forms[f], 3, lights.data(), transform,
                                     &list);
      for (int64_t i = 0; i < list.size(); ++i) {
        EXPECT_TRUE(
            SameBits(list.candidates()[i].score, want.candidates()[i].score))
            << i;
      }
    }
    CandidateList chosen = Candidates(xy, 1, 0.25f);
    // The last run goes through the entry point that picks the kernels itself.
    feature.EvaluateCandidates(3, lights.data(), transform, &chosen);
    for (int64_t i = 0; i < chosen.size(); ++i) {
      EXPECT_TRUE(
          SameBits(chosen.candidates()[i].score, want.candidates()[i].score));
    }
  }
}

// The dispatch's fatal lines, each decided before any candidate (the list
// is empty), on features built directly.
TEST(FloatCandidateEvaluationDeathTest, DispatchLines) {
  struct Case {
    const char* name;
    int32_t method, n, job, sampling;
    float first_weight;
    std::string line;
  };
  // A regular expression: the line number is left open, so edits to the .cc do not break the
  // cases.
  const std::string file = "float_detection_feature\\.cc:[0-9]+\\] ";
  // The first four cases stop in the dispatch. The last one passes it and stops later, while the
  // steps of the unweighted variant are worked out, so its message comes from another source.
  const Case cases[] = {
      {"method 1, job 2, 5 inputs", 1, 5, 2, 1, 0.5f, file + ": size is 5"},
      {"method 1, job 8", 1, 3, 8, 1, 0.5f, file + ": job is 8"},
      {"method 6, 12 inputs", 6, 12, 2, 1, 0.5f, file + ": size is 12"},
      {"method 10", 10, 8, 2, 1, 0.5f, file + ": method is 10"},
      {"variant at sampling 0", 1, 3, 3, 0, 1.0f,
       "wavelets\\.cc:[0-9]+\\] : sampling is 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeatureParts parts;
    parts.method = c.method;
    for (int32_t k = 0; k < c.n; ++k) {
      parts.locations.push_back(Location(0, 0, 0, 2));
    }
    // Thresholds, projections and entries stay empty, so these cases also rely on the process
    // ending before parameters or cells are read.
    parts.weights.assign(c.n, 0.5f);
    parts.weights[0] = c.first_weight;
    const FloatDetectionFeature feature = parts.Later();
    const TestTransform transform(c.sampling);
    CandidateList list;
    // The statement runs in a child process that must exit with status 1 and print the line; the
    // test itself then goes on to the next case. The null lights are acceptable because no
    // candidate needs one.
    EXPECT_EXIT(feature.EvaluateCandidates(c.job, nullptr, transform, &list),
                ::testing::ExitedWithCode(1), c.line);
  }
}

}  // namespace
}  // namespace velmorra
