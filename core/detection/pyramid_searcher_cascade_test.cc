/*
 * Checks how a detector goes from wavelet transforms of one pyramid level to scored candidates.
 * The early tests fix the building blocks: which positions a window may take, how a first-stage
 * response becomes a candidate, and how each threshold kernel must agree with the reference. The
 * later ones run RunStageCascade on models built in memory, where a scan at resolution 2 feeds
 * stages that refine, add scores, apply a threshold and then a weight. The last test recomputes
 * the result window by window, with features loaded from model files, and expects the same bits.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "core/detection/candidate_list.h"
#include "core/detection/detection_pyramid.h"
#include "core/detection/detector.h"
#include "core/detection/first_stage_scan_kernels.h"
#include "core/detection/candidate_lighting_correction.h"
#include "core/detection/models/detection_feature.h"
#include "core/detection/models/detection_model_manager.h"
#include "core/detection/pyramid_search_range.h"
#include "core/detection/pyramid_searcher.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "core/general/io/model_file_access.h"
#include "testing/benchmark_models.h"
#include "testing/log_capture.h"
#include "testing/matrix_testing.h"
#include "testing/same_bits.h"
#include "testing/temp_dir.h"

namespace velmorra {
namespace {

using ::velmorra::testing::LogCapture;
using ::velmorra::testing::LogLinePattern;
using ::velmorra::testing::RandomMatrix;
using ::velmorra::testing::SameBits;

// Every ordered comparison with NaN is false, so a NaN response must neither pass a threshold nor
// become the best.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Relative to a candidate's position, in level pixels: columns -12 to 11 and rows -16 to 15. The
// position is thus the window's centre, and the negative offsets push the first valid position in
// from the level's edge.
const Rect kWindow{-12, -16, 24, 32};

// A feature whose first-stage responses and later log likelihoods are
// functions the test gives; the defaults read the transform, so that
// threads share real level data.
class TestFeature : public DetectionFeature {
 public:
  using ResponseFn = std::function<float(const WaveletTransform&, int32_t x,
                                         int32_t y)>;
  using ScoreFn = std::function<float(const WaveletTransform&,
                                      const Candidate&, const LightingScales&)>;

  // A test passes nullptr for the function its stage should not need. That makes an empty
  // std::function, which throws when called, so a first-stage feature asked to evaluate
  // candidates, or a later one asked for a response map, cannot go unnoticed.
  TestFeature(ResponseFn response, ScoreFn score)
      : DetectionFeature(RawDetectionFeature(), Rect{0, 0, 1, 1}, 1, kWindow,
                         0),
        response_(std::move(response)),
        score_(std::move(score)) {}

  void ComputeResponseMap(const WaveletTransform& transform,
                          Matrix<float>* map) const override {
    // The bounds come from the map itself, so x and y are absolute positions in the transform and
    // not offsets from the map's corner. A 1 x 1 map placed at (x, y) therefore yields the
    // response of that one position.
    for (int32_t y = map->row_first(); y <= map->row_last(); ++y) {
      for (int32_t x = map->col_first(); x <= map->col_last(); ++x) {
        (*map)(y, x) = response_(transform, x, y);
      }
    }
  }
  void EvaluateCandidates(int32_t, const LightingScales* factors,
                          const WaveletTransform& transform,
                          CandidateList* list) const override {
    // Scores are added to what the candidate already carries, because a later stage's sum starts
    // from the earlier stage's weighted score. The factors run parallel to the candidates:
    // factors[i] belongs to c[i], so the two must have the same order and length.
    Candidate* c = list->mutable_candidates()->data();
    for (int64_t i = 0; i < list->size(); ++i) {
      c[i].score = c[i].score + score_(transform, c[i], factors[i]);
    }
  }

 private:
  ResponseFn response_;
  ScoreFn score_;
};

// The level-2 LL sample nearest to a position (clamped).
float LlAt(const WaveletTransform& transform, int32_t x, int32_t y) {
  // The subband index counts from 0, so index 1 is level 2. Samples are addressed as (row,
  // column), the reverse of the (x, y) arguments.
  const Matrix<float>& ll = transform.subband(1, wavelets::LL);
  return ll(std::min(std::max(y, ll.row_first()), ll.row_last()),
            std::min(std::max(x, ll.col_first()), ll.col_last()));
}

// Hands a freshly allocated feature over to the shared pointer, whose deleter frees it. The caller
// must not delete it or wrap it a second time.
SharedPtr<DetectionFeature> MakeFeature(TestFeature* feature) {
  return SharedPtr<DetectionFeature>(feature, delete_object<TestFeature>);
}

// The threshold applies to the sum before the weight is multiplied in: with threshold 2 and weight
// 0.5, a sum of 5 is kept and goes on as 2.5. The first stage keeps only responses above its
// threshold, while later stages also keep sums equal to it. A sampling of 1 leaves candidates at
// resolution 2, and a sampling of 2 refines them to resolution 1.
DetectionStage Stage(float threshold, float weight, int32_t sampling,
                     SharedPtr<DetectionFeature> feature) {
  DetectionStage stage;
  stage.classification_window = kWindow;
  stage.heuristic_threshold = threshold;
  stage.heuristic_weight = weight;
  stage.wavelet_sampling = sampling;
  stage.correction_method = 0;
  stage.features = SharedArray<SharedPtr<DetectionFeature>>(1);
  stage.features[0] = feature;
  return stage;
}

DetectionModel ModelOf(const std::vector<DetectionStage>& stages) {
  DetectionModel model;
  model.name = "test";
  model.window_width = 24;
  model.window_height = 32;
  // Stages are numbered from 1 while the vector counts from 0, hence the shift in the loop.
  // best_stage() reports the same 1-based numbers.
  model.stages.Allocate(IndexRange{1, static_cast<int32_t>(stages.size())});
  for (size_t i = 0; i < stages.size(); ++i) {
    model.stages[static_cast<int32_t>(i) + 1] = stages[i];
  }
  return model;
}

// A transform of a 160 x 200 level.
WaveletTransform LevelTransform(uint32_t seed) {
  WaveletTransform transform;
  transform.Compute(RandomMatrix(Rect{0, 0, 160, 200}, seed, 0.0f, 255.0f), 0,
                    1, 3);
  return transform;
}

TEST(ClipSearchRegionTest, ValidPositionsKeepTheWindowInsideTheLevel) {
  // The level is given in LL samples, each 4 level pixels apart. For kWindow the first column is
  // 12 / 4 = 3 and the last is 39 - 11 / 4 = 37, which makes 35 columns; the rows run from 16 / 4
  // = 4 to 49 - 15 / 4 = 46, which makes 43.
  const Rect level{0, 0, 40, 50};
  EXPECT_EQ(ClipSearchRegion(level, kWindow, kUnboundedRectangle),
            (Rect{3, 4, 35, 43}));
  // A window starting at the offset: columns 0 .. 39 - 23 / 4.
  EXPECT_EQ(ClipSearchRegion(level, Rect{0, 0, 24, 32}, kUnboundedRectangle),
            (Rect{0, 0, 35, 43}));
  // A region: the positions whose window centre lies in it, rounded
  // outwards, within the valid ones.
  EXPECT_EQ(ClipSearchRegion(level, kWindow, Rect{21, 30, 8, 9}),
            (Rect{5, 7, 3, 4}));
  // Columns -400 to -391 lie wholly left of the valid positions, so nothing remains. Such a result
  // is the one fixed empty rectangle with sizes of -1, not a rectangle with a leftover corner.
  EXPECT_EQ(ClipSearchRegion(level, kWindow, Rect{-400, 0, 10, 10}),
            (Rect{0, 0, -1, -1}));
}

TEST(ClipSearchRegionTest, WarnsOnEachSidePastTheTolerance) {
  const Rect level{0, 0, 40, 50};
  const struct {
    Rect region;
    // The excess is counted in LL samples on each side. In the first case, rows 4 to 43 become
    // samples 1 to 11; the first valid row is 4, so the top is out by 3 and warns. The second case
    // starts at row 8, sample 2, and an excess of exactly 2 stays silent.
    std::vector<std::string> excesses;  // top, left, bottom, right
    Rect clipped;
  } kCases[] = {
      {{12, 4, 40, 40}, {"3"}, {3, 4, 11, 8}},
      {{12, 8, 40, 40}, {}, {3, 4, 11, 9}},
      {{-20, -20, 200, 220}, {"9", "8", "4", "8"}, {3, 4, 35, 43}},
      {{8, 16, 149, 177}, {}, {3, 4, 35, 43}},
  };
  for (const auto& c : kCases) {
    LogCapture capture;
    EXPECT_EQ(ClipSearchRegion(level, kWindow, c.region), c.clipped);
    const std::vector<testing::LogRecord> records = capture.records();
    // Fatal on purpose: the loop below indexes excesses by record number, so a surplus record
    // would read past its end.
    ASSERT_EQ(records.size(), c.excesses.size()) << c.region.x;
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].priority, 5);
      EXPECT_THAT(records[i].text,
                  ::testing::MatchesRegex(LogLinePattern(
                      "pyramid_searcher.cc",
                      "kOutOfBoundsTolerance(2) exceeded: " + c.excesses[i])));
    }
  }
}

TEST(FirstStageScanTest, StrictThresholdAndFirstOfEqualMaxima) {
  const WaveletTransform transform = LevelTransform(1);
  // Responses: 1 at (5, 7) and (9, 7) and (4, 9), the threshold 0.5 itself
  // at (6, 6), NaN at (3, 4), -1 elsewhere.
  auto response = [](const WaveletTransform&, int32_t x, int32_t y) {
    if ((x == 5 || x == 9) && y == 7) return 1.0f;
    if (x == 4 && y == 9) return 1.0f;
    if (x == 6 && y == 6) return 0.5f;
    // For kWindow on a level that starts at 0, (3, 4) is the first valid position. The NaN
    // therefore meets the best search before any real response does, and must not block the later
    // maximum.
    if (x == 3 && y == 4) return kNaN;
    return -1.0f;
  };
  const DetectionStage stage =
      Stage(0.5f, 1.0f, 1, MakeFeature(new TestFeature(
                               response, nullptr)));
  const CandidateList list = ScanFirstStage(stage, transform, kUnboundedRectangle);
  ASSERT_EQ(list.size(), 3);
  // Candidates come out row by row and left to right within a row, so (9, 7) precedes (4, 9)
  // despite its larger x. Among the three equal responses the first in this order is the best.
  const int32_t kExpected[][2] = {{5, 7}, {9, 7}, {4, 9}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(list.candidates()[i].x, kExpected[i][0]);
    EXPECT_EQ(list.candidates()[i].y, kExpected[i][1]);
    EXPECT_EQ(list.candidates()[i].score, 1.0f);
    EXPECT_EQ(list.candidates()[i].resolution, 2);
  }
  EXPECT_EQ(list.resolution(), 2);
  EXPECT_EQ(list.best_candidate().x, 5);
  EXPECT_EQ(list.best_candidate().y, 7);
  EXPECT_EQ(list.best_candidate().resolution, 2);
  EXPECT_EQ(list.best_stage(), 1);

  // Only the threshold itself: no candidate, but the best record.
  const DetectionStage at_threshold = Stage(
      0.5f, 1.0f, 1,
      MakeFeature(new TestFeature(
          [](const WaveletTransform&, int32_t x, int32_t y) {
            return x == 6 && y == 6 ? 0.5f : -3.4028235e38f;
          },
          nullptr)));
  const CandidateList none = ScanFirstStage(at_threshold, transform,
                                            kUnboundedRectangle);
  EXPECT_EQ(none.size(), 0);
  // The best is tracked apart from the candidate list, so it is reported even when its response
  // fails the strict threshold.
  EXPECT_EQ(none.best_candidate().x, 6);
  EXPECT_EQ(none.best_candidate().score, 0.5f);

  // Nothing above the lowest float, and an empty region: resolution -1.
  const DetectionStage lowest = Stage(
      0.5f, 1.0f, 1,
      MakeFeature(new TestFeature(
          [](const WaveletTransform&, int32_t, int32_t) {
            // The best search starts from the lowest float and needs a strictly larger response,
            // so a map filled with that value never sets a best. Resolution -1 is how a reader
            // tells this state from a real best.
            return -3.4028235e38f;
          },
          nullptr)));
  EXPECT_EQ(ScanFirstStage(lowest, transform, kUnboundedRectangle)
                .best_candidate()
                .resolution,
            -1);
  const CandidateList empty =
      ScanFirstStage(stage, transform, Rect{1000, 1000, 4, 4});
  EXPECT_EQ(empty.size(), 0);
  EXPECT_EQ(empty.best_candidate().resolution, -1);
  EXPECT_EQ(empty.best_candidate().score, -3.4028235e38f);
}

// The four-lane thresholding pass against the plain one: rows with ties,
// NaNs, values at the threshold and lengths around the lane count.
TEST(FirstStageScanKernelsTest, EveryFormMatchesTheReference) {
  std::mt19937 random(3);
  std::uniform_int_distribution<int> pick(0, 9);
  // Only the forms this machine can run are compared, so a pass here says nothing about the
  // others.
  for (const auto* form : FirstStageScanKernelsRunnableHere()) {
    // The counts straddle multiples of the four lanes: 3, 4 and 5 sit around one block, 13 and 37
    // leave a tail of one, 256 leaves none, and 0 must touch no element.
    for (int32_t count : {0, 1, 3, 4, 5, 8, 13, 37, 256}) {
      for (int trial = 0; trial < 50; ++trial) {
        std::vector<float> row(count);
        for (float& v : row) {
          const int k = pick(random);
          // With k from 0 to 9, one draw in ten is NaN, one is the threshold itself, and the rest
          // fall on 0, 1, 2 or 3. So few values make repeated maxima common, which tests that
          // every form picks the same one of them.
          v = k == 0 ? kNaN : k == 1 ? 0.5f : static_cast<float>(k % 4);
        }
        std::vector<int32_t> above_ref(count + 1), above(count + 1);
        // A kernel carries the best in and out, as a scan over several rows needs. Odd trials
        // start from 2, so a row may hold equal values but nothing larger; even trials start from
        // the lowest float.
        float best_ref = trial % 2 ? 2.0f : -3.4028235e38f;
        float best = best_ref;
        int32_t index_ref = -1, index = -1;
        const int32_t n_ref = FirstStageScanKernelsReference().threshold_row(
            row.data(), count, 0.5f, above_ref.data(), &best_ref, &index_ref);
        const int32_t n = form->threshold_row(row.data(), count, 0.5f,
                                              above.data(), &best, &index);
        ASSERT_EQ(n, n_ref) << form->name;
        for (int32_t i = 0; i < n; ++i) ASSERT_EQ(above[i], above_ref[i]);
        EXPECT_TRUE(SameBits(best_ref, best)) << form->name;
        EXPECT_EQ(index, index_ref) << form->name << " count " << count;
      }
    }
  }
}

// A model of one stage: its candidates are the responses times the weight,
// and the final threshold keeps what reaches the confidence threshold.
TEST(StageCascadeTest, SingleStageGoesFromTheScanToTheFinalThreshold) {
  const WaveletTransform transform = LevelTransform(2);
  auto response = [](const WaveletTransform&, int32_t x, int32_t y) {
    // Column multiples of 4 show the two thresholds apart. On odd rows the response 0.25 passes
    // the scan's threshold of 0 but scores 0.5 and falls to the final 1.5; on even rows the
    // response 0 already fails the strict scan.
    return static_cast<float>(x % 4) + 0.25f * static_cast<float>(y % 2);
  };
  DetectionModel model = ModelOf(std::vector<DetectionStage>{Stage(
      0.0f, 2.0f, 1,
      MakeFeature(new TestFeature(response, nullptr)))});
  model.log_likelihood_threshold = 1.5f;
  DetectionParameters parameters;
  // The view reaches 40 pixels past the level's top and left edges and further past the others.
  const Matrix<float> view(Rect{-40, -40, 300, 300});
  const CandidateList list = RunStageCascade(
      model, view, transform, transform, parameters, false,
      kUnboundedRectangle, 8);
  ASSERT_GT(list.size(), 0);
  for (int64_t i = 0; i < list.size(); ++i) {
    const Candidate& c = list.candidates()[i];
    const float score = response(transform, c.x, c.y) * 2.0f;
    EXPECT_EQ(c.score, score);
    EXPECT_GE(c.score, 1.5f);
    EXPECT_EQ(c.confidence, 0.0f);
  }
  // Exactly the positions of score at least 1.5: x % 4 = 1 at odd rows
  // (2.5) and x % 4 >= 1 otherwise (2 and up).
  const Rect valid = ClipSearchRegion(
      transform.subband(1, wavelets::LL).rect(), kWindow, kUnboundedRectangle);
  int64_t expected = 0;
  for (int32_t y = valid.y; y < valid.y + valid.height; ++y) {
    for (int32_t x = valid.x; x < valid.x + valid.width; ++x) {
      // Both tests are needed: the first mirrors the scan on the raw response, the second the
      // final threshold on the weighted score.
      if (response(transform, x, y) > 0.0f &&
          response(transform, x, y) * 2.0f >= 1.5f) {
        ++expected;
      }
    }
  }
  EXPECT_EQ(list.size(), expected);
}

TEST(StageCascadeTest, NegativeLogFalseAcceptanceMapping) {
  DetectionStage stage;
  stage.scale_to_negative_log_false_acceptance = 2.0f;
  stage.offset_to_negative_log_false_acceptance = -1.0f;
  stage.minimum_negative_log_false_acceptance = 0.0f;
  EXPECT_EQ(NegativeLogFalseAcceptance(stage, 3.0f), 5.0f);
  // Here 2 * 0.25 - 1 = -0.5 lies below the minimum of 0. It is not clamped but shrunk by 0.0001,
  // so the result stays slightly negative and still orders low scores.
  EXPECT_TRUE(SameBits(-0.5f * 0.0001f,
                       NegativeLogFalseAcceptance(stage, 0.25f)));
}

// Two stages: the second refines to the full grid, adds its likelihoods,
// keeps scores at the threshold, and the confidences come from the last
// stage's mapping; the best record from the second stage's threshold.
TEST(StageCascadeTest, LaterStagesRefineAddThresholdAndMap) {
  const WaveletTransform transform = LevelTransform(3);
  auto response = [](const WaveletTransform&, int32_t x, int32_t y) {
    return x == 10 && y == 20 ? 4.0f : -1.0f;
  };
  // Children of (10, 20) at resolution 1: (19..21, 39..41); (20, 40) adds
  // 1, the others -2 and below, so only scores 4 + 1 = 5 and 4 - 2 = 2
  // remain around the threshold 2.
  auto score = [](const WaveletTransform&, const Candidate& c,
                  const LightingScales&) {
    // The stage-one response 4 is the starting sum of all nine children. It becomes 5 at (20, 40),
    // 2 at (21, 40) and 1 elsewhere; the 2 equals the threshold and shows that later stages keep
    // equality.
    if (c.x == 20 && c.y == 40) return 1.0f;
    if (c.x == 21 && c.y == 40) return -2.0f;
    return -3.0f;
  };
  DetectionStage second =
      Stage(2.0f, 0.5f, 2,
            MakeFeature(new TestFeature(nullptr, score)));
  second.scale_to_negative_log_false_acceptance = 2.0f;
  second.offset_to_negative_log_false_acceptance = -1.0f;
  DetectionModel model = ModelOf(std::vector<DetectionStage>
      {Stage(0.0f, 1.0f, 1,
             MakeFeature(new TestFeature(response, nullptr))),
       second});
  model.use_transform_to_negative_log_false_acceptance = true;
  // Low enough that the final threshold drops nothing, so the two survivors are decided by the
  // second stage alone.
  model.log_likelihood_threshold = -10.0f;
  DetectionParameters parameters;
  const Matrix<float> view(Rect{-40, -40, 300, 300});
  const CandidateList list = RunStageCascade(
      model, view, transform, transform, parameters, true, kUnboundedRectangle,
      8);
  ASSERT_EQ(list.size(), 2);
  EXPECT_EQ(list.resolution(), 1);
  EXPECT_EQ(list.candidates()[0].x, 20);
  EXPECT_EQ(list.candidates()[0].score, 2.5f);
  // Confidences are mapped from the weighted scores: 2 * 2.5 - 1 = 4 for the first candidate and 2
  // * 1 - 1 = 1 for the second.
  EXPECT_EQ(list.candidates()[0].confidence, 4.0f);
  EXPECT_EQ(list.candidates()[1].x, 21);
  EXPECT_EQ(list.candidates()[1].score, 1.0f);
  EXPECT_EQ(list.candidates()[1].confidence, 1.0f);
  // The best before the weight, mapped with its own stage.
  EXPECT_EQ(list.best_stage(), 2);
  EXPECT_EQ(list.best_candidate().score, 5.0f);
  // The best keeps its unweighted 5, so its confidence is 2 * 5 - 1 = 9. It therefore differs from
  // the 4 of the same position in the list, and the two must not be compared directly.
  EXPECT_EQ(list.best_candidate().confidence, 9.0f);

  // A threshold nobody reaches ends the cascade before a third stage with
  // the empty list; the best still holds the last best seen.
  DetectionStage strict = second;
  strict.heuristic_threshold = 100.0f;
  int third_runs = 0;
  DetectionModel ending = ModelOf(std::vector<DetectionStage>
      {Stage(0.0f, 1.0f, 1,
             MakeFeature(new TestFeature(response, nullptr))),
       strict,
       Stage(0.0f, 1.0f, 3,
             MakeFeature(new TestFeature(
                 nullptr, [&third_runs](const WaveletTransform&,
                                        const Candidate&,
                                        const LightingScales&) {
                   // Counts evaluations through a reference to the local, so any call into the
                   // third stage shows even though the list would be empty either way.
                   ++third_runs;
                   return 0.0f;
                 })))});
  const CandidateList ended = RunStageCascade(
      ending, view, transform, transform, parameters, false,
      kUnboundedRectangle, 8);
  EXPECT_EQ(ended.size(), 0);
  EXPECT_EQ(third_runs, 0);
  EXPECT_EQ(ended.best_stage(), 2);
  EXPECT_EQ(ended.best_candidate().score, 5.0f);
}

TEST(StageCascadeTest, DetectionOfACandidate) {
  DetectionModel model;
  model.name = "face";
  model.window_width = 24;
  model.window_height = 32;
  model.positional_offset_x = -12.0f;
  model.positional_offset_y = -16.0f;
  DetectedObject detection;
  // The position (10, 5) at resolution 2 is (40, 20) in level pixels, and level 4 at 4 levels per
  // octave has scale 2. The expected centre works out as (40 - 12 + 11.5) * 2 = 79 and (20 - 16 +
  // 15.5) * 2 = 39, where 11.5 and 15.5 are half of the window size less one.
  DetectedObjectFromCandidate(Candidate{10, 5, 1.0f, 2, 0.0f}, model, 4, 4,
                              &detection);
  EXPECT_EQ(detection.x, 79.0f);
  EXPECT_EQ(detection.y, 39.0f);
  EXPECT_EQ(detection.scale_factor, 2.0f);
}

TEST(StageCascadeDeathTest, ConfidenceWithoutTheMappingIsFatal) {
  const WaveletTransform transform = LevelTransform(4);
  DetectionModel model = ModelOf(std::vector<DetectionStage>{Stage(
      0.0f, 1.0f, 1,
      MakeFeature(new TestFeature(
          [](const WaveletTransform&, int32_t, int32_t) { return 1.0f; },
          nullptr)))});
  const DetectionParameters parameters;
  const Matrix<float> view(Rect{0, 0, 8, 8});
  // The model never turns its mapping on, yet the call asks for confidences. EXPECT_EXIT runs the
  // call in a child process, so the fatal check ends only that process.
  EXPECT_EXIT(RunStageCascade(model, view, transform, transform, parameters,
                              true, kUnboundedRectangle, 8),
              ::testing::ExitedWithCode(1),
              "Check failed: !set_confidence_from_negative_log_false_acceptance");
}

// Levels built on the calling thread, then searched by two threads (one
// level each) and by one: the same lists.
TEST(StageCascadeTest, TwoThreadsOnTwoLevelsMatchOneThread) {
  DetectionModel model = ModelOf(std::vector<DetectionStage>
      {Stage(100.0f, 1.0f, 1,
             MakeFeature(new TestFeature(LlAt, nullptr))),
       Stage(150.0f, 1.0f, 2,
             MakeFeature(new TestFeature(
                 nullptr, [](const WaveletTransform& t, const Candidate& c,
                             const LightingScales& f) {
                   // The score depends on both the level's samples and the candidate's lighting
                   // factor, so a mix-up of either between the threads would change the result.
                   return f.first_half * LlAt(t, c.x / 4, c.y / 4);
                 })))});
  model.stages[2].correction_method = 1;
  model.stages[2].correction_mask = Rect{0, 0, 24, 24};
  model.window_width = 24;
  model.window_height = 32;
  model.union_num_wavelet_levels = 3;
  model.union_wavelet_sampling = 1;
  model.union_normalized_wavelet_sampling = 1;
  model.union_normalization_method = 1;
  SharedArray<DetectionModel*> pointers(1);
  // The list keeps the address of this local, and the pyramid that of the list. Their order of
  // declaration matters: the model is destroyed last.
  pointers[0] = &model;
  const DetectionModelList list(8, pointers, nullptr, nullptr);
  DetectionPyramid pyramid(&list);
  const SharedPtr<Image> image = Image::CreateGrayFromMatrix(
      RandomMatrix(Rect{0, 0, 120, 160}, 8, 0.0f, 255.0f));
  PyramidSearchRange range(0, 4);
  range.set_max_level(3);
  range.set_region(image->Rect());
  pyramid.Setup(image, &range);
  const int32_t kLevels[2] = {0, 3};
  // Both levels are requested here, and both searched once on this thread, before any other thread
  // starts. The threads thus never make the first request for a level.
  for (int32_t level : kLevels) pyramid.GetLevelTransform(level, true);
  const DetectionParameters parameters;
  CandidateList one[2];
  CandidateList two[2];
  // Captures by reference, so both threads share the model, the pyramid and the parameters. Each
  // writes only its own element of the output, which is read after both joins.
  auto search = [&](int32_t i, CandidateList* out) {
    const int32_t level = kLevels[i];
    *out = RunStageCascade(
        model, pyramid.image_pyramid().EnsureLevel(level),
        pyramid.GetLevelTransform(level, false),
        pyramid.GetLevelTransform(level, true), parameters, false,
        kUnboundedRectangle, 8);
  };
  search(0, &one[0]);
  search(1, &one[1]);
  std::thread first(search, 0, &two[0]);
  std::thread second(search, 1, &two[1]);
  first.join();
  second.join();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(one[i].size(), two[i].size());
    EXPECT_GT(one[i].size(), 0) << "level " << kLevels[i];
    for (int64_t k = 0; k < one[i].size(); ++k) {
      EXPECT_EQ(one[i].candidates()[k].x, two[i].candidates()[k].x);
      EXPECT_EQ(one[i].candidates()[k].y, two[i].candidates()[k].y);
      EXPECT_TRUE(SameBits(one[i].candidates()[k].score,
                           two[i].candidates()[k].score));
    }
  }
}

// A drawn frame: shading and a bright blob, so that windows differ.
Matrix<float> DrawnFrame(int32_t width, int32_t height) {
  Matrix<float> m(Rect{0, 0, width, height});
  for (int32_t r = 0; r < height; ++r) {
    for (int32_t c = 0; c < width; ++c) {
      // The blob is centred at column 60, row 70 and falls to 150 / e, about 55, at 20 pixels. The
      // modulo term adds a repeatable texture of 0 to 16, so flat areas do not give equal
      // responses.
      const float dx = static_cast<float>(c - 60);
      const float dy = static_cast<float>(r - 70);
      m(r, c) = 40.0f + 0.8f * static_cast<float>(r) +
                150.0f * std::exp(-(dx * dx + dy * dy) / 400.0f) +
                static_cast<float>((r * 7 + c * 13) % 17);
    }
  }
  return m;
}

// A writer-made byte model (the first two stages of the benchmark set's
// first face model, loaded from its file) searched on a drawn 120 x 160
// frame: the cascade keeps exactly the positions whose own evaluation, one
// window at a time through the same features, passes both stages and the
// final threshold, with the same scores.
TEST(StageCascadeTest, WriterMadeByteModelMatchesPerWindowEvaluation) {
  testing::TempDir dir;
  std::vector<testing::DetectionModelDescription> models;
  for (int i = 0; i < 3; ++i) models.push_back(testing::BenchmarkFaceModel(i));
  testing::WriteBenchmarkFaceJob(dir.path(), models);
  ModelFileAccess access(dir.path());
  DetectionModelManager manager(&access);
  DetectionModelList list;
  ASSERT_EQ(manager.Initialize(8, &list), kNoError);
  ASSERT_GT(list.EnabledModels().size(), 0u);
  DetectionModel model = *list.EnabledModels()[0];
  // The copy gets a new two-element stage array, so the stages are taken from the list's model and
  // not from the copy.
  model.stages.Allocate(IndexRange{1, 2});
  model.stages[1] = list.EnabledModels()[0]->stages[1];
  model.stages[2] = list.EnabledModels()[0]->stages[2];
  model.use_transform_to_negative_log_false_acceptance = false;

  DetectionPyramid pyramid(&list);
  const SharedPtr<Image> image =
      Image::CreateGrayFromMatrix(DrawnFrame(120, 160));
  PyramidSearchRange range(0, 4);
  range.set_max_level(6);
  range.set_region(image->Rect());
  pyramid.Setup(image, &range);
  const DetectionParameters parameters;
  int64_t survivors = 0;
  for (int32_t level = 4; level <= 6; ++level) {
    SCOPED_TRACE(::testing::Message() << "level " << level);
    const Matrix<float> view = pyramid.image_pyramid().EnsureLevel(level);
    const WaveletTransform& plain = pyramid.GetLevelTransform(level, false);
    const WaveletTransform& normalized = pyramid.GetLevelTransform(level, true);
    // References into the model, so thresholds written to model.stages below are also seen through
    // these names.
    const DetectionStage& first = model.stages[1];
    const DetectionStage& second = model.stages[2];
    const WaveletTransform& t1 = first.is_normalized ? normalized : plain;
    const WaveletTransform& t2 = second.is_normalized ? normalized : plain;
    const Rect positions = ClipSearchRegion(
        t1.subband(1, wavelets::LL).rect(), first.classification_window,
        kUnboundedRectangle);
    ASSERT_GT(positions.width, 0);
    // Thresholds that keep some windows: the median response, then the
    // median second-stage sum.
    std::vector<float> responses;
    for (int32_t y = positions.y; y < positions.y + positions.height; ++y) {
      for (int32_t x = positions.x; x < positions.x + positions.width; ++x) {
        // A 1 x 1 map at the window's own position gives its response without the row-wise scan
        // that is being checked.
        Matrix<float> one(Rect{x, y, 1, 1});
        first.features[0]->ComputeResponseMap(t1, &one);
        responses.push_back(one(y, x));
      }
    }
    std::vector<float> sorted = responses;
    std::sort(sorted.begin(), sorted.end());
    // The scan is strict, so windows equal to the median are dropped: for responses 1, 2, 3, 4 the
    // threshold is 3 and only 4 passes. If all were equal none would pass, which the check on sums
    // below would catch.
    model.stages[1].heuristic_threshold = sorted[sorted.size() / 2];
    model.stages[2].heuristic_threshold = -3.4028235e38f;
    model.log_likelihood_threshold = -3.4028235e38f;

    // The per-window evaluation.
    struct Window {
      int32_t x, y;
      float score;
    };
    std::vector<Window> expected;
    std::vector<float> sums;
    size_t k = 0;
    for (int32_t y = positions.y; y < positions.y + positions.height; ++y) {
      for (int32_t x = positions.x; x < positions.x + positions.width; ++x) {
        // The index must advance for rejected windows too, since responses holds one entry for
        // each position in this same order.
        const float v = responses[k++];
        if (!(v > model.stages[1].heuristic_threshold)) continue;
        SharedArray<Candidate> single(1);
        // Starts with the weighted response at resolution 2, just as the cascade hands a candidate
        // on to its second stage.
        single[0] = Candidate{x, y, v * first.heuristic_weight, 2, 0.0f};
        CandidateList one(single, 2);
        one.RefineToSampling(second.wavelet_sampling);
        // Holds only while the second stage keeps the scan's resolution. A finer sampling would
        // turn the window into several children, and the comparison by x and y below would no
        // longer apply.
        ASSERT_EQ(one.size(), 1);
        const SharedArray<LightingScales> factors =
            ComputeLightingFactors(view, one, second, 8);
        // Features are added in stage order, because float sums depend on the order and the scores
        // are compared bit for bit.
        for (uint64_t f = 0; f < second.features.size(); ++f) {
          second.features[f]->EvaluateCandidates(8, factors.data(), t2, &one);
        }
        expected.push_back(Window{x, y, one.candidates()[0].score});
        sums.push_back(one.candidates()[0].score);
      }
    }
    ASSERT_FALSE(sums.empty());
    std::sort(sums.begin(), sums.end());
    // Later stages keep equality, so the window holding this median survives and at least one
    // match is expected on each level.
    const float t2_threshold = sums[sums.size() / 2];
    model.stages[2].heuristic_threshold = t2_threshold;

    const CandidateList found = RunStageCascade(
        model, view, plain, normalized, parameters, false,
        kUnboundedRectangle, 8);
    size_t next = 0;
    for (const Window& w : expected) {
      if (!(w.score >= t2_threshold)) continue;
      ASSERT_LT(next, static_cast<size_t>(found.size()));
      // Walks both lists in step, which relies on the cascade keeping the scan's row order. The
      // assertion before it stops a short list from being read past its end.
      const Candidate& c = found.candidates()[next++];
      EXPECT_EQ(c.x, w.x);
      EXPECT_EQ(c.y, w.y);
      // The window's sum was tested against the threshold unweighted, so the weight is applied
      // only here, to match the score the cascade reports.
      EXPECT_TRUE(SameBits(w.score * second.heuristic_weight, c.score))
          << "(" << w.x << ", " << w.y << ")";
    }
    // The loop finds missing or wrong candidates; this finds extra ones left over at the end.
    EXPECT_EQ(next, static_cast<size_t>(found.size()));
    survivors += found.size();
  }
  EXPECT_GT(survivors, 0);
}

}  // namespace
}  // namespace velmorra
