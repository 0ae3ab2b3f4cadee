/*
 * Builds features and stages from small hand-made records and checks what construction fixes,
 * without scoring a window. The helpers lend their arrays to the raw records and tables instead of
 * copying them in, so a fixture has to outlive whatever reads through it. The tests climb from the
 * packed word and the placement of one input, through quantizers and single features, to the
 * builders that turn parallel arrays of records and tables into a stage. Arguments that
 * construction refuses go into death tests, because they end the process.
 */
#include "core/detection/models/detection_feature.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "core/detection/models/byte_detection_feature.h"
#include "core/detection/models/detection_model.h"
#include "core/detection/models/float_detection_feature.h"
#include "core/image_transformation/lighting_correction/lighting_correction.pb.h"
#include "core/image_transformation/wavelets/wavelets.pb.h"
#include "gtest/gtest.h"

namespace velmorra {
namespace {

// A packed wavelet location as the file stores it.
PackedWaveletLocation Location(int32_t subband, int32_t x, int32_t y,
                               int32_t level) {
  // Subband starts at bit 0, x at bit 2, y at bit 8 and level at bit 13. Nothing is masked, so x
  // must stay below 64 and y below 32 or they run into the next field. Location(3, 9, 1, 3) gives
  // 3 + 36 + 256 + 24576 = 24871.
  PackedWaveletLocation location;
  location.bits = static_cast<uint32_t>(subband | (x << 2) | (y << 8) |
                                        (level << 13));
  return location;
}

// A raw feature over arrays that the fixture owns (the mapping of a file).
struct RawFixture {
  explicit RawFixture(std::vector<PackedWaveletLocation> inputs,
                      int32_t method = 0)
      : locations(std::move(inputs)) {
    // Input i gets weight 0.5 + i, so a weight found in a packed word tells which input it came
    // from: 2.5 is the third. The vector is filled before its data() is taken below, since growth
    // may move it.
    for (size_t i = 0; i < locations.size(); ++i) {
      weights.push_back(0.5f + static_cast<float>(i));
    }
    raw.quantization_method_ = method;
    // The empty holder means that the array owns nothing: it points into this fixture's vector.
    // The same goes for the locations below.
    raw.magnitude_weights = SharedArray<float>(weights.data(), weights.size(),
                                               SharedPtr<void>());
    raw.local_indices = SharedArray<PackedWaveletLocation>(
        locations.data(), locations.size(), SharedPtr<void>());
  }

  std::vector<PackedWaveletLocation> locations;
  std::vector<float> weights;
  RawDetectionFeature raw;
};

// A table of the given cells whose entries all point at `entries`.
template <typename Entry>
LogLikelihoodTable<Entry> Table(const Rect& cells,
                                const std::vector<Entry>& entries) {
  // The cells borrow `entries`, which must not be empty because its size is the divisor below. The
  // starting entry varies with the cell, so that neighbours in a row differ in their data pointer
  // when there are at least two entries.
  LogLikelihoodTable<Entry> table;
  table.cells.Allocate(cells);
  for (int32_t y = cells.y; y < cells.y + cells.height; ++y) {
    for (int32_t x = cells.x; x < cells.x + cells.width; ++x) {
      LogLikelihoodTableCell<Entry>& cell = table.cells(y, x);
      cell.count = static_cast<int64_t>(entries.size());
      cell.data = entries.data() + (y * 16 + x) % entries.size();
      cell.entry_first = 0;
      cell.entry_last = static_cast<int32_t>(entries.size()) - 1;
    }
  }
  return table;
}

// The classification window given to the features built directly in these tests. Its size puts the
// centre at column 19 and row 23, which the lighting cases depend on.
const Rect kWindow{0, 0, 40, 48};

TEST(PackedLocalIndexTest, FieldsShareOneWordAndTheRestIsZero) {
  struct Case {
    float weight;
    int32_t step;
    int64_t column, row;
    int32_t subband, level;
    bool second_half;
    int32_t want_column, want_row;
  };
  // The last two fields are the offsets after the cut to 5 bits: 36 becomes 4, 63 becomes 31, 1 <<
  // 40 becomes 0 and -1 becomes 31. The row of -1 also shows the mask at work, since its upper
  // bits would otherwise overwrite the subband, level and flag.
  const Case cases[] = {
      {1.5f, 2, 9, 13, 0, 1, false, 9, 13},
      {-0.25f, 1, 7, 10, 3, 2, true, 7, 10},
      {3.0f, kNoStep, 36, 4, 2, 2, false, 4, 4},  // wraps at 5 bits
      {0.0f, kNoStep, 31, 63, 1, 3, true, 31, 31},
      {7.0f, 1, int64_t{1} << 40, -1, 1, 3, false, 0, 31},
  };
  for (const Case& c : cases) {
    const PackedLocalIndex index(c.weight, c.step, c.column, c.row,
                                 c.subband, c.level, c.second_half);
    EXPECT_EQ(index.magnitude_weight(), c.weight);
    EXPECT_EQ(index.step(), c.step);
    EXPECT_EQ(index.column_offset(), c.want_column);
    EXPECT_EQ(index.row_offset(), c.want_row);
    EXPECT_EQ(index.subband(), c.subband);
    EXPECT_EQ(index.level(), c.level);
    EXPECT_EQ(index.second_half(), c.second_half);
    EXPECT_EQ(index.subband_index(), (c.level - 1) * 4 + c.subband);
    // With bits 58 to 63 known to be zero, whole words can be compared or stored without stray
    // bits.
    EXPECT_EQ(index.word() >> 58, 0u);
  }
  static_assert(sizeof(PackedLocalIndex) == 8, "one word per input");
}

TEST(PlaceInputTest, OffsetsAndStepsBySamplingAndLevel) {
  struct Case {
    int32_t sampling, level;
    int64_t ox, oy, c, w;
    int64_t column, row;
    int32_t step;
  };
  // The same offset (2, 3) and input (5, 7) run through most rows, so the scaling is easy to
  // compare. Sampling 3 at level 1 gives column 4 * 2 + 2 * 5 = 18 and row 4 * 3 + 2 * 7 = 26;
  // sampling 2 at level 2 gives 2 * 2 + 2 * 5 = 14 and 2 * 3 + 2 * 7 = 20.
  const Case cases[] = {
      {1, 1, 2, 3, 5, 7, 9, 13, 2},
      {1, 2, 2, 3, 5, 7, 7, 10, 1},
      {1, 3, 2, 3, 5, 7, 7, 10, 1},
      {2, 1, 2, 3, 5, 7, 9, 13, kNoStep},
      {2, 2, 2, 3, 5, 7, 14, 20, kNoStep},
      {3, 1, 2, 3, 5, 7, 18, 26, kNoStep},
      {3, 2, 0, 0, 9, 1, 36, 4, kNoStep},
      {3, 3, 1, 1, 31, 31, 128, 128, kNoStep},
      // 64 bits: no wrap before the offsets are cut to 5 bits.
      {3, 3, INT32_MAX, INT32_MIN, 31, 0, 4 * int64_t{INT32_MAX} + 124,
       4 * int64_t{INT32_MIN}, kNoStep},
  };
  for (const Case& c : cases) {
    const InputPlacement placement =
        PlaceInput(c.sampling, c.level, c.ox, c.oy, c.c, c.w);
    EXPECT_EQ(placement.column, c.column) << c.sampling << " " << c.level;
    EXPECT_EQ(placement.row, c.row) << c.sampling << " " << c.level;
    EXPECT_EQ(placement.step, c.step) << c.sampling << " " << c.level;
  }
}

TEST(DetectionFeatureTest, QuantizersReportTheirMethods) {
  // These are all the methods that MakeQuantizer accepts. It reads only the method and that
  // method's block, so the fixture needs no inputs.
  for (int32_t method : {0, 1, 6, 10}) {
    RawFixture fixture({}, method);
    const SharedPtr<Quantizer> quantizer = MakeQuantizer(fixture.raw);
    EXPECT_EQ(quantizer->quantization_method(), method);
  }
}

TEST(DetectionFeatureTest, QuantizersShareTheBlocksArrays) {
  float thresholds[3] = {1, 2, 3};
  RawFixture fixture({}, 1);
  fixture.raw.method1_parameters.thresholds = FloatArrayList(1);
  fixture.raw.method1_parameters.thresholds[0] =
      SharedArray<float>(thresholds, 3, SharedPtr<void>());
  const SharedPtr<Quantizer> quantizer = MakeQuantizer(fixture.raw);
  // The cast is valid only because the fixture asked for method 1; without run-time type
  // information nothing would catch a mismatch.
  const auto& block =
      static_cast<const Method1Quantizer&>(*quantizer).parameters();
  // Copying the block must leave both levels shared: the floats themselves, and the list that
  // holds the arrays.
  EXPECT_EQ(block.thresholds[0].data(), thresholds);
  EXPECT_EQ(block.thresholds.holder().get(),
            fixture.raw.method1_parameters.thresholds.holder().get());
}

TEST(DetectionFeatureTest, TableBoundsAndShifts) {
  const std::vector<float> entries = {0.0f, 1.0f};
  struct Case {
    Rect table;
    bool in_feature;
    Rect bounds;
  };
  // The second row keeps a lone cell away from the origin. In the third the table's bounds are
  // ignored, and the shifts give x = 7 from j and y = 4 from i.
  const Case cases[] = {
      {{0, 0, 4, 5}, false, {0, 0, 4, 5}},
      {{3, 2, 1, 1}, false, {3, 2, 1, 1}},
      {{0, 0, 1, 1}, true, {7, 4, 1, 1}},  // shifts i 4, j 7
  };
  for (const Case& c : cases) {
    RawFixture fixture({Location(0, 1, 1, 1)});
    fixture.raw.is_log_likelihood_in_feature = c.in_feature;
    fixture.raw.log_likelihood_shift_i = 4;
    fixture.raw.log_likelihood_shift_j = 7;
    const FloatDetectionFeature feature(
        fixture.raw, Table<float>(c.table, entries), 1, kWindow, 0);
    EXPECT_EQ(feature.llt_bounds(), c.bounds);
    EXPECT_EQ(feature.llt_offset(), (Point{c.bounds.x, c.bounds.y}));
    EXPECT_EQ(feature.is_log_likelihood_in_feature(), c.in_feature);
  }
}

TEST(DetectionFeatureTest, InputsArePackedFromTheOffsetAndSampling) {
  // Offset (2, 3) from a one-cell table at (2, 3).
  RawFixture fixture({Location(1, 5, 7, 1), Location(2, 5, 7, 2),
                      Location(3, 9, 1, 3)});
  const std::vector<uint8_t> entries = {10, 20};
  const ByteDetectionFeature feature(
      fixture.raw, Table<uint8_t>({2, 3, 1, 1}, entries), 1, kWindow, 0);
  const SharedArray<PackedLocalIndex>& inputs = feature.local_indices();
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[0].column_offset(), 9);
  EXPECT_EQ(inputs[0].row_offset(), 13);
  EXPECT_EQ(inputs[0].step(), 2);
  EXPECT_EQ(inputs[0].subband(), 1);
  EXPECT_EQ(inputs[0].magnitude_weight(), 0.5f);
  EXPECT_EQ(inputs[1].column_offset(), 7);
  EXPECT_EQ(inputs[1].row_offset(), 10);
  EXPECT_EQ(inputs[1].step(), 1);
  EXPECT_EQ(inputs[1].level(), 2);
  EXPECT_EQ(inputs[2].magnitude_weight(), 2.5f);
  EXPECT_EQ(inputs[2].level(), 3);
  // Sampling 3 at offset (0, 0): column 36 keeps its low 5 bits.
  const ByteDetectionFeature coarse(
      fixture.raw, Table<uint8_t>({0, 0, 1, 1}, entries), 3, kWindow, 0);
  EXPECT_EQ(coarse.local_indices()[2].column_offset(), 4);
  EXPECT_EQ(coarse.local_indices()[2].row_offset(), 4);
  EXPECT_EQ(coarse.local_indices()[2].step(), kNoStep);
}

TEST(DetectionFeatureTest, SecondHalfSplitsAtTheWindowCentre) {
  // Method 2, window (0, 0, 40, 48): centre column 19, cell 19 / 4 = 4.
  struct Case {
    int32_t method;
    int32_t table_x, table_y;
    int32_t centre_x, centre_y;
    bool second_half;
  };
  // The centre tested is the table offset plus the wavelet centre offset: 3 + 1 = 4 is still in
  // the first half, 3 + 2 = 5 is in the second. Method 2 compares columns and method 3 rows, in
  // both cases with the boundary cell itself in the first half. Methods 0 and 1 never set the flag
  // here, however far out the centre is.
  const Case cases[] = {
      {2, 0, 0, 4, 0, false}, {2, 0, 0, 5, 0, true},
      {2, 3, 0, 1, 0, false}, {2, 3, 0, 2, 0, true},
      {3, 0, 0, 0, 5, false}, {3, 0, 0, 0, 6, true},  // centre row 23: 5
      {0, 0, 0, 30, 30, false}, {1, 0, 0, 30, 30, false},
  };
  const std::vector<float> entries = {0.0f};
  for (const Case& c : cases) {
    // Two inputs at different levels, to show that the one decision reaches every packed word.
    RawFixture fixture({Location(0, 0, 0, 1), Location(0, 1, 0, 2)});
    fixture.raw.wavelet_center_offset_x = c.centre_x;
    fixture.raw.wavelet_center_offset_y = c.centre_y;
    const FloatDetectionFeature feature(
        fixture.raw, Table<float>({c.table_x, c.table_y, 1, 1}, entries), 1,
        kWindow, c.method);
    for (const PackedLocalIndex& input : feature.local_indices()) {
      EXPECT_EQ(input.second_half(), c.second_half)
          << c.method << " " << c.centre_x << " " << c.centre_y;
    }
  }
}

TEST(DetectionFeatureTest, ConcreteFeaturesKeepTheirTables) {
  const std::vector<uint8_t> entries = {1, 2, 3};
  RawFixture fixture({Location(0, 0, 0, 1)});
  fixture.raw.byte_to_float_offset = -2.0f;
  fixture.raw.byte_to_float_scale_factor = 0.125f;
  const ByteLogLikelihoodTable grid = Table<uint8_t>({0, 0, 4, 5}, entries);
  const ByteDetectionFeature whole(fixture.raw, grid, 1, kWindow, 0);
  EXPECT_EQ(whole.table_grid().rect(), (Rect{0, 0, 4, 5}));
  // Equal data pointers prove that the feature shares the table's cells and has not copied them.
  EXPECT_EQ(whole.table_grid().data(), grid.cells.data());
  EXPECT_EQ(whole.single_cell().data, nullptr);  // several cells
  EXPECT_EQ(whole.byte_to_float_offset(), -2.0f);
  EXPECT_EQ(whole.byte_to_float_scale_factor(), 0.125f);

  const ByteLogLikelihoodTable one = Table<uint8_t>({3, 2, 1, 1}, entries);
  const ByteDetectionFeature single(fixture.raw, one, 1, kWindow, 0);
  EXPECT_EQ(single.single_cell().data, one.cells(2, 3).data);

  // The constructor takes x before y, while the matrices are indexed row first, so x = 2, y = 3 is
  // cells(3, 2) below.
  const ByteDetectionFeature cell(fixture.raw, grid, 2, 3, 1, kWindow, 0);
  EXPECT_EQ(cell.llt_bounds(), (Rect{2, 3, 1, 1}));
  EXPECT_EQ(cell.table_grid().rect(), (Rect{2, 3, 1, 1}));
  // The one-cell grid keeps the cell's original row and column and is a view: its element is the
  // very object in the full table.
  EXPECT_EQ(&cell.table_grid()(3, 2), &grid.cells(3, 2));
  EXPECT_EQ(cell.single_cell().data, grid.cells(3, 2).data);
  EXPECT_EQ(cell.single_cell().entry_last, 2);
}

TEST(DetectionFeatureTest, SamplingIsOnlyTestedPerInput) {
  // With no inputs the placement loop does not run, so sampling 0, fatal for any input, is merely
  // stored.
  RawFixture fixture({});
  const FloatDetectionFeature feature(
      fixture.raw, Table<float>({0, 0, 1, 1}, {0.0f}), 0, kWindow, 0);
  EXPECT_EQ(feature.using_sampling(), 0);
  EXPECT_EQ(feature.local_indices().size(), 0u);
}

TEST(DetectionFeatureDeathTest, ProgrammingErrorsAreFatal) {
  // EXPECT_EXIT runs its statement in a child process and needs both the exit code and a match in
  // the error output. The newline closing each pattern keeps a longer number from matching.
  const std::vector<float> entries = {0.0f};
  {
    RawFixture fixture({Location(0, 0, 0, 1)}, 2);
    EXPECT_EXIT(FloatDetectionFeature(fixture.raw,
                                      Table<float>({0, 0, 1, 1}, entries), 1,
                                      kWindow, 0),
                ::testing::ExitedWithCode(1),
                "detection_feature\\.cc:[0-9]+\\] : quantization_method is 2\n");
  }
  // Values next to the supported 0, 1, 6 and 10. Method 7 is refused although a constant is called
  // kIntegerTree7, since that constant's value is 10.
  for (int32_t method : {-1, 3, 7, 11}) {
    RawFixture fixture({}, method);
    EXPECT_EXIT(MakeQuantizer(fixture.raw), ::testing::ExitedWithCode(1),
                ": quantization_method is " + std::to_string(method) + "\n");
  }
  {
    // Two cells starting at x = 1 fail both halves of the check: the grid is neither at the origin
    // nor a single cell.
    RawFixture fixture({Location(0, 0, 0, 1)});
    EXPECT_EXIT(
        FloatDetectionFeature(fixture.raw, Table<float>({1, 0, 2, 1}, entries),
                              1, kWindow, 0),
        ::testing::ExitedWithCode(1),
        "detection_feature\\.cc:[0-9]+\\] Check failed: llt_offset == "
        "Point\\(0, 0\\) \\|\\| \\(llt_bounds\\.width\\(\\) == 1 && "
        "llt_bounds\\.height\\(\\) == 1\\)\n");
  }
  for (int32_t sampling : {0, 4, -1}) {
    // The one input is needed here, since the sampling is looked at only while placing inputs.
    RawFixture fixture({Location(0, 0, 0, 1)});
    EXPECT_EXIT(
        FloatDetectionFeature(fixture.raw, Table<float>({0, 0, 1, 1}, entries),
                              sampling, kWindow, 0),
        ::testing::ExitedWithCode(1),
        "detection_feature\\.cc:[0-9]+\\] : using_sampling is " +
            std::to_string(sampling) + "\n");
  }
}

// Only the stage number varies between callers, and it decides whether tables stay whole or are
// split. The correction mask is left unset so that its default can be checked.
proto::StageMetaData StageMeta(int32_t stage_num) {
  proto::StageMetaData meta;
  meta.set_stage_num(stage_num);
  meta.set_is_normalized(true);
  meta.set_normalization_method(proto::NORMALIZATION_2);
  meta.set_wavelet_sampling(proto::CRITICAL_SAMPLING);
  meta.set_num_wavelet_levels(3);
  meta.set_heuristic_threshold(-1.5f);
  meta.set_heuristic_weight(0.75f);
  meta.mutable_classification_window()->mutable_top_left()->set_x_int(1);
  meta.mutable_classification_window()->mutable_top_left()->set_y_int(2);
  meta.mutable_classification_window()->mutable_size()->set_width_int(40);
  meta.mutable_classification_window()->mutable_size()->set_height_int(48);
  meta.set_correction_method(proto::TOP_BOTTOM_CORRECTION);
  meta.set_scale_to_negative_log_false_acceptance(2.0f);
  meta.set_offset_to_negative_log_false_acceptance(3.0f);
  meta.set_minimum_negative_log_false_acceptance(4.0f);
  return meta;
}

struct StageFixture {
  // The raw records and tables are parallel arrays: record i goes with table i. Records 0 and 2
  // are the same, so their features differ only through their tables. The records point into
  // `first` and `second`, and the tables into `entries`, so these members must live as long as the
  // arrays are read.
  StageFixture()
      : first({Location(0, 0, 0, 1)}), second({Location(1, 2, 2, 2)}) {
    second.raw.is_log_likelihood_in_feature = true;
    second.raw.log_likelihood_shift_i = 4;
    second.raw.log_likelihood_shift_j = 7;
    raw = SharedArray<RawDetectionFeature>(3);
    raw[0] = first.raw;
    raw[1] = second.raw;
    raw[2] = first.raw;
    tables = SharedArray<ByteLogLikelihoodTable>(3);
    tables[0] = Table<uint8_t>({0, 0, 4, 5}, entries);
    // tables[1] stays empty: its feature carries its likelihoods.
    tables[2] = Table<uint8_t>({2, 1, 1, 1}, entries);
  }

  std::vector<uint8_t> entries = {1, 2, 3, 4};
  RawFixture first;
  RawFixture second;
  SharedArray<RawDetectionFeature> raw;
  SharedArray<ByteLogLikelihoodTable> tables;
};

TEST(StageFeatureBuildersTest, StageFieldsComeFromTheMetaData) {
  StageFixture fixture;
  DetectionStage stage;
  BuildByteStageFeatures(&stage, StageMeta(2), fixture.raw, fixture.tables, 1);
  EXPECT_EQ(stage.stage_num, 2);
  EXPECT_TRUE(stage.is_normalized);
  EXPECT_EQ(stage.normalization_method, 2);
  EXPECT_EQ(stage.wavelet_sampling, 1);
  EXPECT_EQ(stage.num_wavelet_levels, 3);
  EXPECT_EQ(stage.heuristic_threshold, -1.5f);
  EXPECT_EQ(stage.heuristic_weight, 0.75f);
  EXPECT_EQ(stage.classification_window, (Rect{1, 2, 40, 48}));
  // The stage keeps enum settings as plain numbers; TOP_BOTTOM_CORRECTION arrives as 3, the method
  // that splits by rows.
  EXPECT_EQ(stage.correction_method, 3);
  EXPECT_EQ(stage.correction_mask, (Rect{0, 0, 0, 0}));  // absent
  EXPECT_EQ(stage.scale_to_negative_log_false_acceptance, 2.0f);
  EXPECT_EQ(stage.offset_to_negative_log_false_acceptance, 3.0f);
  EXPECT_EQ(stage.minimum_negative_log_false_acceptance, 4.0f);
}

TEST(StageFeatureBuildersTest, LaterStagesSplitTablesIntoCellsRowByRow) {
  StageFixture fixture;
  DetectionStage stage;
  BuildByteStageFeatures(&stage, StageMeta(2), fixture.raw, fixture.tables, 1);
  // 20 cells of the first table, the feature that carries its likelihoods,
  // and the one cell of the third.
  ASSERT_EQ(stage.features.size(), 22u);
  for (int32_t k = 0; k < 20; ++k) {
    const auto& feature =
        static_cast<const ByteDetectionFeature&>(*stage.features[k]);
    // Cells come row by row over a width of 4, so k = 6 is x = 6 % 4 = 2, y = 6 / 4 = 1.
    EXPECT_EQ(feature.llt_bounds(), (Rect{k % 4, k / 4, 1, 1})) << k;
    EXPECT_EQ(feature.single_cell().data,
              fixture.tables[0].cells(k / 4, k % 4).data);
  }
  // Feature 20 takes its place from its shifts and has no table cells to split, yet still counts
  // as one feature.
  EXPECT_EQ(stage.features[20]->llt_bounds(), (Rect{7, 4, 1, 1}));
  EXPECT_EQ(stage.features[21]->llt_bounds(), (Rect{2, 1, 1, 1}));
}

TEST(StageFeatureBuildersTest, StageNumberOneKeepsWholeTablesWherever) {
  StageFixture fixture;
  DetectionStage stage;
  BuildByteStageFeatures(&stage, StageMeta(1), fixture.raw, fixture.tables, 1);
  // Stage number 1 gives one feature per record, so the 4 by 5 table stays a single feature here
  // instead of becoming 20.
  ASSERT_EQ(stage.features.size(), 3u);
  EXPECT_EQ(stage.features[0]->llt_bounds(), (Rect{0, 0, 4, 5}));
  EXPECT_EQ(stage.features[1]->llt_bounds(), (Rect{7, 4, 1, 1}));
  EXPECT_EQ(stage.features[2]->llt_bounds(), (Rect{2, 1, 1, 1}));
  EXPECT_EQ(stage.features[0]->using_sampling(), 1);
}

TEST(StageFeatureBuildersTest, FloatStagesAreBuiltTheSameWay) {
  RawFixture fixture({Location(0, 0, 0, 1)});
  SharedArray<RawDetectionFeature> raw(1);
  raw[0] = fixture.raw;
  SharedArray<FloatLogLikelihoodTable> tables(1);
  tables[0] = Table<float>({0, 0, 2, 3}, {0.5f});
  DetectionStage later;
  // The last argument is the sampling that features use. It is 2 here while the metadata says
  // critical sampling, which the stage holds as 1, so the check on using_sampling() shows that the
  // argument wins.
  BuildFloatStageFeatures(&later, StageMeta(3), raw, tables, 2);
  ASSERT_EQ(later.features.size(), 6u);
  // The 2 by 3 table makes six features, and the last, k = 5, is x = 5 % 2 = 1, y = 5 / 2 = 2.
  EXPECT_EQ(later.features[5]->llt_bounds(), (Rect{1, 2, 1, 1}));
  EXPECT_EQ(later.features[5]->using_sampling(), 2);
  DetectionStage first;
  BuildFloatStageFeatures(&first, StageMeta(1), raw, tables, 2);
  ASSERT_EQ(first.features.size(), 1u);
  EXPECT_EQ(static_cast<const FloatDetectionFeature&>(*first.features[0])
                .table_grid()
                .rect(),
            (Rect{0, 0, 2, 3}));
}

}  // namespace
}  // namespace velmorra
