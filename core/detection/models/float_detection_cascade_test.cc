// A writer-made float model searched through the first-stage scan and the
// stage cascade, against an evaluation written out here window by window.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/detection/candidate_lighting_correction.h"
#include "core/detection/candidate_list.h"
#include "core/detection/detection_pyramid.h"
#include "core/detection/detector.h"
#include "core/detection/models/detection_model.h"
#include "core/detection/models/detection_model_manager.h"
#include "core/detection/models/float_detection_feature.h"
#include "core/detection/pyramid_search_range.h"
#include "core/detection/pyramid_searcher.h"
#include "core/image_transformation/wavelets/wavelets.pb.h"
#include "core/quantization/integer_tree_common/integer_tree.h"
#include "gtest/gtest.h"
#include "testing/benchmark_models.h"
#include "testing/detection_feature_testing.h"
#include "testing/detection_model_writer.h"
#include "testing/same_bits.h"

namespace velmorra {
namespace {

using velmorra::testing::SameBits;

// A dark frame with one bright square over pixels [48, 72) x [64, 88):
// the level-2 cells 12..17 x 16..21 of the full-size level.
Matrix<float> SquareFrame() {
  Matrix<float> m(Rect{0, 0, 120, 160});
  for (int32_t r = 0; r < 160; ++r) {
    for (int32_t c = 0; c < 120; ++c) {
      const bool inside = c >= 48 && c < 72 && r >= 64 && r < 88;
      // The ripple of 0 to 4 makes neighbouring pixels differ while keeping the two groups far
      // apart: dark pixels lie in 20 to 24, bright ones in 240 to 244.
      m(r, c) = (inside ? 240.0f : 20.0f) + static_cast<float>((r + 3 * c) % 5);
    }
  }
  return m;
}

// At 4 pixels per level-2 cell, 24 pixels are 6 cells, exactly the side of the bright square.
proto::Rect Window24() {
  proto::Rect rect;
  rect.mutable_top_left()->set_x_int(0);
  rect.mutable_top_left()->set_y_int(0);
  rect.mutable_size()->set_width_int(24);
  rect.mutable_size()->set_height_int(24);
  return rect;
}

// Two stages: stage 1 one level-2 LL input on a 6 x 6 grid whose every
// cell gives +1 for a bright cell (code 13) and -1 for a dark one (code
// 1), so that the window over the square alone scores 36 and every other
// at most 24; stage 1's weight 10 keeps that lead over stage 2, every float
// code with entries below 0.5 in magnitude.
testing::DetectionModelDescription SquareModel() {
  testing::DetectionModelDescription model =
      testing::BenchmarkFloatFaceModel(0);
  // The stage descriptions and their metadata are parallel lists, so both are cut to two entries;
  // entry i of one belongs to entry i of the other.
  model.stages.resize(2);
  auto* stages = model.meta_data.mutable_stages();
  stages->DeleteSubrange(2, stages->size() - 2);
  *model.meta_data.mutable_default_classification_window() = Window24();
  for (proto::StageMetaData& stage : *stages) {
    *stage.mutable_classification_window() = Window24();
  }
  proto::StageMetaData* first = model.meta_data.mutable_stages(0);
  // A window with b bright cells out of 36 scores b - (36 - b). Shifted by one cell along one axis
  // it keeps 30 and scores 24, which passes; shifted by one along both it keeps 25 and scores 14,
  // which does not. The square's window and its four direct neighbours therefore reach stage 2.
  first->set_heuristic_threshold(20.0f);
  first->set_heuristic_weight(10.0f);
  // Low enough that no score of this model falls under it; the expected list below applies no
  // final threshold.
  model.meta_data.set_log_likelihood_threshold(-1e30f);
  testing::FeatureDescription& feature = model.stages[0].features[0];
  feature.quantization_method = 0;
  feature.magnitude_weights = testing::FloatArray({1.0f});
  feature.local_indices =
      testing::LocationArray({testing::PackLocation(3, 0, 0, 2)});
  // Twelve equal thresholds leave only two outcomes: a sample below 500000 is below the first one
  // and gets code 1, any other is below none and gets code 13.
  feature.method0.thresholds = {
      testing::FloatArray(std::vector<float>(12, 500000.0f))};
  // Fourteen entries so that the code itself is the subscript, 0 to 13; codes 2 to 12 cannot occur
  // here and stay 0.
  std::vector<float> entries(14, 0.0f);
  entries[1] = -1.0f;
  entries[13] = 1.0f;
  feature.table.entry_last = 13;
  feature.table.cells = {testing::FloatEntries(entries)};
  // Metadata index 1 is the second stage, whose normalisation flag the features are built to
  // match.
  model.stages[1].features =
      testing::EveryFloatCodeFeatures(model.meta_data.stages(1).is_normalized());
  return model;
}

// Row and column are clamped separately, and before the narrowing to 32 bits: in a subband of 40
// rows starting at 0, (200, 5) reads (39, 5). Windows near the border depend on this.
float SampleAt(const Matrix<float>& m, int64_t row, int64_t column) {
  return m(static_cast<int32_t>(std::clamp<int64_t>(row, m.row_first(),
                                                   m.row_last())),
           static_cast<int32_t>(std::clamp<int64_t>(column, m.col_first(),
                                                   m.col_last())));
}

// Stage 1 at (x, y): every cell quantised on its own, entries added row by
// row from 0.0f.
float NaiveResponse(const FloatDetectionFeature& feature,
                    const WaveletTransform& transform, int32_t x, int32_t y) {
  const PackedLocalIndex& index = feature.local_indices()[0];
  // Levels count from 1 but the transform's subbands from 0, hence the subtraction.
  const Matrix<float>& m =
      transform.subband(index.level() - 1, index.subband());
  const SharedArray<float>& t =
      static_cast<const Method0Quantizer&>(*feature.quantizer())
          .parameters()
          .thresholds[0];
  float sum = 0.0f;
  for (int32_t r = 0; r < feature.llt_bounds().height; ++r) {
    for (int32_t c = 0; c < feature.llt_bounds().width; ++c) {
      const float sample =
          SampleAt(m, index.row_offset() + index.step() * (y + r),
                   index.column_offset() + index.step() * (x + c));
      int32_t code = 13;
      // Walks downward so that the lowest threshold above the sample has the last word. If the
      // sample is below thresholds 4 to 11 only, the code ends at 5. A sample below none, NaN
      // included, keeps 13.
      for (int32_t i = 11; i >= 0; --i) {
        if (sample < LoadUnaligned(t.data(), i)) code = i + 1;
      }
      sum += feature.table_grid()(r, c).at(code);
    }
  }
  return sum;
}

// Written out again instead of using the production helper, so that a mistake in that helper shows
// up as a difference.
int32_t FirstBelow(float value, const SharedArray<float>& t, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    if (value < LoadUnaligned(t.data(), i)) return i;
  }
  return count;
}

// The code of one later feature for the candidate at (x, y), resolution
// 2, on a transform of sampling 1, from the definitions.
int32_t NaiveCode(const FloatDetectionFeature& feature,
                  const WaveletTransform& transform, int32_t x, int32_t y,
                  float light) {
  const int32_t n = static_cast<int32_t>(feature.local_indices().size());
  const int32_t method = feature.quantizer()->quantization_method();
  // An exact weight of 1.0f on the first input is what marks the variant. It changes three things
  // below: the step, the use of raw samples without weight or light, and the counting bins.
  const bool unweighted =
      method == 1 && n == 3 &&
      feature.local_indices()[0].magnitude_weight() == 1.0f;
  std::vector<float> v(n);
  for (int32_t k = 0; k < n; ++k) {
    const PackedLocalIndex& index = feature.local_indices()[k];
    const Matrix<float>& m =
        transform.subband(index.level() - 1, index.subband());
    // Sampling 1 and resolution 2: the strided step 2^(1 - 3 + 2) = 1; the
    // variant's 2^(2 - level).
    const int64_t step = unweighted ? (index.level() == 1 ? 2 : 1) : 1;
    const float sample = SampleAt(m, index.row_offset() + step * y,
                                  index.column_offset() + step * x);
    // Weight and light are multiplied first, as in GatherInputs; multiplying the sample by the
    // weight first could round differently and break the bit comparison.
    v[k] = unweighted ? sample : (index.magnitude_weight() * light) * sample;
  }
  if (method == 0) {
    return 1 + FirstBelow(
                   v[0],
                   static_cast<const Method0Quantizer&>(*feature.quantizer())
                       .parameters()
                       .thresholds[0],
                   12);
  }
  if (method == 1) {
    const Method1QuantizerParameters& block =
        static_cast<const Method1Quantizer&>(*feature.quantizer())
            .parameters();
    float d[3];
    for (int32_t j = 0; j < 3; ++j) {
      float sum = 0.0f;
      for (int32_t k = 0; k < n; ++k) {
        // Added in ascending k from 0.0f, the order both kernel forms keep.
        sum += LoadUnaligned(block.projections[j].data(), k) * v[k];
      }
      d[j] = sum;
    }
    if (n == 3) {
      int32_t code = 1;
      int32_t radix = 1;
      for (int32_t j = 0; j < 3; ++j) {
        int32_t bin = 0;
        if (unweighted) {
          for (int32_t i = 0; i < 4; ++i) {
            // Each comparison adds 0 or 1, so NaN counts none and gives bin 0, where FirstBelow
            // would give 4.
            bin += LoadUnaligned(block.thresholds[j].data(), i) <= d[j];
          }
        } else {
          bin = FirstBelow(d[j], block.thresholds[j], 4);
        }
        code += radix * bin;
        radix *= 5;
      }
      return code;
    }
    float energy = 0.0f;
    for (int32_t k = 0; k < n; ++k) energy += v[k] * v[k];
    energy = ((energy - d[0] * d[0]) - d[1] * d[1]) - d[2] * d[2];
    const SharedArray<float>& ring =
        block.thresholds[block.thresholds.size() - 1];
    int32_t digit = 0;
    // Negated instead of written as >=, so that a NaN energy takes this branch and ends with digit
    // 1, as in RingDigit. The size test comes first because an empty ring has no element 0.
    if (ring.size() > 0 && !(energy < LoadUnaligned(ring.data(), 0))) {
      digit = 1;
      while (digit < static_cast<int32_t>(ring.size()) &&
             LoadUnaligned(ring.data(), digit) <= energy) {
        ++digit;
      }
    }
    return 1 + FirstBelow(d[0], block.thresholds[0], 6) +
           7 * FirstBelow(d[1], block.thresholds[1], 6) +
           49 * FirstBelow(d[2], block.thresholds[2], 6) + 343 * digit;
  }
  // Reached by whatever is neither method 0 nor 1; the unchecked cast relies on that being method
  // 6.
  const Method6QuantizerParameters& block =
      static_cast<const Method6Quantizer&>(*feature.quantizer()).parameters();
  std::vector<float> y_values(n);
  for (int32_t j = 0; j < n; ++j) {
    float sum = 0.0f;
    for (int32_t k = 0; k < n; ++k) {
      // Subtracts the mean, then multiplies by the scale: a value of 5 with mean 3 and scale 0.5
      // becomes 1. Without standardisation, mean and scale are not read.
      const float standardised =
          block.standardize ? (v[k] - LoadUnaligned(block.mean.data(), k)) *
                                  LoadUnaligned(block.scale.data(), k)
                            : v[k];
      sum += LoadUnaligned(block.projection.row(j), k) * standardised;
    }
    y_values[j] = sum;
  }
  // The projected values go in unranked; the testing helper does the ordering that the kernels
  // leave to RankReference or RankLanes4.
  return testing::StableSortedTreeCode(y_values, block.tree.data());
}

TEST(FloatDetectionCascadeTest, WriterMadeModelMatchesPerWindowEvaluation) {
  testing::MemoryModelFileAccess access;
  // The model is laid out as file bytes and read back, so the reader's own checks and conversions
  // are part of what is tested.
  access.AddFile(access.ModelPath4("detection", "g", "m"),
                 testing::LayModelFile(SquareModel()).bytes);
  DetectionModel model;
  ASSERT_EQ(model.Read(access, "detection", "g", "m"), kNoError);
  SharedArray<DetectionModel*> models(1);
  models[0] = &model;
  const int32_t job = 3;
  const DetectionModelList list(job, models, nullptr, nullptr);
  ASSERT_EQ(JobModelsFault(list), "");

  DetectionPyramid pyramid(&list);
  const SharedPtr<Image> image = Image::CreateGrayFromMatrix(SquareFrame());
  PyramidSearchRange range(0, 4);
  range.set_max_level(2);
  range.set_region(image->Rect());
  // The range needs its level limit and region before this call, and the pyramid must be set up
  // before the image and transforms below are taken from it.
  pyramid.Setup(image, &range);
  const Matrix<float> view = pyramid.image_pyramid().EnsureLevel(0);
  const WaveletTransform& plain = pyramid.GetLevelTransform(0, false);
  const WaveletTransform& normalized = pyramid.GetLevelTransform(0, true);
  // The loaded model holds the two stages at indices 1 and 2, while the description in SquareModel
  // holds them at 0 and 1.
  const DetectionStage& first = model.stages[1];
  const DetectionStage& second = model.stages[2];
  // Each stage reads the transform its own flag asks for, so the two stages may read different
  // ones.
  const WaveletTransform& t1 = first.is_normalized ? normalized : plain;
  const WaveletTransform& t2 = second.is_normalized ? normalized : plain;
  const auto& scan = static_cast<const FloatDetectionFeature&>(
      *first.features[0]);

  // The square's cells, and only they, are bright.
  const Matrix<float>& ll = t1.subband(1, wavelets::LL);
  // Covers the square and a border of two cells on each side. The arithmetic of the stage 1 scores
  // rests on this split, so a failure here explains later ones.
  for (int32_t y = 14; y <= 23; ++y) {
    for (int32_t x = 10; x <= 19; ++x) {
      const bool inside = x >= 12 && x <= 17 && y >= 16 && y <= 21;
      EXPECT_EQ(ll(y, x) >= 500000.0f, inside) << "(" << x << ", " << y << ")";
    }
  }

  const Rect positions = ClipSearchRegion(
      ll.rect(), first.classification_window, kUnboundedRectangle);
  ASSERT_GT(positions.width, 17);
  struct Window {
    int32_t x, y;
    float score;
  };
  std::vector<Window> expected;
  for (int32_t y = positions.y; y < positions.y + positions.height; ++y) {
    for (int32_t x = positions.x; x < positions.x + positions.width; ++x) {
      const float response = NaiveResponse(scan, t1, x, y);
      // Strictly above: a response equal to the threshold is dropped, and so is NaN, because the
      // comparison is negated.
      if (!(response > first.heuristic_threshold)) continue;
      // The weight applies before stage 2 adds anything: the square's window enters with 360, its
      // neighbours with 240.
      float score = response * first.heuristic_weight;
      SharedArray<Candidate> single(1);
      single[0] = Candidate{x, y, score, 2, 0.0f};
      // The lighting factors are computed from a list, so each window gets a list of one, refined
      // to stage 2's sampling before the call; its factors are then at index 0.
      CandidateList one(single, 2);
      one.RefineToSampling(second.wavelet_sampling);
      const SharedArray<LightingScales> factors =
          ComputeLightingFactors(view, one, second, job);
      for (uint64_t f = 0; f < second.features.size(); ++f) {
        const auto& feature =
            static_cast<const FloatDetectionFeature&>(*second.features[f]);
        // The first input decides which half's factor the feature uses, and that one factor serves
        // all its inputs.
        const float light = feature.local_indices()[0].second_half()
                                ? factors[0].second_half
                                : factors[0].first_half;
        // Added feature by feature onto the running score; summing the stage apart and adding it
        // at the end could change the last bits.
        score = score + feature.single_cell().at(
                            NaiveCode(feature, t2, x, y, light));
      }
      // The second weight multiplies the whole sum, stage 1's share included.
      expected.push_back(Window{x, y, score * second.heuristic_weight});
    }
  }
  ASSERT_GT(expected.size(), 1u);

  const DetectionParameters parameters;
  const CandidateList found = RunStageCascade(
      model, view, plain, normalized, parameters, false, kUnboundedRectangle,
      job);
  // Fatal on a mismatch, because the loop below indexes both lists up to the expected size.
  ASSERT_EQ(static_cast<size_t>(found.size()), expected.size());
  size_t best = 0;
  for (size_t k = 0; k < expected.size(); ++k) {
    const Candidate& c = found.candidates()[static_cast<int64_t>(k)];
    // Compared by position in the list, so the cascade must also return its candidates row by row
    // and left to right, as the loops above visit them.
    EXPECT_EQ(c.x, expected[k].x);
    EXPECT_EQ(c.y, expected[k].y);
    // No tolerance: any difference in the order of sums, products or roundings between the two
    // evaluations may fail here.
    EXPECT_TRUE(SameBits(c.score, expected[k].score))
        << "(" << c.x << ", " << c.y << "): " << c.score << " against "
        << expected[k].score;
    // Strictly greater, so the earlier candidate stays best on a tie.
    if (c.score > found.candidates()[static_cast<int64_t>(best)].score) {
      best = k;
    }
  }
  // The detection: the window over the square alone.
  EXPECT_EQ(found.candidates()[static_cast<int64_t>(best)].x, 12);
  // Cell (12, 16) is the square's top left pixel, column 48 and row 64, divided by 4.
  EXPECT_EQ(found.candidates()[static_cast<int64_t>(best)].y, 16);
}

}  // namespace
}  // namespace velmorra
