/*
 * Checks refinement, the threshold cascade, the making of detections and the conversion of
 * rectangles against values worked out by hand. Refinement is also compared with a plain quadratic
 * merge over random lists, both through new lists and through one list whose scratch is reused.
 * Small helpers build a list in storage of its own, copy its contents out and compare candidates
 * byte by byte. Programming errors are expected to end the process, so they run as death tests
 * that match the exit code and the logged text.
 */
#include "core/detection/candidate_list.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/detection/models/detection_model.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"

namespace velmorra {
namespace {

using testing::LogLinePattern;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

struct Position {
  int32_t x, y;
};

// Copies the candidates into new storage. `resolution` should equal the candidates' own field:
// refinement checks its step against the list's value but derives the children's from the
// parent's.
CandidateList ListOf(const std::vector<Candidate>& candidates,
                     int32_t resolution) {
  SharedArray<Candidate> array(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) array[i] = candidates[i];
  return CandidateList(array, resolution);
}

// A copy, which stays valid when the list is later refined.
std::vector<Candidate> Contents(const CandidateList& list) {
  return std::vector<Candidate>(list.candidates().begin(),
                                list.candidates().end());
}

// The merge as written first: all children, then a linear search of the
// merged list for each.
std::vector<Candidate> QuadraticRefinement(const std::vector<Candidate>& in) {
  std::vector<Candidate> children;
  for (const Candidate& c : in) {
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        // Positions wrap as 32-bit numbers.
        const int32_t x = int32_t(uint32_t(c.x) * 2u + uint32_t(dx));
        const int32_t y = int32_t(uint32_t(c.y) * 2u + uint32_t(dy));
        // Same order as the list's own merge, row by row within each parent; the comparison relies
        // on it.
        children.push_back(Candidate{x, y, c.score, c.resolution - 1, 0.0f});
      }
    }
  }
  std::vector<Candidate> merged;
  for (const Candidate& child : children) {
    bool found = false;
    for (Candidate& m : merged) {
      if (m.x == child.x && m.y == child.y) {
        // A NaN child fails the comparison and so leaves a number in place; a NaN already there
        // gives way to whatever comes.
        if (std::isnan(m.score) || child.score > m.score) m.score = child.score;
        m.confidence = 0.0f;
        found = true;
        // Merged positions are unique, so the first match is the only one.
        break;
      }
    }
    // Appended on first sight, which fixes the place a shared child keeps.
    if (!found) merged.push_back(child);
  }
  return merged;
}

// Same positions, resolutions and bit patterns of score and confidence.
void ExpectSameCandidates(const std::vector<Candidate>& actual,
                          const std::vector<Candidate>& expected) {
  // Fatal for this helper, as the loop would otherwise index past the end of a shorter `expected`.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    // Bytes rather than values, because a NaN does not equal itself. The record is five 4-byte
    // fields without padding, so no undefined bytes are compared.
    EXPECT_EQ(std::memcmp(&actual[i], &expected[i], sizeof(Candidate)), 0)
        << "candidate " << i << ": (" << actual[i].x << ", " << actual[i].y
        << ") score " << actual[i].score << " instead of (" << expected[i].x
        << ", " << expected[i].y << ") score " << expected[i].score;
  }
}

TEST(CandidateListTest, DefaultList) {
  const CandidateList list;
  EXPECT_EQ(list.size(), 0);
  EXPECT_EQ(list.resolution(), 2);
  EXPECT_EQ(list.best_stage(), 1);
  // Resolution -1 marks a record that no scan has filled.
  EXPECT_EQ(list.best_candidate().resolution, -1);
  EXPECT_EQ(list.best_candidate().score, -3.4028235e+38f);
}

TEST(CandidateListTest, RefineOneCandidateGivesNineChildrenRowByRow) {
  // The confidence of 3 is there to be lost: the children must have 0.
  CandidateList list = ListOf({{5, 7, 1.5f, 2, 3.0f}}, 2);
  list.set_best(Candidate{1, 2, 4.0f, 2, 0.0f}, 1);
  list.RefineToSampling(2);
  EXPECT_EQ(list.resolution(), 1);
  std::vector<Candidate> expected;
  // Row 7 doubles to 14 and column 5 to 10, each with a neighbour on either side.
  for (int32_t y : {13, 14, 15}) {
    for (int32_t x : {9, 10, 11}) {
      expected.push_back(Candidate{x, y, 1.5f, 1, 0.0f});
    }
  }
  ExpectSameCandidates(Contents(list), expected);
  // The best record stays at the grid it was taken on.
  EXPECT_EQ(list.best_candidate().x, 1);
  // Still 2, although the list itself is now at 1.
  EXPECT_EQ(list.best_candidate().resolution, 2);
}

TEST(CandidateListTest, NeighboursShareChildrenAtTheFirstPlace) {
  // Columns 5 and 6 have children at 9 ... 11 and 11 ... 13, so the two parents share column 11 in
  // each of the three rows: 18 children, 15 positions.
  CandidateList list =
      ListOf({{5, 7, 1.0f, 2, 0.0f}, {6, 7, 2.0f, 2, 0.0f}}, 2);
  list.RefineToSampling(2);
  // The first parent's nine come first, then the two new columns of the second parent, row by row.
  const std::vector<Position> positions = {
      {9, 13},  {10, 13}, {11, 13}, {9, 14},  {10, 14},
      {11, 14}, {9, 15},  {10, 15}, {11, 15}, {12, 13},
      {13, 13}, {12, 14}, {13, 14}, {12, 15}, {13, 15}};
  std::vector<Candidate> expected;
  for (const Position& p : positions) {
    // Column 11 sits among the first parent's children but carries the second's score, the larger
    // one.
    const bool shared_or_second = p.x >= 11;
    expected.push_back(
        Candidate{p.x, p.y, shared_or_second ? 2.0f : 1.0f, 1, 0.0f});
  }
  ExpectSameCandidates(Contents(list), expected);
}

TEST(CandidateListTest, NanScoresYieldToNumbers) {
  // `shared` is the score expected where the children of both parents meet.
  const struct {
    const char* name;
    float first, second;
    float shared;
  } kCases[] = {
      {"first NaN", kNan, 2.0f, 2.0f},
      {"second NaN", 1.0f, kNan, 1.0f},
      {"both NaN", kNan, kNan, kNan},
      {"second lower", 3.0f, 2.0f, 3.0f},
  };
  for (const auto& c : kCases) {
    CandidateList list =
        ListOf({{5, 7, c.first, 2, 0.0f}, {6, 7, c.second, 2, 0.0f}}, 2);
    list.RefineToSampling(2);
    ASSERT_EQ(list.size(), 15) << c.name;
    // Third child of the first parent, from dy = -1 and dx = 1.
    const Candidate& shared = list.candidates()[2];  // (11, 13)
    ASSERT_EQ(shared.x, 11);
    // Needs its own branch, since EXPECT_EQ on two NaNs fails.
    if (std::isnan(c.shared)) {
      EXPECT_TRUE(std::isnan(shared.score)) << c.name;
    } else {
      EXPECT_EQ(shared.score, c.shared) << c.name;
    }
  }
}

TEST(CandidateListTest, OwnSamplingAndEmptyLists) {
  CandidateList list = ListOf({{5, 7, 1.0f, 2, 0.5f}}, 2);
  // An unchanged address shows that the list's own sampling allocates nothing and moves nothing.
  const Candidate* before = list.candidates().data();
  list.RefineToSampling(1);
  EXPECT_EQ(list.candidates().data(), before);
  EXPECT_EQ(list.resolution(), 2);
  EXPECT_EQ(list.candidates()[0].confidence, 0.5f);

  CandidateList empty;
  // With no parents there is nothing to merge, yet the resolution must still step from 2 to 1 and
  // then to 0.
  empty.RefineToSampling(2);
  EXPECT_EQ(empty.size(), 0);
  EXPECT_EQ(empty.resolution(), 1);
  empty.RefineToSampling(3);
  EXPECT_EQ(empty.resolution(), 0);
}

TEST(CandidateListTest, CopiesKeepTheCandidatesTheyShared) {
  CandidateList list = ListOf({{5, 7, 1.0f, 2, 0.0f}}, 2);
  const CandidateList copy = list;
  EXPECT_EQ(copy.candidates().data(), list.candidates().data());
  list.RefineToSampling(2);
  // Refinement gives `list` new storage instead of writing to the shared one, so the copy still
  // sees its single parent.
  EXPECT_EQ(copy.size(), 1);
  EXPECT_EQ(copy.resolution(), 2);
  EXPECT_EQ(list.size(), 9);
}

// Random lists crowded into small areas, so that most children collide,
// and sparse ones (far-apart clusters, positions at the ends of the 32-bit
// range), against the plain quadratic merge: same order, scores and
// confidences.
TEST(CandidateListTest, LinearMergeEqualsTheQuadraticMerge) {
  // A fixed seed: the standard defines this generator's sequence, so a failing round can be
  // repeated.
  std::mt19937 random(18);
  CandidateList reused;
  for (int round = 0; round < 90; ++round) {
    // Rounds 2, 5, 8 and so on up to 89 are sparse, so the reused list below keeps switching
    // between kinds of input.
    const bool sparse = round % 3 == 2;
    const int count = 1 + int(random() % 300);
    // At most 40 x 40 positions for up to 300 parents, so parents may coincide as well as their
    // children.
    const int spread = 1 + int(random() % 40);
    const int32_t resolution = 1 + int32_t(random() % 2);
    std::vector<Candidate> parents;
    for (int i = 0; i < count; ++i) {
      const int draw = int(random() % 16);
      // One draw in 16 is NaN. The others take one of seven values from -0.5 to 1 in steps of
      // 0.25, so ties are common.
      const float score =
          draw == 0 ? kNan : float(int(random() % 7)) * 0.25f - 0.5f;
      // Centred near 0, so that negative positions occur too.
      int32_t x = int32_t(random() % spread) - spread / 2;
      int32_t y = int32_t(random() % spread) - 3;
      if (sparse) {
        // Clusters a million cells apart.
        x += int32_t(random() % 5) * 1000000;
        y -= int32_t(random() % 3) * 1000000;
      }
      // The draw doubles as a confidence, mostly not 0, so a child that inherited it would be
      // noticed.
      parents.push_back(Candidate{x, y, score, resolution, float(draw)});
    }
    // The last round adds positions whose doubles wrap: 2^31 - 1 becomes -2, -2^31 becomes 0 and
    // 2^30 becomes -2^31. Their children can then meet across the ends of the range, as at column
    // -1, and the dense map is ruled out.
    if (round == 89) {
      for (int32_t edge : {std::numeric_limits<int32_t>::max(),
                           std::numeric_limits<int32_t>::min(), 1 << 30}) {
        parents.push_back(Candidate{edge, 0, 1.0f, resolution, 0.0f});
        parents.push_back(Candidate{0, edge, 2.0f, resolution, 0.0f});
      }
    }
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<Candidate> expected = QuadraticRefinement(parents);
    CandidateList list = ListOf(parents, resolution);
    // One step finer in either case: sampling 2 from resolution 2, sampling 3 from resolution 1.
    list.RefineToSampling(resolution == 2 ? 2 : 3);
    EXPECT_EQ(list.resolution(), resolution - 1);
    ExpectSameCandidates(Contents(list), expected);
    // The same through one list whose scratch every round reuses.
    reused.set_candidates(ListOf(parents, resolution).candidates(),
                          resolution);
    // A cell left over from an earlier round would pass for the index of an existing candidate and
    // show up here as a missing or wrong one.
    reused.RefineToSampling(resolution == 2 ? 2 : 3);
    ExpectSameCandidates(Contents(reused), expected);
  }
}

// The scratch of one list serves refinements of every size and kind.
TEST(CandidateListTest, ScratchIsReusedAcrossRefinements) {
  CandidateList list;
  // In turn a dense map of 5 x 3 cells, a hash of 64 slots for parents 5000000 columns apart, and
  // a dense map of 3 x 3 cells.
  const std::vector<std::vector<Candidate>> inputs = {
      {{0, 0, 1.0f, 2, 0.0f}, {1, 0, 2.0f, 2, 0.0f}},
      {{0, 0, 1.0f, 2, 0.0f}, {5000000, 0, 2.0f, 2, 0.0f}},
      {{3, 3, 1.0f, 2, 0.0f}},
  };
  // In the second pass the table already has its largest size, so each input uses only a part of
  // it or just fits.
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::vector<Candidate>& input : inputs) {
      SharedArray<Candidate> array(input.size());
      std::copy(input.begin(), input.end(), array.begin());
      list.set_candidates(array, 2);
      list.RefineToSampling(2);
      ExpectSameCandidates(Contents(list), QuadraticRefinement(input));
    }
  }
}

TEST(CandidateListDeathTest, SamplingsAndStepsThatAreProgrammingErrors) {
  // Two samplings outside 1 ... 3, then a step of two grids finer, then two steps to a coarser
  // grid. `text` shows the values compared: from resolution 2, sampling 3 asks for 0 where 1 is
  // required.
  const struct {
    int32_t resolution;
    int32_t sampling;
    const char* text;
  } kCases[] = {
      {2, 0, ": new_sampling is 0"},
      {2, 4, ": new_sampling is 4"},
      {2, 3, "Check failed: new_resolution==resolution_ - 1 0==1"},
      {0, 1, "Check failed: new_resolution==resolution_ - 1 2==-1"},
      {1, 1, "Check failed: new_resolution==resolution_ - 1 2==0"},
  };
  for (const auto& c : kCases) {
    CandidateList list = ListOf({{1, 1, 0.0f, c.resolution, 0.0f}},
                                c.resolution);
    // The statement runs in a child process, so the fatal exit does not end the test program.
    EXPECT_EXIT(list.RefineToSampling(c.sampling),
                ::testing::ExitedWithCode(1),
                LogLinePattern("candidate_list.cc", c.text) + "\n")
        << c.text;
  }
}

// A model with round numbers: the window's centre is (11.5, 15.5) and the offset (-12, -16), so a
// candidate at (0, 0) lands at (-0.5, -0.5) before scaling.
class DetectionsTest : public ::testing::Test {
 protected:
  DetectionsTest() {
    // The tests below expect category 2 to follow from this name.
    model_.name = "head-y0-yi45-p0-pi45-r0-ri30.5-wmd";
    model_.window_width = 24;
    model_.window_height = 32;
    model_.positional_offset_x = -12.0f;
    model_.positional_offset_y = -16.0f;
    model_.log_likelihood_threshold = 1.5f;
    model_.confidence_scale_factor = 2.0f;
  }
  DetectionModel model_;
};

TEST_F(DetectionsTest, CandidateToDetection) {
  // The last two cases have cell sizes 1 and 2. At level -4 the scale is 0.5, so x is 0.5 x (11.5
  // + (-12 + 2 x 3)) = 2.75.
  const struct {
    const char* name;
    Candidate candidate;
    int32_t level;
    float scale, x, y;
  } kCases[] = {
      // 2 x (11.5 + (-12 + 4 x 10)), 2 x (15.5 + (-16 + 4 x 5)).
      {"level 4", {10, 5, 3.0f, 2, 0.25f}, 4, 2.0f, 79.0f, 39.0f},
      // 2^1.25, not 2^(5 / 4 in integers) = 2.
      {"level 5", {10, 5, 3.0f, 2, 0.25f}, 5, 2.3784142f,
       2.3784142f * 39.5f, 2.3784142f * 19.5f},
      {"level 0, resolution 0", {3, -2, 3.0f, 0, 0.25f}, 0, 1.0f, 2.5f,
       -2.5f},
      {"level -4, resolution 1", {3, 4, 3.0f, 1, 0.25f}, -4, 0.5f, 2.75f,
       3.75f},
  };
  for (const auto& c : kCases) {
    DetectedObject d;
    // Set beforehand, so that a conversion which reset the pose would be caught.
    d.set_yaw(12.0f);
    DetectedObjectFromCandidate(c.candidate, model_, c.level, 4, &d);
    // Exact, as both sides evaluate the same power; the literal in the next check is rounded and
    // needs a tolerance.
    EXPECT_EQ(d.scale_factor, std::pow(2.0f, float(c.level) / 4.0f)) << c.name;
    EXPECT_NEAR(d.scale_factor, c.scale, 1e-6f) << c.name;
    EXPECT_NEAR(d.x, c.x, 1e-4f) << c.name;
    EXPECT_NEAR(d.y, c.y, 1e-4f) << c.name;
    EXPECT_EQ(d.log_likelihood, 3.0f);
    EXPECT_EQ(d.confidence, 3.0f);  // (3 - 1.5) x 2
    EXPECT_EQ(d.negative_log_false_acceptance_rate, 0.25f);
    EXPECT_EQ(d.model_name, model_.name);
    EXPECT_EQ(d.category, 2);
    EXPECT_EQ(d.detection_model, &model_);
    EXPECT_EQ(d.classification_window_width, 24);
    EXPECT_EQ(d.classification_window_height, 32);
    EXPECT_EQ(d.yaw(), 12.0f);  // the pose is left alone
  }
}

TEST_F(DetectionsTest, MakeDetections) {
  SearchResult result;
  // A leftover from an earlier search, which must be gone afterwards: the size expected is 2, not
  // 3.
  result.detections.PushBack(DetectedObject());
  CandidateList list =
      ListOf({{10, 5, 3.0f, 2, 0.0f}, {0, 0, 1.5f, 2, 1.0f}}, 2);
  // Its score of 3.5 differs from the 3 in the list, which shows that the best comes from the
  // record and not from the survivors.
  list.set_best(Candidate{10, 5, 3.5f, 2, 0.0f}, 1);
  MakeDetections(list, model_, 4, 4, &result);
  ASSERT_EQ(result.detections.size(), 2);
  EXPECT_EQ(result.detections[0].x, 79.0f);
  // 2 x (11.5 + (-12 + 0)).
  EXPECT_EQ(result.detections[1].x, 2 * -0.5f);
  // The score equals the threshold of 1.5, so the confidence is exactly 0.
  EXPECT_EQ(result.detections[1].confidence, 0.0f);
  EXPECT_EQ(result.best.x, 79.0f);
  EXPECT_EQ(result.best.log_likelihood, 3.5f);
  EXPECT_EQ(result.best.model_name, model_.name);
}

TEST_F(DetectionsTest, EmptyListsStillGiveTheBest) {
  // From a scan's best record, and from an empty scan's (resolution -1,
  // position 0: no negative shift, just the window centre).
  const struct {
    const char* name;
    Candidate best;
    float x, y, log_likelihood;
  } kCases[] = {
      {"scan best", {10, 5, 3.0f, 2, 0.0f}, 79.0f, 39.0f, 3.0f},
      {"empty scan", kNoCandidate, -1.0f, -1.0f, -3.4028235e+38f},
  };
  for (const auto& c : kCases) {
    CandidateList list;
    list.set_best(c.best, 1);
    SearchResult result;
    MakeDetections(list, model_, 4, 4, &result);
    EXPECT_EQ(result.detections.size(), 0) << c.name;
    // For the empty scan, 2 x (11.5 - 12) = -1, and likewise 2 x (15.5 - 16) in y.
    EXPECT_EQ(result.best.x, c.x) << c.name;
    EXPECT_EQ(result.best.y, c.y) << c.name;
    EXPECT_EQ(result.best.log_likelihood, c.log_likelihood) << c.name;
    EXPECT_EQ(result.best.model_name, model_.name) << c.name;
    EXPECT_EQ(result.best.category, 2) << c.name;
    EXPECT_EQ(result.best.scale_factor, 2.0f) << c.name;
  }
  // A result that nothing has filled has category 0, unlike the best made from an empty scan,
  // which has the model's category.
  const SearchResult fresh;
  EXPECT_EQ(fresh.detections.size(), 0);
  EXPECT_EQ(fresh.best.category, 0);
  EXPECT_EQ(fresh.best.classification_window_width, -1);
}

TEST_F(DetectionsTest, ResolutionOutsideTheGridsIsFatal) {
  // One step past each end of the accepted range, 3 and then -2, while -1 is accepted in the test
  // above.
  DetectedObject d;
  EXPECT_EXIT(DetectedObjectFromCandidate(Candidate{1, 1, 0, 3, 0}, model_, 0,
                                          4, &d),
              ::testing::ExitedWithCode(1),
              LogLinePattern("candidate_list.cc",
                             "Check failed: candidate.resolution<=2 3<=2") +
                  "\n");
  EXPECT_EXIT(DetectedObjectFromCandidate(Candidate{1, 1, 0, -2, 0}, model_, 0,
                                          4, &d),
              ::testing::ExitedWithCode(1),
              LogLinePattern("candidate_list.cc",
                             "Check failed: candidate.resolution>=-1 -2>=-1") +
                  "\n");
}

TEST(ConvertLevelRectTest, Examples) {
  // Going down, s = 2 maps columns 10 ... 29 to 20 ... 58 exactly, so both roundings agree on a
  // width of 39. Going up, 7.07 ... 20.51 becomes 8 ... 20 inwards (13 wide) and 7 ... 21 outwards
  // (15 wide). The negative start ends at column 0: -6 ... 0 is 7 wide.
  const struct {
    const char* name;
    LevelRect rect;
    int32_t level;
    bool inner;
    Rect converted;
  } kCases[] = {
      {"down, inner", {{10, 10, 20, 20}, 4, 4}, 0, true, {20, 20, 39, 39}},
      {"down, outer", {{10, 10, 20, 20}, 4, 4}, 0, false, {20, 20, 39, 39}},
      // s = 2^-0.5: 7.07 ... 20.51.
      {"up, inner", {{10, 10, 20, 20}, 0, 4}, 2, true, {8, 8, 13, 13}},
      {"up, outer", {{10, 10, 20, 20}, 0, 4}, 2, false, {7, 7, 15, 15}},
      {"negative start", {{-3, -5, 4, 2}, 1, 1}, 0, false, {-6, -10, 7, 3}},
      // 2^200 is infinite in single precision: bounds saturate, 0 x inf
      // counts as 0.
      {"beyond 32 bits", {{0, 1, 2, 2}, 200, 1}, 0, true,
       {0, 2147483647, 2147483647, 1}},
  };
  for (const auto& c : kCases) {
    const LevelRect converted = ConvertLevelRect(c.rect, c.level, c.inner);
    EXPECT_EQ(converted.rect, c.converted) << c.name;
    EXPECT_EQ(converted.level, c.level) << c.name;
    EXPECT_EQ(converted.levels_per_octave, c.rect.levels_per_octave);
  }
  // Its own level: unchanged, whatever the scale the other way would be.
  const LevelRect odd = {{3, 5, 7, 9}, 3, 4};
  // Odd numbers that rounding at another scale would be likely to change.
  const LevelRect same = ConvertLevelRect(odd, 3, true);
  EXPECT_EQ(same.rect, odd.rect);
  EXPECT_EQ(same.level, 3);
  // A range's region converts through its plain record.
  PyramidSearchRange range(0, 4);
  // Set at level 0 with 4 levels per octave, so the result has to match the "up, outer" case
  // above.
  range.set_region(Rect{10, 10, 20, 20});
  EXPECT_EQ(ConvertLevelRect(range.region_at_level(), 2, false).rect,
            (Rect{7, 7, 15, 15}));
}

TEST(ConvertLevelRectDeathTest, FewerThanOneLevelPerOctaveIsFatal) {
  // Zero would be the divisor of the exponent. The check comes before the shortcut for equal
  // levels, so it holds for those as well.
  EXPECT_EXIT(ConvertLevelRect(LevelRect{{0, 0, 4, 4}, 1, 0}, 0, true),
              ::testing::ExitedWithCode(1),
              LogLinePattern("candidate_list.cc",
                             "Check failed: rect.levels_per_octave>=1 0>=1") +
                  "\n");
}

// The cascade's steps on one list of scores, NaN included.
SharedArray<Candidate> ScoredCandidates(const std::vector<float>& scores) {
  SharedArray<Candidate> candidates(scores.size());
  for (size_t i = 0; i < scores.size(); ++i) {
    // The column is the index in `scores`, which lets Positions tell which entries survived.
    candidates[i] = Candidate{static_cast<int32_t>(i), 0, scores[i], 1, 0.0f};
  }
  return candidates;
}

std::vector<int32_t> Positions(const CandidateList& list) {
  std::vector<int32_t> positions;
  for (int64_t i = 0; i < list.size(); ++i) {
    positions.push_back(list.candidates()[i].x);
  }
  return positions;
}

TEST(CandidateListCascadeTest, ScaleThresholdAndKeep) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // After doubling, the scores are NaN, 2, 6, 4, 6, 1.
  CandidateList list(ScoredCandidates({nan, 1.0f, 3.0f, 2.0f, 3.0f, 0.5f}), 1);
  list.ScaleScores(2.0f);
  EXPECT_EQ(list.candidates()[2].score, 6.0f);
  EXPECT_TRUE(std::isnan(list.candidates()[0].score));
  // Scaling leaves the best record as it was: stage 1, and no candidate yet.
  EXPECT_EQ(list.best_stage(), 1);
  EXPECT_EQ(list.best_candidate().resolution, -1);

  // The first of the largest scores becomes the best, before anything is
  // dropped; a score equal to the threshold stays.
  list.ThresholdStage(4.0f, 3);
  EXPECT_EQ(list.best_stage(), 3);
  // Index 2 and not 4, although both score 6.
  EXPECT_EQ(list.best_candidate().x, 2);
  EXPECT_EQ(list.best_candidate().score, 6.0f);
  // Index 3 scores exactly 4 and stays; the NaN at index 0 fails the comparison and goes.
  EXPECT_EQ(Positions(list), (std::vector<int32_t>{2, 3, 4}));

  list.KeepAtLeast(6.0f);
  EXPECT_EQ(Positions(list), (std::vector<int32_t>{2, 4}));
  list.KeepAtLeast(100.0f);
  EXPECT_EQ(list.size(), 0);
  // An empty list keeps its best record and stage.
  list.ThresholdStage(-100.0f, 4);
  // Still 3 and not 4: with nothing to choose from, the call returns before it touches the record.
  EXPECT_EQ(list.best_stage(), 3);
  EXPECT_EQ(list.best_candidate().x, 2);

  // A NaN first yields the best to the first number.
  CandidateList leading_nan(ScoredCandidates({nan, -1.0f, -1.0f}), 1);
  leading_nan.ThresholdStage(-5.0f, 2);
  // Index 1 replaces the NaN, and the equal score at index 2 does not replace index 1.
  EXPECT_EQ(leading_nan.best_candidate().x, 1);
  // The threshold lies below both numbers, so the NaN alone is dropped.
  EXPECT_EQ(Positions(leading_nan), (std::vector<int32_t>{1, 2}));
}

}  // namespace
}  // namespace velmorra
