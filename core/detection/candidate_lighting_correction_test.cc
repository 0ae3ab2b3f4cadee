/*
 * Checks the lighting factors of candidate windows, the tables behind correction method 1, and the
 * kernels that find a region's maximum. Most tests paint a few bright samples into a uniformly dim
 * view, so the factor that comes back shows which samples were read. The tables are checked
 * directly and again through the factors, then through a real job load, which must refuse the
 * masks that would be fatal while scoring. Jobs 12 to 15 are used where a test wants the mask
 * itself as the region.
 */
#include "core/detection/candidate_lighting_correction.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/detection/models/detection_model_manager.h"
#include "core/detection/region_maximum_kernels.h"
#include "core/general/io/model_file_access.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/detection_job_writer.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/matrix_testing.h"
#include "testing/same_bits.h"

namespace velmorra {
namespace {

using ::velmorra::testing::RandomMatrix;
using ::velmorra::testing::SameBits;

// A NaN compares false with everything, so a maximum that replaces its value only on "greater"
// skips it.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Sets only the three fields the lighting code reads from a stage.
DetectionStage Stage(int32_t method, const Rect& mask,
                     const Rect& window = Rect{0, 0, 24, 32}) {
  DetectionStage stage;
  stage.correction_method = method;
  stage.correction_mask = mask;
  stage.classification_window = window;
  return stage;
}

// A 100 x 100 view of 10s (dim) over rows and columns 0..99.
Matrix<float> DimView() {
  Matrix<float> view(Rect{0, 0, 100, 100});
  for (int32_t r = 0; r < 100; ++r) {
    // 10 is below the floor of 64, so a region holding only these samples gives 255 / 64 =
    // 3.984375.
    for (int32_t c = 0; c < 100; ++c) view(r, c) = 10.0f;
  }
  return view;
}

// A second, plain way to the same maximum, independent of the kernels. It starts at the same floor
// of 64, and its comparison skips NaNs.
float PlainMaximum(const Matrix<float>& m, const Point& p, const Rect& r) {
  float maximum = 64.0f;
  for (int32_t v = r.y; v < r.y + r.height; ++v) {
    for (int32_t u = r.x; u < r.x + r.width; ++u) {
      const float x = m(p.y + v, p.x + u);
      if (x > maximum) maximum = x;
    }
  }
  return maximum;
}

TEST(CandidateLightingTest, BrightestSampleSetsTheFactor) {
  const Point p{20, 12};
  // With the window at column 20, row 12, the region covers columns 20 to 27 and rows 12 to 19.
  const DetectionStage stage = Stage(1, Rect{0, 0, 8, 8});
  // 30 is below the floor and NaN is ignored, so both give the dim factor. 255 leaves the window
  // unchanged, and 128 lies between.
  const struct {
    float brightest;
    float factor;
  } kCases[] = {{30.0f, 3.984375f}, {255.0f, 1.0f}, {128.0f, 255.0f / 128.0f},
                {kNaN, 3.984375f}};
  for (const auto& c : kCases) {
    Matrix<float> view = DimView();
    // Matrix indices are row then column, while Point holds column then row.
    view(p.y + 3, p.x + 5) = c.brightest;
    // Outside the region: never read.
    view(p.y + 8, p.x + 8) = 250.0f;
    const LightingScales s = LightingFactorsAt(view, p, stage, 12);
    // Bits are compared because the factor has to be exactly 255 divided by the maximum, with no
    // rounding allowance.
    EXPECT_TRUE(SameBits(c.factor, s.first_half)) << c.brightest;
    EXPECT_TRUE(SameBits(c.factor, s.second_half)) << c.brightest;
  }
  // Method 0 leaves every window alone.
  const LightingScales none =
      LightingFactorsAt(DimView(), p, Stage(0, Rect{0, 0, 8, 8}), 12);
  EXPECT_EQ(none.first_half, 1.0f);
  EXPECT_EQ(none.second_half, 1.0f);
  // A mask without rows reads nothing.
  const LightingScales empty =
      LightingFactorsAt(DimView(), p, Stage(1, Rect{0, 0, 8, 0}), 12);
  EXPECT_EQ(empty.first_half, 3.984375f);
}

// Method 2 splits after the window's centre column, method 3 after its
// centre row.
TEST(CandidateLightingTest, HalvesSplitAtTheWindowCentre) {
  // In a window of 24 the first half is 0 to 11 and the second 12 to 23. The columns 11 and 12
  // used below are the two sides of that split, so an error of one column would move a bright
  // sample into the other half.
  const Rect square{0, 0, 24, 24};
  Matrix<float> view = DimView();
  const Point p{30, 40};
  view(p.y + 5, p.x + 11) = 128.0f;   // left and top
  view(p.y + 20, p.x + 12) = 255.0f;  // right and bottom
  // The job number has no effect here, since only method 1 looks at it.
  const LightingScales left_right =
      LightingFactorsAt(view, p, Stage(2, square, square), 8);
  EXPECT_EQ(left_right.first_half, 255.0f / 128.0f);
  EXPECT_EQ(left_right.second_half, 1.0f);
  const LightingScales top_bottom =
      LightingFactorsAt(view, p, Stage(3, square, square), 8);
  EXPECT_EQ(top_bottom.first_half, 255.0f / 128.0f);
  EXPECT_EQ(top_bottom.second_half, 1.0f);
}

TEST(CandidateLightingTest, FixedRegionsOfMethodOne) {
  // Mask fields that do not take part in the lookup hold arbitrary values. The pairs that share a
  // left value, such as job 9 and 10 with 11 or job 7 and 8 with 9, differ in the width or top
  // that decides. The last mask has no columns, so its factor is the one of the floor.
  const struct {
    int32_t job;
    Rect mask;
    Rect region;
  } kCases[] = {
      {2, {0, 5, 5, 5}, {0, 0, 24, 24}},     {3, {9, 0, 1, 1}, {9, 11, 12, 22}},
      {9, {11, 0, 10, 1}, {11, 18, 10, 15}}, {10, {11, 0, 9, 1}, {11, 11, 12, 22}},
      {2, {12, 20, 4, 4}, {12, 12, 8, 11}},  {2, {13, 0, 0, 0}, {13, 11, 12, 22}},
      {7, {0, 1, 1, 1}, {0, 0, 23, 32}},     {8, {2, 0, 0, 0}, {2, 2, 28, 28}},
      {8, {9, 11, 0, 0}, {9, 11, 12, 22}},   {7, {9, 10, 0, 0}, {9, 0, 23, 32}},
      {8, {11, 11, 0, 0}, {11, 11, 12, 22}}, {8, {11, 3, 0, 0}, {11, 18, 10, 15}},
      {7, {12, 0, 0, 0}, {12, 12, 8, 11}},   {8, {13, 0, 0, 0}, {13, 11, 12, 22}},
      {12, {3, 4, 5, 6}, {3, 4, 5, 6}},      {15, {1, 2, 0, 9}, {1, 2, 0, 9}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FixedCorrectionRegion(c.mask, c.job), c.region)
        << "job " << c.job << " left " << c.mask.x;
    // Through the factors, on random views with NaNs: the plain maximum
    // over exactly that region.
    Matrix<float> view = RandomMatrix(Rect{0, 0, 80, 80}, c.job * 31 + c.mask.x,
                                      0.0f, 300.0f);
    // Placed on the region's first sample, where a kernel that starts from the first value instead
    // of the floor would carry the NaN along.
    view(10 + c.region.y, 10 + c.region.x) = kNaN;
    const Point p{10, 10};
    // The farthest region ends at row 42 of an 80-row view, so nothing is cut and the plain
    // maximum over the whole region is the right reference. Samples go up to 300, so factors below
    // 1 can occur.
    const float expected = 255.0f / PlainMaximum(view, p, c.region);
    const LightingScales s = LightingFactorsAt(view, p, Stage(1, c.mask), c.job);
    EXPECT_TRUE(SameBits(expected, s.first_half)) << "job " << c.job;
  }
}

// A model whose later stage asks method 1 for a mask its job's table does
// not know would end the process at its first window: the job load refuses
// it, naming model, stage and mask, and keeps the masks the table knows.
TEST(CandidateLightingTest, JobLoadRefusesMasksWithoutAFixedRegion) {
  // The same left value can be good for one job and not for another: 2 loads under job 8 but not
  // under job 2. Job 13 takes the mask as it is, so 5 loads there and not under job 8.
  const struct {
    int32_t job;
    int32_t left;
    int32_t top;
    bool loads;
  } kCases[] = {
      {8, 9, 11, true},  {8, 2, 0, true},   {8, 5, 0, false},
      {8, -1, 0, false}, {7, 10, 0, false}, {13, 5, 0, true},
      {2, 13, 0, true},  {2, 2, 0, false},  {10, 7, 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "job " << c.job << " left " << c.left);
    testing::TempDir dir;
    testing::JobModelFiles files;
    const std::string name = DetectorModelNamesForJob(c.job)[0];
    testing::DetectionModelDescription model = testing::StockJobModel(c.job);
    // The edit goes to the second stage, as the first is exempt from the check.
    ASSERT_GE(model.meta_data.stages_size(), 2);
    // Message stages count from 0 and model stages from 1, so this one appears as "stage 2" in the
    // log.
    proto::StageMetaData* stage = model.meta_data.mutable_stages(1);
    // This value has to reach the model as correction_method 1; with another method the check
    // would skip the stage and no case would be refused.
    stage->set_correction_method(proto::GLOBAL_CORRECTION_2);
    stage->mutable_correction_mask()->mutable_top_left()->set_x_int(c.left);
    stage->mutable_correction_mask()->mutable_top_left()->set_y_int(c.top);
    files.models[name] = model;
    testing::WriteJobModelFiles(dir.path(), c.job, files);
    // Declared before the manager, which gets a pointer to it, and so destroyed after it.
    ModelFileAccess access(dir.path());
    DetectionModelManager manager(&access);
    DetectionModelList list;
    // Created after the files are written, so that it holds only what the load logs.
    testing::LogCapture log;
    const Status status = manager.Initialize(c.job, &list);
    if (c.loads) {
      EXPECT_EQ(status, kNoError);
      continue;
    }
    EXPECT_EQ(status, kReadError);
    // One matcher in ElementsAre also demands that the refusal is the only line.
    EXPECT_THAT(log.texts(),
                ::testing::ElementsAre(::testing::MatchesRegex(
                    testing::LogLinePattern(
                        "detection_model_manager.cc",
                        "Invalid detection job " + std::to_string(c.job) +
                            ": model " + name + " stage 2: correction mask "
                            "left " + std::to_string(c.left) +
                            " not in the fixed regions of job " +
                            std::to_string(c.job)))));
  }
}

// The refusal itself for a job without fixed regions.
TEST(CandidateLightingTest, MethodOneUnderAJobWithoutFixedRegionsIsAFault) {
  DetectionModel model;
  model.name = "m";
  // Stage indices run from 1 to 2, as in a loaded model. Stage 1 keeps its defaults until the last
  // check.
  model.stages = RangeArray<DetectionStage>(IndexRange{1, 2});
  model.stages[2] = Stage(1, Rect{9, 11, 0, 0});
  // Job 4 has no table at all, so the message differs from that of an unknown left value. The same
  // mask is accepted for job 8 on the next check.
  EXPECT_EQ(JobCorrectionMaskFault(4, model),
            "model m stage 2: correction mask left 9, no fixed regions for "
            "job 4");
  EXPECT_EQ(JobCorrectionMaskFault(8, model), "");
  // The first stage corrects no lighting, whatever it asks.
  model.stages[1] = Stage(1, Rect{5, 0, 0, 0});
  EXPECT_EQ(JobCorrectionMaskFault(8, model), "");
}

// Every form against the reference over the fixed sizes and others, with
// NaNs anywhere, the largest value in every lane and the tail.
TEST(RegionMaximumKernelsTest, EveryFormGivesThePlainMaximum) {
  // Width and height. The first six are the sizes in the fixed tables. The others add single
  // samples, widths that are not a multiple of a vector length, and regions with no columns or no
  // rows.
  const int32_t kSizes[][2] = {{24, 24}, {12, 22}, {10, 15}, {8, 11}, {23, 32},
                               {28, 28}, {1, 1},   {3, 5},   {7, 2},  {0, 4},
                               {5, 0},   {17, 9}};
  // A fixed seed makes a failure repeatable.
  std::mt19937 random(5);
  // Only the forms this processor can run; the others cannot be tested here.
  for (const auto* form : RegionMaximumKernelsRunnableHere()) {
    for (const auto& size : kSizes) {
      const int32_t w = size[0];
      const int32_t h = size[1];
      for (int trial = 0; trial < 20; ++trial) {
        // 40 x 40 samples with a stride of 40 hold the largest size, 23 x 32 or 28 x 28, and leave
        // columns beyond the region that a kernel must not read as part of it.
        std::vector<float> samples(static_cast<size_t>(40) * 40);
        // Values stay below 200, so the planted 250 or more is the unique maximum.
        std::uniform_real_distribution<float> value(0.0f, 200.0f);
        for (float& x : samples) x = value(random);
        // An empty region has no position to plant anything, and the distributions need an upper
        // bound that is not below 0.
        if (w > 0 && h > 0) {
          std::uniform_int_distribution<int32_t> u(0, w - 1);
          std::uniform_int_distribution<int32_t> v(0, h - 1);
          samples[v(random) * 40 + u(random)] = kNaN;
          if (trial % 3 == 0) samples[0] = kNaN;
          // Last, so that no NaN covers it.
          samples[v(random) * 40 + u(random)] = 250.0f + trial;
        }
        // The reference is compared bit for bit with each form, then checked on its own against
        // the planted value. Without that second check, a reference and forms that all missed the
        // maximum would agree.
        const float expected = RegionMaximumKernelsReference().region_maximum(
            samples.data(), 40, w, h, 64.0f);
        EXPECT_TRUE(SameBits(expected, form->region_maximum(samples.data(), 40,
                                                             w, h, 64.0f)))
            << form->name << " " << w << " x " << h;
        // Only the floor can come out of an empty region, so the planted maximum is expected just
        // for the others.
        if (w > 0 && h > 0) {
          EXPECT_GE(expected, 250.0f + trial);
        }
      }
    }
  }
  // A region of NaNs only keeps the floor.
  const std::vector<float> nans(16 * 4, kNaN);
  // Each of the 64 samples is NaN, so no comparison succeeds and the starting value must survive.
  for (const auto* form : RegionMaximumKernelsRunnableHere()) {
    EXPECT_EQ(form->region_maximum(nans.data(), 16, 16, 4, 64.0f), 64.0f)
        << form->name;
  }
}

TEST(CandidateLightingTest, WindowsOutsideTheViewKeepTheirSamples) {
  // Rows 0..99; a 32-row window is inside from row 0 to row 67 only, and
  // the same for columns with a 24-column window up to column 75.
  Matrix<float> view = DimView();
  const DetectionStage stage = Stage(1, Rect{0, 0, 4, 4});
  // The first two values are the grid position and the fourth is the resolution. The last
  // candidate is at (19, 1) with cells of 4 pixels, so its window starts at column 76 and ends
  // beyond the limit: 76 + 24 = 100 is more than 99.
  const Candidate kCandidates[] = {
      {0, 0, 0.0f, 0, 0.0f},  {0, 67, 0.0f, 0, 0.0f}, {0, 68, 0.0f, 0, 0.0f},
      {75, 0, 0.0f, 0, 0.0f}, {76, 0, 0.0f, 0, 0.0f}, {10, 6, 0.0f, 1, 0.0f},
      {-1, 0, 0.0f, 0, 0.0f}, {19, 1, 0.0f, 2, 0.0f}};
  SharedArray<Candidate> candidates(8);
  for (int i = 0; i < 8; ++i) candidates[i] = kCandidates[i];
  const float kDim = 3.984375f;
  // Windows on the limit are measured and get the dim factor; one step further they get 1, which
  // leaves their samples unchanged.
  const float kExpected[] = {kDim, kDim, 1.0f, kDim, 1.0f, kDim, 1.0f, 1.0f};
  // The window of (10, 6) at resolution 1 starts at (20, 12).
  view(12, 20) = 128.0f;
  const CandidateList list(candidates, 0);
  const SharedArray<LightingScales> factors =
      ComputeLightingFactors(view, list, stage, 12);
  // The result has one entry per candidate in the same order, including those outside the view.
  ASSERT_EQ(factors.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    // Candidate 5 is the one whose first sample was set to 128; seeing it proves that its position
    // was scaled by the cell size.
    const float expected = i == 5 ? 255.0f / 128.0f : kExpected[i];
    EXPECT_EQ(factors[i].first_half, expected) << "candidate " << i;
    EXPECT_EQ(factors[i].second_half, expected) << "candidate " << i;
  }
}

// A correction region reaching past the view is cut to it: nothing outside
// is read, and nothing left gives the dim factor.
TEST(CandidateLightingTest, RegionPastTheViewReadsOnlyTheView) {
  // Everything around the view stays at 255. A read outside it would bring the factor down to 1
  // and fail the checks.
  Matrix<float> backing(Rect{0, 0, 60, 60});
  for (int32_t r = 0; r < 60; ++r) {
    for (int32_t c = 0; c < 60; ++c) backing(r, c) = 255.0f;
  }
  Matrix<float> view;
  // The view covers rows and columns 10 to 49 of `backing` and shares its samples, so the fill
  // through `backing` that follows changes what the view shows.
  view.RegionView(backing, Rect{10, 10, 40, 40});
  for (int32_t r = 10; r < 50; ++r) {
    for (int32_t c = 10; c < 50; ++c) backing(r, c) = 20.0f;
  }
  // The view's very last sample, so a region cut one row or column short would miss it.
  backing(49, 49) = 128.0f;
  const Point p{30, 30};
  for (int32_t method : {1, 2, 3}) {
    // Cut to the view, this becomes -20 to 19 in window coordinates. The window is 8 wide, so its
    // halves part after 3; the bright sample at 19 falls in the second half, and the first half
    // stays dim. Method 1 has one region, so both its factors see the sample.
    const Rect big{-30, -30, 100, 100};
    const LightingScales s =
        LightingFactorsAt(view, p, Stage(method, big, Rect{0, 0, 8, 8}), 12);
    EXPECT_EQ(s.first_half, method == 1 ? 255.0f / 128.0f : 3.984375f);
    EXPECT_EQ(s.second_half, 255.0f / 128.0f) << method;
    // The region would start at column and row 60, past the last index 49, so nothing is left
    // after the cut.
    const Rect past{30, 30, 10, 10};
    const LightingScales none =
        LightingFactorsAt(view, p, Stage(method, past, Rect{0, 0, 8, 8}), 12);
    EXPECT_EQ(none.first_half, 3.984375f) << method;
    EXPECT_EQ(none.second_half, 3.984375f) << method;
  }
}

// Each call must end the process with exit code 1 and the given text, which is why it runs in a
// child process.
TEST(CandidateLightingDeathTest, FatalLines) {
  const Matrix<float> view = DimView();
  const Point p{0, 0};
  EXPECT_EXIT(LightingFactorsAt(view, p, Stage(4, Rect{0, 0, 1, 1}), 12),
              ::testing::ExitedWithCode(1),
              "candidate_lighting_correction.cc:[0-9]+\\] : correction_method is 4");
  EXPECT_EXIT(LightingFactorsAt(view, p, Stage(-1, Rect{0, 0, 1, 1}), 12),
              ::testing::ExitedWithCode(1), ": correction_method is -1");
  // 5 is in the table of neither job group, and the negative value below is refused in the same
  // way instead of being cut to 0.
  EXPECT_EXIT(LightingFactorsAt(view, p, Stage(1, Rect{5, 0, 1, 1}), 7),
              ::testing::ExitedWithCode(1), ": left is 5");
  EXPECT_EXIT(LightingFactorsAt(view, p, Stage(1, Rect{-2, 0, 1, 1}), 3),
              ::testing::ExitedWithCode(1), ": left is -2");
  // The mask's left value 0 is known to both tables, so the job number is what ends this call.
  EXPECT_EXIT(LightingFactorsAt(view, p, Stage(1, Rect{0, 0, 1, 1}), 5),
              ::testing::ExitedWithCode(1), ": job is 5");
}

}  // namespace
}  // namespace velmorra
