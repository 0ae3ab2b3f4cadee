/*
 * Checks the job tables, the model list and the manager, each on a smaller base than the next. The
 * table tests compare names, groups and pose models with literals, and the list tests run on
 * models built by hand on the stack. The manager tests write a job's files to a temporary
 * directory, load them into an in-memory file access and run Initialize against it, so that the
 * paths asked for show what was read and what came from a cache. Those paths are handed out in
 * portions, one since each previous query, so the order of queries in a test matters. Fatal cases
 * run as death tests, in a child process.
 */
#include "core/detection/models/detection_model_manager.h"

#include <functional>
#include <string>
#include <vector>

#include "core/detection/models/model_categories.h"
#include "core/general/drovane_support/fileutils.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/detection_job_names.h"
#include "testing/detection_job_writer.h"
#include "testing/detection_model_writer.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace velmorra {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using velmorra::testing::ExpectedJobModelNames;
using velmorra::testing::LogCapture;
using velmorra::testing::LogLinePattern;

// The job numbers the tables accept. Job 0 has no model names, so a loop over names does nothing
// for it.
const int32_t kValidJobs[] = {0, 2, 3, 7, 8, 9, 10, 12, 13, 14, 15};

TEST(DetectionJobTablesTest, EveryJobNamesItsModelsInOrder) {
  struct Counts {
    int32_t job;
    size_t models;
  };
  // Literal counts, so that a change made alike in the tables and in the expected names still
  // shows up here.
  const Counts counts[] = {{0, 0},  {2, 15}, {3, 3},  {7, 15},
                           {8, 3},  {9, 57}, {10, 9}, {12, 32},
                           {13, 8}, {14, 2}, {15, 3}};
  for (const Counts& c : counts) {
    SCOPED_TRACE(c.job);
    EXPECT_EQ(DetectorModelNamesForJob(c.job).size(), c.models);
    EXPECT_EQ(DetectorModelNamesForJob(c.job), ExpectedJobModelNames(c.job));
  }
}

// Ties the frontal jobs to positions in the larger jobs: job 3 is names 6 to 8 of job 2, job 13
// starts at name 12 of job 12, and job 14 is the first two names of job 13. A name inserted
// earlier in a larger job shifts these indexes.
TEST(DetectionJobTablesTest, FrontalJobsAreSlicesOfTheirAllYawJobs) {
  const std::vector<std::string>& job2 = DetectorModelNamesForJob(2);
  const std::vector<std::string>& job12 = DetectorModelNamesForJob(12);
  EXPECT_THAT(DetectorModelNamesForJob(3),
              ElementsAre(job2[6], job2[7], job2[8]));
  // The slice check alone would still pass if jobs 2 and 3 moved together; the literal name pins
  // the position.
  EXPECT_EQ(DetectorModelNamesForJob(3)[1],
            "head-y0-yi45-p0-pi45-r0-ri30.4a-wmd");
  EXPECT_THAT(DetectorModelNamesForJob(8),
              ElementsAre("head-y0-yi45-p0-pi45-rp30-ri30.5-v24-tree7-2-wmd",
                          "head-y0-yi45-p0-pi45-r0-ri30.4a-v24-tree7-2-wmd",
                          "head-y0-yi45-p0-pi45-rn30-ri30.5-v24-tree7-2-wmd"));
  const std::vector<std::string>& job10 = DetectorModelNamesForJob(10);
  EXPECT_EQ(job10.front(), "left_eye-y0-yi45-p0-pi45-rn7-ri20.2d_n2-wmd");
  EXPECT_EQ(job10.back(), "nose_base-y0-yi45-p0-pi45-rp7-ri20.2d_n2-wmd");
  const std::vector<std::string>& job13 = DetectorModelNamesForJob(13);
  // Just the two ends are compared here. The names between them are covered by the comparison of
  // whole lists in the test above.
  EXPECT_EQ(job13.front(), job12[12]);
  EXPECT_EQ(job13.back(), "bottom_mouth-y0-yi45-p0-pi45-r0-ri20.lg_32-tree7-wmd");
  EXPECT_THAT(DetectorModelNamesForJob(14), ElementsAre(job13[0], job13[1]));
  EXPECT_THAT(DetectorModelNamesForJob(15),
              ElementsAre("right_eye-y0-yi45-p0-pi45-r0-ri20.lg_32-3-tree7-wmd",
                          "left_eye-y0-yi45-p0-pi45-r0-ri20.lg_32-tree7-wmd",
                          "nose_base-y0-yi45-p0-pi45-r0-ri20.lg_32-tree7-wmd"));
}

TEST(DetectionJobTablesTest, EveryModelHasTheCategoryOfItsJob) {
  for (int32_t job : kValidJobs) {
    // The range also takes in 4, 5 and 6, but the loop runs over kValidJobs, so it means jobs 2,
    // 3, 7 and 8. Job 0 counts as not a face job, which has no effect because it has no names.
    const bool faces = job >= 2 && job <= 8;
    for (const std::string& name : DetectorModelNamesForJob(job)) {
      const int32_t category = ModelCategoryFromModelName(name);
      if (faces) {
        EXPECT_EQ(category, 2) << name;
      } else {
        EXPECT_GE(category, 3) << name;
        EXPECT_LE(category, 20) << name;
      }
    }
  }
  // The landmark jobs the unlock road runs: the eyes, then the nose base.
  std::vector<int32_t> job15;
  for (const std::string& name : DetectorModelNamesForJob(15)) {
    job15.push_back(ModelCategoryFromModelName(name));
  }
  // The category comes from the name and not from the position: right eye 4, left eye 3, nose base
  // 5, in the order in which job 15 lists them.
  EXPECT_THAT(job15, ElementsAre(4, 3, 5));
  EXPECT_EQ(ModelCategoryFromModelName(DetectorModelNamesForJob(12)[11]), 14);
  EXPECT_EQ(ModelCategoryFromModelName(DetectorModelNamesForJob(12)[26]), 18);
}

// The frontal landmark jobs 10, 13, 14 and 15 use the same pose model as the landmark jobs for all
// poses, whereas the frontal face jobs 3 and 8 have pose models of their own.
TEST(DetectionJobTablesTest, GroupsAndPoseModels) {
  struct JobTables {
    int32_t job;
    std::string group;
    std::string pose_model;
    bool landmarks;
  };
  const JobTables tables[] = {
      {0, "", "", false},
      {2, "yaw_roll_face_detectors.3", "pose-y-r.5", false},
      {3, "yaw_roll_face_detectors.3", "pose-r.1", false},
      {7, "yaw_roll_face_detectors.7.1", "pose-y-r.8.1", false},
      {8, "yaw_roll_face_detectors.7.1", "pose-r.8.1", false},
      {9, "multi_pose_face_landmark_detectors.3", "pose-y-r.5", true},
      {10, "multi_pose_face_landmark_detectors.3", "pose-y-r.5", true},
      {12, "multi_pose_face_landmark_detectors.8", "pose-y-r.8.1", true},
      {13, "multi_pose_face_landmark_detectors.8", "pose-y-r.8.1", true},
      {14, "multi_pose_face_landmark_detectors.8", "pose-y-r.8.1", true},
      {15, "multi_pose_face_landmark_detectors.8", "pose-y-r.8.1", true},
  };
  for (const JobTables& t : tables) {
    SCOPED_TRACE(t.job);
    EXPECT_EQ(DetectorGroupForJob(t.job), t.group);
    EXPECT_EQ(PoseModelNameForJob(t.job), t.pose_model);
    EXPECT_EQ(IsLandmarkJob(t.job), t.landmarks);
  }
  // A pose model's directory follows from its name and not from the job's group. Job 15 has its
  // models in multi_pose_face_landmark_detectors.8, but its pose model pose-y-r.8.1 lies in
  // yaw_roll_face_detectors.7.1.
  EXPECT_EQ(FaceDetectorGroupForPoseModel("pose-y-r.5"),
            "yaw_roll_face_detectors.3");
  EXPECT_EQ(FaceDetectorGroupForPoseModel("pose-r.1"),
            "yaw_roll_face_detectors.3");
  EXPECT_EQ(FaceDetectorGroupForPoseModel("pose-y-r.8.1"),
            "yaw_roll_face_detectors.7.1");
  EXPECT_EQ(FaceDetectorGroupForPoseModel("pose-r.8.1"),
            "yaw_roll_face_detectors.7.1");
}

TEST(DetectionJobTablesDeathTest, JobsOutsideTheTablesAreFatal) {
  // The gaps between valid jobs (1, 4 to 6 and 11) and the values just past both ends.
  for (int32_t job : {-1, 1, 4, 5, 6, 11, 16}) {
    SCOPED_TRACE(job);
    // The source line number is left open, so edits to the manager don't break the test. The
    // closing newline makes the number match whole: the pattern for job 1 doesn't accept "job is
    // 16".
    const std::string text =
        "detection_model_manager\\.cc:[0-9]+\\] : job is " +
        std::to_string(job) + "\n";
    EXPECT_EXIT(DetectorModelNamesForJob(job), ::testing::ExitedWithCode(1),
                text);
    EXPECT_EXIT(DetectorGroupForJob(job), ::testing::ExitedWithCode(1), text);
    EXPECT_EXIT(PoseModelNameForJob(job), ::testing::ExitedWithCode(1), text);
  }
}

TEST(DetectionJobTablesDeathTest, UnknownPoseModelsAreFatal) {
  // The whole name is compared: a prefix or an extension is not a match.
  for (const char* name : {"pose-x", "pose-r", "pose-r.8.1.bin", ""}) {
    SCOPED_TRACE(name);
    // For the empty name the pattern ends in "model_name is " followed at once by the newline, so
    // the message must still be printed in full with nothing after the space.
    EXPECT_EXIT(FaceDetectorGroupForPoseModel(name),
                ::testing::ExitedWithCode(1),
                std::string("detection_model_manager\\.cc:[0-9]+\\] : "
                            "model_name is ") +
                    name + "\n");
  }
}


using velmorra::testing::JobModelFiles;
using velmorra::testing::MemoryModelFileAccess;
using velmorra::testing::TempDir;
using velmorra::testing::WriteJobModelFiles;

TEST(DetectionModelListTest, AccessorsOverTheEnabledModels) {
  DetectionModel models[3];
  // No one model is smallest or largest in both directions. The least width 20 is model 1's and
  // the least height 30 is model 2's; the greatest width 40 is model 2's and the greatest height
  // 50 is model 1's. Code that picked one model and returned its whole size would fail.
  const int32_t widths[3] = {30, 20, 40};
  const int32_t heights[3] = {40, 50, 30};
  for (int i = 0; i < 3; ++i) {
    models[i].window_width = widths[i];
    models[i].window_height = heights[i];
    // Gives levels 2, 3 and 2, so the largest value belongs to model 1 and drops when that model
    // is disabled.
    models[i].union_num_wavelet_levels = 2 + i % 2;
  }
  // Set on the first model alone, because the getters for these settings read element 0 and don't
  // combine the models.
  models[0].initial_low_pass_filter = 2;
  models[0].downsampling_low_pass_filter = 1;
  models[0].wavelet_filter = 0;
  models[0].union_wavelet_sampling = 2;
  models[0].union_normalized_wavelet_sampling = 1;
  models[0].union_normalization_method = 2;
  // The list keeps pointers into the array above, which therefore has to outlive it.
  SharedArray<DetectionModel*> pointers(3);
  for (int i = 0; i < 3; ++i) pointers[i] = &models[i];
  PoseModel pose;
  LandmarkGroup landmarks;
  DetectionModelList list(15, pointers, &pose, &landmarks);
  EXPECT_EQ(list.job(), 15);
  EXPECT_EQ(list.pose_model(), &pose);
  EXPECT_EQ(list.landmark_group(), &landmarks);
  // This call also fills the cache, so the checks after SetEnabled fail if changing a flag doesn't
  // empty it.
  EXPECT_EQ(list.EnabledModels().size(), 3u);
  EXPECT_EQ(list.MinWindowSize().width, 20);
  EXPECT_EQ(list.MinWindowSize().height, 30);
  EXPECT_EQ(list.MaxWindowSize().width, 40);
  EXPECT_EQ(list.MaxWindowSize().height, 50);
  EXPECT_EQ(list.UnionNumWaveletLevels(), 3);
  EXPECT_EQ(list.InitialLowPassFilter(), 2);
  EXPECT_EQ(list.DownsamplingLowPassFilter(), 1);
  EXPECT_EQ(list.UnionWaveletSampling(), 2);
  EXPECT_EQ(list.UnionNormalizedWaveletSampling(), 1);
  EXPECT_EQ(list.UnionNormalizationMethod(), 2);

  // A copy shares the flags and the cache: one list per detector half.
  const DetectionModelList copy = list;
  // Leaves model 2 as the only enabled one: 40 by 30 with 2 levels.
  list.SetEnabled(0, false);
  list.SetEnabled(1, false);
  EXPECT_EQ(copy.enabled()[0], 0);
  // Stops the test when the size is wrong, since the next line reads element 0.
  ASSERT_EQ(copy.EnabledModels().size(), 1u);
  EXPECT_EQ(list.EnabledModels()[0], &models[2]);
  // The same address shows that both lists read one cache, where equal contents could also come
  // from two separate ones.
  EXPECT_EQ(list.EnabledModels().data(), copy.EnabledModels().data());
  // With one model left, the smallest and the largest size are both its own 40 by 30.
  EXPECT_EQ(list.MinWindowSize().width, 40);
  EXPECT_EQ(list.MaxWindowSize().height, 30);
  EXPECT_EQ(list.UnionNumWaveletLevels(), 2);
  // The first model's settings count, enabled or not.
  EXPECT_EQ(list.UnionWaveletSampling(), 2);

  // With no model enabled the sizes go back to -1 and the levels to 0. The list still holds its
  // three models, so this differs from an empty list.
  list.SetEnabled(2, false);
  EXPECT_EQ(list.EnabledModels().size(), 0u);
  EXPECT_EQ(list.MinWindowSize().width, -1);
  EXPECT_EQ(list.MinWindowSize().height, -1);
  EXPECT_EQ(list.MaxWindowSize().width, -1);
  EXPECT_EQ(list.UnionNumWaveletLevels(), 0);
  // Enabling works from this state too: the cache is rebuilt from the flags, and its element 0 is
  // now model 1, so an index into the enabled models is not an index into models().
  list.SetEnabled(1, true);
  EXPECT_EQ(list.EnabledModels().size(), 1u);
  EXPECT_EQ(list.EnabledModels()[0], &models[1]);
}

// Sizes read -1 but settings read 0. The getters that use the first model have to handle a list
// without an element 0.
TEST(DetectionModelListTest, EmptyListReadsZero) {
  const DetectionModelList list;
  EXPECT_EQ(list.job(), 0);
  EXPECT_EQ(list.models().size(), 0u);
  EXPECT_EQ(list.EnabledModels().size(), 0u);
  EXPECT_EQ(list.pose_model(), nullptr);
  EXPECT_EQ(list.landmark_group(), nullptr);
  EXPECT_EQ(list.MinWindowSize().width, -1);
  EXPECT_EQ(list.MaxWindowSize().height, -1);
  EXPECT_EQ(list.InitialLowPassFilter(), 0);
  EXPECT_EQ(list.DownsamplingLowPassFilter(), 0);
  EXPECT_EQ(list.WaveletFilter(), 0);
  EXPECT_EQ(list.UnionWaveletSampling(), 0);
  EXPECT_EQ(list.UnionNormalizedWaveletSampling(), 0);
  EXPECT_EQ(list.UnionNormalizationMethod(), 0);
  EXPECT_EQ(list.UnionNumWaveletLevels(), 0);
}

// Writes the files of `job` under `dir` and serves them from `access`.
std::vector<std::string> ServeJobFiles(const TempDir& dir, int32_t job,
                                       const JobModelFiles& files,
                                       MemoryModelFileAccess* access) {
  // The paths come back in the order in which Initialize asks for them: the models in job order,
  // the pose model, then the landmark group if the job has one. Tests compare the two sequences
  // directly.
  const std::vector<std::string> paths =
      WriteJobModelFiles(dir.path(), job, files);
  for (const std::string& path : paths) {
    std::string bytes;
    EXPECT_TRUE(ReadFileToString(path, &bytes));
    // Stored under the full path, which is the one the manager builds from the same root
    // directory.
    access->AddFile(path, bytes);
  }
  return paths;
}

// A models directory written for the jobs a test runs, served from memory
// so that every path the manager asks for is recorded.
class DetectionModelManagerTest : public ::testing::Test {
 protected:
  // May be called several times in a test, also for the same job: the files add up in one
  // directory and one access. What the manager has already cached is not affected by a later
  // write.
  std::vector<std::string> Write(int32_t job, const JobModelFiles& files = {}) {
    return ServeJobFiles(dir_, job, files, &access_);
  }
  // Returns the paths requested since the last call and moves the mark. After job 8 asks for 4
  // files and job 15 for 5, a call after each gives 4 and then 5 paths; a single call at the end
  // would give all 9.
  std::vector<std::string> Requested() {
    std::vector<std::string> paths = access_.requested_paths();
    std::vector<std::string> since(paths.begin() + seen_, paths.end());
    seen_ = paths.size();
    return since;
  }

  // The order of these members matters: the access is built from the directory's path and the
  // manager keeps a pointer to the access. They are destroyed in reverse, so the manager goes
  // first.
  TempDir dir_;
  MemoryModelFileAccess access_{dir_.path()};
  DetectionModelManager manager_{&access_};
  size_t seen_ = 0;
};

TEST_F(DetectionModelManagerTest, FaceAndLandmarkJobsOpenTheirFiles) {
  const std::vector<std::string> face_files = Write(8);
  const std::vector<std::string> landmark_files = Write(15);
  const std::string root = dir_.path() + "/detection/";
  // Spelled out in full, because a comparison of written with requested paths alone would not
  // notice both sides using the same wrong directory.
  EXPECT_THAT(face_files,
              ElementsAre(root + "yaw_roll_face_detectors.7.1/"
                                 "head-y0-yi45-p0-pi45-rp30-ri30.5-v24-tree7-"
                                 "2-wmd.bin",
                          root + "yaw_roll_face_detectors.7.1/"
                                 "head-y0-yi45-p0-pi45-r0-ri30.4a-v24-tree7-"
                                 "2-wmd.bin",
                          root + "yaw_roll_face_detectors.7.1/"
                                 "head-y0-yi45-p0-pi45-rn30-ri30.5-v24-tree7-"
                                 "2-wmd.bin",
                          root + "yaw_roll_face_detectors.7.1/pose-r.8.1.bin"));
  // Five files from two directories: the models and the group's meta data lie in the job's own
  // group, the pose model in that of the face detectors.
  EXPECT_THAT(
      landmark_files,
      ElementsAre(root + "multi_pose_face_landmark_detectors.8/"
                         "right_eye-y0-yi45-p0-pi45-r0-ri20.lg_32-3-tree7-"
                         "wmd.bin",
                  root + "multi_pose_face_landmark_detectors.8/"
                         "left_eye-y0-yi45-p0-pi45-r0-ri20.lg_32-tree7-wmd.bin",
                  root + "multi_pose_face_landmark_detectors.8/"
                         "nose_base-y0-yi45-p0-pi45-r0-ri20.lg_32-tree7-wmd.bin",
                  root + "yaw_roll_face_detectors.7.1/pose-y-r.8.1.bin",
                  root + "multi_pose_face_landmark_detectors.8/"
                         "landmark_group_meta_data.bin"));

  DetectionModelList faces;
  ASSERT_EQ(manager_.Initialize(8, &faces), kNoError);
  EXPECT_EQ(Requested(), face_files);
  DetectionModelList landmarks;
  ASSERT_EQ(manager_.Initialize(15, &landmarks), kNoError);
  // Job 15 has nothing in common with job 8, not even the pose model (pose-y-r.8.1 against
  // pose-r.8.1), so all five files are read although job 8 is cached.
  EXPECT_EQ(Requested(), landmark_files);

  ASSERT_EQ(faces.models().size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(faces.models()[i]->name, DetectorModelNamesForJob(8)[i]);
    EXPECT_EQ(faces.enabled()[i], 1);
  }
  EXPECT_EQ(faces.job(), 8);
  EXPECT_EQ(faces.pose_model()->name, "pose-r.8.1");
  EXPECT_EQ(faces.landmark_group(), nullptr);
  EXPECT_EQ(landmarks.pose_model()->name, "pose-y-r.8.1");
  ASSERT_NE(landmarks.landmark_group(), nullptr);
  EXPECT_EQ(landmarks.landmark_group()->job, 15);
  EXPECT_EQ(landmarks.landmark_group()->num_landmarks_per_yaw_sector[2], 3);

  // Again: no file is touched and the same objects come back.
  DetectionModelList again;
  ASSERT_EQ(manager_.Initialize(8, &again), kNoError);
  EXPECT_TRUE(Requested().empty());
  for (uint64_t i = 0; i < 3; ++i) {
    // Compares pointers, which proves sharing; equal names would also pass for a second copy.
    EXPECT_EQ(again.models()[i], faces.models()[i]);
  }
  EXPECT_EQ(again.pose_model(), faces.pose_model());
}

TEST_F(DetectionModelManagerTest, JobsShareWhatTheyHaveInCommon) {
  Write(2);
  Write(3);
  DetectionModelList all_yaws;
  ASSERT_EQ(manager_.Initialize(2, &all_yaws), kNoError);
  // The 15 models of job 2 and its pose model.
  EXPECT_EQ(Requested().size(), 16u);
  DetectionModelList frontal;
  ASSERT_EQ(manager_.Initialize(3, &frontal), kNoError);
  EXPECT_THAT(Requested(),
              ElementsAre(dir_.path() +
                          "/detection/yaw_roll_face_detectors.3/pose-r.1.bin"));
  for (uint64_t i = 0; i < 3; ++i) {
    // Element i of job 3 is the very object at 6 + i in job 2, which is why just the pose model
    // was read above.
    EXPECT_EQ(frontal.models()[i], all_yaws.models()[6 + i]);
  }
  // What was handed out stays where it is while later jobs load.
  Write(7);
  DetectionModelList tree;
  ASSERT_EQ(manager_.Initialize(7, &tree), kNoError);
  // Reads through pointers handed out before job 7 added its 15 models and a pose model to the
  // caches. A container that moved its elements while growing would have left them dangling.
  EXPECT_EQ(all_yaws.models()[14]->name, DetectorModelNamesForJob(2)[14]);
  EXPECT_EQ(frontal.pose_model()->name, "pose-r.1");
  EXPECT_EQ(all_yaws.models()[0]->stages[1].features.size(), 1u);
}

TEST_F(DetectionModelManagerTest, JobZeroTouchesNothing) {
  // Starts as a list of job 3, so the test can tell a list that was filled for job 0 from one that
  // was left untouched.
  DetectionModelList list(3, SharedArray<DetectionModel*>(), nullptr, nullptr);
  ASSERT_EQ(manager_.Initialize(0, &list), kNoError);
  EXPECT_TRUE(Requested().empty());
  EXPECT_EQ(list.job(), 0);
  EXPECT_EQ(list.models().size(), 0u);
  EXPECT_EQ(list.pose_model(), nullptr);
  EXPECT_EQ(list.landmark_group(), nullptr);
}

TEST_F(DetectionModelManagerTest, AMissingModelStopsTheJobAndIsTriedAgain) {
  // Index 4 of 15: four models load before the gap and ten would follow it.
  const std::string fifth = DetectorModelNamesForJob(2)[4];
  JobModelFiles files;
  files.left_out = {fifth};
  Write(2, files);
  DetectionModelList list;
  LogCapture log;
  EXPECT_EQ(manager_.Initialize(2, &list), kFileNotFound);
  // The four models that loaded and the missing fifth. The later models and the pose model are not
  // asked for.
  EXPECT_EQ(Requested().size(), 5u);
  EXPECT_EQ(list.models().size(), 0u);
  EXPECT_EQ(list.job(), 0);
  // The reader's, the model's, the lookup's and the job's lines.
  EXPECT_THAT(log.texts(),
              ElementsAre(MatchesRegex(LogLinePattern(
                              "detection_model_reader.cc", "file not found")),
                          MatchesRegex(LogLinePattern("detection_model.cc",
                                                      "file not found")),
                          MatchesRegex(LogLinePattern(
                              "detection_model_manager.cc", "file not found")),
                          MatchesRegex(LogLinePattern(
                              "detection_model_manager.cc", "file not found"))));

  // Writes the complete set over the first one, so the missing file now exists for the same
  // manager.
  Write(2);
  ASSERT_EQ(manager_.Initialize(2, &list), kNoError);
  // The four cached models are not read again.
  const std::vector<std::string> again = Requested();
  // The 15 models less the 4 cached ones leave 11, and the pose model makes 12.
  ASSERT_EQ(again.size(), 12u);
  // The retry goes through the names in job order again, so its first read is the model that
  // failed.
  EXPECT_THAT(again[0], ::testing::HasSubstr(fifth));
  EXPECT_EQ(list.models().size(), 15u);
}

TEST_F(DetectionModelManagerTest, BadPoseAndLandmarkFilesGiveReadError) {
  JobModelFiles no_pose_tables;
  proto::PoseModelMetaData pose =
      PoseModelMessage(velmorra::testing::StockPoseModel("pose-r.8.1"));
  // Takes out one table and leaves the rest of the message stock. The three models load, then the
  // pose model is refused.
  pose.clear_scale_offsets();
  no_pose_tables.pose_model = pose;
  Write(8, no_pose_tables);
  DetectionModelList list;
  EXPECT_EQ(manager_.Initialize(8, &list), kReadError);
  // The models are cached by now, but the list is filled only after everything has loaded and
  // passed, so it stays empty.
  EXPECT_EQ(list.models().size(), 0u);

  JobModelFiles short_group;
  velmorra::testing::LandmarkGroupDescription group =
      velmorra::testing::StockLandmarkGroup(14);
  // Cuts the sector table to three entries. Job 14 uses pose-y-r.8.1, so the bad pose-r.8.1
  // written above plays no part and the landmark group is what fails.
  group.num_landmarks_per_yaw_sector.resize(3);
  short_group.landmark_group = LandmarkGroupMessage(group);
  Write(14, short_group);
  EXPECT_EQ(manager_.Initialize(14, &list), kReadError);
  EXPECT_EQ(list.landmark_group(), nullptr);
}

// Each file here loads without complaint on its own and the fault lies in the combination. The
// single log line, from the manager and not from a reader, shows that the job check refused it.
TEST_F(DetectionModelManagerTest, JobChecksRefuseModelsThatCannotRunTogether) {
  struct Refusal {
    std::string name;
    std::function<void(JobModelFiles*)> spoil;
    std::string line;
  };
  const std::string second = DetectorModelNamesForJob(8)[1];
  const Refusal refusals[] = {
      {"samplings",
       [second](JobModelFiles* files) {
         testing::DetectionModelDescription model =
             velmorra::testing::StockJobModel(8);
         // The added stage starts as a copy of stage 0, then gets its own number and the sampling
         // that is to differ.
         proto::StageMetaData* stage = model.meta_data.add_stages();
         *stage = model.meta_data.stages(0);
         stage->set_stage_num(3);
         stage->set_wavelet_sampling(proto::L2_OVERCOMPLETE);
         // The description keeps stage data beside the meta data, so the added stage needs an
         // entry in both.
         model.stages.push_back(model.stages[1]);
         // A normalized first stage keeps the scan's sampling 1.
         model.meta_data.mutable_stages(0)->set_is_normalized(true);
         // Replaces the job's second model alone. The first stays stock with sampling 1, and it is
         // the one the others are compared with.
         files->models[second] = model;
       },
       "model " + second + ": union_wavelet_sampling 2, the first model's 1"},
      {"false acceptance",
       [](JobModelFiles* files) {
         velmorra::testing::PoseModelDescription pose =
             velmorra::testing::StockPoseModel("pose-r.8.1");
         // The pose model now expects transformed scores while the stock models don't provide
         // them. All three break the rule, and the fault names the first.
         pose.use_negative_log_false_acceptance = true;
         files->pose_model = PoseModelMessage(pose);
       },
       "model " + DetectorModelNamesForJob(8)[0] +
           ": no use_transform_to_negative_log_false_acceptance for pose "
           "model pose-r.8.1"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    // A directory, an access and a manager for each case: a manager that had cached job 8 would
    // not read the spoiled files.
    TempDir dir;
    MemoryModelFileAccess access(dir.path());
    JobModelFiles files;
    refusal.spoil(&files);
    ServeJobFiles(dir, 8, files, &access);
    DetectionModelManager manager(&access);
    DetectionModelList list;
    LogCapture log;
    EXPECT_EQ(manager.Initialize(8, &list), kReadError);
    EXPECT_THAT(log.texts(),
                ElementsAre(MatchesRegex(LogLinePattern(
                    "detection_model_manager.cc",
                    "Invalid detection job 8: " + refusal.line))));
    EXPECT_EQ(list.models().size(), 0u);
    // The caches keep what loaded: nothing is read again.
    const size_t requested = access.requested_paths().size();
    // The check runs again on the cached models and refuses them again, so a failed check is not
    // remembered as a success.
    EXPECT_EQ(manager.Initialize(8, &list), kReadError);
    EXPECT_EQ(access.requested_paths().size(), requested);
  }
  // With the transform on every model the pose model's flag is fine.
  TempDir dir;
  MemoryModelFileAccess access(dir.path());
  JobModelFiles files;
  velmorra::testing::PoseModelDescription pose =
      velmorra::testing::StockPoseModel("pose-r.8.1");
  pose.use_negative_log_false_acceptance = true;
  files.pose_model = PoseModelMessage(pose);
  // The rule applies to each model, so all three get the flag.
  for (const std::string& name : DetectorModelNamesForJob(8)) {
    testing::DetectionModelDescription model =
        velmorra::testing::StockJobModel(8);
    model.meta_data.set_use_transform_to_negative_log_false_acceptance(true);
    files.models[name] = model;
  }
  ServeJobFiles(dir, 8, files, &access);
  DetectionModelManager manager(&access);
  DetectionModelList list;
  EXPECT_EQ(manager.Initialize(8, &list), kNoError);
}

TEST(DetectionModelManagerDeathTest, InvalidJobsAreFatal) {
  // The directory need not exist: the calls below end the process over the job number or the pose
  // model's name.
  ModelFileAccess access("nowhere");
  DetectionModelManager manager(&access);
  DetectionModelList list;
  for (int32_t job : {4, -1, 16}) {
    EXPECT_EXIT(manager.Initialize(job, &list), ::testing::ExitedWithCode(1),
                "detection_model_manager\\.cc:[0-9]+\\] : job is " +
                    std::to_string(job) + "\n");
  }
  PoseModel* pose = nullptr;
  // The call runs in the child process, so the pointer in this process stays null.
  EXPECT_EXIT(manager.GetPoseModel("pose-x", &pose),
              ::testing::ExitedWithCode(1),
              "detection_model_manager\\.cc:[0-9]+\\] : model_name is "
              "pose-x\n");
}

}  // namespace
}  // namespace velmorra
