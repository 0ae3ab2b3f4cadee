/*
 * Checks ReadLandmarkGroupMetaData against messages that are serialized into an in-memory file
 * access and read back through the normal path. Descriptions are either written out by hand or
 * taken from StockLandmarkGroup, whose valid groups serve both as expected results for the
 * trimming and as the base that the refusal cases spoil in one place. The refusal cases also check
 * the log line and that the caller's record keeps its old contents.
 */
#include "core/detection/models/landmark_group.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "core/detection/models/detection_model_manager.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/detection_job_writer.h"
#include "testing/detection_model_writer.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace velmorra {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using velmorra::testing::LandmarkGroupDescription;
using velmorra::testing::LandmarkGroupMessage;
using velmorra::testing::LogCapture;
using velmorra::testing::LogLinePattern;
using velmorra::testing::MemoryModelFileAccess;
using velmorra::testing::StockLandmarkGroup;

// Read writes the description to the job's own group directory and reads it from there, so a test
// covers the path, the parsing and the checks together. The access object is shared by the reads
// within one test.
class LandmarkGroupReadTest : public ::testing::Test {
 protected:
  Status Read(const LandmarkGroupDescription& description, int32_t job,
              LandmarkGroup* group) {
    // This name also appears in the error lines, which is why the refusal cases expect the group's
    // directory in the log.
    const std::string directory = DetectorGroupForJob(job);
    access_.AddFile(access_.ModelPath4("detection", directory,
                                       "landmark_group_meta_data"),
                    LandmarkGroupMessage(description).SerializeAsString());
    return ReadLandmarkGroupMetaData(group, access_, "detection", directory,
                                     "landmark_group_meta_data", job);
  }

  MemoryModelFileAccess access_;
};

// Copies the five counts into a vector so that a mismatch prints them all at once.
std::vector<int32_t> Counts(const LandmarkGroup& group) {
  return std::vector<int32_t>(group.num_landmarks_per_yaw_sector,
                              group.num_landmarks_per_yaw_sector + 5);
}

std::vector<size_t> ExtentCounts(const LandmarkGroup& group) {
  std::vector<size_t> counts;
  for (const auto& extents : group.extents) counts.push_back(extents.size());
  return counts;
}

TEST_F(LandmarkGroupReadTest, ExtentsAreMadeFromTheirBounds) {
  LandmarkGroupDescription description;
  // Three frontal landmarks with one model each match the three models of job 15, so neither the
  // trimming nor the model count gets in the way of the extents under test.
  description.num_landmarks_per_yaw_sector = {0, 0, 3, 0, 0};
  // The values are sector, min_x, min_y, max_x, max_y, then the smallest and largest scale factor.
  description.extents = {{2, 10, 5, 19, 5, 0.5f, 2.0f},
                         {2, 0, 0, 9, 9, 0.0f, 1.0f},
                         {2, -4, -2, -3.5f, 1, 1.0f, 1.0f}};
  LandmarkGroup group;
  ASSERT_EQ(Read(description, 15, &group), kNoError);
  EXPECT_EQ(group.job, 15);
  EXPECT_EQ(group.num_models_per_landmark, 1);
  const LandmarkSearchExtent& first = group.extents[2][0];
  EXPECT_EQ(first.x, 10.0f);
  EXPECT_EQ(first.width, 10.0f);
  EXPECT_EQ(first.y, 5.0f);
  // min_y and max_y are both 5, and the inclusive bound still gives one unit: (5 + 1) - 5 = 1.
  EXPECT_EQ(first.height, 1.0f);
  EXPECT_EQ(first.min_scale_factor, 0.5f);
  EXPECT_EQ(first.max_scale_factor, 2.0f);
  // A scale factor of 0 is well defined and kept.
  EXPECT_EQ(group.extents[2][1].min_scale_factor, 0.0f);
  // Negative and fractional bounds follow the same rule: (-3.5 + 1) - (-4) = 1.5, and for the
  // height (1 + 1) - (-2) = 4.
  EXPECT_EQ(group.extents[2][2].width, 1.5f);
  EXPECT_EQ(group.extents[2][2].height, 4.0f);
}

TEST_F(LandmarkGroupReadTest, FrontalJobsKeepTheirFrontalLandmarks) {
  struct Trim {
    int32_t job;
    std::vector<int32_t> counts;
    std::vector<size_t> extents;
  };
  // The stock files of the two groups: 15, 9, 9, 9, 15 landmarks for jobs 9
  // and 10, and 5, 7, 8, 7, 5 for jobs 12 to 15.
  const Trim trims[] = {
      {9, {15, 9, 9, 9, 15}, {15, 9, 9, 9, 15}},
      {10, {0, 0, 9, 0, 0}, {0, 0, 9, 0, 0}},
      {12, {5, 7, 8, 7, 5}, {5, 7, 8, 7, 5}},
      {13, {0, 0, 8, 0, 0}, {0, 0, 8, 0, 0}},
      {14, {0, 0, 2, 0, 0}, {0, 0, 2, 0, 0}},
      {15, {0, 0, 3, 0, 0}, {0, 0, 3, 0, 0}},
  };
  for (const Trim& trim : trims) {
    SCOPED_TRACE(trim.job);
    LandmarkGroup group;
    ASSERT_EQ(Read(StockLandmarkGroup(trim.job), trim.job, &group), kNoError);
    EXPECT_EQ(Counts(group), trim.counts);
    // Counts and extent lists are trimmed by separate statements, so both are compared.
    EXPECT_EQ(ExtentCounts(group), trim.extents);
  }
  // The kept extents are the first of their sector: job 12's file has the
  // frontal landmarks at extents 12 to 19.
  LandmarkGroup group;
  ASSERT_EQ(Read(StockLandmarkGroup(14), 14, &group), kNoError);
  // The stock extents carry their index in the file as x. Sectors 0 and 1 take the first 5 + 7 =
  // 12 of them, so the first frontal one has x 12.
  EXPECT_EQ(group.extents[2][0].x, 12.0f);
  EXPECT_EQ(group.extents[2][1].x, 13.0f);
}

TEST_F(LandmarkGroupReadTest, JobFourteenKeepsTwoOfFiveFrontalExtents) {
  LandmarkGroupDescription description;
  // Untrimmed, this would be 1 + 5 = 6 models, which does not fit job 14. It is accepted because
  // the sum is taken after the trimming leaves 2.
  description.num_landmarks_per_yaw_sector = {1, 0, 5, 0, 0};
  description.num_models_per_landmark = 1;
  for (int i = 0; i < 5; ++i) {
    description.extents.push_back({2, float(i), 0, float(i) + 9, 9, 1, 1});
  }
  // The extent of sector 0 stands last in the file, so the reader has to sort by the sector field
  // and not by position.
  description.extents.push_back({0, 50, 0, 59, 9, 1, 1});
  LandmarkGroup group;
  ASSERT_EQ(Read(description, 14, &group), kNoError);
  EXPECT_THAT(Counts(group), ElementsAre(0, 0, 2, 0, 0));
  EXPECT_THAT(ExtentCounts(group), ElementsAre(0, 0, 2, 0, 0));
  // An x of 1 shows that the front of the list was kept.
  EXPECT_EQ(group.extents[2][1].x, 1.0f);
}

// Each case puts one field off the valid stock group of job 15 (or job 12
// where the frontal trimming would hide the fault); the read gives 4 with
// one validation line and leaves the record as it was.
TEST_F(LandmarkGroupReadTest, RefusesGroupsTheLandmarkStageCouldNotRun) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  const float kInf = std::numeric_limits<float>::infinity();
  // spoil edits a valid description in place, and line is the end of the expected log text, after
  // the group name.
  struct Refusal {
    const char* name;
    int32_t job;
    std::function<void(LandmarkGroupDescription*)> spoil;
    std::string line;
  };
  const Refusal refusals[] = {
      {"four counts", 15,
       [](LandmarkGroupDescription* d) {
         // The number of counts is tested before the trimming, so job 15 is refused as well,
         // although it would drop the missing sector.
         d->num_landmarks_per_yaw_sector.pop_back();
       },
       "4 landmark counts, fewer than five"},
      {"negative count", 12,
       [](LandmarkGroupDescription* d) {
         // Sectors 0 to 3 pass first, so the line also shows that the sector named is the one at
         // fault.
         d->num_landmarks_per_yaw_sector[4] = -1;
       },
       "yaw sector 4: a negative landmark count"},
      {"two frontal extents for three landmarks", 15,
       [](LandmarkGroupDescription* d) {
         // The stock file's frontal extents are 12 to 19.
         d->extents.erase(d->extents.begin() + 14, d->extents.begin() + 20);
       },
       "yaw sector 2: fewer extents than landmarks"},
      {"models per landmark", 15,
       [](LandmarkGroupDescription* d) { d->num_models_per_landmark = 2; },
       "6 models in its sectors, job 15 has 3"},
      {"one landmark too many", 12,
       [](LandmarkGroupDescription* d) {
         // Four landmarks with five extents are no shortage, so the sector itself passes and the
         // sum decides: 4 + 7 + 8 + 7 + 5 = 31.
         d->num_landmarks_per_yaw_sector[0] = 4;
       },
       "31 models in its sectors, job 12 has 32"},
      {"infinite bound", 15,
       [kInf](LandmarkGroupDescription* d) { d->extents[13].max_x = kInf; },
       "yaw sector 2: an extent that is not finite"},
      {"NaN bound", 15,
       [kNaN](LandmarkGroupDescription* d) { d->extents[12].min_y = kNaN; },
       "yaw sector 2: an extent that is not finite"},
      {"width beyond float", 15,
       [](LandmarkGroupDescription* d) {
         // Both bounds are finite, but their distance of 6e38 is beyond the largest float, about
         // 3.4e38, so the width becomes infinite. Extent 14 is the third frontal one, the last
         // that job 15 keeps.
         d->extents[14].min_x = -3e38f;
         d->extents[14].max_x = 3e38f;
       },
       "yaw sector 2: an extent that is not finite"},
      {"negative scale", 15,
       [](LandmarkGroupDescription* d) {
         // Extent 12 is the first frontal one. A fault in an extent that job 15 drops would go
         // unnoticed.
         d->extents[12].min_scale_factor = -0.5f;
       },
       "yaw sector 2: a negative or NaN scale factor"},
      {"NaN scale", 15,
       [kNaN](LandmarkGroupDescription* d) {
         d->extents[12].max_scale_factor = kNaN;
       },
       "yaw sector 2: a negative or NaN scale factor"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    LandmarkGroupDescription description = StockLandmarkGroup(refusal.job);
    refusal.spoil(&description);
    LandmarkGroup group;
    // The marker differs from the default 0, so both a reset and an overwrite of the record would
    // show.
    group.job = -7;
    // Created anew in each round, so the single expected element also proves that the read logged
    // exactly one line.
    LogCapture log;
    EXPECT_EQ(Read(description, refusal.job, &group), kReadError);
    EXPECT_THAT(log.texts(),
                ElementsAre(MatchesRegex(LogLinePattern(
                    "landmark_group.cc",
                    "Invalid landmark group "
                    "multi_pose_face_landmark_detectors.8: " +
                        refusal.line))));
    EXPECT_EQ(group.job, -7);
    EXPECT_THAT(ExtentCounts(group), ElementsAre(0, 0, 0, 0, 0));
  }
}

TEST_F(LandmarkGroupReadTest, MissingOrMalformedFilesGiveReadError) {
  LandmarkGroup group;
  EXPECT_EQ(ReadLandmarkGroupMetaData(&group, access_, "detection", "nowhere",
                                      "landmark_group_meta_data", 15),
            kReadError);
  // Tag 12 announces a packed record of seven bytes and the file ends there, so parsing fails.
  access_.AddFile(access_.ModelPath4("detection", "bad",
                                     "landmark_group_meta_data"),
                  "\x12\x07");
  EXPECT_EQ(ReadLandmarkGroupMetaData(&group, access_, "detection", "bad",
                                      "landmark_group_meta_data", 15),
            kReadError);
  // The same record went through both failed reads and still has its default job.
  EXPECT_EQ(group.job, 0);
}

}  // namespace
}  // namespace velmorra
