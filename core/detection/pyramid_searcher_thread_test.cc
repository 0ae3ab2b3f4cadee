// The searches of the pyramid searcher, each run with 1, 2 and 4 threads:
// every case checks what the search finds and that every thread count
// finds it bit for bit alike, with the same last searched level.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/detection/candidate_list.h"
#include "core/detection/detection_pyramid.h"
#include "core/detection/detector.h"
#include "core/detection/models/detection_feature.h"
#include "core/detection/models/detection_model_manager.h"
#include "core/detection/pyramid_search_range.h"
#include "core/detection/pyramid_searcher.h"
#include "core/general/io/model_file_access.h"
#include "core/image_transformation/wavelets/wavelets.h"
#include "gtest/gtest.h"
#include "testing/benchmark_models.h"
#include "testing/matrix_testing.h"
#include "testing/same_bits.h"
#include "testing/temp_dir.h"

namespace velmorra {
namespace {

using ::velmorra::testing::SameBits;

const Rect kWindow{-12, -16, 24, 32};
constexpr int32_t kMaxLevel = 8;
const int kThreadCounts[] = {1, 2, 4};

// The response of a scripted model at (level, x, y); a position is a
// candidate when it is above 0.
using Response = std::function<float(int32_t level, int32_t x, int32_t y)>;

// Which level a transform belongs to, filled by the calling thread before
// a search and only read by the tasks.
using LevelOfTransform = std::map<const WaveletTransform*, int32_t>;

// A first-stage feature that answers with a scripted response of the
// level whose transform it is given.
class ScriptedFeature : public DetectionFeature {
 public:
  ScriptedFeature(const LevelOfTransform* levels, Response response)
      : DetectionFeature(RawDetectionFeature(), Rect{0, 0, 1, 1}, 1, kWindow,
                         0),
        levels_(levels),
        response_(std::move(response)) {}

  void ComputeResponseMap(const WaveletTransform& transform,
                          Matrix<float>* map) const override {
    const int32_t level = levels_->at(&transform);
    for (int32_t y = map->row_first(); y <= map->row_last(); ++y) {
      for (int32_t x = map->col_first(); x <= map->col_last(); ++x) {
        (*map)(y, x) = response_(level, x, y);
      }
    }
  }
  void EvaluateCandidates(int32_t, const LightingScales*,
                          const WaveletTransform&,
                          CandidateList*) const override {}

 private:
  const LevelOfTransform* levels_;
  Response response_;
};

// Responses: a list of hits, -1 elsewhere.
struct Hit {
  int32_t level, x, y;
  float score;
};
Response Hits(std::vector<Hit> hits) {
  return [hits](int32_t level, int32_t x, int32_t y) {
    for (const Hit& h : hits) {
      if (h.level == level && h.x == x && h.y == y) return h.score;
    }
    return -1.0f;
  };
}
// Every position of every level a candidate of score 1.
Response Everywhere() {
  return [](int32_t, int32_t, int32_t) { return 1.0f; };
}

// Models with scripted features over a 160 x 200 frame, levels 0 to 8.
class SearchBed {
 public:
  // Model j answers with responses[j]; first_pass[j] sets its flag.
  explicit SearchBed(const std::vector<Response>& responses,
                     const std::vector<bool>& first_pass = {}) {
    SharedArray<DetectionModel*> pointers(responses.size());
    for (size_t j = 0; j < responses.size(); ++j) {
      models_.emplace_back();
      DetectionModel& model = models_.back();
      model.name = "face-y0-" + std::to_string(j);
      model.window_width = 24;
      model.window_height = 32;
      model.positional_offset_x = -12.0f;
      model.positional_offset_y = -16.0f;
      model.union_num_wavelet_levels = 3;
      model.union_wavelet_sampling = 1;
      model.union_normalized_wavelet_sampling = 1;
      model.union_normalization_method = 1;
      model.is_first_pass_detector = j < first_pass.size() && first_pass[j];
      DetectionStage stage;
      stage.classification_window = kWindow;
      stage.heuristic_threshold = 0.0f;
      stage.wavelet_sampling = 1;
      stage.features = SharedArray<SharedPtr<DetectionFeature>>(1);
      stage.features[0] = SharedPtr<DetectionFeature>(
          new ScriptedFeature(&levels_, responses[j]),
          delete_object<ScriptedFeature>);
      model.stages.Allocate(IndexRange{1, 1});
      model.stages[1] = stage;
      pointers[j] = &model;
    }
    list_ = DetectionModelList(8, pointers, nullptr, nullptr);
    image_ = Image::CreateGrayFromMatrix(
        testing::RandomMatrix(Rect{0, 0, 160, 200}, 5, 0.0f, 255.0f));
  }

  DetectionModelList* list() { return &list_; }
  const DetectionModel& model(size_t j) const { return models_[j]; }

  // A fresh pyramid set up for the frame, every level built (coarsest
  // first, as the search does) so that the features can tell the levels.
  std::unique_ptr<DetectionPyramid> NewPyramid() {
    std::unique_ptr<DetectionPyramid> pyramid(new DetectionPyramid(&list_));
    PyramidSearchRange range(0, 4);
    range.set_max_level(kMaxLevel);
    range.set_region(image_->Rect());
    pyramid->Setup(image_, &range);
    levels_.clear();
    for (int32_t level = kMaxLevel; level >= 0; --level) {
      levels_[&pyramid->GetLevelTransform(level, false)] = level;
    }
    return pyramid;
  }

 private:
  std::deque<DetectionModel> models_;
  DetectionModelList list_;
  LevelOfTransform levels_;
  SharedPtr<Image> image_;
};

struct SearchOutcome {
  SharedArray<SearchResult> results;
  int32_t last_level = 0;
  // The positions of the levels' candidate grids, for the checks.
  std::map<int32_t, Rect> level_rects;
};

SearchOutcome RunSearch(SearchBed* bed, const DetectionParameters& parameters,
                        int threads) {
  std::unique_ptr<DetectionPyramid> pyramid = bed->NewPyramid();
  PyramidSearcher searcher(bed->list(), threads);
  SearchOutcome outcome;
  outcome.results = searcher.Search(pyramid.get(), parameters, false);
  outcome.last_level = searcher.last_searched_level();
  if (bed->list()->EnabledModels().size() == 0) return outcome;
  for (int32_t level = 0; level <= kMaxLevel; ++level) {
    outcome.level_rects[level] = pyramid->BuiltLevelTransform(level, false)
                                     .subband(1, wavelets::LL)
                                     .rect();
  }
  return outcome;
}

void ExpectSameDetection(const DetectedObject& a, const DetectedObject& b) {
  EXPECT_EQ(a.category, b.category);
  EXPECT_TRUE(SameBits(a.x, b.x));
  EXPECT_TRUE(SameBits(a.y, b.y));
  EXPECT_TRUE(SameBits(a.confidence, b.confidence));
  EXPECT_TRUE(SameBits(a.log_likelihood, b.log_likelihood));
  EXPECT_EQ(a.classification_window_width, b.classification_window_width);
  EXPECT_EQ(a.classification_window_height, b.classification_window_height);
  EXPECT_TRUE(SameBits(a.scale_factor, b.scale_factor));
  EXPECT_EQ(a.detection_model, b.detection_model);
  EXPECT_EQ(a.model_name, b.model_name);
  EXPECT_TRUE(SameBits(a.negative_log_false_acceptance_rate,
                       b.negative_log_false_acceptance_rate));
  EXPECT_TRUE(SameBits(a.yaw(), b.yaw()));
  EXPECT_TRUE(SameBits(a.pitch(), b.pitch()));
  EXPECT_TRUE(SameBits(a.roll(), b.roll()));
}

void ExpectSameResults(const SharedArray<SearchResult>& a,
                       const SharedArray<SearchResult>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (uint64_t j = 0; j < a.size(); ++j) {
    SCOPED_TRACE(::testing::Message() << "model " << j);
    ExpectSameDetection(a[j].best, b[j].best);
    ASSERT_EQ(a[j].detections.size(), b[j].detections.size());
    for (int32_t i = 0; i < a[j].detections.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "detection " << i);
      ExpectSameDetection(a[j].detections[i], b[j].detections[i]);
    }
  }
}

// The detection of a first-stage candidate of model `model`.
DetectedObject DetectionAt(const DetectionModel& model, int32_t level,
                           int32_t x, int32_t y, float score) {
  DetectedObject d;
  DetectedObjectFromCandidate(Candidate{x, y, score, 2, 0.0f}, model, level,
                              4, &d);
  return d;
}

// The level of a detection of this pyramid (scale 2^(level / 4)).
int32_t LevelOf(const DetectedObject& d) {
  for (int32_t level = -4; level <= 40; ++level) {
    if (d.scale_factor == std::pow(2.0f, static_cast<float>(level) / 4.0f)) {
      return level;
    }
  }
  return -99;
}

bool SharesPixel(const Rect& a, const Rect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
         b.y < a.y + a.height;
}

// Positions (row-major) of a level's candidate grid inside a region.
std::vector<std::pair<int32_t, int32_t>> PositionsIn(const Rect& level_rect,
                                                     const Rect& region) {
  const Rect r = ClipSearchRegion(level_rect, kWindow, region);
  std::vector<std::pair<int32_t, int32_t>> positions;
  for (int32_t y = r.y; y < r.y + r.height; ++y) {
    for (int32_t x = r.x; x < r.x + r.width; ++x) positions.push_back({x, y});
  }
  return positions;
}

// The detections of a result as (level, position) in order, each checked
// against the detection of that candidate.
struct Found {
  int32_t level, x, y;
  bool operator==(const Found& o) const {
    return level == o.level && x == o.x && y == o.y;
  }
};
std::vector<Found> Positions(const DetectionModel& model,
                             const ArrayList<DetectedObject>& detections) {
  std::vector<Found> found;
  for (int32_t i = 0; i < detections.size(); ++i) {
    const DetectedObject& d = detections[i];
    const int32_t level = LevelOf(d);
    const float s = d.scale_factor;
    // x = s ((W - 1) / 2 + ox + 4 cx): back to the cell.
    const int32_t x = static_cast<int32_t>(
        std::lround((d.x / s - 11.5f + 12.0f) / 4.0f));
    const int32_t y = static_cast<int32_t>(
        std::lround((d.y / s - 15.5f + 16.0f) / 4.0f));
    ExpectSameDetection(DetectionAt(model, level, x, y, d.log_likelihood), d);
    found.push_back(Found{level, x, y});
  }
  return found;
}

// One search case: the bed, the parameters and what the search must find.
struct SearchCase {
  std::string name;
  std::function<std::unique_ptr<SearchBed>()> bed;
  std::function<void(DetectionParameters*)> parameters;
  std::function<void(SearchBed&, const SearchOutcome&)> check;
};

const std::vector<Hit> kScatteredHits = {
    {2, 3, 4, 2.0f}, {2, 6, 4, 1.0f}, {5, 2, 3, 2.0f}, {7, 4, 4, 1.5f}};

std::vector<SearchCase> SearchCases() {
  std::vector<SearchCase> cases;

  // Unmerged: every raw detection in ascending level order, and as best the
  // per-level best of highest log likelihood, the lowest level on ties.
  cases.push_back(
      {"raw detections in level order",
       [] {
         return std::make_unique<SearchBed>(
             std::vector<Response>{Hits(kScatteredHits)});
       },
       [](DetectionParameters* p) { p->merge_detections = false; },
       [](SearchBed& bed, const SearchOutcome& out) {
         ASSERT_EQ(out.results.size(), 1u);
         EXPECT_EQ(out.last_level, 0);
         const std::vector<Found> found =
             Positions(bed.model(0), out.results[0].detections);
         EXPECT_EQ(found, (std::vector<Found>{
                              {2, 3, 4}, {2, 6, 4}, {5, 2, 3}, {7, 4, 4}}));
         ExpectSameDetection(out.results[0].best,
                             DetectionAt(bed.model(0), 2, 3, 4, 2.0f));
       }});

  // Merged: MergeAndSuppress of the raw list, best its first largest.
  cases.push_back(
      {"merged detections",
       [] {
         return std::make_unique<SearchBed>(
             std::vector<Response>{Hits(kScatteredHits)});
       },
       [](DetectionParameters*) {},
       [](SearchBed& bed, const SearchOutcome& out) {
         ASSERT_EQ(out.results.size(), 1u);
         ArrayList<DetectedObject> raw;
         for (const Hit& h : kScatteredHits) {
           raw.PushBack(DetectionAt(bed.model(0), h.level, h.x, h.y, h.score));
         }
         const ArrayList<DetectedObject> merged =
             MergeAndSuppress(DetectionMergeParams(1.0f, 3.5f, 0.5f, 1.5f),
                              raw, 24, 32, 0.0f);
         ASSERT_GT(merged.size(), 0);
         const SearchResult& result = out.results[0];
         ASSERT_EQ(result.detections.size(), merged.size());
         for (int32_t i = 0; i < merged.size(); ++i) {
           ExpectSameDetection(result.detections[i], merged[i]);
         }
         SearchResult expected;
         expected.detections = merged;
         expected.UpdateBest();
         ExpectSameDetection(result.best, expected.best);
       }});

  // max_faces 1 with early_stop clear: confidence 3 and offset 2. A face of
  // confidence 4 at level 6 stops the loop after level 4, which every
  // model searches in full; nothing finer is searched.
  const std::vector<Hit> stop_hits = {
      {6, 4, 4, 4.0f}, {4, 3, 3, 1.0f}, {3, 3, 3, 5.0f}, {0, 2, 2, 1.0f}};
  cases.push_back(
      {"early stop two levels above",
       [stop_hits] {
         return std::make_unique<SearchBed>(std::vector<Response>{
             Hits(stop_hits), Hits({{4, 5, 6, 1.0f}, {3, 5, 6, 1.0f}})});
       },
       [](DetectionParameters* p) {
         p->merge_detections = false;
         p->max_faces = 1;
       },
       [](SearchBed& bed, const SearchOutcome& out) {
         EXPECT_EQ(out.last_level, 4);
         EXPECT_EQ(Positions(bed.model(0), out.results[0].detections),
                   (std::vector<Found>{{4, 3, 3}, {6, 4, 4}}));
         EXPECT_EQ(Positions(bed.model(1), out.results[1].detections),
                   (std::vector<Found>{{4, 5, 6}}));
       }});

  // A confidence of exactly 3 does not stop; the face of level 3 then
  // stops the loop after level 1.
  std::vector<Hit> at_threshold = stop_hits;
  at_threshold[0].score = 3.0f;
  cases.push_back(
      {"early stop is strict",
       [at_threshold] {
         return std::make_unique<SearchBed>(
             std::vector<Response>{Hits(at_threshold)});
       },
       [](DetectionParameters* p) {
         p->merge_detections = false;
         p->max_faces = 1;
       },
       [](SearchBed& bed, const SearchOutcome& out) {
         EXPECT_EQ(out.last_level, 1);
         EXPECT_EQ(Positions(bed.model(0), out.results[0].detections),
                   (std::vector<Found>{{3, 3, 3}, {4, 3, 3}, {6, 4, 4}}));
       }});

  // Offsets that name no searched level never stop: a negative one (the
  // levels below are not searched yet) and one whose sum leaves 32 bits.
  for (int32_t offset : {-2, 2147483647}) {
    cases.push_back(
        {"early stop offset " + std::to_string(offset),
         [stop_hits] {
           return std::make_unique<SearchBed>(
               std::vector<Response>{Hits(stop_hits)});
         },
         [offset](DetectionParameters* p) {
           p->merge_detections = false;
           p->early_stop = true;
           p->early_stop_confidence = -3.0e38f;
           p->early_stop_level_offset = offset;
         },
         [](SearchBed& bed, const SearchOutcome& out) {
           EXPECT_EQ(out.last_level, 0);
           EXPECT_EQ(Positions(bed.model(0), out.results[0].detections).size(),
                     4u);
         }});
  }

  // Two passes: three first-pass faces at level 4 whose squares chain (the
  // first overlaps the third, the third the second, in list order), so the
  // level's regions merge into one only on the second merging pass; the
  // second model is searched only in the merged squares of levels 3 to 5.
  cases.push_back(
      {"two-pass chained squares",
       [] {
         return std::make_unique<SearchBed>(
             std::vector<Response>{
                 Hits({{4, 2, 5, 2.0f}, {4, 17, 5, 2.0f}, {4, 10, 7, 2.0f}}),
                 Everywhere()},
             std::vector<bool>{true, false});
       },
       [](DetectionParameters* p) {
         p->merge_detections = false;
         p->two_pass = true;
         p->second_pass_half_size = 20;
         p->second_pass_level_spread = 1;
       },
       [](SearchBed& bed, const SearchOutcome& out) {
         ASSERT_EQ(out.results.size(), 2u);
         EXPECT_EQ(out.last_level, 0);
         EXPECT_EQ(Positions(bed.model(0), out.results[0].detections),
                   (std::vector<Found>{{4, 2, 5}, {4, 17, 5}, {4, 10, 7}}));
         const ArrayList<DetectedObject> faces = MergeDetections(
             DetectionMergeParams(1.0f, 3.5f, 0.5f, 1.5f),
             out.results[0].detections, 24, 32, 0.0f);
         ASSERT_EQ(faces.size(), 3);
         std::vector<Found> expected;
         for (int32_t level = 3; level <= 5; ++level) {
           std::vector<Rect> squares;
           for (int32_t i = 0; i < faces.size(); ++i) {
             Rect square;
             ASSERT_TRUE(SecondPassSquare(faces[i].x, faces[i].y, level, 4,
                                          20, &square));
             squares.push_back(square);
           }
           const std::vector<Rect> regions = MergeOverlappingRegions(squares);
           if (level == 4) {
             // One pass would leave two regions.
             ASSERT_EQ(regions.size(), 1u);
             EXPECT_TRUE(SharesPixel(squares[0], squares[2]));
             EXPECT_TRUE(SharesPixel(squares[2], squares[1]));
             EXPECT_FALSE(SharesPixel(squares[0], squares[1]));
           }
           for (const Rect& region : regions) {
             for (const auto& p :
                  PositionsIn(out.level_rects.at(level), region)) {
               expected.push_back(Found{level, p.first, p.second});
             }
           }
         }
         ASSERT_FALSE(expected.empty());
         EXPECT_EQ(Positions(bed.model(1), out.results[1].detections),
                   expected);
       }});

  // With the early stop, the second pass starts at the stop level: the
  // face of level 6 stops the first pass after level 4, and the second
  // model, within 3 levels of the face, is searched from level 4 up only.
  cases.push_back(
      {"two-pass from the stop level",
       [] {
         return std::make_unique<SearchBed>(
             std::vector<Response>{Hits({{6, 4, 4, 4.0f}}), Everywhere()},
             std::vector<bool>{true, false});
       },
       [](DetectionParameters* p) {
         p->merge_detections = false;
         p->two_pass = true;
         p->max_faces = 1;
         p->second_pass_level_spread = 3;
       },
       [](SearchBed& bed, const SearchOutcome& out) {
         EXPECT_EQ(out.last_level, 4);
         const std::vector<Found> found =
             Positions(bed.model(1), out.results[1].detections);
         ASSERT_FALSE(found.empty());
         EXPECT_EQ(found.front().level, 4);
         for (const Found& f : found) EXPECT_GE(f.level, 4);
       }});

  // Without an enabled model there is nothing to return.
  cases.push_back(
      {"no enabled model",
       [] {
         std::unique_ptr<SearchBed> bed = std::make_unique<SearchBed>(
             std::vector<Response>{Hits(kScatteredHits)});
         bed->list()->SetEnabled(0, false);
         return bed;
       },
       [](DetectionParameters* p) { p->max_faces = 1; },
       [](SearchBed&, const SearchOutcome& out) {
         EXPECT_EQ(out.results.size(), 0u);
         EXPECT_EQ(out.last_level, 0);
       }});
  return cases;
}

TEST(PyramidSearchThreadTest, EveryCaseAlikeOnOneTwoAndFourThreads) {
  for (const SearchCase& c : SearchCases()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SearchBed> bed = c.bed();
    DetectionParameters parameters;
    c.parameters(&parameters);
    SearchOutcome one;
    for (int threads : kThreadCounts) {
      SCOPED_TRACE(::testing::Message() << threads << " threads");
      const SearchOutcome out = RunSearch(bed.get(), parameters, threads);
      c.check(*bed, out);
      if (threads == 1) {
        one = out;
      } else {
        EXPECT_EQ(out.last_level, one.last_level);
        ExpectSameResults(one.results, out.results);
      }
    }
  }
}

// The work of one task: the candidates of its level within its region, in
// row-major order, and the best response of the region.
TEST(PyramidSearchThreadTest, SearchModelAtLevelFindsTheLevelsCandidates) {
  SearchBed bed({Hits(kScatteredHits)});
  std::unique_ptr<DetectionPyramid> pyramid = bed.NewPyramid();
  PyramidSearcher searcher(bed.list(), 1);
  const DetectionParameters parameters;
  const SearchResult all = searcher.SearchModelAtLevel(
      bed.model(0), *pyramid, parameters, 2, false, kUnboundedRectangle);
  EXPECT_EQ(Positions(bed.model(0), all.detections),
            (std::vector<Found>{{2, 3, 4}, {2, 6, 4}}));
  ExpectSameDetection(all.best, DetectionAt(bed.model(0), 2, 3, 4, 2.0f));
  // A region around the second one: window centres (4 x + 0, 4 y + 0).
  const SearchResult part = searcher.SearchModelAtLevel(
      bed.model(0), *pyramid, parameters, 2, false, Rect{22, 14, 4, 4});
  EXPECT_EQ(Positions(bed.model(0), part.detections),
            (std::vector<Found>{{2, 6, 4}}));
  // A level without hits: no detection, the best the first -1 response.
  const SearchResult none = searcher.SearchModelAtLevel(
      bed.model(0), *pyramid, parameters, 3, false, kUnboundedRectangle);
  EXPECT_EQ(none.detections.size(), 0);
  EXPECT_EQ(none.best.log_likelihood, -1.0f);
  EXPECT_EQ(none.best.category, 2);
}

TEST(PyramidSearchThreadDeathTest, TaskOnALevelNotBuiltIsFatal) {
  EXPECT_EXIT(
      {
        SearchBed bed({Hits(kScatteredHits)});
        DetectionPyramid pyramid(bed.list());
        PyramidSearchRange range(0, 4);
        range.set_max_level(kMaxLevel);
        range.set_region(Rect{0, 0, 160, 200});
        pyramid.Setup(SharedPtr<Image>(), &range);
        PyramidSearcher searcher(bed.list(), 1);
        searcher.SearchModelAtLevel(bed.model(0), pyramid,
                                    DetectionParameters(), 2, false,
                                    kUnboundedRectangle);
      },
      ::testing::ExitedWithCode(1), "Check failed: built_\\[level\\]");
}

PyramidSearchRange LandmarkRange(int32_t min_level, int32_t max_level,
                                 const Rect& region) {
  PyramidSearchRange range(min_level, 4);
  range.set_max_level(max_level);
  range.set_region(region);
  return range;
}

SharedArray<PyramidSearchRange> Ranges(
    const std::vector<PyramidSearchRange>& ranges) {
  ArrayList<PyramidSearchRange> list;
  for (const PyramidSearchRange& r : ranges) list.PushBack(r);
  return SharedArray<PyramidSearchRange>::FromOwner(list);
}

// Each landmark model only at the levels of its own range and inside its
// region moved to each level (inner rounding).
TEST(PyramidSearchThreadTest, LandmarkModelsSearchTheirOwnBandsAndRegions) {
  SearchBed bed({Everywhere(), Everywhere()});
  const std::vector<PyramidSearchRange> ranges = {
      LandmarkRange(2, 3, Rect{20, 30, 60, 50}),
      LandmarkRange(4, 5, Rect{0, 0, 90, 90})};
  DetectionParameters parameters;
  parameters.merge_detections = false;
  SharedArray<SearchResult> one;
  for (int threads : kThreadCounts) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    std::unique_ptr<DetectionPyramid> pyramid = bed.NewPyramid();
    PyramidSearcher searcher(bed.list(), threads);
    const SharedArray<SearchResult> results = searcher.SearchLandmarks(
        pyramid.get(), parameters, false, Ranges(ranges));
    ASSERT_EQ(results.size(), 2u);
    for (size_t j = 0; j < 2; ++j) {
      std::vector<Found> expected;
      for (int32_t level = ranges[j].min_level();
           level <= ranges[j].max_level(); ++level) {
        const Rect region =
            ConvertLevelRect(ranges[j].region_at_level(), level, true).rect;
        for (const auto& p : PositionsIn(pyramid->BuiltLevelTransform(
                                             level, false)
                                             .subband(1, wavelets::LL)
                                             .rect(),
                                         region)) {
          expected.push_back(Found{level, p.first, p.second});
        }
      }
      ASSERT_FALSE(expected.empty());
      EXPECT_EQ(Positions(bed.model(j), results[j].detections), expected);
    }
    if (threads == 1) {
      one = results;
    } else {
      ExpectSameResults(one, results);
    }
  }
}

TEST(PyramidSearchThreadDeathTest, LandmarkSearchNeedsOneRangePerModel) {
  EXPECT_EXIT(
      {
        SearchBed bed({Everywhere(), Everywhere()});
        std::unique_ptr<DetectionPyramid> pyramid = bed.NewPyramid();
        PyramidSearcher searcher(bed.list(), 1);
        searcher.SearchLandmarks(
            pyramid.get(), DetectionParameters(), false,
            Ranges({LandmarkRange(0, 3, Rect{0, 0, 50, 50})}));
      },
      ::testing::ExitedWithCode(1),
      "Check failed: ranges.size\\(\\)==models.size\\(\\) 1==2");
}

// The benchmark set's three byte models (real features, levels built by
// the search itself) on a drawn frame, with the early stop and two passes
// the front end would not use together: repeated searches on four threads
// match the one-thread search each time.
class WriterModelsSearchThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = Image::CreateGrayFromMatrix(
        testing::RandomMatrix(Rect{0, 0, 120, 160}, 11, 0.0f, 255.0f));
    // Stage 1 keeps the best 2 % of the frame's windows (its responses at
    // levels 0 to 8 through the loaded first model); the later stages
    // keep what reaches them.
    std::vector<testing::DetectionModelDescription> models;
    for (int i = 0; i < 3; ++i) {
      models.push_back(testing::BenchmarkFaceModel(i));
      models.back().meta_data.set_is_first_pass_detector(i == 0);
    }
    Load(models);
    std::vector<float> responses;
    {
      DetectionPyramid pyramid(&list_);
      PyramidSearchRange range = Range();
      pyramid.Setup(image_, &range);
      const DetectionStage& first = list_.EnabledModels()[0]->stages[1];
      for (int32_t level = kMaxLevel; level >= 0; --level) {
        const CandidateList scan = ScanFirstStage(
            first, pyramid.GetLevelTransform(level, first.is_normalized),
            kUnboundedRectangle);
        for (int64_t c = 0; c < scan.size(); ++c) {
          responses.push_back(scan.candidates()[c].score);
        }
      }
    }
    ASSERT_GT(responses.size(), 100u);
    std::sort(responses.begin(), responses.end());
    const float threshold = responses[responses.size() * 98 / 100];
    for (testing::DetectionModelDescription& model : models) {
      testing::SetStageThresholds({threshold}, &model);
    }
    Load(models);
    // The models' log-likelihood threshold at the median score of what
    // survives, so that half the detections take part in the merge; the
    // early stop at the confidence of the best tenth.
    DetectionParameters raw;
    raw.merge_detections = false;
    raw.search_confidence_threshold = -3.4028235e38f;
    const SearchOutcome all = Run(raw, 1);
    std::vector<float> scores;
    for (uint64_t j = 0; j < all.results.size(); ++j) {
      for (int32_t i = 0; i < all.results[j].detections.size(); ++i) {
        scores.push_back(all.results[j].detections[i].log_likelihood);
      }
    }
    ASSERT_GT(scores.size(), 20u);
    std::sort(scores.begin(), scores.end());
    const float median = scores[scores.size() / 2];
    stop_confidence_ = scores[scores.size() * 9 / 10] - median;
    for (testing::DetectionModelDescription& model : models) {
      model.meta_data.set_log_likelihood_threshold(median);
    }
    Load(models);
  }

  void Load(const std::vector<testing::DetectionModelDescription>& models) {
    list_ = DetectionModelList();
    manager_.reset();
    dir_.reset(new testing::TempDir());
    testing::WriteBenchmarkFaceJob(dir_->path(), models);
    access_.reset(new ModelFileAccess(dir_->path()));
    manager_.reset(new DetectionModelManager(access_.get()));
    ASSERT_EQ(manager_->Initialize(8, &list_), kNoError);
  }

  PyramidSearchRange Range() const {
    PyramidSearchRange range(0, 4);
    range.set_region(image_->Rect());
    range.set_max_level(kMaxLevel);
    return range;
  }

  SearchOutcome Run(const DetectionParameters& parameters, int threads) {
    DetectionPyramid pyramid(&list_);
    PyramidSearchRange range = Range();
    pyramid.Setup(image_, &range);
    PyramidSearcher searcher(&list_, threads);
    SearchOutcome out;
    out.results = searcher.Search(&pyramid, parameters, false);
    out.last_level = searcher.last_searched_level();
    return out;
  }

  float stop_confidence_ = 0.0f;
  std::unique_ptr<testing::TempDir> dir_;
  std::unique_ptr<ModelFileAccess> access_;
  std::unique_ptr<DetectionModelManager> manager_;
  DetectionModelList list_;
  SharedPtr<Image> image_;
};

TEST_F(WriterModelsSearchThreadTest, RepeatedSearchesOnFourThreadsMatchOne) {
  for (bool two_pass : {false, true}) {
    SCOPED_TRACE(two_pass ? "two passes" : "one pass");
    DetectionParameters parameters;
    parameters.early_stop = true;
    parameters.early_stop_confidence = stop_confidence_;
    parameters.early_stop_level_offset = 2;
    parameters.two_pass = two_pass;
    parameters.search_confidence_threshold = -3.4028235e38f;
    const SearchOutcome one = Run(parameters, 1);
    ASSERT_EQ(one.results.size(), 3u);
    int64_t found = 0;
    for (uint64_t j = 0; j < one.results.size(); ++j) {
      found += one.results[j].detections.size();
    }
    EXPECT_GT(found, 0);
    // The stop falls between the coarsest and the finest level.
    EXPECT_GT(one.last_level, 0);
    EXPECT_LT(one.last_level, kMaxLevel - 2);
    for (int repeat = 0; repeat < 5; ++repeat) {
      const SearchOutcome four = Run(parameters, 4);
      EXPECT_EQ(four.last_level, one.last_level);
      ExpectSameResults(one.results, four.results);
    }
  }
}

}  // namespace
}  // namespace velmorra
