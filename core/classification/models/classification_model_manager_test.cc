/*
 * Tests the job table and the model cache of ClassificationModelManager against files held in
 * memory. The table tests call the static functions alone; the tests that load models lay a file
 * at the path the manager will ask for, call GetModel and compare results such as the status, the
 * cached list, the requested paths and the captured log lines. The paths show whether a request
 * reached the file layer or was answered from the cache.
 */
#include "core/classification/models/classification_model_manager.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/classification_model_writer.h"
#include "testing/detection_model_writer.h"
#include "testing/log_capture.h"

namespace velmorra {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using velmorra::testing::ClassifierModel;
using velmorra::testing::LayModelFile;
using velmorra::testing::LogCapture;
using velmorra::testing::LogLinePattern;
using velmorra::testing::MemoryModelFileAccess;
using velmorra::testing::StockClassifierFileBytes;

struct JobRow {
  int32_t job;
  const char* name;
  const char* group;
};

// Spells the names and groups out a second time, so an edit to the manager's table alone fails
// here. Rows stand in job order because later tests index the array by job.
const JobRow kJobs[] = {
    {0, "is_left_eye_open-y0.12-wmd", "frontal_face_classifiers.4"},
    {1, "is_right_eye_open-y0.12-wmd", "frontal_face_classifiers.4"},
    {2, "is_smiling-y0.5-wmd", "frontal_face_classifiers.4"},
    {3, "is_pitched_above_n6-y0.1-wmd", "frontal_pitch_classifiers.2"},
    {4, "is_pitched_above_n0.5-y0.1-wmd", "frontal_pitch_classifiers.2"},
    {5, "is_pitched_above_p4-y0.1-wmd", "frontal_pitch_classifiers.2"},
    {6, "is_pitched_above_p8-y0.1-wmd", "frontal_pitch_classifiers.2"},
};

TEST(ClassificationJobTableTest, NamesGroupsAndJobsAgree) {
  for (const JobRow& row : kJobs) {
    SCOPED_TRACE(row.job);
    EXPECT_EQ(ClassificationModelManager::JobToModelName(row.job), row.name);
    EXPECT_EQ(ClassificationModelManager::ModelNameToJob(row.name), row.job);
    EXPECT_EQ(ClassificationModelManager::ModelGroupOfJob(row.job),
              row.group);
  }
  EXPECT_THAT(ClassificationModelManager::JobsOfModelGroup(0),
              ElementsAre(0, 1, 2));
  EXPECT_THAT(ClassificationModelManager::JobsOfModelGroup(1),
              ElementsAre(3, 4, 5, 6));
}

// The two names miss a real one by one character at the end, which a prefix comparison could let
// through. The second pattern ends in a newline because the regex is searched for within the
// output; without it, longer names would match too. The jobs and groups are the nearest values
// outside 0 to 6 and 0 to 1.
TEST(ClassificationJobTableDeathTest, UnknownValuesEndTheProcess) {
  EXPECT_EXIT(ClassificationModelManager::ModelNameToJob("is_smiling-y0.5-wmdx"),
              ::testing::ExitedWithCode(1),
              ": model_name is is_smiling-y0\\.5-wmdx");
  EXPECT_EXIT(ClassificationModelManager::ModelNameToJob("is_smiling-y0.5-wm"),
              ::testing::ExitedWithCode(1),
              ": model_name is is_smiling-y0\\.5-wm\n");
  for (int32_t job : {-1, 7}) {
    const std::string text = ": job is " + std::to_string(job);
    EXPECT_EXIT(ClassificationModelManager::JobToModelName(job),
                ::testing::ExitedWithCode(1), text);
  }
  for (int32_t group : {-1, 2}) {
    const std::string text = ": model_group is " + std::to_string(group);
    EXPECT_EXIT(ClassificationModelManager::JobsOfModelGroup(group),
                ::testing::ExitedWithCode(1), text);
  }
}

class ClassificationModelManagerTest : public ::testing::Test {
 protected:
  // Built from the same static functions GetModel uses, so AddModel puts the file exactly where
  // the manager looks.
  std::string PathOf(int32_t job) const {
    return access_.ModelPath4(
        "classification", ClassificationModelManager::ModelGroupOfJob(job),
        ClassificationModelManager::JobToModelName(job));
  }
  void AddModel(int32_t job) {
    access_.AddFile(PathOf(job),
                    StockClassifierFileBytes(
                        ClassificationModelManager::JobToModelName(job)));
  }

  // Declared before manager_, which holds its address, so it is built first and destroyed last.
  MemoryModelFileAccess access_{"models"};
  ClassificationModelManager manager_{&access_};
};

TEST_F(ClassificationModelManagerTest, StartsEmpty) {
  EXPECT_EQ(manager_.kind(), "classification");
  EXPECT_TRUE(manager_.models().empty());
}

TEST_F(ClassificationModelManagerTest, ASecondRequestReadsNoFile) {
  AddModel(2);
  const ClassificationModel* first = nullptr;
  ASSERT_EQ(manager_.GetModel(2, &first), kNoError);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->name(), "is_smiling-y0.5-wmd");
  // Starts as null so that equality with first proves the second call set it.
  const ClassificationModel* second = nullptr;
  ASSERT_EQ(manager_.GetModel(2, &second), kNoError);
  EXPECT_EQ(second, first);
  EXPECT_THAT(access_.requested_paths(),
              ElementsAre("models/classification/frontal_face_classifiers.4/"
                          "is_smiling-y0.5-wmd.bin"));
}

TEST_F(ClassificationModelManagerTest, FaceJobsLoadThreeModelsOfOneGroup) {
  for (int32_t job : {0, 1, 2}) AddModel(job);
  const ClassificationModel* models[3] = {};
  for (int32_t job : {0, 1, 2}) {
    ASSERT_EQ(manager_.GetModel(job, &models[job]), kNoError);
  }
  EXPECT_NE(models[0], models[1]);
  EXPECT_NE(models[1], models[2]);
  EXPECT_EQ(manager_.models().size(), 3u);
  // Addresses hold while the list grows.
  for (int32_t job : {0, 1, 2}) {
    const ClassificationModel* again = nullptr;
    ASSERT_EQ(manager_.GetModel(job, &again), kNoError);
    // The stored pointers were taken when the list held one, two and three models, so equality
    // shows that adding models moved none.
    EXPECT_EQ(again, models[job]);
    EXPECT_EQ(again->name(), kJobs[job].name);
  }
  // Six requests were made in all, but only the first for each job reached the files.
  EXPECT_EQ(access_.requested_paths().size(), 3u);
  for (const std::string& path : access_.requested_paths()) {
    EXPECT_THAT(path, ::testing::StartsWith(
                          "models/classification/frontal_face_classifiers.4/"));
  }
}

TEST_F(ClassificationModelManagerTest, AMissingFileIsNotCachedAndTriedAgain) {
  const ClassificationModel* model = nullptr;
  LogCapture log;
  EXPECT_EQ(manager_.GetModel(4, &model), kFileNotFound);
  EXPECT_EQ(model, nullptr);
  EXPECT_TRUE(manager_.models().empty());
  // One failure logs three lines, innermost first: the file reader, then Read, then GetModel, as
  // the status passes up.
  EXPECT_THAT(
      log.texts(),
      ElementsAre(
          MatchesRegex(LogLinePattern("detection_model_reader.cc",
                                      "file not found")),
          MatchesRegex(
              LogLinePattern("classification_model.cc", "file not found")),
          MatchesRegex(LogLinePattern("classification_model_manager.cc",
                                      "file not found"))));
  AddModel(4);
  EXPECT_EQ(manager_.GetModel(4, &model), kNoError);
  ASSERT_NE(model, nullptr);
  // The failed attempt is counted too: one path for it and one for the successful retry.
  EXPECT_EQ(access_.requested_paths().size(), 2u);
}

// Each case has one wrong count, so just one of the two messages can fit. Read checks the
// meta-data count before the feature count.
TEST_F(ClassificationModelManagerTest, StageCountsOtherThanOneGiveReadError) {
  struct Case {
    const char* what;
    int meta_data_stages;
    int feature_stages;
    const char* line;
  };
  const Case cases[] = {
      {"no meta-data stage", 0, 1, "Expected one stage of meta-data, found 0"},
      {"two meta-data stages", 2, 1,
       "Expected one stage of meta-data, found 2"},
      {"no feature stage", 1, 0, "Expected one stage of features, found 0"},
      {"two feature stages", 1, 2, "Expected one stage of features, found 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new file store and manager for each case keep one case's file or cached model from serving
    // the next.
    MemoryModelFileAccess access("models");
    ClassificationModelManager manager(&access);
    auto description = ClassifierModel(kJobs[0].name, {});
    description.meta_data.clear_stages();
    for (int i = 0; i < c.meta_data_stages; ++i) {
      *description.meta_data.add_stages() =
          velmorra::testing::ClassifierMetaData("x").stages(0);
    }
    description.stages.resize(static_cast<size_t>(c.feature_stages));
    access.AddFile(access.ModelPath4("classification",
                                     kJobs[0].group, kJobs[0].name),
                   LayModelFile(description).bytes);
    const ClassificationModel* model = nullptr;
    LogCapture log;
    EXPECT_EQ(manager.GetModel(0, &model), kReadError);
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(manager.models().empty());
    // Two lines, not three as for a missing file: the reader accepts the file and the wrong count
    // is first found in Read.
    EXPECT_THAT(log.texts(),
                ElementsAre(MatchesRegex(LogLinePattern(
                                "classification_model.cc", c.line)),
                            MatchesRegex(LogLinePattern(
                                "classification_model_manager.cc",
                                "read error"))));
  }
}

}  // namespace
}  // namespace velmorra
